// Negative caching of a reply: a domain that does not exist (under
// neg_domain_pol) and an asked type that the name does not have (under
// neg_rrs_pol), each with the TTL that the zone's SOA allows. A name error
// after a CNAME chain is about the chain's last name, not the question's.
#include <array>

#include "base/log.h"
#include "cache/cache_entry.h"
#include "config/config.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"
#include "upstream/reply_internal.h"
#include "upstream/transport_internal.h"

// The zone SOA of the authority section for the question name cut to the
// main cent's soa_labels, or null.
static const cent_t *authority_soa_cent(reply_ctx &c, int soa_labels)
{
    return find_cent_in_list(c.lists[SECT_AUTHORITY], rhn_suffix(c.name, soa_labels));
}

dns_rcode reply_negative_domain(reply_ctx &c, unsigned char *soa_labels_out)
{
    cent_t *main = reply_main(c);
    int16_t pol = cfg().neg_domain_pol;
    c.main_empty = true;
    if (pol != CW_ON && !(pol == CW_AUTH && c.reply_aa)) {
        if (soa_labels_out)
            *soa_labels_out = main->soa_labels;
        cent_release(main);
        *main = cent_t{};
        c.main_gone = true;
        return dns_rcode::nxdomain;
    }
    int32_t ttl = cfg().neg_ttl;
    int labels = rhn_label_count(c.name);
    if (main->soa_labels != LABELS_UNKNOWN && main->soa_labels < labels)
        soa_negative_ttl(authority_soa_cent(c, main->soa_labels), &ttl);
    if (debug_on) {
        std::array<char, RHN_BUF_SIZE * 4> text;
        log_debug("Caching domain %s negative with ttl %li\n", rhn_to_text(c.name, text.data(), text.size()),
                  long(ttl));
    }
    cent_negate(main, ttl, c.now);
    if (c.qs->nocache)
        main->dflags |= DF_NOCACHE;
    return dns_rcode::ok;
}

bool reply_is_referral(const reply_ctx &c)
{
    const cent_t *main = reply_main(c);
    if (main->dflags & DF_NEGATIVE)
        return false;
    for (int type : {c.qtype, int(T_CNAME)}) {
        int index = cache_index(type);
        const rrset_t *set = index < 0 ? nullptr : cent_rrset(main, index);
        if (set && set->rrs)
            return false;
    }
    bool ns = false;
    grow_array<cent_t> *auth = c.lists[SECT_AUTHORITY];
    for (uint32_t i = 0; i < ga_count(auth); ++i) {
        const cent_t *a = &ga_at(auth, i);
        if (a->dflags & DF_NEGATIVE)
            continue;
        if (cent_rrset(a, cache_index(T_SOA)))
            return false;
        ns = ns || cent_rrset(a, cache_index(T_NS));
    }
    return ns;
}

// neg_rrs_pol allows caching the absence of a type from this reply.
static bool negative_type_allowed(const reply_ctx &c)
{
    switch (cfg().neg_rrs_pol) {
    case CW_ON:
        return true;
    case CW_AUTH:
        return c.authoritative;
    case CW_DEFAULT:
        return c.authoritative || (c.query_rd && c.reply_ra);
    default:
        return false;
    }
}

