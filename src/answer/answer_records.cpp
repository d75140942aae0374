// Writing one resource record into a reply: the owner and the names inside
// the record data are compressed against the reply's compression table, the
// rest of the data is copied. The data comes from the cache with its names in
// rhn form; data that does not match its type's layout is an internal fault.
#include <array>
#include <cstring>

#include "answer/answer_internal.h"
#include "base/log.h"
#include "dns/dns.h"

namespace {

// Steps of a record data layout.
enum rdata_op : uint8_t {
    OP_END,      // end of the layout: copy whatever is left
    OP_NAME,     // one domain name, compressed
    OP_FIXED2,   // 2 bytes copied
    OP_FIXED4,   // 4 bytes copied
    OP_FIXED6,   // 6 bytes copied
    OP_FIXED20,  // 20 bytes copied
    OP_STRINGS3, // three character-strings copied
};

// The layout of one family of types and the texts of its consistency faults.
struct rdata_rule {
    std::array<rdata_op, 5> ops; // steps, ended by OP_END
    const char *botch;           // fixed part or a name does not fit the data
    const char *botch2;          // the character-strings run past the data
    const char *longer;          // a compressed name came out longer than stored
};

constexpr rdata_rule rule_name = {{OP_NAME, OP_END},
                                  "T_CNAME/T_MB/...: rr botch", nullptr, "T_CNAME/T_MB/...: got longer"};
constexpr rdata_rule rule_soa = {{OP_NAME, OP_NAME, OP_FIXED20, OP_END},
                                 "T_SOA: rr botch", nullptr, "T_SOA: got longer"};
constexpr rdata_rule rule_two_names = {{OP_NAME, OP_NAME, OP_END},
                                       "T_MINFO/T_RP: rr botch", nullptr, "T_MINFO/T_RP: got longer"};
constexpr rdata_rule rule_pref_name = {{OP_FIXED2, OP_NAME, OP_END},
                                       "T_MX/T_AFSDB/...: rr botch", nullptr, "T_MX/T_AFSDB/...: got longer"};
constexpr rdata_rule rule_px = {{OP_FIXED2, OP_NAME, OP_NAME, OP_END}, "T_PX: rr botch", nullptr,
                                "T_PX: got longer"};
constexpr rdata_rule rule_nxt = {{OP_NAME, OP_END}, "T_NXT: rr botch", nullptr, "T_NXT: got longer"};
constexpr rdata_rule rule_srv = {{OP_FIXED6, OP_NAME, OP_END}, "T_SRV: rr botch", nullptr,
                                 "T_SRV: got longer"};
constexpr rdata_rule rule_naptr = {{OP_FIXED4, OP_STRINGS3, OP_NAME, OP_END},
                                   "T_NAPTR: rr botch", "T_NAPTR: rr botch 2", "T_NAPTR: got longer"};

// The layout of a type's data, or null when it holds no names.
const rdata_rule *rdata_rule_of(int type)
{
    switch (type) {
    case T_NS: case T_MD: case T_MF: case T_CNAME: case T_MB: case T_MG: case T_MR: case T_PTR:
        return &rule_name;
    case T_SOA:
        return &rule_soa;
    case T_MINFO: case T_RP:
        return &rule_two_names;
    case T_MX: case T_AFSDB: case T_RT: case T_KX:
        return &rule_pref_name;
    case T_PX:
        return &rule_px;
    case T_NXT:
        return &rule_nxt;
    case T_SRV:
        return &rule_srv;
    case T_NAPTR:
        return &rule_naptr;
    default:
        return nullptr;
    }
}

// Progress through one record's data.
struct rdata_writer {
    reply_buf *reply;         // the reply written to (room already reserved)
    const unsigned char *src; // next stored byte
    uint32_t left;            // stored bytes not yet consumed
    uint32_t out;             // message offset of the next byte written
    const rdata_rule *rule;   // the type's layout
};

void copy_bytes(rdata_writer &w, uint32_t n)
{
    std::memcpy(w.reply->block + MSGBUF_PREFIX + w.out, w.src, n);
    w.src += n;
    w.left -= n;
    w.out += n;
}

// False when memory for the compression table ran out.
bool write_name(rdata_writer &w)
{
    int stored = stored_name_length(w.src, w.left);
    if (stored < 0)
        fatal_inconsistency("dns_answer", __LINE__, w.rule->botch);
    unsigned written = compress_name(w.src, w.reply->block + MSGBUF_PREFIX + w.out, int(w.out), &w.reply->names);
    if (written == 0)
        return false;
    if (written > unsigned(stored))
        fatal_inconsistency("dns_answer", __LINE__, w.rule->longer);
    w.src += stored;
    w.left -= uint32_t(stored);
    w.out += written;
    return true;
}

void write_fixed(rdata_writer &w, uint32_t n)
{
    if (w.left < n)
        fatal_inconsistency("dns_answer", __LINE__, w.rule->botch);
    copy_bytes(w, n);
}

void write_strings(rdata_writer &w)
{
    for (int i = 0; i < 3; i++) {
        if (w.left < 1 || 1u + w.src[0] > w.left)
            fatal_inconsistency("dns_answer", __LINE__, w.rule->botch2);
        copy_bytes(w, 1u + w.src[0]);
    }
}

// Writes the data at message offset at; returns its written length, or -1
// when memory ran out.
int64_t write_rdata(reply_buf *reply, int type, const unsigned char *data, uint32_t len, uint32_t at)
{
    const rdata_rule *rule = rdata_rule_of(type);
    rdata_writer w{reply, data, len, at, rule};
    if (rule) {
        for (rdata_op op : rule->ops) {
            if (op == OP_END)
                break;
            bool ok = true;
            switch (op) {
            case OP_NAME: ok = write_name(w); break;
            case OP_FIXED2: write_fixed(w, 2); break;
            case OP_FIXED4: write_fixed(w, 4); break;
            case OP_FIXED6: write_fixed(w, 6); break;
            case OP_FIXED20: write_fixed(w, 20); break;
            case OP_STRINGS3: write_strings(w); break;
            case OP_END: break;
            }
            if (!ok)
                return -1;
        }
    }
    copy_bytes(w, w.left);
    return int64_t(w.out) - at;
}

// State of the compression table before a record, so that the names of a
// record left out can be taken back out of the table (entries are appended
// at the end; see entry_list in dns/containers.h).
struct name_table_mark {
    bool empty;           // the table did not exist yet
    uint32_t last_offset; // its last entry then
    uint32_t last_size;   // that entry's slot size then
};

name_table_mark table_mark(const entry_list *table)
{
    if (!table)
        return {true, 0, 0};
    return {false, table->last_offset, table->last_size};
}

void table_rollback(entry_list **table, name_table_mark mark)
{
    if (!*table)
        return;
    if (mark.empty) {
        entry_list_free(*table);
        *table = nullptr;
        return;
    }
    (*table)->last_offset = mark.last_offset;
    (*table)->last_size = mark.last_size;
    uint32_t end_marker = 0;
    std::memcpy(entry_list_data(*table) + mark.last_offset, &end_marker, 4);
}

constexpr std::array<int, 4> section_count = {-1, DNS_ANCOUNT, DNS_NSCOUNT, DNS_ARCOUNT};

} // namespace

