// Cache entries ("cents"), the working form of a name: its record sets (or
// the fact that the name does not exist), the flag bits and the cache's own
// memory accounting. It serves private copies of stored entries, entries
// built from replies and from local configuration, and the copy a merge
// works on; the store keeps entries in a compact form (cache_stored.h).
// The operations here never touch a purge list: the store takes stored data
// out of it before it drops that data.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "config/config.h"
#include "dns/dns.h"
#include "dns/entry_flags.h"

struct rrset_t;
struct cent_t;

inline constexpr int CENT_FIXED_SLOTS = 8; // slots 0..7 inside the entry
inline constexpr int CENT_EXT_SLOTS = 39;  // slots 8..46 in the extra array
inline constexpr int CENT_SLOTS = CENT_FIXED_SLOTS + CENT_EXT_SLOTS;
// Sets of the data types without a slot (HTTPS, CAA, private types, ...)
// that one entry holds at most: a name cannot grow without bound, and a set
// over the cap displaces the least recently used one.
inline constexpr int CENT_GENERIC_MAX = 16;
inline constexpr uint8_t LABELS_UNKNOWN = 255; // ns_labels / soa_labels not known
inline constexpr int32_t MIN_EXPIRY_TTL = 120; // shorter ttls count as this for staleness

// One element of the purge list. It lives in the stored form of the data it
// stands for (cache_stored.h), right before the offset that leads to its
// block, so that linking data costs no allocation.
struct lru_node_t {
    lru_node_t *next; // newer neighbour, null at the list's tail
    lru_node_t *prev; // older neighbour, null at the list's head
    int32_t expiry;   // ts + max(ttl, 120) in wrapping arithmetic: stale once it is below now
    int32_t heap_pos; // position in the expiry heap, -1 for data that never expires (CF_NOPURGE)
};

// One record; its data follows the header in the same allocation.
struct rr_t {
    rr_t *next;  // next record of the set, null at the end
    int32_t len; // number of data bytes
};

inline unsigned char *rr_data(rr_t *rr) { return reinterpret_cast<unsigned char *>(rr + 1); }
inline const unsigned char *rr_data(const rr_t *rr) { return reinterpret_cast<const unsigned char *>(rr + 1); }

// The records of one type.
struct rrset_t {
    lru_node_t *lru; // the stored set's purge element (a copy decoded with links), else null
    int32_t ttl;     // time to live in seconds
    int32_t ts;      // time the data was obtained, seconds since the epoch
    uint16_t cflags; // CF_* bits
    rr_t *rrs;       // records in insertion order, or null
};

// The sets of the data types without a slot, in ascending type order.
struct cent_generic_t {
    int32_t count;                                 // sets held, at most CENT_GENERIC_MAX
    std::array<uint16_t, CENT_GENERIC_MAX> types;  // type of each held set
    std::array<rrset_t *, CENT_GENERIC_MAX> sets;  // the sets
    std::array<uint32_t, CENT_GENERIC_MAX> used;   // use tick of the last answer or of the creation (atomic access)
};

// The negative part of an entry (valid while DF_NEGATIVE is set).
struct cent_neg_t {
    lru_node_t *lru; // the stored part's purge element (a copy decoded with links), else null
    int32_t ttl;     // time to live in seconds
    int32_t ts;      // time stamp, seconds since the epoch
};

// One cache entry.
struct cent_t {
    unsigned char *name; // owned rhn of the entry
    int32_t mem_size;    // bytes accounted to the entry
    int16_t rrset_count; // record sets present
    uint16_t dflags;     // DF_* bits
    union {
        std::array<rrset_t *, CENT_FIXED_SLOTS> rrsets; // slots 0..7 (DF_NEGATIVE clear)
        cent_neg_t neg;                                 // negative part (DF_NEGATIVE set)
    };
    rrset_t **rrsets_ext; // slots 8..46 at position index - 8, or null
    cent_generic_t *generic; // sets of the types without a slot, or null (always null when negative)
    uint8_t ns_labels;    // labels of the closest domain with a cached NS set, 255 unknown
    uint8_t soa_labels;   // the same for the SOA set
    uint8_t name_inline;  // name sits in the entry's own allocation, right behind it (cent_copy)
};

// The cache's measure of an entry's size (mem_size, the cache_bytes of the
// status report, what perm_cache limits): fixed figures per part, not the
// allocation, so that the limit and the reports keep their meaning while
// the stored form changes. They were the real sizes of an earlier, larger
// stored form (allocator overhead, the share of the hash table and of the
// expiry heap included), so the store takes at most what they count.
inline constexpr int32_t ALLOC_OVERHEAD = 16;
// The purge element of a negative entry (and the part of a set's figure for its element).
inline constexpr int32_t LRU_NODE_SIZE = 80;
// An entry with its name inline, plus its name length.
inline constexpr int32_t CENT_BASE_SIZE = 152;
// The negative part of an entry.
inline constexpr int32_t NEG_PART_SIZE = LRU_NODE_SIZE;
// One record set with its purge element.
inline constexpr int32_t RRSET_SIZE = 128;
// The extra slot array.
inline constexpr int32_t EXT_SLOTS_SIZE = CENT_EXT_SLOTS * 8 + ALLOC_OVERHEAD;
// One record, plus its data length.
inline constexpr int32_t RR_HEADER_SIZE = 32;
// The table of the types without a slot.
inline constexpr int32_t GENERIC_TABLE_SIZE = 248;

