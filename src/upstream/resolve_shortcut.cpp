// The cached-delegation shortcut for root servers: when the cache still holds
// a delegation learnt while resolving from the root servers for a suffix of
// the name, together with the addresses of all its name servers, the servers
// of the closest such suffix are asked directly instead of the root servers.
#include <cstring>

#include "base/log.h"
#include "cache/cache.h"
#include "dns/dns.h"
#include "upstream/resolve.h"

namespace {

inline constexpr int DELEGATED_PORT = 53;

// The suffix of name with the given number of labels.
const unsigned char *name_suffix(const unsigned char *name, int labels)
{
    int skip = rhn_label_count(name) - labels;
    while (skip-- > 0)
        name += 1 + name[0];
    return name;
}

// A live, non-empty set of type in a positive cent, or null.
const rrset_t *live_set(const cent_t *cent, int type, time_t now)
{
    if (cent->dflags & DF_NEGATIVE)
        return nullptr;
    const rrset_t *set = cent_rrset(cent, cache_index(type));
    if (!set || !set->rrs || rr_expiry(set->ts, set->ttl) < now)
        return nullptr;
    return set;
}

// The addresses of the servers of zone's delegation learnt from the root
// servers down, when the delegation and every server address are cached and
// fresh.
ga_owned<in_addr> delegation_addresses(const unsigned char *zone, time_t now)
{
    unique_cent cent(cache_lookup(process_cache(), zone, nullptr));
    if (!cent)
        return nullptr;
    const rrset_t *ns = live_set(cent.get(), T_NS, now);
    bool ok = ns && (ns->cflags & CF_ROOTSERV);
    ga_owned<in_addr> addrs;
    for (const rr_t *rr = ok ? ns->rrs : nullptr; ok && rr; rr = rr->next) {
        in_addr a;
        if (!cached_address(rr_data(rr), now, &a)) {
            ok = false;
        } else if (!ga_add(addrs)) {
            DEBUG_MSG("Out of memory in lookup_ns()\n");
            ok = false;
        } else {
            ga_last(addrs) = a;
        }
    }
    if (!ok)
        addrs.reset();
    return addrs;
}

shortcut_result add_delegated_servers(qserv_list *list, const server_section *section,
                                      const unsigned char *zone, const ga_owned<in_addr> &addrs,
                                      const reject_info_t *reject)
{
    unsigned flags = section_cent_flags(section) & ~unsigned(CF_LOCAL | CF_AUTH | CF_ADDITIONAL);
    uint32_t n = ga_count(addrs);
    uint32_t start = section_start_index(section, n);
    for (uint32_t k = 0; k < n; ++k) {
        if (!add_qserv(list, ga_at(addrs, (start + k) % n), DELEGATED_PORT, section->timeout, flags,
                       section->no_cache, section->lean_query, section->edns_query, AUTHMODE_DELEGATED, 0,
                       !cfg().paranoid, zone, reject))
            return shortcut_result::out_of_memory;
    }
    return shortcut_result::used;
}

} // namespace

bool cached_address(const unsigned char *name, time_t now, in_addr *addr)
{
    unique_cent cent(cache_lookup(process_cache(), name, nullptr));
    if (!cent)
        return false;
    const rrset_t *set = live_set(cent.get(), T_A, now);
    bool ok = set && set->rrs->len == 4;
    if (ok)
        std::memcpy(addr, rr_data(set->rrs), 4);
    return ok;
}

shortcut_result lookup_ns_cached(qserv_list *list, const server_section *section,
                                 const unsigned char *name, const reject_info_t *reject, time_t now)
{
    // From the parent of the name upwards: the deepest delegation known
    // saves asking every zone above it again.
    for (int k = rhn_label_count(name) - 1; k >= 1; --k) {
        const unsigned char *zone = name_suffix(name, k);
        ga_owned<in_addr> addrs = delegation_addresses(zone, now);
        if (!addrs)
            continue;
        return add_delegated_servers(list, section, zone, addrs, reject);
    }
    return shortcut_result::none;
}
