// Feeds arbitrary messages to process_query, over UDP and over TCP, against a
// small cache (local and cached names, a CNAME loop, a zone with NS and SOA,
// a negative entry), and checks every reply: it is a response to the query's
// ID, all its records parse, and cutting it to the UDP limit leaves a
// well-formed message with TC set.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "answer/dns_answer.h"
#include "answer/query_threads.h"
#include "base/log.h"
#include "cache/cache.h"
#include "config/config.h"
#include "dns/dns.h"
#include "fuzz_reply_parses.h"
#include "fuzz_start.h"

namespace {

// Traps instead of using assert, so the checks, and the calls made inside their arguments, stay in
// builds with NDEBUG.
void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Adds a record whose data is a single name. The record's CF_LOCAL follows the entry's DF_LOCAL,
// so the entry's flags must be set before this is called.
void add_name(cent_t *c, int type, const char *text)
{
    unsigned char n[256];
    check(text_to_rhn(text, n));
    check(add_cent_rr(c, type, 3600, int32_t(time(nullptr)), (c->dflags & DF_LOCAL) ? CF_LOCAL : 0,
                      rhn_length(n), n));
}

void store(const char *name, unsigned dflags, void (*fill)(cent_t *))
{
    unsigned char n[256];
    check(text_to_rhn(name, n));
    cent_t c{};
    check(cent_init(&c, n, 600, int32_t(time(nullptr)), dflags));
    // One label links the entry to the NS and SOA sets of example., the last label of these names.
    c.ns_labels = c.soa_labels = 1;
    if (fill)
        fill(&c);
    check(cache_merge(process_cache(), &c));
    cent_release(&c);
}

void fill_cache()
{
    check(config_edit([](global_config_t &c) { c.min_ttl = 0; }));
    store("example.", 0, [](cent_t *c) {
        add_name(c, T_NS, "ns.example.");
        // Two names and five 32-bit numbers, each 0x01010101 from the memset: 12 + 15 + 20 = 47
        // bytes, well inside the buffer.
        unsigned char soa[128];
        unsigned char *p = soa;
        p += text_to_rhn("ns.example.", p) ? rhn_length(p) : 0;
        p += text_to_rhn("admin.example.", p) ? rhn_length(p) : 0;
        std::memset(p, 1, 20);
        check(add_cent_rr(c, T_SOA, 3600, int32_t(time(nullptr)), 0, int32_t(p + 20 - soa), soa));
    });
    store("ns.example.", 0, [](cent_t *c) {
        const unsigned char a[4] = {192, 0, 2, 53};
        check(add_cent_rr(c, T_A, 3600, int32_t(time(nullptr)), 0, 4, a));
    });
    store("www.example.", 0, [](cent_t *c) { add_name(c, T_CNAME, "ns.example."); });
    store("a.example.", 0, [](cent_t *c) { add_name(c, T_CNAME, "b.example."); });
    store("b.example.", 0, [](cent_t *c) { add_name(c, T_CNAME, "a.example."); });
    store("mx.example.", DF_LOCAL, [](cent_t *c) {
        unsigned char mx[64] = {0, 10};
        check(text_to_rhn("ns.example.", mx + 2));
        check(add_cent_rr(c, T_MX, 3600, 0, CF_LOCAL, 2 + rhn_length(mx + 2), mx));
        add_name(c, T_PTR, "www.example.");
    });
    store("gone.example.", DF_NEGATIVE, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_debug();
    fill_cache();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > DNS_MAX_MESSAGE)
        return 0;
    // Taken from the input's size, so a saved input replays with the same setting: 31 bytes turn
    // it on, 32 turn it off.
    check(config_edit([size](global_config_t &c) { c.randomize_recs = size & 1; }));
    for (bool udp : {true, false}) {
        // Both len and limit are changed by the call, so each pass sets them anew. A null limit
        // selects TCP.
        uint32_t len = uint32_t(size);
        uint32_t limit = UDP_DEFAULT_LIMIT;
        int rcode = -1;
        unsigned char *reply = process_query(data, &len, udp ? &limit : nullptr, &rcode);
        if (!reply) {
            // Silence is accepted only for input too short to hold an ID, or for a full header
            // that has the response bit or a nonzero rcode. A fragment of 2 to 11 bytes must
            // therefore get a reply.
            check(size < 2 || (size >= 12 && ((data[2] & 0x80) || (data[3] & 0x0f))));
            continue;
        }
        unsigned char *msg = reply + MSGBUF_PREFIX;
        check(len >= DNS_HEADER_SIZE && len <= DNS_MAX_MESSAGE);
        check(msg[0] == data[0] && msg[1] == data[1] && (msg[2] & 0x80));
        // Checked through the out parameter because BADVERS is 16, which does not fit the four
        // rcode bits of the header.
        check(rcode >= 0 && rcode <= RC_BADVERS);
        check(fuzz_reply_parses(msg, len));
        // The query may raise the limit, but not above the configured udpbufsize, and it can never
        // lower it below the default.
        check(limit >= UDP_DEFAULT_LIMIT && limit <= uint32_t(cfg().udpbufsize));
        if (udp && len > limit) {
            len = cut_reply(msg, len, limit);
            check(len <= limit && (msg[2] & 0x02) && fuzz_reply_parses(msg, len));
        }
        // Frees the start of the allocation; msg points MSGBUF_PREFIX bytes into it.
        std::free(reply);
    }
    return 0;
}