// ---- Staleness: ts + max(ttl, 120) < now, in wrapping 32-bit arithmetic ----
inline bool ttl_expired(int32_t ts, int32_t ttl, int32_t now)
{
    int32_t life = ttl < MIN_EXPIRY_TTL ? MIN_EXPIRY_TTL : ttl;
    return int32_t(uint32_t(ts) + uint32_t(life)) < now;
}

// Seconds expired data is kept beyond its time, so that it can still be
// answered when the upstream servers fail (serve_stale_max).
inline int32_t stale_keep_seconds() { return cfg().serve_stale_max; }

// A set that can expire (neither local nor no-purge) and whose time, and
// the time it is kept for stale answers, is up.
inline bool rrset_stale(const rrset_t *set, int32_t now)
{
    return !(set->cflags & (CF_LOCAL | CF_NOPURGE)) &&
           ttl_expired(set->ts, set->ttl, int32_t(uint32_t(now) - uint32_t(stale_keep_seconds())));
}

// A negative, non-local entry whose time (and stale keeping) is up.
inline bool cent_neg_stale(const cent_t *cent, int32_t now)
{
    return (cent->dflags & DF_NEGATIVE) && !(cent->dflags & DF_LOCAL) &&
           ttl_expired(cent->neg.ts, cent->neg.ttl, int32_t(uint32_t(now) - uint32_t(stale_keep_seconds())));
}

// Current time as the cache's 32-bit time stamp.
int32_t cache_now();

// ---- Entry operations ----
bool cent_init(cent_t *cent, const unsigned char *name, int32_t ttl, int32_t ts, unsigned dflags);
rrset_t *cent_rrset(const cent_t *cent, int index);
bool add_cent_rrset_by_index(cent_t *cent, int index, int32_t ttl, int32_t ts, unsigned cflags);
bool add_cent_rrset_by_type(cent_t *cent, int type, int32_t ttl, int32_t ts, unsigned cflags);
bool add_cent_rr(cent_t *cent, int type, int32_t ttl, int32_t ts, unsigned cflags, int32_t length,
                 const void *data);
bool cent_append_rr(cent_t *cent, int index, int32_t ttl, int32_t ts, unsigned cflags, int32_t length,
                    const void *data, rr_t **tail);
int32_t rrset_free(rrset_t *set);
int32_t cent_drop_rrset(cent_t *cent, int index);
void cent_negate(cent_t *cent, int32_t ttl, int32_t ts);
cent_t *cent_copy(const cent_t *cent);
// Building a copy from a stored entry, which holds the figures already (no
// accounting here): the extra slot array when want is set; the set at index
// (the table of other types in ascending order, use tick tick).
bool cent_adopt_ext(cent_t *cent, bool want);
bool cent_adopt_rrset(cent_t *cent, int index, rrset_t *set, uint32_t tick);
// Clears the purge-element pointers of a copy decoded with links.
void cent_forget_links(cent_t *cent);
void cent_release(cent_t *cent);
// cent_release, then free the record itself (for entries from cent_copy / cache_lookup).
void cent_free(cent_t *cent);
// The cache index of the set of a type without a slot that adding one more
// such type would displace (the least recently used non-local one), or -1
// when the table has room (or holds only local sets).
int cent_generic_victim(const cent_t *cent);
// Frees the extra slot array when it holds no set; returns the bytes released (0 or 156).
int32_t cent_free_empty_ext(cent_t *cent);

// ---- Owners ----
// A set owned by one variable (released with rrset_free).
struct rrset_deleter {
    void operator()(rrset_t *set) const { rrset_free(set); }
};
using unique_rrset = std::unique_ptr<rrset_t, rrset_deleter>;
// An entry from cent_copy, stored_decode or cache_lookup owned by one
// variable (released with cent_free).
struct cent_deleter {
    void operator()(cent_t *cent) const { cent_free(cent); }
};
using unique_cent = std::unique_ptr<cent_t, cent_deleter>;

// A private copy of a set (no purge element), or null when memory runs out.
unique_rrset rrset_copy(const rrset_t *set);

// The clock of the use ticks of the sets of types without a slot.
uint32_t cent_next_use_tick();
// Calls fn(index, set) for every set of a positive entry: the slots in slot
// order, then the other types in ascending type order. fn may drop the set
// it is given. Stops and returns false when fn returns false.
template <class F> bool cent_each_rrset(const cent_t *cent, F &&fn);

// The accounting figure of an entry computed from its content, and the number
// of sets present (what mem_size and rrset_count should hold).
int32_t cent_measure(const cent_t *cent);
int cent_set_count(const cent_t *cent);

// Number of labels of an rhn (0 for the root).
int rhn_label_count(const unsigned char *name);

// ---- Template definitions ----
template <class F> bool cent_each_rrset(const cent_t *cent, F &&fn)
{
    if (cent->dflags & DF_NEGATIVE)
        return true;
    for (int i = 0; i < CENT_FIXED_SLOTS; i++)
        if (rrset_t *set = cent->rrsets[size_t(i)]; set && !fn(i, set))
            return false;
    if (cent->rrsets_ext)
        for (int i = 0; i < CENT_EXT_SLOTS; i++)
            if (rrset_t *set = cent->rrsets_ext[i]; set && !fn(i + CENT_FIXED_SLOTS, set))
                return false;
    if (!cent->generic)
        return true;
    // fn may remove a set from the table: walk a copy of its types.
    std::array<uint16_t, CENT_GENERIC_MAX> types = cent->generic->types;
    int count = cent->generic->count;
    for (int i = 0; i < count; i++) {
        int index = GENERIC_INDEX_BASE + types[size_t(i)];
        if (rrset_t *set = cent_rrset(cent, index); set && !fn(index, set))
            return false;
    }
    return true;
}
