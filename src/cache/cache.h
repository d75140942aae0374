// The cache's operations. Those on a cache_t take and release its lock
// themselves (through its guards) and hand out private deep copies; those on
// a cache_store_t run under a guard the caller holds: a const store under
// the read guard or the write guard, a mutable one under the write guard.
#pragma once

#include <cstdint>
#include <span>

#include "cache/cache_entry.h"
#include "cache/cache_hash.h"
#include "cache/cache_object.h"
#include "dns/containers.h"
#include "dns/name_policy.h"

// What a look-up of an absent name found instead (cache_lookup's verdict).
inline constexpr int VERDICT_EXACT = 0;           // the name itself, or nothing
inline constexpr int VERDICT_WILDCARD = 1;        // the "*" entry below a DF_WILD ancestor
inline constexpr int VERDICT_NEG_ANCESTOR = 2;    // a negative ancestor
inline constexpr int VERDICT_LOCAL_ANCESTOR = 3;  // a local ancestor

// Private copy of the entry of name (release with cent_free), or null. With a
// verdict, an absent name may yield an ancestor's or a wildcard's entry.
cent_t *cache_lookup(cache_t &cache, const unsigned char *name, int *verdict);
// The same for a question of type qtype: a set of a type without a slot that
// the look-up finds counts as used (the cap on such sets drops the least
// recently used one first).
cent_t *cache_lookup_for(cache_t &cache, const unsigned char *name, int *verdict, int qtype);
// What cache_lookup (without a verdict) would give of name, cut to one set:
// a private copy of the positive entry's set of that type, or null; with a
// set, owner (RHN_BUF_SIZE bytes) receives the stored entry's name.
unique_rrset cache_lookup_rrset(cache_t &cache, const unsigned char *name, int type, unsigned char *owner);
// The same for several types in one look-up: sets[i] receives the copy of
// the set of types[i] or null (what it held before is released); returns
// how many sets were copied, 0 also for a type the cache does not store, -1
// when memory ran out.
int cache_lookup_rrsets(cache_t &cache, const unsigned char *name, std::span<const int> types,
                        std::span<unique_rrset> sets, unsigned char *owner);
// Private copy of the CF_LOCAL set of that type of name (free with rrset_free), or null.
rrset_t *cache_copy_local_rrset(cache_t &cache, const unsigned char *name, int type);
// Nearest proper ancestor (a pointer into name) that is a local domain with a
// non-empty set of that type, or null.
const unsigned char *cache_local_ancestor(cache_t &cache, const unsigned char *name, int type);
// Merges an entry built by the caller, who keeps it. False only when memory
// ran out ("Out of cache memory." is logged).
bool cache_merge(cache_t &cache, const cent_t *cent);
// Removes and frees the entry of name, if any.
void cache_delete_name(cache_t &cache, const unsigned char *name);
// Makes the data of name count as timed out.
void cache_invalidate_name(cache_t &cache, const unsigned char *name);
// ORs bits into the dflags of name's entry; false when it is absent.
bool cache_add_dflags(cache_t &cache, const unsigned char *name, unsigned bits);
// Removes every entry (filter null) or those the filter selects; false when
// the lock could not be had within 60 seconds.
bool cache_remove_matching(cache_t &cache, const std::vector<name_policy_entry> *filter);
// The same with a chosen lock wait.
bool cache_remove_matching_within(cache_t &cache, const std::vector<name_policy_entry> *filter, int seconds);
// Frees the whole store at exit; the lock stays taken, so that threads
// still running wait. Logs when the lock could not be had.
void cache_shutdown(cache_t &cache);

// ---- Under the write guard ----
// The merge proper, followed by the size purge to cache_purge_limit().
bool cache_merge_stored(cache_store_t &store, const cent_t *cent);
// The size the store is purged to after a merge: (perm_cache + 10) kB.
int32_t cache_purge_limit();
// Removes expired data in purge-list order, then the oldest, down to limit
// bytes; with stop_when_under it stops as soon as the store fits.
void cache_purge(cache_store_t &store, int32_t limit, bool stop_when_under);
// Cleans stale sets and links of a stored entry; with entry_check an entry
// left without live data is deleted. Returns the cleanups done, or -1 when
// the entry was deleted.
int cache_expire_stored(cache_store_t &store, stored_t *entry, bool entry_check);
// Deletes a stored entry from the table and frees it, keeping the counters.
void cache_delete_entry(cache_store_t &store, stored_t *entry);
// Subtracts a stored entry from the counters, takes its data out of the
// purge list and frees it (already out of the table).
void cache_free_entry(cache_store_t &store, stored_t *entry);
// Drops a live set of a stored entry in place, with its purge element;
// returns the bytes released (the counters are the caller's).
int32_t cache_drop_stored_set(cache_store_t &store, stored_t *entry, stored_set_t *set);

// ---- Under the read guard (or the write guard) ----
// What cache_expire_stored would do with an entry, without doing it: the
// cleanups due, or -1 when the entry would be deleted.
int cache_stale_count(const cache_store_t &store, const stored_t *entry);
// A private copy of the stored entry of name (cent_free), or null: what
// tests and reports inspect. With links its sets point at their purge
// elements (cent_forget_links before freeing).
cent_t *cache_stored_copy(const cache_store_t &store, const unsigned char *name, bool links);

// ---- Checks (tests, debugging) ----
// Takes the read lock and verifies the counters, every entry's mem_size and
// set count, the hash chains and the purge list. On a fault writes a
// description into why and returns false.
bool cache_check_invariants(cache_t &cache, char *why, size_t size);
