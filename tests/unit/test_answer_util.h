// Helpers of the answer tests: query messages built field by field, replies
// parsed back into records (names decompressed), cache entries put into the
// cache, and process_query run the way the UDP and TCP threads run it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "answer/dns_answer.h"
#include "cache/cache.h"
#include "cache/cache_hash.h"
#include "config/config.h"
#include "dns/dns.h"
#include "test_config_change.h"

// Helpers of these tests live in a namespace of their own: other test files
// define helpers of the same names, and inline functions of one name must
// not differ between files.
namespace answer_test_helpers {

using bytes = std::vector<unsigned char>;

inline bytes rhn_of(const char *text)
{
    std::array<unsigned char, 256> b{};
    EXPECT_TRUE(text_to_rhn(text, b.data())) << text;
    return bytes(b.begin(), b.begin() + rhn_length(b.data()));
}

inline void put16(bytes &m, unsigned v)
{
    m.push_back(uint8_t(v >> 8));
    m.push_back(uint8_t(v));
}

inline std::string name_text(const unsigned char *rhn)
{
    std::array<char, 1024> buf;
    return rhn_to_text(rhn, buf.data(), buf.size());
}

// A query message built field by field.
struct query_msg {
    bytes m; // the message

    explicit query_msg(uint16_t flags = DNS_RD, uint16_t id = 0x4242) : m(12, 0)
    {
        put_u16(m.data(), id);
        put_u16(m.data() + 2, flags);
    }
    void count(int which, unsigned n) { put_u16(m.data() + 4 + 2 * which, uint16_t(n)); }
    query_msg &question(const char *name, unsigned type = T_A, unsigned cls = C_IN)
    {
        bytes n = rhn_of(name);
        m.insert(m.end(), n.begin(), n.end());
        put16(m, type);
        put16(m, cls);
        count(DNS_QDCOUNT, dns_hdr_qdcount(m.data()) + 1);
        return *this;
    }
    // An OPT record: ttl bytes are the extended rcode, version and flags.
    query_msg &opt(unsigned size, unsigned ext_rcode = 0, unsigned version = 0, unsigned flags = 0,
                   const bytes &data = {})
    {
        m.push_back(0);
        put16(m, T_OPT);
        put16(m, size);
        m.push_back(uint8_t(ext_rcode));
        m.push_back(uint8_t(version));
        put16(m, flags);
        put16(m, unsigned(data.size()));
        m.insert(m.end(), data.begin(), data.end());
        count(DNS_ARCOUNT, dns_hdr_arcount(m.data()) + 1);
        return *this;
    }
};

// One record of a parsed reply.
struct reply_rr {
    std::string owner;      // owner name as text
    int type;               // record type
    int cls;                // class
    uint32_t ttl;           // TTL
    bytes data;             // data as on the wire (names possibly compressed)
    std::vector<std::string> names; // names found in the data, decompressed
    bytes fixed;            // data bytes outside those names, in order
};

// A reply parsed back; parse failures are test failures.
struct reply_msg {
    bool present = false;  // process_query gave a reply
    bytes m;               // the message
    uint32_t limit = 0;    // UDP limit after the call
    int rcode = -1;        // rcode output
    std::vector<std::string> questions; // "name type class"
    std::array<std::vector<reply_rr>, 4> sections; // answer, authority, additional at 1..3

