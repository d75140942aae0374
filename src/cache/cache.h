// The cache store: the one shared, locked collection of cache entries. Every
// operation here takes and releases the cache lock itself (callers never hold
// it, except for cache_purge and cache_expire_cent, which run under the write
// lock) and hands out private deep copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "cache/cache_entry.h"
#include "cache/cache_hash.h"
#include "cache/cache_lock.h"
#include "dns/containers.h"
#include "dns/name_policy.h"

// Sum of mem_size of the stored entries, and their number. Changed under the
// write lock; atomic so that reports may read them without the lock.
extern std::atomic<int32_t> cache_bytes;
extern std::atomic<int32_t> cache_entries;

// What a look-up of an absent name found instead (cache_lookup's verdict).
inline constexpr int VERDICT_EXACT = 0;           // the name itself, or nothing
inline constexpr int VERDICT_WILDCARD = 1;        // the "*" entry below a DF_WILD ancestor
inline constexpr int VERDICT_NEG_ANCESTOR = 2;    // a negative ancestor
inline constexpr int VERDICT_LOCAL_ANCESTOR = 3;  // a local ancestor

// Private copy of the entry of name (release with cent_free), or null. With a
// verdict, an absent name may yield an ancestor's or a wildcard's entry.
cent_t *cache_lookup(const unsigned char *name, int *verdict);
// The same for a question of type qtype: a set of a type without a slot that
// the look-up finds counts as used (the cap on such sets drops the least
// recently used one first).
cent_t *cache_lookup_for(const unsigned char *name, int *verdict, int qtype);
// What cache_lookup (without a verdict) would give of name, cut to one set:
// a private copy of the positive entry's set of that type (free with
// rrset_free), or null; with a set, owner (RHN_BUF_SIZE bytes) receives the
// stored entry's name.
rrset_t *cache_lookup_rrset(const unsigned char *name, int type, unsigned char *owner);
// The same for several types in one look-up: sets[i] receives the copy of
// the set of types[i] or null; returns how many sets were copied, 0 also
// for a type the cache does not store, -1 when memory ran out.
int cache_lookup_rrsets(const unsigned char *name, std::span<const int> types, std::span<rrset_t *> sets,
                        unsigned char *owner);
// Private copy of the CF_LOCAL set of that type of name (free with rrset_free), or null.
rrset_t *cache_copy_local_rrset(const unsigned char *name, int type);
// Nearest proper ancestor (a pointer into name) that is a local domain with a
// non-empty set of that type, or null.
const unsigned char *cache_local_ancestor(const unsigned char *name, int type);
// Merges an entry built by the caller, who keeps it. False only when memory
// ran out ("Out of cache memory." is logged).
bool cache_merge(const cent_t *cent);
// Removes and frees the entry of name, if any.
void cache_delete_name(const unsigned char *name);
// Makes the data of name count as timed out.
void cache_invalidate_name(const unsigned char *name);
// ORs bits into the dflags of name's entry; false when it is absent.
bool cache_add_dflags(const unsigned char *name, unsigned bits);
// Removes every entry (filter null) or those the filter selects; false when
// the lock could not be had within 60 seconds or cache_locking is off.
bool cache_remove_matching(const grow_array<name_policy_entry> *filter);
// The same with a chosen lock wait.
bool cache_remove_matching_within(const grow_array<name_policy_entry> *filter, int seconds);
// Frees the whole store at exit (the lock stays taken).
void cache_shutdown();

// ---- Under the write lock (cache_merge, disk cache) ----
// The size the store is purged to after a merge: (perm_cache + 10) kB.
int32_t cache_purge_limit();
// Removes expired data in purge-list order, then the oldest, down to limit
// bytes; with stop_when_under it stops as soon as the store fits.
void cache_purge(int32_t limit, bool stop_when_under);
// Cleans stale sets and links of a stored entry; with entry_check an entry
// left without live data is deleted; with count_only nothing changes. Returns
// the cleanups done (or due), or -1 when the entry was (or would be) deleted.
int cache_expire_cent(cent_t *cent, bool entry_check, bool count_only);
// Deletes a stored entry from the table and frees it, keeping the counters.
void cache_delete_entry(cent_t *cent);
// Subtracts a stored entry from the counters and frees it (already unlinked).
void cache_free_entry(cent_t *cent);

// ---- Checks (tests, debugging) ----
// Takes the read lock and verifies the counters, every entry's mem_size and
// set count, the hash chains and the purge list. On a fault writes a
// description into why and returns false.
bool cache_check_invariants(char *why, size_t size);
