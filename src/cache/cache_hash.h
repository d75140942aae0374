// The name hash table of the cache store: buckets of chains sorted by a
// 32-bit key of the name, so that a look-up compares full names only on equal
// keys and tells where the name belongs for a following insert or delete.
// The chains run through the entries themselves (stored_t::hash_next), so a
// look-up goes from the bucket straight to the entry and its name.
// Bucket and key come from one well-mixed 64-bit hash of the case-folded
// name; the table starts with 1024 buckets and doubles while it holds more
// entries than buckets. Part of a cache store: callers hold its lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "cache/cache_stored.h"
#include "dns/containers.h"
#include "dns/name_policy.h"

inline constexpr int HASH_BUCKETS = 1024;        // buckets of the table at start
inline constexpr int HASH_MAX_BUCKETS = 1 << 24; // the table grows no further

struct cache_store_t;

// The table. Its first buckets live inside it, so it is never copied or moved.
struct hash_table_t {
    std::array<stored_t *, HASH_BUCKETS> initial{}; // the first buckets, in use until the table first grows
    std::unique_ptr<stored_t *[]> grown;            // the buckets once it has grown, or null
    stored_t **buckets = initial.data();            // the buckets in use (initial or grown)
    uint32_t bucket_count = HASH_BUCKETS;         // their number, a power of two
    uint32_t node_count = 0;                      // entries in the table

    constexpr hash_table_t() = default;
    hash_table_t(const hash_table_t &) = delete;
    hash_table_t &operator=(const hash_table_t &) = delete;
};

// Where a name belongs in its chain, as found by dns_hash_lookup.
struct hash_place_t {
    stored_t **link;      // the link to the entry before which the name belongs (bucket head or an entry's hash_next)
    uint32_t key;       // the name's key
};

// Iteration state over the whole table.
struct hash_cursor_t {
    int32_t bucket; // current bucket
    stored_t *next;   // next entry to return in that bucket, or null
};

// Bucket index of name in the table as it is now; *key receives the 32-bit key.
int name_hash(const hash_table_t &table, const unsigned char *name, uint32_t *key);
// Buckets of the table as it is now (they change only when an insert grows it).
int dns_hash_bucket_count(const hash_table_t &table);
// The entry named name, or null; *place (when given) is filled in both cases.
stored_t *dns_hash_lookup(const hash_table_t &table, const unsigned char *name, hash_place_t *place);
// Links cent behind the place of a look-up of its name that found nothing;
// may then grow the table, which makes earlier places and cursors invalid.
bool dns_hash_insert(hash_table_t &table, stored_t *cent, const hash_place_t *place);
// Unlinks the entry of name (or the one at place) and returns it, not freed.
stored_t *del_dns_hash(hash_table_t &table, const unsigned char *name, const hash_place_t *place);
// Iteration in bucket order; the table must not change meanwhile.
stored_t *dns_hash_first(const hash_table_t &table, hash_cursor_t *cursor);
stored_t *dns_hash_next(const hash_table_t &table, hash_cursor_t *cursor);
// Remove and free entries of a store, keeping its counters exact.
void dns_hash_free_bucket(cache_store_t &store, int bucket);
void dns_hash_free_all(cache_store_t &store);
void dns_hash_remove_matching(cache_store_t &store, int bucket, const std::vector<name_policy_entry> *filter);
// Verifies that every entry sits in its name's bucket with its key, in key
// order; on a fault describes it in why and returns false.
bool dns_hash_check_chains(const hash_table_t &table, char *why, size_t size);
