// Stand-in for the cached resolution while it is not part of the library:
// answers from the cache alone, the way the real one does for fresh cached
// and local data (a negative entry is a name error with its SOA label
// count; a name without usable data is a server failure).
#include "cache/cache.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"

int resolve_name(const unsigned char *name, int qtype, cent_t **cent_out, int, lookup_ctx_t *, time_t,
                 unsigned char *soa_labels)
{
    int verdict = 0;
    cent_t *c = cache_lookup(name, &verdict);
    if (!c)
        return RC_SERVFAIL;
    if ((c->dflags & DF_NEGATIVE) || verdict == VERDICT_LOCAL_ANCESTOR) {
        if (soa_labels && c->soa_labels != LABELS_UNKNOWN)
            *soa_labels = c->soa_labels;
        cent_free(c);
        return RC_NAMEERR;
    }
    int idx = cache_index(qtype);
    bool usable = (c->dflags & DF_LOCAL) || cent_rrset(c, cache_index(T_CNAME)) ||
                  (idx >= 0 && cent_rrset(c, idx)) || (qtype == T_ANY && (c->dflags & DF_AUTH));
    if (!usable) {
        cent_free(c);
        return RC_SERVFAIL;
    }
    *cent_out = c;
    return RC_OK;
}