bool reply_negative_type(reply_ctx &c)
{
    cent_t *main = reply_main(c);
    int index = cache_index(c.qtype);
    // Only cacheable types can be recorded as absent. An alias says nothing
    // about the types of its own name, so a CNAME answer is never taken as
    // "no such type".
    if (index < 0 || cent_rrset(main, index) || cent_rrset(main, cache_index(T_CNAME)))
        return true;
    // A referral says nothing about the name's data, AA flag or not.
    if (c.qs->tc || c.qs->failure > FAIL_INCONSISTENT || c.qs->referral || !negative_type_allowed(c))
        return true;
    int32_t ttl = cfg().neg_ttl;
    if (!soa_negative_ttl(main, &ttl)) {
        int labels = rhn_label_count(c.name);
        int keep = main->soa_labels == LABELS_UNKNOWN || main->soa_labels >= labels ? labels : main->soa_labels;
        soa_negative_ttl(authority_soa_cent(c, keep), &ttl);
    }
    if (debug_on) {
        std::array<char, RHN_BUF_SIZE * 4> text;
        log_debug("Caching type %s for domain %s negative with ttl %li\n", rr_type_name(c.qtype),
                  rhn_to_text(c.name, text.data(), text.size()), long(ttl));
    }
    if (!add_cent_rrset_by_type(main, c.qtype, ttl, c.now, c.answer_flags | CF_NEGATIVE))
        return false;
    return true;
}

// CNAME links followed through the answer section before the chain counts as a loop.
static constexpr int CHAIN_LINKS = 20;

bool reply_main_is_alias(reply_ctx &c)
{
    const rrset_t *cname = cent_rrset(reply_main(c), cache_index(T_CNAME));
    return cname && cname->rrs;
}

// The last name of the CNAME chain that the answer section holds from the
// question name, when the answer holds nothing for it (the name the error
// is about); null when the chain ends in data, loops or runs longer than
// CHAIN_LINKS.
static const unsigned char *chain_end(reply_ctx &c)
{
    const cent_t *at = reply_main(c);
    for (int links = 0; links < CHAIN_LINKS; links++) {
        const rrset_t *cname = cent_rrset(at, cache_index(T_CNAME));
        if (!cname || !cname->rrs)
            return nullptr;
        const unsigned char *target = rr_data(cname->rrs);
        at = find_cent_in_list(c.lists[SECT_ANSWER], target);
        if (!at)
            return target;
    }
    return nullptr;
}

// The authority cent with the SOA of the closest zone enclosing name, or null.
static const cent_t *enclosing_soa(reply_ctx &c, const unsigned char *name, int *labels)
{
    const cent_t *best = nullptr;
    grow_array<cent_t> *auth = c.lists[SECT_AUTHORITY];
    for (uint32_t i = 0; i < ga_count(auth); ++i) {
        const cent_t *a = &ga_at(auth, i);
        unsigned rest_name = 0, rest_zone = 0;
        int m = domain_match(name, a->name, &rest_name, &rest_zone);
        int32_t ttl;
        if (rest_zone == 0 && soa_negative_ttl(a, &ttl) && (!best || m > *labels)) {
            best = a;
            *labels = m;
        }
    }
    return best;
}

bool reply_negative_chain_end(reply_ctx &c)
{
    // Whether the name error may be cached at all: as for the question name.
    int16_t pol = cfg().neg_domain_pol;
    if (pol != CW_ON && !(pol == CW_AUTH && c.reply_aa))
        return true;
    const unsigned char *target = chain_end(c);
    if (!target)
        return true;
    std::array<unsigned char, RHN_BUF_SIZE> end; // the list may move: a copy of the name
    rhncpy(end.data(), target);
    int labels = 0;
    const cent_t *soa = enclosing_soa(c, end.data(), &labels);
    int32_t ttl = cfg().neg_ttl;
    soa_negative_ttl(soa, &ttl);
    if (!ga_add(c.lists[SECT_ANSWER], cent_release))
        return false;
    cent_t *neg = &ga_last(c.lists[SECT_ANSWER]);
    if (!cent_init(neg, end.data(), 0, 0, 0)) {
        c.lists[SECT_ANSWER]->count--;
        return false;
    }
    cent_negate(neg, ttl, c.now);
    neg->soa_labels = soa ? uint8_t(labels) : LABELS_UNKNOWN;
    neg->dflags |= uint16_t(reply_main(c)->dflags & DF_ANYREPLY);
    if (c.qs->nocache)
        neg->dflags |= DF_NOCACHE;
    return true;
}