    uint16_t flags() const { return dns_hdr_flags(m.data()); }
    bool flag(uint16_t bit) const { return (flags() & bit) != 0; }
    int hdr_rcode() const { return flags() & DNS_RCODE_MASK; }
    uint16_t count(int which) const { return dns_hdr_count(m.data(), which); }
    const std::vector<reply_rr> &answer() const { return sections[1]; }
    const std::vector<reply_rr> &authority() const { return sections[2]; }
    const std::vector<reply_rr> &additional() const { return sections[3]; }
};

// The names inside the data of the types that hold them: offsets of the
// fixed parts around them.
inline void split_rdata(const bytes &msg, size_t at, reply_rr &rr)
{
    int before = 0, names = 0, strings = 0;
    switch (rr.type) {
    case T_NS: case T_MD: case T_MF: case T_CNAME: case T_MB: case T_MG: case T_MR: case T_PTR: case T_NXT:
        names = 1; break;
    case T_SOA: case T_MINFO: case T_RP: names = 2; break;
    case T_MX: case T_AFSDB: case T_RT: case T_KX: before = 2; names = 1; break;
    case T_PX: before = 2; names = 2; break;
    case T_SRV: before = 6; names = 1; break;
    case T_NAPTR: before = 4; strings = 3; names = 1; break;
    default: break;
    }
    if (names == 0) {
        rr.fixed = rr.data;
        return;
    }
    const unsigned char *pos = msg.data() + at;
    size_t left = rr.data.size();
    auto take = [&](size_t n) {
        ASSERT_LE(n, left);
        rr.fixed.insert(rr.fixed.end(), pos, pos + n);
        pos += n;
        left -= n;
    };
    take(size_t(before));
    for (int i = 0; i < strings; i++)
        take(1 + size_t(left ? pos[0] : 0));
    for (int i = 0; i < names; i++) {
        std::array<unsigned char, 256> name;
        ASSERT_EQ(decompress_name(msg.data(), msg.size(), &pos, &left, name.data(), nullptr), wire_result::ok);
        rr.names.push_back(name_text(name.data()));
    }
    take(left);
}

inline void parse_reply(reply_msg &r)
{
    const bytes &msg = r.m;
    ASSERT_GE(msg.size(), 12u);
    const unsigned char *pos = msg.data() + 12;
    size_t left = msg.size() - 12;
    std::array<unsigned char, 256> name;
    for (unsigned i = 0; i < r.count(DNS_QDCOUNT); i++) {
        ASSERT_EQ(decompress_name(msg.data(), msg.size(), &pos, &left, name.data(), nullptr), wire_result::ok);
        ASSERT_GE(left, 4u);
        r.questions.push_back(name_text(name.data()) + " " + std::to_string(get_u16(pos)) + " " +
                              std::to_string(get_u16(pos + 2)));
        pos += 4;
        left -= 4;
    }
    for (int s = 1; s <= 3; s++) {
        for (unsigned i = 0; i < r.count(s); i++) {
            reply_rr rr;
            ASSERT_EQ(decompress_name(msg.data(), msg.size(), &pos, &left, name.data(), nullptr), wire_result::ok);
            rr.owner = name_text(name.data());
            ASSERT_GE(left, 10u);
            rr.type = get_u16(pos);
            rr.cls = get_u16(pos + 2);
            rr.ttl = get_u32(pos + 4);
            size_t len = get_u16(pos + 8);
            pos += 10;
            left -= 10;
            ASSERT_GE(left, len);
            rr.data.assign(pos, pos + len);
            split_rdata(msg, size_t(pos - msg.data()), rr);
            pos += len;
            left -= len;
            r.sections[size_t(s)].push_back(rr);
        }
    }
    EXPECT_EQ(left, 0u) << "bytes behind the last record";
}

// Runs process_query as the UDP thread does (udp) or as the TCP thread does.
inline reply_msg run_query(const bytes &query, bool udp = true, bool parse = true)
{
    reply_msg r;
    uint32_t len = uint32_t(query.size());
    r.limit = UDP_DEFAULT_LIMIT;
    unsigned char *block = process_query(query.data(), &len, udp ? &r.limit : nullptr, &r.rcode);
    if (!block)
        return r;
    r.present = true;
    r.m.assign(block + MSGBUF_PREFIX, block + MSGBUF_PREFIX + len);
    std::free(block);
    if (parse)
        parse_reply(r);
    return r;
}

inline reply_msg run_query(const query_msg &q, bool udp = true) { return run_query(q.m, udp); }

// A cache entry under construction, merged into the cache with store().
struct cent_builder {
    cent_t c{}; // the entry

    explicit cent_builder(const char *name, unsigned dflags = 0, int32_t ttl = 0, int32_t ts = 0)
    {
        bytes n = rhn_of(name);
        EXPECT_TRUE(cent_init(&c, n.data(), ttl, ts, dflags));
    }
    ~cent_builder() { cent_release(&c); }
    cent_builder(const cent_builder &) = delete;
    cent_builder &operator=(const cent_builder &) = delete;

    cent_builder &rr(int type, const bytes &data, int32_t ttl = 3600, int32_t ts = -1, unsigned cflags = 0)
    {
        if (ts < 0)
            ts = int32_t(time(nullptr));
        if (c.dflags & DF_LOCAL)
            cflags |= CF_LOCAL;
        EXPECT_TRUE(add_cent_rr(&c, type, ttl, ts, cflags, int32_t(data.size()), data.data()));
        return *this;
    }
    cent_builder &a(unsigned last, int32_t ttl = 3600, int32_t ts = -1)
    {
        return rr(T_A, bytes{192, 0, 2, uint8_t(last)}, ttl, ts);
    }
    cent_builder &name_rr(int type, const char *target, int32_t ttl = 3600, int32_t ts = -1)
    {
        return rr(type, rhn_of(target), ttl, ts);
    }
    cent_builder &labels(uint8_t ns, uint8_t soa)
    {
        c.ns_labels = ns;
        c.soa_labels = soa;
        return *this;
    }
    void store() { EXPECT_TRUE(cache_merge(process_cache(), &c)); }
};

// SOA data: two names and the five numbers.
inline bytes soa_data(const char *mname, const char *rname, uint32_t serial = 1)
{
    bytes d = rhn_of(mname);
    bytes r = rhn_of(rname);
    d.insert(d.end(), r.begin(), r.end());
    for (uint32_t v : {serial, 7200u, 900u, 1209600u, 300u}) {
        put16(d, v >> 16);
        put16(d, v & 0xffff);
    }
    return d;
}

// Data of a type with a 2-byte (MX) or 6-byte (SRV) fixed part before a name.
inline bytes prefixed_name(std::initializer_list<unsigned char> fixed, const char *name)
{
    bytes d(fixed);
    bytes n = rhn_of(name);
    d.insert(d.end(), n.begin(), n.end());
    return d;
}

// Keeps the configuration as it was before the test and empties the cache.
class answer_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = cfg();
        config_change()->randomize_recs = 0;
        config_change()->min_ttl = 0;
    }
    void TearDown() override
    {
        cache_renew(process_cache());
        config_restore(saved);
    }
    global_config_t saved{};
};

} // namespace answer_test_helpers
using namespace answer_test_helpers;
