// The cache store's look-ups (with wildcard, negative-ancestor and
// local-ancestor answers and the read-to-write upgrade when stale data must
// be cleaned), the control operations (delete, invalidate, flag, remove
// matching) and the release of the whole store at exit.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>
#include <syslog.h>

#include "base/log.h"
#include "cache/cache.h"
#include "dns/dns.h"

// The parent of a non-root name.
static const unsigned char *rhn_parent(const unsigned char *name) { return name + *name + 1; }

// The entry that answers a look-up of name: the name itself or, with a
// verdict asked for, what the first present proper ancestor decides.
static stored_t *lookup_candidate(const hash_table_t &table, const unsigned char *name, int *verdict)
{
    stored_t *cent = dns_hash_lookup(table, name, nullptr);
    if (verdict)
        *verdict = VERDICT_EXACT;
    if (cent || !verdict)
        return cent;
    for (const unsigned char *up = name; *up && *rhn_parent(up);) {
        up = rhn_parent(up);
        stored_t *ancestor = dns_hash_lookup(table, up, nullptr);
        if (!ancestor)
            continue;
        if (ancestor->dflags & DF_NEGATIVE) {
            *verdict = VERDICT_NEG_ANCESTOR;
            return ancestor;
        }
        if (ancestor->dflags & DF_WILD) {
            std::array<unsigned char, RHN_BUF_SIZE> wild = {1, '*'};
            memcpy(wild.data() + 2, up, size_t(rhn_length(up)));
            stored_t *wildcard = dns_hash_lookup(table, wild.data(), nullptr);
            if (wildcard)
                *verdict = VERDICT_WILDCARD;
            return wildcard;
        }
        if (ancestor->dflags & DF_LOCAL) {
            *verdict = VERDICT_LOCAL_ANCESTOR;
            return ancestor;
        }
        return nullptr;
    }
    return nullptr;
}

cent_t *cache_lookup(cache_t &cache, const unsigned char *name, int *verdict)
{
    return cache_lookup_for(cache, name, verdict, 0);
}

// Notes that a look-up answered from the stored entry (safe under the read
// lock: the mark is written atomically, and only when it is not set yet).
static void note_use(stored_t *entry)
{
    std::atomic_ref<uint8_t> used(entry->used);
    if (!used.load(std::memory_order_relaxed))
        used.store(1, std::memory_order_relaxed);
}

// Notes that the set of a type without a slot has just answered a query
// (safe under the read lock: the use tick is written atomically).
static void touch_generic(const stored_t *entry, int type)
{
    if (stored_set_t *set = stored_set(entry, cache_index(type)))
        std::atomic_ref<uint32_t>(*stored_use_tick(set)).store(cent_next_use_tick(), std::memory_order_relaxed);
}

cent_t *cache_lookup_for(cache_t &cache, const unsigned char *name, int *verdict, int qtype)
{
    cache_read_guard read(cache);
    stored_t *found = lookup_candidate(read.store().table, name, verdict);
    if (found && generic_type(qtype))
        touch_generic(found, qtype);
    if (!found || cache_stale_count(read.store(), found) == 0) {
        unique_cent copy = found ? stored_decode(found, false) : nullptr;
        if (copy)
            note_use(found);
        return copy.release();
    }
    // Stale data must go: another thread may change the store between the
    // two locks, so the look-up is made again under the write lock.
    cache_write_guard write = cache_relock_for_write(std::move(read));
    found = lookup_candidate(write.store().table, name, verdict);
    unique_cent copy;
    if (found && cache_expire_stored(write.store(), found, true) >= 0 && (copy = stored_decode(found, false)))
        note_use(found);
    return copy.release();
}

cent_t *cache_stored_copy(const cache_store_t &store, const unsigned char *name, bool links)
{
    const stored_t *found = dns_hash_lookup(store.table, name, nullptr);
    return found ? stored_decode(found, links).release() : nullptr;
}

// Copies the sets of the given types of a positive entry into sets (null
// where absent), and its name into owner when any was copied; returns how
// many were copied, -1 when memory ran out (nothing is kept then).
static int copy_sets_of(const stored_t *entry, std::span<const int> types, std::span<unique_rrset> sets,
                        unsigned char *owner)
{
    int copied = 0;
    for (size_t i = 0; i < types.size(); i++) {
        const stored_set_t *set = stored_set(entry, cache_index(types[i]));
        if (set && !(sets[i] = stored_set_copy(set))) {
            std::fill(sets.begin(), sets.end(), nullptr);
            return -1;
        }
        copied += sets[i] != nullptr;
    }
    if (copied)
        rhncpy(owner, stored_name(entry));
    return copied;
}