int stored_name_length(const unsigned char *p, uint32_t left)
{
    uint32_t i = 0;
    while (i < left && i < uint32_t(RHN_BUF_SIZE)) {
        unsigned c = p[i];
        if (c == 0)
            return int(i + 1);
        if (c > unsigned(RHN_MAX_LABEL))
            return -1;
        i += 1 + c;
    }
    return -1;
}


bool append_rr(reply_buf *reply, const unsigned char *owner, int type, uint32_t ttl, uint32_t data_len,
               const unsigned char *data, int section, const uint32_t *udp_limit)
{
    if (section < SECTION_ANSWER || section > SECTION_ADDITIONAL)
        fatal_inconsistency("dns_answer", __LINE__, "append_rr: bad section");
    if (data_len > DNS_MAX_MESSAGE)
        fatal_inconsistency("dns_answer", __LINE__, "append_rr: record data too long");
    uint32_t start = reply->len;
    name_table_mark mark = table_mark(reply->names);
    std::array<unsigned char, RHN_BUF_SIZE> owner_wire;
    unsigned owner_len = compress_name(owner, owner_wire.data(), int(start), &reply->names);
    if (owner_len == 0)
        return false;
    if (!msgbuf_reserve(&reply->block, reply->len, &reply->alloc, owner_len + 10 + data_len))
        return false;
    std::memcpy(reply->block + MSGBUF_PREFIX + start, owner_wire.data(), owner_len);
    uint32_t rdata_at = start + owner_len + 10;
    int64_t rdata_len = write_rdata(reply, type, data, data_len, rdata_at);
    if (rdata_len < 0)
        return false;
    uint64_t end = uint64_t(rdata_at) + uint64_t(rdata_len);
    bool over_udp = udp_limit && section == SECTION_ADDITIONAL && end > *udp_limit;
    if (over_udp || end > DNS_MAX_MESSAGE) {
        // Left out; later, smaller records may still fit.
        reply->overflowed = reply->overflowed || !over_udp;
        table_rollback(&reply->names, mark);
        return true;
    }
    unsigned char *msg = reply->block + MSGBUF_PREFIX;
    unsigned char *hdr = msg + start + owner_len;
    put_u16(hdr, uint16_t(type));
    put_u16(hdr + 2, C_IN);
    put_u32(hdr + 4, ttl);
    put_u16(hdr + 8, uint16_t(rdata_len));
    dns_hdr_inc_count(msg, section_count[section]);
    reply->len = uint32_t(end);
    return true;
}
