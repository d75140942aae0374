// Counting of the replies that go out: transport, question type, rcode,
// truncation and where the answer came from (local data, the cache, or an
// upstream query made for it by this thread).
#include "answer/reply_stats.h"

#include "base/stats.h"
#include "dns/dns.h"

namespace {

// The type of the reply's first question, or -1 when it has none that reads.
int first_qtype(const unsigned char *msg, uint32_t len)
{
    if (len < DNS_HEADER_SIZE || dns_hdr_qdcount(msg) == 0)
        return -1;
    uint32_t at = DNS_HEADER_SIZE;
    while (at < len && msg[at] != 0) {
        if (msg[at] > 63) // replies hold their question uncompressed
            return -1;
        at += 1u + msg[at];
    }
    if (at + 5 > len)
        return -1;
    return int(get_u16(msg + at + 1));
}

} // namespace

void reply_stats_count(const unsigned char *msg, uint32_t len, bool tcp, reply_kind kind)
{
    stat_add(tcp ? stat_id::queries_tcp : stat_id::queries_udp);
    if (len < DNS_HEADER_SIZE)
        return;
    int rcode = dns_hdr_rcode(msg);
    stat_rcode(rcode);
    if (int qtype = first_qtype(msg, len); qtype >= 0)
        stat_qtype(qtype);
    if (rcode == RC_FORMAT)
        stat_add(stat_id::queries_malformed);
    if (dns_hdr_flag(msg, DNS_TC))
        stat_add(stat_id::replies_truncated);
    // Early replies (stale data, or a failure at the deadline) have no
    // source of their own: serve-stale counts the stale ones.
    bool upstream = stat_take_upstream_asked();
    if (kind != reply_kind::normal)
        return;
    if (upstream)
        stat_add(stat_id::answers_upstream);
    else if (dns_hdr_flag(msg, DNS_AA))
        stat_add(stat_id::answers_local);
    else if (rcode != RC_FORMAT && rcode != RC_NOTIMP)
        stat_add(stat_id::answers_cache);
}
