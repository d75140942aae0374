// Cleaning of the cache store under the write lock: removal of stored
// entries, the per-entry expiry of stale record sets and NS/SOA links, and
// the size purge (expired data first, the earliest expired first, then the
// least recently used). Sets are dropped in place, so that no other purge
// element moves while the purge walks the list.
#include <atomic>
#include <cstdlib>
#include <syslog.h>

#include "base/log.h"
#include "base/owned.h"
#include "base/stats.h"
#include "cache/cache.h"
#include "dns/dns.h"

void cache_delete_entry(cache_store_t &store, stored_t *entry)
{
    stored_t *found = del_dns_hash(store.table, stored_name(entry), nullptr);
    if (!found)
        log_at(LOG_WARNING, "Cache entry not found by del_dns_hash() in %s, line %d", "cache", __LINE__);
    else if (found != entry)
        log_at(LOG_WARNING, "pointer returned by del_dns_hash() does not match cache entry in %s, line %d",
               "cache", __LINE__);
    cache_free_entry(store, entry);
    stat_add(stat_id::cache_purged);
}

// Whether another live set of a type without a slot than skip remains.
static bool other_generic_left(const stored_t *entry, const stored_set_t *skip)
{
    return !stored_each_set(entry, [&](const stored_set_t *set) { return set == skip || !generic_type(set->type); });
}

int32_t cache_drop_stored_set(cache_store_t &store, stored_t *entry, stored_set_t *set)
{
    if (set->cflags & SS_LINKED)
        lru_remove(store.purge, &set->node);
    int32_t released = stored_set_measure(set);
    if (generic_type(set->type) && !other_generic_left(entry, set))
        released += GENERIC_TABLE_SIZE; // the table of other types goes with its last set
    set->cflags = uint16_t((set->cflags & ~SS_LINKED) | SS_DROPPED);
    entry->sets--;
    entry->dflags &= uint16_t(~DF_AUTH);
    return released;
}

void cache_free_entry(cache_store_t &store, stored_t *entry)
{
    unique_malloc<stored_t> owned(entry);
    if (entry->dflags & DF_NEGATIVE) {
        if (stored_neg_t *neg = stored_neg(entry); neg->linked)
            lru_remove(store.purge, &neg->node);
    } else {
        stored_each_set(entry, [&](stored_set_t *set) {
            if (set->cflags & SS_LINKED)
                lru_remove(store.purge, &set->node);
            return true;
        });
    }
    store.bytes -= stored_measure(entry);
    store.entries--;
}

// Whether a live set of a stored entry is stale: a set that can expire
// whose time, and the time it is kept for stale answers, is up.
static bool set_stale(const stored_set_t *set, int32_t now)
{
    return !(set->cflags & (CF_LOCAL | CF_NOPURGE)) &&
           ttl_expired(set->ts, set->ttl, int32_t(uint32_t(now) - uint32_t(stale_keep_seconds())));
}

// Drops the stale sets of a positive entry (counting only, without a store
// to change) and the count of an extra array left without live sets. *live
// receives the live sets.
static int expire_sets(cache_store_t *change, stored_t *entry, int32_t now, int *live)
{
    int count = 0;
    bool ext_live = false;
    *live = 0;
    stored_each_set(entry, [&](stored_set_t *set) {
        if (!set_stale(set, now)) {
            ++*live;
            int index = cache_index(set->type);
            ext_live = ext_live || (index >= CENT_FIXED_SLOTS && index < CENT_SLOTS);
            return true;
        }
        count++;
        if (change)
            change->bytes -= cache_drop_stored_set(*change, entry, set);
        return true;
    });
    if ((entry->bits & STORED_EXT) && !ext_live) {
        count++;
        if (change) {
            entry->bits &= uint8_t(~STORED_EXT);
            change->bytes -= EXT_SLOTS_SIZE;
        }
    }
    return count;
}

