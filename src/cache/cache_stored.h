// The stored form of a cache entry: one allocation per name. A header (the
// hash-chain link, the key, flags and small counts in single bytes), the
// name once in wire form, then the record sets, each with its purge-list
// element inline, its type, flags, record count, ttl and time stamp, and its
// records as a 16-bit length followed by the data (no per-record header).
// A negative entry holds its negative part instead of sets. cent_t stays the
// working form: look-ups decode a stored entry into a private copy, merges
// decode, apply their rules to the copy and build a new block whose
// elements take the place of the old ones in the purge list. Dropping one
// set marks it dropped in place, so that no other element moves (the purge
// loops go on from their next element). What an entry counts (mem_size) is
// computed from the content with the same fixed figures as for cent_t.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/owned.h"
#include "cache/cache_entry.h"

struct purge_list_t;

// The header; the name follows at STORED_NAME_AT.
struct stored_t {
    stored_t *hash_next; // next entry of its hash chain
    uint32_t hash_key;   // 32-bit key of the name, the chain's order
    uint16_t dflags;     // DF_* bits
    uint8_t ns_labels;   // labels of the closest domain with a cached NS set, 255 unknown
    uint8_t soa_labels;  // the same for the SOA set
    uint8_t used;        // answered since its data entered the purge list or last moved in it (atomic access)
    uint8_t sets;        // live sets
    uint8_t records;     // set records in the block, dropped ones included
    uint8_t bits;        // STORED_EXT
};
inline constexpr size_t STORED_NAME_AT = 20;   // offset of the name (the header without its padding)
inline constexpr uint8_t STORED_EXT = 0x01;    // counted with the extra slot array (EXT_SLOTS_SIZE)
inline constexpr size_t STORED_MAX = 1u << 19; // block size limit (element owner offsets count 8-byte units)

// The fixed part of one set record; for a type without a slot a 32-bit use
// tick follows, then the records.
struct stored_set_t {
    lru_node_t node; // its purge-list element (in use while SS_LINKED is set)
    uint16_t owner;  // offset of this record from the start of the block, in 8-byte units
    uint16_t type;   // record type
    uint16_t cflags; // CF_* bits, and the SS_* bits of the stored form
    uint16_t count;  // records
    int32_t ttl;     // time to live in seconds
    int32_t ts;      // time the data was obtained
};
inline constexpr uint16_t SS_DROPPED = 0x8000; // set dropped in place: skipped by every reader
inline constexpr uint16_t SS_LINKED = 0x4000;  // node is in the purge list
inline constexpr uint16_t SS_BITS = SS_DROPPED | SS_LINKED;

// The negative part (the entry's only record while DF_NEGATIVE is set).
struct stored_neg_t {
    lru_node_t node; // its purge-list element (in use while linked is set)
    uint16_t owner;  // offset from the start of the block, in 8-byte units
    uint16_t linked; // node is in the purge list
    int32_t ttl;     // time to live in seconds
    int32_t ts;      // time stamp
};

// An element leads to its record itself (node_set, stored_rebuild).
static_assert(offsetof(stored_set_t, node) == 0 && offsetof(stored_neg_t, node) == 0);

inline unsigned char *stored_name(stored_t *s) { return reinterpret_cast<unsigned char *>(s) + STORED_NAME_AT; }
inline const unsigned char *stored_name(const stored_t *s)
{
    return reinterpret_cast<const unsigned char *>(s) + STORED_NAME_AT;
}

// The negative part of a negative entry.
stored_neg_t *stored_neg(const stored_t *s);
// The live set of cache index index, or null (also for a negative entry).
stored_set_t *stored_set(const stored_t *s, int index);
// The first record of a set (a 16-bit length, then the data); records follow each other.
const unsigned char *stored_records(const stored_set_t *set);
// Where the use tick of a set of a type without a slot lies.
uint32_t *stored_use_tick(stored_set_t *set);
// The bytes a live set counts (RRSET_SIZE and its records).
int32_t stored_set_measure(const stored_set_t *set);
// What the entry counts (the figure cent_measure gives for its decoded copy).
int32_t stored_measure(const stored_t *s);

// The block and record a purge element lies in, and its set (null for the
// negative part).
stored_t *node_owner(const lru_node_t *node);
stored_set_t *node_set(const lru_node_t *node);

// Calls fn(set) for every live set of a positive entry in the order of
// cent_each_rrset; stops and returns false when fn returns false.
template <class F> bool stored_each_set(const stored_t *s, F &&fn);

// The block for an entry's content, its elements not linked (SS_LINKED and
// the negative part's linked clear); null when memory runs out or the
// content exceeds STORED_MAX. The hash fields are the caller's.
unique_malloc<stored_t> stored_build(const cent_t *cent);
// Links the elements of a block built from cent: where a set of cent (or its
// negative part) has a purge element (cent's copy decoded with links), the
// block's element takes its place in the list and in the heap; a non-local
// set without one is inserted. The heap must have room (lru_reserve).
void stored_link(stored_t *s, const cent_t *cent, purge_list_t &list);
// A private copy of the entry, or null when memory runs out. With links, each set's lru (and neg.lru) points at the block's
// element while it is linked: the copy must forget them (cent_forget_links)
// before it is freed.
unique_cent stored_decode(const stored_t *s, bool links);
// The working copy a merge applies its rules to: decoded with links, the
// linked sets without their records (the rules read only their ttl, time
// and flags, and a set with an element is one the merge kept unchanged);
// stored_rebuild takes those records from the old block, which must stay
// until then. Null when memory runs out.
unique_cent stored_decode_for_merge(const stored_t *s);
// stored_build for such a working copy.
unique_malloc<stored_t> stored_rebuild(const cent_t *work);
// A private copy of one set, or null.
unique_rrset stored_set_copy(const stored_set_t *set);

// ---- Template definitions ----
// The size of a set record with its records (without the padding behind it).
size_t stored_set_bytes(const stored_set_t *set);
// The first set record of a block.
stored_set_t *stored_first_set(const stored_t *s);
// The record behind set (8-byte aligned).
inline stored_set_t *stored_next_set(const stored_set_t *set)
{
    size_t at = (stored_set_bytes(set) + 7) & ~size_t(7);
    return reinterpret_cast<stored_set_t *>(const_cast<char *>(reinterpret_cast<const char *>(set)) + at);
}

template <class F> bool stored_each_set(const stored_t *s, F &&fn)
{
    if (s->dflags & DF_NEGATIVE)
        return true;
    stored_set_t *set = stored_first_set(s);
    for (int i = 0; i < s->records; i++, set = stored_next_set(set))
        if (!(set->cflags & SS_DROPPED) && !fn(set))
            return false;
    return true;
}
