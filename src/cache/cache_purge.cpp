// Cleaning of the cache store under the write lock: removal of stored
// entries, the per-entry expiry of stale record sets and NS/SOA links, and
// the size purge (expired data first, the earliest expired first, then the
// least recently used).
#include <syslog.h>

#include "base/log.h"
#include "base/stats.h"
#include "cache/cache.h"
#include "dns/dns.h"

void cache_delete_entry(cache_store_t &store, cent_t *cent)
{
    cent_t *found = del_dns_hash(store.table, cent->name, nullptr);
    if (!found)
        log_at(LOG_WARNING, "Cache entry not found by del_dns_hash() in %s, line %d", "cache", __LINE__);
    else if (found != cent)
        log_at(LOG_WARNING, "pointer returned by del_dns_hash() does not match cache entry in %s, line %d",
               "cache", __LINE__);
    cache_free_entry(store, cent);
    stat_add(stat_id::cache_purged);
}

int32_t cache_drop_stored_rrset(cache_store_t &store, cent_t *cent, int index)
{
    rrset_t *set = cent_rrset(cent, index);
    if (set && set->lru) {
        lru_remove(store.purge, set->lru);
        set->lru = nullptr;
    }
    return cent_drop_rrset(cent, index);
}

void cache_free_entry(cache_store_t &store, cent_t *cent)
{
    if (cent->dflags & DF_NEGATIVE) {
        if (cent->neg.lru)
            lru_remove(store.purge, cent->neg.lru);
        cent->neg.lru = nullptr;
    } else {
        cent_each_rrset(cent, [&](int, rrset_t *set) {
            if (set->lru)
                lru_remove(store.purge, set->lru);
            set->lru = nullptr;
            return true;
        });
    }
    store.bytes -= cent->mem_size;
    store.entries--;
    cent_free(cent);
}

// Calls fn(index, set) for every set of a positive entry, in slot order.
template <class F> static void for_each_rrset(const cent_t *cent, F &&fn)
{
    cent_each_rrset(cent, [&](int index, rrset_t *set) {
        fn(index, set);
        return true;
    });
}

// Drops the stale sets of a positive entry (counting only, without a store
// to change) and an extra array left without live sets. *live receives the
// live sets.
static int expire_rrsets(cache_store_t *change, cent_t *cent, int32_t now, int *live)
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
        if (change)
            change->bytes -= cache_drop_stored_rrset(*change, cent, index);
    });
    if (cent->rrsets_ext && !ext_live) {
        count++;
        if (change)
            change->bytes -= cent_free_empty_ext(cent);
    }
    return count;
}

// A link (ns_labels or soa_labels) is stale when the domain it names has no
// usable set at index: absent, negative, empty or timed out.
static bool link_stale(const hash_table_t &table, const cent_t *cent, int labels, int index, int32_t now)
{
    int count = rhn_label_count(cent->name);
    const cent_t *domain = nullptr;
    if (labels == count) {
        domain = cent;
    } else if (labels < count) {
        const unsigned char *suffix = cent->name;
        for (int i = 0; i < count - labels; i++)
            suffix += *suffix + 1;
        domain = dns_hash_lookup(table, suffix, nullptr);
    }
    const rrset_t *set = domain ? cent_rrset(domain, index) : nullptr;
    if (!set || !set->rrs)
        return true;
    return !(set->cflags & CF_LOCAL) && ttl_expired(set->ts, set->ttl, now);
}

// The expiry of a stored entry; with change null it only counts what is due
// (and changes nothing: cent is then not written).
static int expire_entry(const cache_store_t &store, cache_store_t *change, cent_t *cent, bool entry_check)
{
    int32_t now = cache_now();
    int count = 0;
    if (cent->dflags & DF_NEGATIVE) {
        if (entry_check && cent_neg_stale(cent, now)) {
            if (change)
                cache_delete_entry(*change, cent);
            return -1;
        }
    } else {
        int live;
        count = expire_rrsets(change, cent, now, &live);
        if (entry_check && live == 0) {
            if (change)
                cache_delete_entry(*change, cent);
            return -1;
        }
    }
    if (cent->dflags & DF_LOCAL)
        return count;
    if (cent->ns_labels != LABELS_UNKNOWN && link_stale(store.table, cent, cent->ns_labels, cache_index(T_NS), now)) {
        count++;
        if (change)
            cent->ns_labels = LABELS_UNKNOWN;
    }
    if (cent->soa_labels != LABELS_UNKNOWN &&
        link_stale(store.table, cent, cent->soa_labels, cache_index(T_SOA), now)) {
        count++;
        if (change)
            cent->soa_labels = LABELS_UNKNOWN;
    }
    return count;
}

int cache_expire_cent(cache_store_t &store, cent_t *cent, bool entry_check)
{
    return expire_entry(store, &store, cent, entry_check);
}

int cache_stale_count(const cache_store_t &store, const cent_t *cent)
{
    // Counting writes nothing, so the entry may be const.
    return expire_entry(store, nullptr, const_cast<cent_t *>(cent), true);
}

// Local data never enters the purge list; the check guards the purge anyway.
static bool purge_protected(const lru_node_t *node)
{
    const rrset_t *set = lru_set(node);
    return (set && (set->cflags & CF_LOCAL)) || (node->cent->dflags & DF_LOCAL);
}

// First pass: expired sets and negative entries, the earliest expired first,
// taken from the expiry heap: no walk over live data.
static void purge_expired(cache_store_t &store, int32_t limit, bool stop_when_under, int32_t now)
{
    while (lru_node_t *node = lru_first_expired(store.purge, now)) {
        if (stop_when_under && store.bytes <= limit)
            return;
        cent_t *cent = node->cent;
        if (!(cent->dflags & DF_NEGATIVE))
            store.bytes -= cache_drop_stored_rrset(store, cent, node->index);
        if ((cent->dflags & DF_NEGATIVE) || cent->rrset_count == 0)
            cache_delete_entry(store, cent);
    }
}

// Elements one purge moves to the newest end at most, so that a store full
// of answered data still costs a bounded time per merge.
constexpr int MAX_SECOND_CHANCES = 64;

// Second pass: the least recently used data, whatever its state, until the
// store fits. The oldest element of an entry answered since its data was
// stored (or last given this chance) moves to the newest end instead of
// going: data in use stays while a flood of new names passes through.
static void purge_oldest(cache_store_t &store, int32_t limit)
{
    int chances = 0;
    for (lru_node_t *node = store.purge.head, *next; node && store.bytes > limit; node = next) {
        next = node->next;
        if (purge_protected(node))
            continue;
        cent_t *cent = node->cent;
        std::atomic_ref<uint8_t> used(cent->used);
        if (used.load(std::memory_order_relaxed) && chances < MAX_SECOND_CHANCES) {
            used.store(0, std::memory_order_relaxed);
            chances++;
            lru_move_to_tail(store.purge, node);
            if (!next)
                next = node; // it was the newest already: its turn comes again
            continue;
        }
        if (!(cent->dflags & DF_NEGATIVE)) {
            store.bytes -= cache_drop_stored_rrset(store, cent, node->index);
            if (cent->rrset_count > 0)
                continue;
        }
        cache_delete_entry(store, cent);
    }
}

void cache_purge(cache_store_t &store, int32_t limit, bool stop_when_under)
{
    purge_expired(store, limit, stop_when_under, cache_now());
    if (store.bytes <= limit)
        return;
    if (!store.purge.sorted)
        sort_rrl(store.purge);
    purge_oldest(store, limit);
}
