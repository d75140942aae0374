// process_reply: from a validated reply to the main cent for the caller,
// the name servers for the delegation follower and cache merges for the
// rest, in the order reading, scrubbing a forwarder's reply, zone depths,
// acceptance rules, negative caching, name servers, usable check, merge.
#include <cstdlib>
#include <ctime>

#include "base/log.h"
#include "cache/cache_entry.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"
#include "upstream/reply_internal.h"
#include "upstream/transport_internal.h"

// The answer holds data: negative type, name servers. False when memory ran out.
static bool decide_positive(reply_ctx &c)
{
    c.main_empty = reply_main(c)->rrset_count == 0;
    c.qs->referral = reply_is_referral(c);
    if (!reply_negative_type(c))
        return false;
    return c.qs->failure == FAIL_REPORTED || reply_collect_ns(c);
}

// Everything between reading the sections and the merge: done with ok,
// NXDOMAIN or SERVFAIL, or out of memory.
static query_result decide(reply_ctx &c, unsigned char *soa_labels_out)
{
    reply_zone_depths(c);
    rule_verdict rule = reply_check_rejects(c);
    if (rule == rule_verdict::servfail)
        return QUERY_SERVFAIL;
    bool negative = rule == rule_verdict::negate;
    // A name error with a CNAME chain is about the chain's last name (RFC
    // 6604): the aliases are data, the question name exists.
    bool alias_error = false;
    if (c.rcode == dns_rcode::nxdomain) {
        DEBUG_MSG("Server %s returned error code: %s\n", QS_SERVER(c.qs), rcode_text(c.rcode));
        alias_error = !negative && reply_main_is_alias(c);
        negative = !alias_error;
    }
    if (!negative) {
        rule = reply_check_delegation_only(c);
        if (rule == rule_verdict::servfail)
            return QUERY_SERVFAIL;
        negative = rule == rule_verdict::negate;
    }
    if (negative) {
        if (dns_rcode rc = reply_negative_domain(c, soa_labels_out); rc != dns_rcode::ok)
            return query_done(rc);
    } else if (!decide_positive(c)) {
        return QUERY_OUT_OF_MEMORY;
    }
    if (alias_error && !reply_negative_chain_end(c))
        return QUERY_OUT_OF_MEMORY;
    if (c.qs->failure != FAIL_NONE && c.main_empty && !c.ns_added) {
        DEBUG_MSG("Answer from server %s does not contain usable records.\n", QS_SERVER(c.qs));
        return QUERY_SERVFAIL;
    }
    return query_done(dns_rcode::ok);
}

// Moves the main cent into its own allocation for the caller.
static bool hand_out_main(reply_ctx &c, cent_t **cent_out)
{
    auto *cent = static_cast<cent_t *>(std::malloc(sizeof(cent_t)));
    if (!cent)
        return false;
    *cent = *reply_main(c);
    *reply_main(c) = cent_t{};
    c.main_gone = true;
    *cent_out = cent;
    return true;
}

reply_ctx::~reply_ctx()
{
    for (grow_array<cent_t> *&list : lists)
        cent_list_free(&list);
    entry_list_free(ns_list);
}

query_result process_reply(qserv_t *qs, const unsigned char *name, int qtype, dns_rcode rcode, int query_rd,
                           cent_t **cent_out, entry_list **ns_list_out, unsigned char *soa_labels_out)
{
    unique_malloc<unsigned char> reply = std::move(qs->reply_msg); // released when the processing ends
    reply_ctx c{};
    c.qs = qs;
    c.name = name;
    c.qtype = qtype;
    c.rcode = rcode;
    c.query_rd = query_rd;
    c.msg = reply.get();
    c.msg_len = qs->reply_len;
    c.now = int32_t(time(nullptr));
    if (!name || !c.msg || c.msg_len < DNS_HEADER_SIZE)
        return QUERY_SERVFAIL;
    qs->referral = 0;
    c.reply_aa = dns_hdr_flag(c.msg, DNS_AA);
    c.reply_ra = dns_hdr_flag(c.msg, DNS_RA);
    query_result r = reply_read_sections(c);
    if (r == query_done(dns_rcode::ok)) {
        reply_scrub(c);
        r = decide(c, soa_labels_out);
    }
    const bool answered = r == query_done(dns_rcode::ok);
    if (answered && !hand_out_main(c, cent_out))
        r = QUERY_OUT_OF_MEMORY;
    if (r == query_done(dns_rcode::ok) || r == query_done(dns_rcode::nxdomain))
        reply_merge(c);
    if (ns_list_out) {
        bool handed = r == query_done(dns_rcode::ok);
        *ns_list_out = handed ? c.ns_list : nullptr;
        if (handed)
            c.ns_list = nullptr;
    }
    return r;
}
