// Judging one reply: whether it answers the question finally, or whether the
// delegation it names must be followed.
#include "cache/cache_entry.h"
#include "dns/dns.h"
#include "upstream/resolve.h"

namespace {

bool has_records(const cent_t *cent, int type)
{
    // A negative index means that the type has no place in a cent, so no records can be found for
    // it.
    int idx = cache_index(type);
    const rrset_t *set = idx < 0 ? nullptr : cent_rrset(cent, idx);
    return set && set->rrs;
}

} // namespace

bool reply_final_as_is(int qtype, const cent_t *cent, const qserv_t *qs)
{
    if (qs->auth_mode == AUTHMODE_PROXY || (cent->dflags & DF_NEGATIVE))
        return true;
    // The types in this range ask for more than one record set, so finding some records does not
    // settle them.
    bool meta = qtype >= T_IXFR && qtype <= T_ANY;
    return !meta && (cache_index(qtype) < 0 || has_records(cent, qtype) || has_records(cent, T_CNAME));
}

reply_verdict assess_reply(const reply_context_t *rc, const cent_t *cent, const qserv_t *qs, entry_list *ns_list,
                           qserv_list *delegated)
{
    // Checked first, so that a reported failure is not final even from a proxy or with a negative
    // cent.
    if (qs->failure == FAIL_REPORTED)
        return reply_verdict::not_final;
    if (reply_final_as_is(rc->qtype, cent, qs))
        return reply_verdict::final;
    return follow_delegation(rc, qs, ns_list, delegated);
}
