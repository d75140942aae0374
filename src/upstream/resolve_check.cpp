// The requery decision: whether the cached entry of a name will do for a
// question, or whether the upstream servers must be asked again.
#include "base/log.h"
#include "cache/cache.h"
#include "dns/dns.h"
#include "upstream/resolve.h"

time_t rr_expiry(int32_t ts, int32_t ttl) { return time_t(ts) + (ttl < MIN_EXPIRY_TTL ? MIN_EXPIRY_TTL : ttl); }

int collect_rrset_expiry(unsigned *cflags, time_t *expiry, const cent_t *cent, int type)
{
    int idx = cache_index(type);
    if ((cent->dflags & DF_NEGATIVE) || idx < 0)
        return 0;
    const rrset_t *set = cent_rrset(cent, idx);
    if (!set)
        return 0;
    *cflags |= set->cflags;
    time_t e = rr_expiry(set->ts, set->ttl);
    if (*expiry == 0 || *expiry >= e)
        *expiry = e;
    return 1;
}

namespace {

// The three verdicts of the decision and what they were drawn from.
struct requery_t {
    int req = 0;        // the data is incomplete for the question: ask again
    int neg = 0;        // a valid negative answer
    int timed = 0;      // the data has expired
    unsigned cflags = 0; // OR of the cflags of the sets looked at
    time_t expiry = 0;  // earliest expiry of those sets, 0 = none found
};

// A local entry: used as it is, or a non-existent name below a local domain.
cache_verdict local_entry(const unsigned char *name, unique_cent cent, int verdict, cent_t **cent_out,
                          unsigned char *soa_labels)
{
    text_buf_t nbuf;
    std::array<char, 4 * NUM_DFLAG_NAMES> fbuf;
    DEBUG_MSG("Entry found in cache for '%s' with dflags=%s.\n", name_text(name, nbuf),
              flags_to_text(cent->dflags, NUM_DFLAG_NAMES, dflag_names, fbuf.data()));
    bool negative = cent->dflags & DF_NEGATIVE;
    if (!negative && verdict != VERDICT_LOCAL_ANCESTOR) {
        *cent_out = cent.release();
        return cache_verdict::local;
    }
    if (soa_labels) {
        const rrset_t *soa = negative ? nullptr : cent_rrset(cent.get(), cache_index(T_SOA));
        if (cent->soa_labels != LABELS_UNKNOWN)
            *soa_labels = cent->soa_labels;
        else if (soa && soa->rrs)
            *soa_labels = uint8_t(rhn_label_count(cent->name));
        else if (const unsigned char *zone = cache_local_ancestor(process_cache(), name, T_SOA))
            *soa_labels = uint8_t(rhn_label_count(zone));
    }
    return cache_verdict::nxdomain;
}

void decide_negative(const cent_t *cent, time_t now, requery_t *d)
{
    d->expiry = rr_expiry(cent->neg.ts, cent->neg.ttl);
    d->timed = d->expiry < now;
    d->neg = !d->timed;
}

void decide_any(const cent_t *cent, time_t now, requery_t *d)
{
    for (int type : cacheable_types)
        collect_rrset_expiry(&d->cflags, &d->expiry, cent, type);
    if (cent->generic)
        for (int i = 0; i < cent->generic->count; i++)
            collect_rrset_expiry(&d->cflags, &d->expiry, cent, cent->generic->types[size_t(i)]);
    if (d->cflags & CF_LOCAL)
        return;
    d->timed = d->expiry == 0 || d->expiry < now;
    d->req = !(cent->dflags & DF_AUTH);
}

// The sets that stand for the answer to qtype: a live CNAME set alone, else
// the set of the type, or the mailbox sets of MAILB and MAILA.
void collect_for_type(const cent_t *cent, int qtype, time_t now, requery_t *d)
{
    const rrset_t *cname = cent_rrset(cent, cache_index(T_CNAME));
    if (cname && !(cname->cflags & CF_NEGATIVE)) {
        collect_rrset_expiry(&d->cflags, &d->expiry, cent, T_CNAME);
    } else if (cache_index(qtype) >= 0) {
        if (collect_rrset_expiry(&d->cflags, &d->expiry, cent, qtype)) {
            const rrset_t *set = cent_rrset(cent, cache_index(qtype));
            if ((set->cflags & CF_NEGATIVE) && rr_expiry(set->ts, set->ttl) >= now)
                d->neg = 1;
        }
    } else if (qtype == T_MAILB) {
        for (int type : {T_MB, T_MG, T_MR})
            collect_rrset_expiry(&d->cflags, &d->expiry, cent, type);
    } else if (qtype == T_MAILA) {
        for (int type : {T_MD, T_MF})
            collect_rrset_expiry(&d->cflags, &d->expiry, cent, type);
    }
}

void decide_type(const cent_t *cent, int qtype, time_t now, requery_t *d)
{
    collect_for_type(cent, qtype, now, d);
    if (d->cflags & CF_LOCAL)
        return;
    d->timed = d->expiry == 0 || d->expiry < now;
    bool trusted = (d->cflags & (CF_AUTH | CF_ADDITIONAL)) == CF_AUTH;
    d->req = qtype >= T_IXFR && qtype <= T_MAILA && !trusted;
}

requery_t decide(const cent_t *cent, int qtype, time_t now)
{
    requery_t d;
    if (cent->dflags & DF_NEGATIVE)
        decide_negative(cent, now, &d);
    else if (qtype == T_ANY)
        decide_any(cent, now, &d);
    else
        decide_type(cent, qtype, now, &d);
    return d;
}

void debug_decision(const cent_t *cent, const requery_t &d, time_t now)
{
    std::array<char, 4 * NUM_DFLAG_NAMES> dbuf;
    std::array<char, 4 * NUM_CFLAG_NAMES> cbuf;
    bool found = d.expiry != 0;
    DEBUG_MSG("Requery decision: dflags=%s, cflags=%s, req=%i, neg=%i, timed=%i, %s=%li\n",
              flags_to_text(cent->dflags, NUM_DFLAG_NAMES, dflag_names, dbuf.data()),
              flags_to_text(d.cflags, NUM_CFLAG_NAMES, cflag_names, cbuf.data()), d.req, d.neg, d.timed,
              found ? "ttl" : "timestamp", found ? long(d.expiry - now) : 0L);
}

} // namespace

time_t answer_expiry(const cent_t *cent, int qtype, time_t now) { return decide(cent, qtype, now).expiry; }

cache_verdict check_cache(const unsigned char *name, int qtype, cent_t **cent_out, unsigned *cflags_out, time_t now,
                          unsigned char *soa_labels)
{
    if (cflags_out)
        *cflags_out = 0;
    int verdict = VERDICT_EXACT;
    cent_t *cent = cache_lookup_for(process_cache(), name, &verdict, qtype);
    if (!cent)
        return cache_verdict::not_cached;
    if (cent->dflags & DF_LOCAL)
        return local_entry(name, unique_cent(cent), verdict, cent_out, soa_labels);

    text_buf_t nbuf;
    DEBUG_MSG("Record found in cache for %s\n", name_text(name, nbuf));
    requery_t d = decide(cent, qtype, now);
    debug_decision(cent, d, now);

    if (cflags_out)
        *cflags_out = d.cflags;
    *cent_out = cent;
    if (d.neg)
        return cache_verdict::use_cached;
    return d.req || d.timed ? cache_verdict::requery : cache_verdict::use_cached;
}
