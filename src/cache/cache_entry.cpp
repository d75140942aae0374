// Cache entry operations: building entries, adding record sets and records,
// dropping and negating, deep copies and release, with the exact mem_size
// accounting that the cache size limit works on.
#include "cache/cache_entry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/log.h"
#include "base/owned.h"
#include "dns/dns.h"

int32_t cache_now() { return int32_t(time(nullptr)); }

int rhn_label_count(const unsigned char *name)
{
    int count = 0;
    for (const unsigned char *p = name; *p; p += *p + 1)
        count++;
    return count;
}

bool cent_init(cent_t *cent, const unsigned char *name, int32_t ttl, int32_t ts, unsigned dflags)
{
    int len = rhn_length(name);
    cent->name = static_cast<unsigned char *>(malloc(size_t(len)));
    if (!cent->name)
        return false;
    memcpy(cent->name, name, size_t(len));
    cent->mem_size = CENT_BASE_SIZE + len;
    cent->rrset_count = 0;
    cent->dflags = uint16_t(dflags);
    if (dflags & DF_NEGATIVE) {
        cent->neg = cent_neg_t{nullptr, ttl, ts};
        cent->mem_size += NEG_PART_SIZE;
    } else
        cent->rrsets = {};
    cent->rrsets_ext = nullptr;
    cent->generic = nullptr;
    cent->ns_labels = LABELS_UNKNOWN;
    cent->soa_labels = LABELS_UNKNOWN;
    cent->name_inline = 0;
    return true;
}

// Position of a type in the table of other types, or -1.
static int generic_position(const cent_generic_t *g, int type)
{
    for (int i = 0; i < g->count; i++)
        if (g->types[size_t(i)] == type)
            return i;
    return -1;
}

// The clock of the use ticks: seconds would leave the sets of one burst
// of replies all equal.
static std::atomic<uint32_t> generic_use_clock{0};

uint32_t cent_next_use_tick() { return generic_use_clock.fetch_add(1, std::memory_order_relaxed) + 1; }

static uint32_t load_stamp(const uint32_t &stamp)
{
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(stamp)).load(std::memory_order_relaxed);
}