// A link (ns_labels or soa_labels) is stale when the domain it names has no
// usable set at index: absent, negative, empty or timed out.
static bool link_stale(const hash_table_t &table, const stored_t *entry, int labels, int index, int32_t now)
{
    const unsigned char *name = stored_name(entry);
    int count = rhn_label_count(name);
    const stored_t *domain = nullptr;
    if (labels == count) {
        domain = entry;
    } else if (labels < count) {
        const unsigned char *suffix = name;
        for (int i = 0; i < count - labels; i++)
            suffix += *suffix + 1;
        domain = dns_hash_lookup(table, suffix, nullptr);
    }
    const stored_set_t *set = domain ? stored_set(domain, index) : nullptr;
    if (!set || set->count == 0)
        return true;
    return !(set->cflags & CF_LOCAL) && ttl_expired(set->ts, set->ttl, now);
}

// A negative, non-local entry whose time (and stale keeping) is up.
static bool neg_stale(const stored_t *entry, int32_t now)
{
    const stored_neg_t *neg = stored_neg(entry);
    return !(entry->dflags & DF_LOCAL) &&
           ttl_expired(neg->ts, neg->ttl, int32_t(uint32_t(now) - uint32_t(stale_keep_seconds())));
}

// The expiry of a stored entry; with change null it only counts what is due
// (and changes nothing: entry is then not written).
static int expire_entry(const cache_store_t &store, cache_store_t *change, stored_t *entry, bool entry_check)
{
    int32_t now = cache_now();
    int count = 0;
    if (entry->dflags & DF_NEGATIVE) {
        if (entry_check && neg_stale(entry, now)) {
            if (change)
                cache_delete_entry(*change, entry);
            return -1;
        }
    } else {
        int live;
        count = expire_sets(change, entry, now, &live);
        if (entry_check && live == 0) {
            if (change)
                cache_delete_entry(*change, entry);
            return -1;
        }
    }
    if (entry->dflags & DF_LOCAL)
        return count;
    if (entry->ns_labels != LABELS_UNKNOWN &&
        link_stale(store.table, entry, entry->ns_labels, cache_index(T_NS), now)) {
        count++;
        if (change)
            entry->ns_labels = LABELS_UNKNOWN;
    }
    if (entry->soa_labels != LABELS_UNKNOWN &&
        link_stale(store.table, entry, entry->soa_labels, cache_index(T_SOA), now)) {
        count++;
        if (change)
            entry->soa_labels = LABELS_UNKNOWN;
    }
    return count;
}

int cache_expire_stored(cache_store_t &store, stored_t *entry, bool entry_check)
{
    return expire_entry(store, &store, entry, entry_check);
}

int cache_stale_count(const cache_store_t &store, const stored_t *entry)
{
    // Counting writes nothing, so the entry may be const.
    return expire_entry(store, nullptr, const_cast<stored_t *>(entry), true);
}

// Local data never enters the purge list; the check guards the purge anyway.
static bool purge_protected(const lru_node_t *node)
{
    const stored_set_t *set = node_set(node);
    return (set && (set->cflags & CF_LOCAL)) || (node_owner(node)->dflags & DF_LOCAL);
}

// Drops the data of a purge element: its set, and the entry with its last
// set (or with its negative part).
static void purge_element(cache_store_t &store, lru_node_t *node)
{
    stored_t *entry = node_owner(node);
    if (stored_set_t *set = node_set(node)) {
        store.bytes -= cache_drop_stored_set(store, entry, set);
        if (entry->sets > 0)
            return;
    }
    cache_delete_entry(store, entry);
}

// First pass: expired sets and negative entries, the earliest expired first,
// taken from the expiry heap: no walk over live data.
static void purge_expired(cache_store_t &store, int32_t limit, bool stop_when_under, int32_t now)
{
    while (lru_node_t *node = lru_first_expired(store.purge, now)) {
        if (stop_when_under && store.bytes <= limit)
            return;
        purge_element(store, node);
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
        std::atomic_ref<uint8_t> used(node_owner(node)->used);
        if (used.load(std::memory_order_relaxed) && chances < MAX_SECOND_CHANCES) {
            used.store(0, std::memory_order_relaxed);
            chances++;
            lru_move_to_tail(store.purge, node);
            if (!next)
                next = node; // it was the newest already: its turn comes again
            continue;
        }
        purge_element(store, node);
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
