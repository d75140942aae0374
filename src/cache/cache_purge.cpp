// Cleaning of the cache store under the write lock: removal of stored
// entries, the per-entry expiry of stale record sets and NS/SOA links, and
// the size purge (expired data first, the earliest expired first, then the
// least recently used).
#include <syslog.h>

#include "base/log.h"
#include "base/stats.h"
#include "cache/cache.h"
#include "dns/dns.h"

void cache_delete_entry(cent_t *cent)
{
    cent_t *found = del_dns_hash(cent->name, nullptr);
    if (!found)
        log_at(LOG_WARNING, "Cache entry not found by del_dns_hash() in %s, line %d", "cache", __LINE__);
    else if (found != cent)
        log_at(LOG_WARNING, "pointer returned by del_dns_hash() does not match cache entry in %s, line %d",
               "cache", __LINE__);
    cache_free_entry(cent);
    stat_add(stat_id::cache_purged);
}

// Calls fn(index, set) for every set of a positive entry, in slot order.
template <class F> static void for_each_rrset(const cent_t *cent, F &&fn)
{
    cent_each_rrset(cent, [&](int index, rrset_t *set) {
        fn(index, set);
        return true;
    });
}

// Drops the stale sets of a positive entry (counting only, with count_only)
// and an extra array left without live sets. *live receives the live sets.
static int expire_rrsets(cent_t *cent, bool count_only, int32_t now, int *live)
{
    int count = 0;
    bool ext_live = false;
    *live = 0;
    for_each_rrset(cent, [&](int index, rrset_t *set) {
        if (!rrset_stale(set, now)) {
            ++*live;
            ext_live = ext_live || (index >= CENT_FIXED_SLOTS && index < CENT_SLOTS);
            return;
        }
        count++;
        if (!count_only)
            cache_bytes -= cent_drop_rrset(cent, index);
    });
    if (cent->rrsets_ext && !ext_live) {
        count++;
        if (!count_only)
            cache_bytes -= cent_free_empty_ext(cent);
    }
    return count;
}

// A link (ns_labels or soa_labels) is stale when the domain it names has no
// usable set at index: absent, negative, empty or timed out.
static bool link_stale(const cent_t *cent, int labels, int index, int32_t now)
{
    int count = rhn_label_count(cent->name);
    const cent_t *domain = nullptr;
    if (labels == count) {
        domain = cent;
    } else if (labels < count) {
        const unsigned char *suffix = cent->name;
        for (int i = 0; i < count - labels; i++)
            suffix += *suffix + 1;
        domain = dns_hash_lookup(suffix, nullptr);
    }
    const rrset_t *set = domain ? cent_rrset(domain, index) : nullptr;
    if (!set || !set->rrs)
        return true;
    return !(set->cflags & CF_LOCAL) && ttl_expired(set->ts, set->ttl, now);
}

int cache_expire_cent(cent_t *cent, bool entry_check, bool count_only)
{
    int32_t now = cache_now();
    int count = 0;
    if (cent->dflags & DF_NEGATIVE) {
        if (entry_check && cent_neg_stale(cent, now)) {
            if (!count_only)
                cache_delete_entry(cent);
            return -1;
        }
    } else {
        int live;
        count = expire_rrsets(cent, count_only, now, &live);
        if (entry_check && live == 0) {
            if (!count_only)
                cache_delete_entry(cent);
            return -1;
        }
    }
    if (cent->dflags & DF_LOCAL)
        return count;
    if (cent->ns_labels != LABELS_UNKNOWN && link_stale(cent, cent->ns_labels, cache_index(T_NS), now)) {
        count++;
        if (!count_only)
            cent->ns_labels = LABELS_UNKNOWN;
    }
    if (cent->soa_labels != LABELS_UNKNOWN && link_stale(cent, cent->soa_labels, cache_index(T_SOA), now)) {
        count++;
        if (!count_only)
            cent->soa_labels = LABELS_UNKNOWN;
    }
    return count;
}

// Local data never enters the purge list; the check guards the purge anyway.
static bool purge_protected(const lru_node_t *node)
{
    return (node->rrset && (node->rrset->cflags & CF_LOCAL)) || (node->cent->dflags & DF_LOCAL);
}

// First pass: expired sets and negative entries, the earliest expired first,
// taken from the expiry heap: no walk over live data.
static void purge_expired(int32_t limit, bool stop_when_under, int32_t now)
{
    while (lru_node_t *node = lru_first_expired(now)) {
        if (stop_when_under && cache_bytes <= limit)
            return;
        cent_t *cent = node->cent;
        if (!(cent->dflags & DF_NEGATIVE))
            cache_bytes -= cent_drop_rrset(cent, node->index);
        if ((cent->dflags & DF_NEGATIVE) || cent->rrset_count == 0)
            cache_delete_entry(cent);
    }
}

// Elements one purge moves to the newest end at most, so that a store full
// of answered data still costs a bounded time per merge.
constexpr int MAX_SECOND_CHANCES = 64;

// Second pass: the least recently used data, whatever its state, until the
// store fits. The oldest element of an entry answered since its data was
// stored (or last given this chance) moves to the newest end instead of
// going: data in use stays while a flood of new names passes through.
static void purge_oldest(int32_t limit)
{
    int chances = 0;
    for (lru_node_t *node = lru_head, *next; node && cache_bytes > limit; node = next) {
        next = node->next;
        if (purge_protected(node))
            continue;
        cent_t *cent = node->cent;
        std::atomic_ref<uint8_t> used(cent->used);
        if (used.load(std::memory_order_relaxed) && chances < MAX_SECOND_CHANCES) {
            used.store(0, std::memory_order_relaxed);
            chances++;
            lru_move_to_tail(node);
            if (!next)
                next = node; // it was the newest already: its turn comes again
            continue;
        }
        if (!(cent->dflags & DF_NEGATIVE)) {
            cache_bytes -= cent_drop_rrset(cent, node->index);
            if (cent->rrset_count > 0)
                continue;
        }
        cache_delete_entry(cent);
    }
}

void cache_purge(int32_t limit, bool stop_when_under)
{
    purge_expired(limit, stop_when_under, cache_now());
    if (cache_bytes <= limit)
        return;
    if (!lru_sorted) {
        sort_rrl();
        lru_sorted = 1;
    }
    purge_oldest(limit);
}