// Whether use tick a lies before b (wrapping).
static bool used_before(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

rrset_t *cent_rrset(const cent_t *cent, int index)
{
    if (cent->dflags & DF_NEGATIVE)
        return nullptr;
    if (generic_index(index)) {
        if (!cent->generic)
            return nullptr;
        int pos = generic_position(cent->generic, index - GENERIC_INDEX_BASE);
        return pos < 0 ? nullptr : cent->generic->sets[size_t(pos)];
    }
    if (index >= 0 && index < CENT_FIXED_SLOTS)
        return cent->rrsets[size_t(index)];
    if (index >= CENT_FIXED_SLOTS && index < CENT_SLOTS && cent->rrsets_ext)
        return cent->rrsets_ext[index - CENT_FIXED_SLOTS];
    return nullptr;
}

// The slot of a positive entry for index, or null when it lies in a missing
// extra array.
static rrset_t **cent_slot(cent_t *cent, int index)
{
    if (index < CENT_FIXED_SLOTS)
        return &cent->rrsets[size_t(index)];
    return cent->rrsets_ext ? &cent->rrsets_ext[index - CENT_FIXED_SLOTS] : nullptr;
}

// Data still in a purge list must have left it (the store takes it out)
// before an entry operation frees or replaces it.
static void check_unlinked(const lru_node_t *node)
{
    if (node)
        fatal_inconsistency("cache", __LINE__, "record set freed while in the purge list");
}

// Takes a part (the name, the extra slot array, the table of other types)
// out of an entry: its owner frees it.
template <class T> static unique_malloc<T> take_part(T *&part) { return unique_malloc<T>(std::exchange(part, nullptr)); }

// Ends the negative state: all slots become empty.
static void cent_make_positive(cent_t *cent)
{
    if (!(cent->dflags & DF_NEGATIVE))
        return;
    check_unlinked(cent->neg.lru);
    cent->dflags &= uint16_t(~DF_NEGATIVE);
    cent->mem_size -= NEG_PART_SIZE;
    cent->rrsets = {};
    cent->rrsets_ext = nullptr;
    cent->generic = nullptr;
}

int cent_generic_victim(const cent_t *cent)
{
    const cent_generic_t *g = (cent->dflags & DF_NEGATIVE) ? nullptr : cent->generic;
    if (!g || g->count < CENT_GENERIC_MAX)
        return -1;
    int victim = -1;
    for (int i = 0; i < g->count; i++) {
        if (g->sets[size_t(i)]->cflags & CF_LOCAL)
            continue;
        if (victim < 0 || used_before(load_stamp(g->used[size_t(i)]), load_stamp(g->used[size_t(victim)])))
            victim = i;
    }
    return victim < 0 ? -1 : GENERIC_INDEX_BASE + g->types[size_t(victim)];
}

// Makes room in a full table of other types: the least recently used set
// that is not local goes. False when every set is local.
static bool generic_make_room(cent_t *cent)
{
    int victim = cent_generic_victim(cent);
    if (victim < 0)
        return false;
    cent_drop_rrset(cent, victim);
    return true;
}

// The free place for the set of a type without a slot, in type order, with
// the table allocated (or room made) as needed; null when that failed.
static rrset_t **generic_slot(cent_t *cent, int type)
{
    if (!cent->generic) {
        cent->generic = static_cast<cent_generic_t *>(calloc(1, sizeof(cent_generic_t)));
        if (!cent->generic)
            return nullptr;
        cent->mem_size += GENERIC_TABLE_SIZE;
    }
    if (generic_position(cent->generic, type) >= 0)
        fatal_inconsistency("cache", __LINE__, "add_cent_rrset_by_index: rr-set slot already in use");
    if (cent->generic->count == CENT_GENERIC_MAX && !generic_make_room(cent))
        return nullptr;
    cent_generic_t *g = cent->generic;
    if (!g) // the set dropped for room was the last one
        return generic_slot(cent, type);
    int pos = 0;
    while (pos < g->count && g->types[size_t(pos)] < type)
        pos++;
    for (int i = g->count; i > pos; i--) {
        g->types[size_t(i)] = g->types[size_t(i - 1)];
        g->sets[size_t(i)] = g->sets[size_t(i - 1)];
        g->used[size_t(i)] = load_stamp(g->used[size_t(i - 1)]);
    }
    g->count++;
    g->types[size_t(pos)] = uint16_t(type);
    g->sets[size_t(pos)] = nullptr;
    g->used[size_t(pos)] = cent_next_use_tick();
    return &g->sets[size_t(pos)];
}

// Takes the set of a type without a slot out of the table; the table goes
// when it is left empty. Returns the bytes the table released (0 or 160).
static int32_t generic_remove(cent_t *cent, int pos)
{
    cent_generic_t *g = cent->generic;
    for (int i = pos; i + 1 < g->count; i++) {
        g->types[size_t(i)] = g->types[size_t(i + 1)];
        g->sets[size_t(i)] = g->sets[size_t(i + 1)];
        g->used[size_t(i)] = load_stamp(g->used[size_t(i + 1)]);
    }
    g->count--;
    if (g->count > 0)
        return 0;
    take_part(cent->generic).reset();
    cent->mem_size -= GENERIC_TABLE_SIZE;
    return GENERIC_TABLE_SIZE;
}

bool add_cent_rrset_by_index(cent_t *cent, int index, int32_t ttl, int32_t ts, unsigned cflags)
{
    bool generic = generic_index(index) && generic_type(index - GENERIC_INDEX_BASE);
    if ((index < 0 || index >= CENT_SLOTS) && !generic)
        fatal_inconsistency("cache", __LINE__, "add_cent_rrset_by_index: rr-set index out of range");
    cent_make_positive(cent);
    if (generic) {
        rrset_t **slot = generic_slot(cent, index - GENERIC_INDEX_BASE);
        if (!slot)
            return false;
        rrset_t *set = static_cast<rrset_t *>(malloc(sizeof(rrset_t)));
        if (!set) {
            generic_remove(cent, generic_position(cent->generic, index - GENERIC_INDEX_BASE));
            return false;
        }
        *set = rrset_t{nullptr, ttl, ts, uint16_t(cflags), nullptr};
        *slot = set;
        cent->mem_size += RRSET_SIZE;
        cent->rrset_count++;
        return true;
    }
    if (index >= CENT_FIXED_SLOTS && !cent->rrsets_ext) {
        cent->rrsets_ext = static_cast<rrset_t **>(calloc(CENT_EXT_SLOTS, sizeof(rrset_t *)));
        if (!cent->rrsets_ext)
            return false;
        cent->mem_size += EXT_SLOTS_SIZE;
    }
    rrset_t **slot = cent_slot(cent, index);
    // Overwriting a set would lose it and its accounting: a caller fault.
    if (*slot)
        fatal_inconsistency("cache", __LINE__, "add_cent_rrset_by_index: rr-set slot already in use");
    rrset_t *set = static_cast<rrset_t *>(malloc(sizeof(rrset_t)));
    if (!set)
        return false;
    *set = rrset_t{nullptr, ttl, ts, uint16_t(cflags), nullptr};
    *slot = set;
    cent->mem_size += RRSET_SIZE;
    cent->rrset_count++;
    return true;
}

bool add_cent_rrset_by_type(cent_t *cent, int type, int32_t ttl, int32_t ts, unsigned cflags)
{
    if (cache_index(type) < 0)
        fatal_inconsistency("cache", __LINE__, "add_cent_rrset_by_type: rr type value out of range");
    return add_cent_rrset_by_index(cent, cache_index(type), ttl, ts, cflags);
}

bool add_cent_rr(cent_t *cent, int type, int32_t ttl, int32_t ts, unsigned cflags, int32_t length,
                 const void *data)
{
    // Local names are never overlaid by other data.
    if ((cent->dflags & DF_LOCAL) && !(cflags & CF_LOCAL))
        return true;
    if ((type < T_MIN || type > T_MAX) && !generic_type(type))
        fatal_inconsistency("cache", __LINE__, "add_cent_rr: rr type value out of range");
    int index = cache_index(type);
    if (index < 0)
        fatal_inconsistency("cache", __LINE__, "add_cent_rr: illegal rr type value for caching");
    rr_t *tail = nullptr;
    if (rrset_t *set = cent_rrset(cent, index)) {
        if (ttl < set->ttl)
            set->ttl = ttl;
        for (rr_t *rr = set->rrs; rr; rr = rr->next) {
            if (rr->len == length && memcmp(rr_data(rr), data, size_t(length)) == 0)
                return true;
            tail = rr;
        }
    }
    return cent_append_rr(cent, index, ttl, ts, cflags, length, data, &tail);
}

bool cent_append_rr(cent_t *cent, int index, int32_t ttl, int32_t ts, unsigned cflags, int32_t length,
                    const void *data, rr_t **tail)
{
    unique_malloc<rr_t> owned(static_cast<rr_t *>(malloc(sizeof(rr_t) + size_t(length))));
    if (!owned)
        return false;
    owned->next = nullptr;
    owned->len = length;
    if (length > 0)
        memcpy(rr_data(owned.get()), data, size_t(length));
    rrset_t *set = nullptr; // only needed for the debug check below when the record goes behind tail
    if (!*tail) {
        set = cent_rrset(cent, index);
        if (!set) {
            if (!add_cent_rrset_by_index(cent, index, ttl, ts, cflags))
                return false;
            set = cent_rrset(cent, index);
        }
    }
    rr_t *rr = owned.release(); // the set owns it from here
    if (*tail) {
        (*tail)->next = rr;
    } else {
        rr->next = set->rrs;
        set->rrs = rr;
    }
    *tail = rr;
    cent->mem_size += RR_HEADER_SIZE + length;
    if (debug_on) {
        if (!set)
            set = cent_rrset(cent, index);
        if (set && (set->cflags & CF_NEGATIVE)) {
            std::array<char, 32> buf;
            log_debug("Tried to add rr to a rrset with CF_NEGATIVE set! flags=%s\n",
                      flags_to_text(set->cflags, NUM_CFLAG_NAMES, cflag_names, buf.data()));
        }
    }
    return true;
}

int32_t rrset_free(rrset_t *set)
{
    unique_malloc<rrset_t> owned(set);
    check_unlinked(set->lru);
    int32_t released = RRSET_SIZE;
    // reset reads the next record before it frees the one it holds.
    for (unique_malloc<rr_t> rr(set->rrs); rr; rr.reset(rr->next))
        released += RR_HEADER_SIZE + rr->len;
    return released;
}

int32_t cent_drop_rrset(cent_t *cent, int index)
{
    if ((cent->dflags & DF_NEGATIVE) || index < 0)
        return 0;
    if (generic_index(index)) {
        int pos = cent->generic ? generic_position(cent->generic, index - GENERIC_INDEX_BASE) : -1;
        if (pos < 0)
            return 0;
        int32_t released = rrset_free(cent->generic->sets[size_t(pos)]);
        cent->rrset_count--;
        cent->mem_size -= released;
        cent->dflags &= uint16_t(~DF_AUTH);
        return released + generic_remove(cent, pos);
    }
    if (index >= CENT_SLOTS)
        return 0;
    rrset_t **slot = cent_slot(cent, index);
    if (!slot || !*slot)
        return 0;
    int32_t released = rrset_free(*slot);
    *slot = nullptr;
    cent->rrset_count--;
    cent->mem_size -= released;
    cent->dflags &= uint16_t(~DF_AUTH);
    return released;
}

int32_t cent_free_empty_ext(cent_t *cent)
{
    if ((cent->dflags & DF_NEGATIVE) || !cent->rrsets_ext)
        return 0;
    for (int i = 0; i < CENT_EXT_SLOTS; i++)
        if (cent->rrsets_ext[i])
            return 0;
    take_part(cent->rrsets_ext).reset();
    cent->mem_size -= EXT_SLOTS_SIZE;
    return EXT_SLOTS_SIZE;
}

// Frees every set of a positive entry, its extra array and its table of
// other types; returns the bytes released by the sets (the arrays' not
// included).
static int32_t cent_free_sets(cent_t *cent)
{
    int32_t released = 0;
    for (rrset_t *&set : cent->rrsets) {
        if (set)
            released += rrset_free(set);
        set = nullptr;
    }
    if (unique_malloc<rrset_t *> ext = take_part(cent->rrsets_ext))
        for (int i = 0; i < CENT_EXT_SLOTS; i++)
            if (ext.get()[i])
                released += rrset_free(ext.get()[i]);
    if (unique_malloc<cent_generic_t> g = take_part(cent->generic))
        for (int i = 0; i < g->count; i++)
            released += rrset_free(g->sets[size_t(i)]);
    return released;
}

void cent_negate(cent_t *cent, int32_t ttl, int32_t ts)
{
    if (!(cent->dflags & DF_NEGATIVE)) {
        if (cent->rrsets_ext)
            cent->mem_size -= EXT_SLOTS_SIZE;
        if (cent->generic)
            cent->mem_size -= GENERIC_TABLE_SIZE;
        cent->mem_size -= cent_free_sets(cent);
        cent->rrset_count = 0;
        cent->dflags |= DF_NEGATIVE;
        cent->neg.lru = nullptr;
        cent->mem_size += NEG_PART_SIZE;
    }
    cent->neg.ttl = ttl;
    cent->neg.ts = ts;
}

unique_rrset rrset_copy(const rrset_t *set)
{
    unique_rrset copy(static_cast<rrset_t *>(malloc(sizeof(rrset_t))));
    if (!copy)
        return nullptr;
    *copy = *set;
    copy->lru = nullptr;
    copy->rrs = nullptr;
    rr_t **link = &copy->rrs;
    for (const rr_t *rr = set->rrs; rr; rr = rr->next) {
        size_t size = sizeof(rr_t) + size_t(rr->len);
        rr_t *c = static_cast<rr_t *>(malloc(size));
        if (!c)
            return nullptr;
        memcpy(c, rr, size);
        c->next = nullptr;
        *link = c;
        link = &c->next;
    }
    return copy;
}

// Copies the sets of a positive src into dst (whose slots are all empty).
static bool cent_copy_sets(cent_t *dst, const cent_t *src)
{
    for (int i = 0; i < CENT_FIXED_SLOTS; i++)
        if (src->rrsets[size_t(i)] && !(dst->rrsets[size_t(i)] = rrset_copy(src->rrsets[size_t(i)]).release()))
            return false;
    if (src->generic) {
        dst->generic = static_cast<cent_generic_t *>(calloc(1, sizeof(cent_generic_t)));
        if (!dst->generic)
            return false;
        const cent_generic_t *g = src->generic;
        for (int i = 0; i < g->count; i++) {
            // Counted as it goes, so that a release after a failure frees just what was copied.
            if (!(dst->generic->sets[size_t(i)] = rrset_copy(g->sets[size_t(i)]).release()))
                return false;
            dst->generic->types[size_t(i)] = g->types[size_t(i)];
            dst->generic->used[size_t(i)] = load_stamp(g->used[size_t(i)]);
            dst->generic->count = i + 1;
        }
    }
    if (!src->rrsets_ext)
        return true;
    dst->rrsets_ext = static_cast<rrset_t **>(calloc(CENT_EXT_SLOTS, sizeof(rrset_t *)));
    if (!dst->rrsets_ext)
        return false;
    for (int i = 0; i < CENT_EXT_SLOTS; i++)
        if (src->rrsets_ext[i] && !(dst->rrsets_ext[i] = rrset_copy(src->rrsets_ext[i]).release()))
            return false;
    return true;
}

cent_t *cent_copy(const cent_t *cent)
{
    // The name goes into the same block: one allocation less.
    int len = rhn_length(cent->name);
    unique_cent copy(static_cast<cent_t *>(malloc(sizeof(cent_t) + size_t(len))));
    if (!copy)
        return nullptr;
    copy->name = reinterpret_cast<unsigned char *>(copy.get() + 1);
    copy->name_inline = 1;
    memcpy(copy->name, cent->name, size_t(len));
    copy->mem_size = cent->mem_size;
    copy->rrset_count = cent->rrset_count;
    copy->dflags = cent->dflags;
    copy->ns_labels = cent->ns_labels;
    copy->soa_labels = cent->soa_labels;
    copy->rrsets_ext = nullptr;
    copy->generic = nullptr;
    if (cent->dflags & DF_NEGATIVE) {
        copy->neg = cent_neg_t{nullptr, cent->neg.ttl, cent->neg.ts};
        return copy.release();
    }
    copy->rrsets = {};
    return cent_copy_sets(copy.get(), cent) ? copy.release() : nullptr;
}

bool cent_adopt_ext(cent_t *cent, bool want)
{
    if (want && !cent->rrsets_ext)
        cent->rrsets_ext = static_cast<rrset_t **>(calloc(CENT_EXT_SLOTS, sizeof(rrset_t *)));
    return !want || cent->rrsets_ext;
}

bool cent_adopt_rrset(cent_t *cent, int index, rrset_t *set, uint32_t tick)
{
    if (generic_index(index)) {
        if (!cent->generic && !(cent->generic = static_cast<cent_generic_t *>(calloc(1, sizeof(cent_generic_t)))))
            return false;
        cent_generic_t *g = cent->generic;
        if (g->count == CENT_GENERIC_MAX)
            return false;
        g->types[size_t(g->count)] = uint16_t(index - GENERIC_INDEX_BASE);
        g->sets[size_t(g->count)] = set;
        g->used[size_t(g->count)] = tick;
        g->count++;
    } else {
        rrset_t **slot = index >= 0 && index < CENT_SLOTS && cent_adopt_ext(cent, index >= CENT_FIXED_SLOTS)
                             ? cent_slot(cent, index)
                             : nullptr;
        if (!slot || *slot)
            return false;
        *slot = set;
    }
    cent->rrset_count++;
    return true;
}

void cent_forget_links(cent_t *cent)
{
    if (cent->dflags & DF_NEGATIVE) {
        cent->neg.lru = nullptr;
        return;
    }
    cent_each_rrset(cent, [](int, rrset_t *set) {
        set->lru = nullptr;
        return true;
    });
}

void cent_release(cent_t *cent)
{
    if (!cent->name_inline) // else it lies in the entry's own block
        take_part(cent->name).reset();
    cent->name = nullptr;
    cent->name_inline = 0;
    if (cent->dflags & DF_NEGATIVE) {
        check_unlinked(cent->neg.lru);
        cent->neg.lru = nullptr;
    } else {
        cent_free_sets(cent);
    }
}

void cent_free(cent_t *cent)
{
    unique_malloc<cent_t> owned(cent);
    cent_release(cent);
}

int cent_set_count(const cent_t *cent)
{
    int count = 0;
    for (int i = 0; i < CENT_SLOTS; i++)
        count += cent_rrset(cent, i) != nullptr;
    if (!(cent->dflags & DF_NEGATIVE) && cent->generic)
        count += cent->generic->count;
    return count;
}

int32_t cent_measure(const cent_t *cent)
{
    int32_t size = CENT_BASE_SIZE + rhn_length(cent->name);
    if (cent->dflags & DF_NEGATIVE)
        return size + NEG_PART_SIZE;
    if (cent->rrsets_ext)
        size += EXT_SLOTS_SIZE;
    if (cent->generic)
        size += GENERIC_TABLE_SIZE;
    cent_each_rrset(cent, [&](int, const rrset_t *set) {
        size += RRSET_SIZE;
        for (const rr_t *rr = set->rrs; rr; rr = rr->next)
            size += RR_HEADER_SIZE + rr->len;
        return true;
    });
    return size;
}
