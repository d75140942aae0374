// Cutting a reply down to a UDP size limit. The cut falls behind the last
// whole entry (question or record) that fits, and the header counts are set
// to what is left, so the client gets a well-formed message with TC set and
// knows to ask again over TCP.
#include <array>

#include "answer/query_threads.h"
#include "dns/dns.h"

namespace {

// Offset behind the wire-form name at pos, or 0 when it leaves the message.
uint32_t skip_name(const unsigned char *msg, uint32_t len, uint32_t pos)
{
    while (pos < len) {
        unsigned c = msg[pos];
        if (c == 0)
            return pos + 1;
        if (c >= 0xc0)
            return pos + 2 <= len ? pos + 2 : 0;
        if (c > unsigned(RHN_MAX_LABEL))
            return 0;
        pos += 1 + c;
    }
    return 0;
}

// Offset behind the entry at pos (a question or a record), or 0.
uint32_t skip_entry(const unsigned char *msg, uint32_t len, uint32_t pos, bool question)
{
    pos = skip_name(msg, len, pos);
    if (pos == 0)
        return 0;
    if (question)
        return pos + 4 <= len ? pos + 4 : 0;
    if (pos + 10 > len)
        return 0;
    uint32_t end = pos + 10 + get_u16(msg + pos + 8);
    return end <= len ? end : 0;
}

} // namespace

uint32_t cut_reply(unsigned char *msg, uint32_t len, uint32_t limit)
{
    dns_hdr_set_flag(msg, DNS_TC, true);
    if (len <= limit)
        return len;
    if (limit < DNS_HEADER_SIZE || len < DNS_HEADER_SIZE)
        return limit;
    std::array<uint16_t, 4> kept{};
    uint32_t pos = DNS_HEADER_SIZE;
    bool full = false;
    for (int section = DNS_QDCOUNT; section <= DNS_ARCOUNT && !full; section++) {
        for (unsigned i = 0, n = dns_hdr_count(msg, section); i < n; i++) {
            uint32_t next = skip_entry(msg, len, pos, section == DNS_QDCOUNT);
            if (next == 0 || next > limit) {
                full = true;
                break;
            }
            pos = next;
            kept[size_t(section)]++;
        }
    }
    for (int section = DNS_QDCOUNT; section <= DNS_ARCOUNT; section++)
        dns_hdr_set_count(msg, section, kept[size_t(section)]);
    return pos;
}
