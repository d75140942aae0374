// The replies of a header and the question alone, for a client that may not
// ask (REFUSED) or that asks over the rate limit (TC): composed without the
// query threads and without looking at more than the header and the
// question, which they echo when the question reads whole, and an OPT
// record when the query carried one (a client that sent EDNS reads a reply
// without OPT as coming from a server that does not know it).
#include <cstring>

#include "answer/dns_answer.h"
#include "config/config.h"
#include "dns/dns.h"
#include "dns/msgbuf.h"

namespace {

// Bytes of fixed fields after a record's owner name: type, class, ttl, rdata length.
constexpr size_t RR_FIXED = 10;

// The position after the name at msg[pos..n) (labels ending in the root, or
// with pointers allowed in a pointer), or 0 when it does not read whole.
size_t after_name(const unsigned char *msg, size_t n, size_t pos, bool pointers)
{
    while (pos < n) {
        size_t label = msg[pos];
        if (label == 0)
            return pos + 1;
        if (pointers && (label & 0xC0) == 0xC0)
            return n - pos >= 2 ? pos + 2 : 0;
        if (label > 63) // an unknown label type (or a pointer where none is allowed)
            return 0;
        pos += 1 + label;
    }
    return 0;
}

// Length of the uncompressed question name at msg[pos..n) with its type and
// class, or 0 when it does not read whole within the message (a compressed
// one is not echoed).
size_t question_length(const unsigned char *msg, size_t n, size_t pos)
{
    size_t name_end = after_name(msg, n, pos, false);
    size_t end = name_end + 4;
    return name_end && end <= n && end - pos <= SHORT_REPLY_QUESTION_MAX ? end - pos : 0;
}

// Whether the query's additional section, right after a question of
// question bytes, holds an OPT record (a query has no answer or authority
// records; one that has them gets no OPT back). The records before it must
// read whole.
bool query_has_opt(const unsigned char *msg, size_t n, size_t question)
{
    if (!question || dns_hdr_ancount(msg) != 0 || dns_hdr_nscount(msg) != 0)
        return false;
    size_t pos = DNS_HEADER_SIZE + question;
    for (unsigned i = dns_hdr_arcount(msg); i > 0; i--) {
        size_t owner = pos;
        pos = after_name(msg, n, pos, true);
        if (pos == 0 || n - pos < RR_FIXED)
            return false;
        if (get_u16(msg + pos) == T_OPT)
            return msg[owner] == 0; // an OPT record belongs to the root
        size_t rdlength = get_u16(msg + pos + 8);
        if (n - pos - RR_FIXED < rdlength)
            return false;
        pos += RR_FIXED + rdlength;
    }
    return false;
}

// Writes an OPT record of version 0 with no options and no extended rcode.
void write_opt(unsigned char *at)
{
    std::memset(at, 0, OPT_RECORD_SIZE);
    put_u16(at + 1, uint16_t(T_OPT));
    put_u16(at + 3, uint16_t(cfg().udpbufsize));
}

} // namespace

uint32_t short_reply(const unsigned char *query, uint32_t n, uint16_t flags,
                     std::array<unsigned char, SHORT_REPLY_MAX> &out)
{
    if (n < DNS_HEADER_SIZE || dns_hdr_flag(query, DNS_QR))
        return 0;
    size_t question = dns_hdr_qdcount(query) == 1 ? question_length(query, n, DNS_HEADER_SIZE) : 0;
    std::memset(out.data(), 0, DNS_HEADER_SIZE);
    dns_hdr_set_id(out.data(), dns_hdr_id(query));
    uint16_t kept = dns_hdr_flags(query) & (DNS_OPCODE_MASK | DNS_RD);
    dns_hdr_set_flags(out.data(), uint16_t(DNS_QR | kept | flags));
    if (question) {
        dns_hdr_set_count(out.data(), DNS_QDCOUNT, 1);
        std::memcpy(out.data() + DNS_HEADER_SIZE, query + DNS_HEADER_SIZE, question);
    }
    static_assert(SHORT_REPLY_MAX == DNS_HEADER_SIZE + SHORT_REPLY_QUESTION_MAX + OPT_RECORD_SIZE);
    size_t length = DNS_HEADER_SIZE + question;
    if (query_has_opt(query, n, question)) {
        write_opt(out.data() + length);
        dns_hdr_set_count(out.data(), DNS_ARCOUNT, 1);
        length += OPT_RECORD_SIZE;
    }
    return uint32_t(length);
}