int cache_lookup_rrsets(cache_t &cache, const unsigned char *name, std::span<const int> types,
                        std::span<unique_rrset> sets, unsigned char *owner)
{
    std::fill(sets.begin(), sets.end(), nullptr);
    if (sets.size() < types.size())
        return 0;
    for (int type : types)
        if (cache_index(type) < 0)
            return 0;
    {
        cache_read_guard read(cache);
        stored_t *found = dns_hash_lookup(read.store().table, name, nullptr);
        if (!found || cache_stale_count(read.store(), found) == 0) {
            int copied = found ? copy_sets_of(found, types, sets, owner) : 0;
            if (copied > 0)
                note_use(found);
            return copied;
        }
    }
    // Stale data must go first, under the write lock.
    cache_write_guard write(cache);
    stored_t *found = dns_hash_lookup(write.store().table, name, nullptr);
    if (!found || cache_expire_stored(write.store(), found, true) < 0)
        return 0;
    int copied = copy_sets_of(found, types, sets, owner);
    if (copied > 0)
        note_use(found);
    return copied;
}

unique_rrset cache_lookup_rrset(cache_t &cache, const unsigned char *name, int type, unsigned char *owner)
{
    std::array<const int, 1> types = {type};
    std::array<unique_rrset, 1> set;
    return cache_lookup_rrsets(cache, name, types, set, owner) > 0 ? std::move(set[0]) : nullptr;
}

rrset_t *cache_copy_local_rrset(cache_t &cache, const unsigned char *name, int type)
{
    int index = cache_index(type);
    if (index < 0)
        return nullptr;
    cache_read_guard read(cache);
    if (const stored_t *entry = dns_hash_lookup(read.store().table, name, nullptr)) {
        const stored_set_t *set = stored_set(entry, index);
        if (set && (set->cflags & CF_LOCAL))
            return stored_set_copy(set).release();
    }
    return nullptr;
}

const unsigned char *cache_local_ancestor(cache_t &cache, const unsigned char *name, int type)
{
    int index = cache_index(type);
    cache_read_guard read(cache);
    for (const unsigned char *up = name; *up && *rhn_parent(up);) {
        up = rhn_parent(up);
        const stored_t *entry = dns_hash_lookup(read.store().table, up, nullptr);
        if (!entry)
            continue;
        if (!(entry->dflags & DF_LOCAL))
            break;
        const stored_set_t *set = index >= 0 ? stored_set(entry, index) : nullptr;
        if (set && set->count > 0)
            return up;
    }
    return nullptr;
}

void cache_delete_name(cache_t &cache, const unsigned char *name)
{
    cache_write_guard write(cache);
    cache_store_t &store = write.store();
    if (stored_t *entry = del_dns_hash(store.table, name, nullptr))
        cache_free_entry(store, entry);
}

void cache_invalidate_name(cache_t &cache, const unsigned char *name)
{
    cache_write_guard write(cache);
    cache_store_t &store = write.store();
    stored_t *entry = dns_hash_lookup(store.table, name, nullptr);
    if (!entry)
        return;
    if (entry->dflags & DF_NEGATIVE) {
        stored_neg_t *neg = stored_neg(entry);
        neg->ts = 0;
        if (neg->linked)
            lru_restamp(store.purge, &neg->node);
    } else {
        stored_each_set(entry, [&](stored_set_t *set) {
            set->ts = 0;
            set->cflags &= uint16_t(~CF_AUTH);
            if (set->cflags & SS_LINKED)
                lru_restamp(store.purge, &set->node);
            return true;
        });
    }
    entry->dflags &= uint16_t(~DF_AUTH);
}

bool cache_add_dflags(cache_t &cache, const unsigned char *name, unsigned bits)
{
    cache_write_guard write(cache);
    stored_t *entry = dns_hash_lookup(write.store().table, name, nullptr);
    // DF_NEGATIVE would reinterpret the entry's sets: it is never added here.
    if (entry)
        entry->dflags |= uint16_t(bits & ~unsigned(DF_NEGATIVE));
    return entry != nullptr;
}

bool cache_remove_matching_within(cache_t &cache, const std::vector<name_policy_entry> *filter, int seconds)
{
    std::optional<cache_write_guard> write = cache_write_guard::within(cache, seconds);
    if (!write)
        return false;
    // While the lock is released a merge may double the table; each bucket
    // not yet visited then splits into itself and one of a higher number, so
    // the walk on through the grown table still visits every entry.
    for (int bucket = 0; bucket < dns_hash_bucket_count(write->store().table); bucket++) {
        if (filter)
            dns_hash_remove_matching(write->store(), bucket, filter);
        else
            dns_hash_free_bucket(write->store(), bucket);
        if (bucket < dns_hash_bucket_count(write->store().table) - 1)
            write->let_waiters_in();
    }
    return true;
}

bool cache_remove_matching(cache_t &cache, const std::vector<name_policy_entry> *filter)
{
    return cache_remove_matching_within(cache, filter, 60);
}

void cache_shutdown(cache_t &cache)
{
    std::optional<cache_write_guard> write = cache_write_guard::try_take(cache);
    if (!write) {
        log_at(LOG_ERR, "Lock failed; could not destroy cache on exit.");
        return;
    }
    cache_store_t &store = write->store();
    dns_hash_free_all(store);
    if ((store.entries != 0 || store.bytes != 0) && debug_on)
        log_debug("After destroying cache, %ld entries (%ld bytes) remaining.\n", long(store.entries),
                  long(store.bytes));
    write->keep_locked();
}
