// The purge list of a cache store: every non-local record set (and negative
// entry) stored, oldest first, beside the expiry heap that orders the
// elements that can expire by the moment they do. Part of the store: every
// function here runs under the store's write lock (the checks under its read
// lock).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/owned.h"
#include "cache/cache_entry.h"
#include "cache/cache_stored.h"

// A binary min-heap of purge elements by expiry.
struct expiry_heap_t {
    unique_malloc<lru_node_t *[]> nodes; // the heap array, or null
    uint32_t count = 0;           // elements in it
    uint32_t cap = 0;             // room in nodes
};

// The list and its heap.
struct purge_list_t {
    lru_node_t *head = nullptr; // oldest end
    lru_node_t *tail = nullptr; // newest end
    bool sorted = true;         // the list is in ascending time-stamp order
    expiry_heap_t heap;         // the elements that can expire
};

// Makes room in the expiry heap for count more elements, so that the
// inserts that follow cannot fail. False when memory ran out.
bool lru_reserve(purge_list_t &list, uint32_t count);
// Links the element of a stored set or negative part (its data in place)
// into the list, in time-stamp order while the list is sorted; the heap must
// have room. Local data is the caller's to keep out.
void lru_insert(purge_list_t &list, lru_node_t *node);
// Unlinks an element (its owner's link to it stays the caller's to clear).
void lru_remove(purge_list_t &list, lru_node_t *node);
// Moves an element to the newest end (the size purge's second chance).
void lru_move_to_tail(purge_list_t &list, lru_node_t *node);
// After the time stamp of the element's data changed in place: its expiry follows.
void lru_restamp(purge_list_t &list, lru_node_t *node);
// The element whose data expires first, when it is stale at now; else null.
// Taking such elements one by one finds all expired data without a walk.
lru_node_t *lru_first_expired(const purge_list_t &list, int32_t now);
// Verifies the expiry heap: each element's expiry and position, the heap
// order, and that it holds exactly the list's expiring elements. On a fault
// describes it in why and returns false.
bool lru_check_heap(const purge_list_t &list, char *why, size_t size);
// Merges two sorted runs (ties keep a's elements first).
lru_node_t *lru_merge(lru_node_t *a, lru_node_t *b);
// Sorts the list by time stamp (stable) and marks it sorted.
void sort_rrl(purge_list_t &list);
// Frees the heap array of an empty list.
void lru_release(purge_list_t &list);
// Time stamp of an element: its set's, or the entry's negative part's.
int32_t lru_ts(const lru_node_t *node);
