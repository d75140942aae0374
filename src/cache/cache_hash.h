// The name hash table of the cache store: 1024 buckets, each a chain sorted by
// a second 32-bit key of the name, so that a look-up compares full names only
// on equal keys and tells where the name belongs for a following insert or
// delete. No lock inside: callers hold the cache lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/cache_entry.h"
#include "config/config.h"
#include "dns/containers.h"

inline constexpr int HASH_BUCKETS = 1024;

// One chain node; the table's bucket heads are nodes of which only next is used.
struct hash_node_t {
    hash_node_t *next; // next node of the chain (the head, for a bucket's own node)
    uint32_t key;      // 32-bit key of the name
    cent_t *cent;      // the entry held (freed together with the node by the freeing operations)
};

// Where a name belongs in its chain, as found by dns_hash_lookup.
struct hash_place_t {
    hash_node_t *node; // the position after which the name belongs (bucket head or a node)
    uint32_t key;      // the name's key
};

// Iteration state over the whole table.
struct hash_cursor_t {
    int32_t bucket;    // current bucket
    hash_node_t *node; // next node to return in that bucket, or null
};

// Bucket index 0..1023 of name; *key receives the 32-bit key.
int name_hash(const unsigned char *name, uint32_t *key);
// The entry named name, or null; *place (when given) is filled in both cases.
cent_t *dns_hash_lookup(const unsigned char *name, hash_place_t *place);
// Links cent behind the place of a look-up of its name that found nothing.
bool dns_hash_insert(cent_t *cent, const hash_place_t *place);
// Unlinks the entry of name (or the node after place) and returns it, not freed.
cent_t *del_dns_hash(const unsigned char *name, const hash_place_t *place);
// Iteration in bucket order; the table must not change meanwhile.
cent_t *dns_hash_first(hash_cursor_t *cursor);
cent_t *dns_hash_next(hash_cursor_t *cursor);
// Remove and free entries, keeping cache_bytes and cache_entries exact.
void dns_hash_free_bucket(int bucket);
void dns_hash_free_all();
void dns_hash_remove_matching(int bucket, const grow_array<name_policy_entry> *filter);
// Verifies that every node sits in its name's bucket with its key, in key
// order; on a fault describes it in why and returns false.
bool dns_hash_check_chains(char *why, size_t size);
