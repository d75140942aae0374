// The stored form of cache entries: building a block from a working entry,
// linking its purge elements in place of the old block's, decoding it into
// private copies, and reading its sets where they lie.
#include "cache/cache_stored.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "cache/cache_lru.h"
#include "dns/dns.h"

namespace {

// Packs a cache entry into a single allocation and reads it back. build_block asks block_size for
// the byte count, then write_set fills the records in the order of cent_each_rrset, and readers
// walk the same layout through stored_first_set and stored_next_set. A new block starts unlinked;
// stored_link then moves purge elements over from the old block, which has to stay allocated until
// that call returns. Merges use decode_block in its hollow form, where a set's lru pointer doubles
// as the way back to its old record.
constexpr size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

// Bytes of the fixed part of a set record of type (with the use tick for a type without a slot).
size_t set_head_bytes(int type) { return sizeof(stored_set_t) + (generic_type(type) ? sizeof(uint32_t) : 0); }

// Counting in 8-byte units lets 16 bits span a block: STORED_MAX is 524288 bytes, or 65536 units,
// and a record starts before the end, so the largest value is 65535. The division is exact only
// because records start 8-byte aligned.
uint16_t owner_units(const stored_t *s, const void *record)
{
    return uint16_t((reinterpret_cast<const char *>(record) - reinterpret_cast<const char *>(s)) / 8);
}

// Has to agree with stored_first_set, which computes the offset from the stored name. A 13-byte
// wire name ends at 20 + 13 = 33, so the first record starts at 40 and its owner value is 5.
size_t sets_at(const cent_t *cent) { return align8(STORED_NAME_AT + size_t(rhn_length(cent->name))); }

// The type of each slot.
constexpr std::array<uint16_t, NUM_CACHEABLE> make_slot_types()
{
    std::array<uint16_t, NUM_CACHEABLE> types{};
    for (uint16_t type : cacheable_types)
        types[size_t(cache_index(type))] = type;
    return types;
}
constexpr std::array<uint16_t, NUM_CACHEABLE> slot_types = make_slot_types();
static_assert(slot_types[0] == T_A && slot_types[7] == T_AAAA);

// The type of a cache index (0 for none).
int index_type(int index)
{
    if (generic_index(index))
        return index - GENERIC_INDEX_BASE;
    return index >= 0 && index < NUM_CACHEABLE ? slot_types[size_t(index)] : 0;
}

// The stored set a set of a merge's working copy was decoded from, or null
// (its records are those of that set).
const stored_set_t *source_of(const rrset_t *set, bool from_links)
{
    // The cast relies on node being the first member of stored_set_t, and on the copy having been
    // decoded from a block with links.
    return from_links && set->lru ? reinterpret_cast<const stored_set_t *>(set->lru) : nullptr;
}

// The block size for cent, or 0 when it cannot be stored in this form.
size_t block_size(const cent_t *cent, bool from_links)
{
    size_t size = sets_at(cent);
    if (cent->dflags & DF_NEGATIVE)
        return size + sizeof(stored_neg_t);
    bool fits = cent_each_rrset(cent, [&](int index, const rrset_t *set) {
        if (const stored_set_t *src = source_of(set, from_links)) {
            size = align8(size + stored_set_bytes(src));
            return size <= STORED_MAX;
        }
        size += set_head_bytes(index_type(index));
        int count = 0;
        for (const rr_t *rr = set->rrs; rr; rr = rr->next, count++) {
            if (rr->len < 0 || rr->len > UINT16_MAX)
                return false;
            size += 2 + size_t(rr->len);
        }
        size = align8(size);
        // The count needs its own check: 65536 empty records take only 131072 bytes, well below
        // STORED_MAX, but would overflow the 16-bit field.
        return count <= UINT16_MAX && size <= STORED_MAX;
    });
    return fits && size <= STORED_MAX ? size : 0;
}

// Writes set as the record at rec; returns the record behind it. With from
// a stored set, the records are copied from there.
stored_set_t *write_set(stored_t *s, stored_set_t *rec, int type, const rrset_t *set, uint32_t use_tick,
                        const stored_set_t *from)
{
    rec->node = lru_node_t{nullptr, nullptr, 0, -1};
    rec->owner = owner_units(s, rec);
    rec->type = uint16_t(type);
    // The SS_* bits describe an element's state within one block, so a new record starts without
    // them and stored_link sets SS_LINKED.
    rec->cflags = uint16_t(set->cflags & ~SS_BITS);
    rec->ttl = set->ttl;
    rec->ts = set->ts;
    unsigned char *at = reinterpret_cast<unsigned char *>(rec) + sizeof(stored_set_t);
    if (generic_type(type)) {
        memcpy(at, &use_tick, sizeof use_tick);
        at += sizeof use_tick;
    }
    if (from) {
        const unsigned char *records = stored_records(from);
        // Copies the packed lengths and data in one piece. The old head and use tick are left out,
        // as both were just written from the working copy.
        memcpy(at, records, stored_set_bytes(from) - size_t(records - reinterpret_cast<const unsigned char *>(from)));
        rec->count = from->count;
        return stored_next_set(rec);
    }
    uint16_t count = 0;
    for (const rr_t *rr = set->rrs; rr; rr = rr->next, count++) {
        uint16_t len = uint16_t(rr->len);
        // Records are packed without padding, so after one of odd length the next length field is
        // unaligned; hence memcpy here and in the readers.
        memcpy(at, &len, 2);
        memcpy(at + 2, rr_data(rr), len);
        at += 2 + len;
    }
    rec->count = count;
    // Has to come after type and count are written, because stored_next_set finds the end of the
    // record from them and the lengths.
    return stored_next_set(rec);
}

// The use tick a working entry holds for a type without a slot.
uint32_t working_use_tick(const cent_t *cent, int type)
{
    const cent_generic_t *g = cent->generic;
    for (int i = 0; g && i < g->count; i++)
        if (g->types[size_t(i)] == type)
            return g->used[size_t(i)];
    return 0;
}

// Gives node the place of old in the list and the heap (old is left unused).
void take_place(purge_list_t &list, lru_node_t *node, lru_node_t *old)
{
    *node = *old;
    // Without a predecessor the element was the head, so the list's own pointer is redirected. Any
    // pointer left on old would dangle once its block is freed.
    if (node->prev)
        node->prev->next = node;
    else
        list.head = node;
    if (node->next)
        node->next->prev = node;
    else
        list.tail = node;
    // The element keeps its index, so the heap keeps its shape and only the pointer in that slot
    // changes.
    if (node->heap_pos >= 0)
        list.heap.nodes[node->heap_pos] = node;
}

} // namespace

stored_neg_t *stored_neg(const stored_t *s)
{
    return reinterpret_cast<stored_neg_t *>(stored_first_set(s));
}

stored_set_t *stored_first_set(const stored_t *s)
{
    size_t at = align8(STORED_NAME_AT + size_t(rhn_length(stored_name(s))));
    return reinterpret_cast<stored_set_t *>(const_cast<char *>(reinterpret_cast<const char *>(s)) + at);
}

size_t stored_set_bytes(const stored_set_t *set)
{
    // No size is stored, so this walks the records, and the cost grows with their count.
    const unsigned char *at = stored_records(set);
    for (int i = 0; i < set->count; i++) {
        uint16_t len;
        memcpy(&len, at, 2);
        at += 2 + len;
    }
    return size_t(at - reinterpret_cast<const unsigned char *>(set));
}

const unsigned char *stored_records(const stored_set_t *set)
{
    return reinterpret_cast<const unsigned char *>(set) + set_head_bytes(set->type);
}

uint32_t *stored_use_tick(stored_set_t *set)
{
    // Valid only for a type without a slot; for others the records begin here. The struct's size
    // is a multiple of its alignment, so the tick can be accessed directly, unlike the packed
    // lengths.
    return reinterpret_cast<uint32_t *>(reinterpret_cast<unsigned char *>(set) + sizeof(stored_set_t));
}

stored_set_t *stored_set(const stored_t *s, int index)
{
    int type = index_type(index);
    stored_set_t *found = nullptr;
    // Returning false ends the walk at the first match. A negative entry gets no call at all,
    // which leaves found null.
    stored_each_set(s, [&](stored_set_t *set) {
        if (set->type != type)
            return true;
        found = set;
        return false;
    });
    return found;
}

int32_t stored_set_measure(const stored_set_t *set)
{
    // Counts by the figures of the working form, not by bytes in the block: two records of 4 bytes
    // give RRSET_SIZE + 2 * RR_HEADER_SIZE + 8, without length fields, padding or use tick.
    int32_t size = RRSET_SIZE;
    const unsigned char *at = stored_records(set);
    for (int i = 0; i < set->count; i++) {
        uint16_t len;
        memcpy(&len, at, 2);
        size += RR_HEADER_SIZE + len;
        at += 2 + len;
    }
    return size;
}

int32_t stored_measure(const stored_t *s)
{
    int32_t size = CENT_BASE_SIZE + rhn_length(stored_name(s));
    if (s->dflags & DF_NEGATIVE)
        return size + NEG_PART_SIZE;
    if (s->bits & STORED_EXT)
        size += EXT_SLOTS_SIZE;
    bool generic = false;
    // Dropped sets are not visited, so the figure falls when a set is dropped although the block
    // keeps its size. The generic table is counted once, however many such sets there are.
    stored_each_set(s, [&](const stored_set_t *set) {
        size += stored_set_measure(set);
        generic = generic || generic_type(set->type);
        return true;
    });
    return size + (generic ? GENERIC_TABLE_SIZE : 0);
}

stored_t *node_owner(const lru_node_t *node)
{
    uint16_t units;
    // Works without knowing the kind of record, because owner directly follows node in both
    // stored_set_t and stored_neg_t; it has to stay there. An owner of 5 puts the block's start 40
    // bytes before the element.
    memcpy(&units, reinterpret_cast<const char *>(node) + sizeof(lru_node_t), sizeof units);
    return reinterpret_cast<stored_t *>(const_cast<char *>(reinterpret_cast<const char *>(node)) - size_t(units) * 8);
}

stored_set_t *node_set(const lru_node_t *node)
{
    if (node_owner(node)->dflags & DF_NEGATIVE)
        return nullptr;
    return reinterpret_cast<stored_set_t *>(const_cast<lru_node_t *>(node));
}

// stored_build, with the records of the sets that have an element taken
// from the stored sets they were decoded from when from_links is set.
static unique_malloc<stored_t> build_block(const cent_t *cent, bool from_links)
{
    // write_set checks no bounds, so this size has to cover what it writes; both passes visit the
    // same sets and choose the same source for their records.
    size_t size = block_size(cent, from_links);
    unique_malloc<stored_t> block(static_cast<stored_t *>(size ? malloc(size) : nullptr));
    stored_t *s = block.get();
    if (!s)
        return block;
    *s = stored_t{nullptr, 0, cent->dflags, cent->ns_labels, cent->soa_labels, 0, 0, 0, 0};
    // Copied after the header is assigned: the name begins at byte 20, inside the header's tail
    // padding, which assigning the whole struct may overwrite.
    memcpy(stored_name(s), cent->name, size_t(rhn_length(cent->name)));
    if (cent->dflags & DF_NEGATIVE) {
        stored_neg_t *neg = stored_neg(s);
        *neg = stored_neg_t{{nullptr, nullptr, 0, -1}, owner_units(s, neg), 0, cent->neg.ttl, cent->neg.ts};
        return block;
    }
    if (cent->rrsets_ext)
        s->bits |= STORED_EXT;
    stored_set_t *rec = stored_first_set(s);
    cent_each_rrset(cent, [&](int index, const rrset_t *set) {
        int type = index_type(index);
        rec = write_set(s, rec, type, set, generic_type(type) ? working_use_tick(cent, type) : 0,
                        source_of(set, from_links));
        s->records++;
        return true;
    });
    // The two are equal in a new block, since decoding skips dropped sets and they never reach the
    // working copy.
    s->sets = s->records;
    return block;
}

unique_malloc<stored_t> stored_build(const cent_t *cent) { return build_block(cent, false); }

// A hollow copy has to come through here: stored_build would write its linked sets with a count of
// 0.
unique_malloc<stored_t> stored_rebuild(const cent_t *work) { return build_block(work, true); }

// Walks cent and the block in step, so cent must not gain, lose or reorder sets between building
// and linking. Afterwards the lru pointers in cent refer to elements no longer in use.
void stored_link(stored_t *s, const cent_t *cent, purge_list_t &list)
{
    if (cent->dflags & DF_NEGATIVE) {
        stored_neg_t *neg = stored_neg(s);
        if (cent->neg.lru) {
            take_place(list, &neg->node, cent->neg.lru);
            lru_restamp(list, &neg->node);
            neg->linked = 1;
        } else if (!(cent->dflags & DF_LOCAL)) {
            // A local entry without an element stays out of the list with linked at 0, so decoding
            // later hands out no pointer to it.
            lru_insert(list, &neg->node);
            neg->linked = 1;
        }
        return;
    }
    stored_set_t *rec = stored_first_set(s);
    cent_each_rrset(cent, [&](int, const rrset_t *set) {
        if (set->lru) {
            take_place(list, &rec->node, set->lru);
            rec->cflags |= SS_LINKED;
            lru_restamp(list, &rec->node);
        } else if (!(set->cflags & CF_LOCAL) && !(cent->dflags & DF_LOCAL)) {
            lru_insert(list, &rec->node);
            rec->cflags |= SS_LINKED;
        }
        rec = stored_next_set(rec);
        return true;
    });
}

// A copy of a set's fixed part, without records.
static unique_rrset stored_set_head(const stored_set_t *set)
{
    unique_rrset copy(static_cast<rrset_t *>(malloc(sizeof(rrset_t))));
    if (copy)
        *copy = rrset_t{nullptr, set->ttl, set->ts, uint16_t(set->cflags & ~SS_BITS), nullptr};
    return copy;
}

unique_rrset stored_set_copy(const stored_set_t *set)
{
    unique_rrset copy = stored_set_head(set);
    if (!copy)
        return nullptr;
    rr_t **link = &copy->rrs;
    const unsigned char *at = stored_records(set);
    for (int i = 0; i < set->count; i++) {
        uint16_t len;
        memcpy(&len, at, 2);
        auto *rr = static_cast<rr_t *>(malloc(sizeof(rr_t) + len));
        // The list is ended after each record, so a partial copy can be released like a finished
        // one.
        if (!rr)
            return nullptr;
        rr->next = nullptr;
        rr->len = len;
        memcpy(rr_data(rr), at + 2, len);
        *link = rr;
        link = &rr->next;
        at += 2 + len;
    }
    return copy;
}

// stored_decode; with hollow, the linked sets are decoded without records.
static unique_cent decode_block(const stored_t *s, bool links, bool hollow)
{
    const unsigned char *name = stored_name(s);
    int len = rhn_length(name);
    unique_cent copy(static_cast<cent_t *>(malloc(sizeof(cent_t) + size_t(len))));
    if (!copy)
        return nullptr;
    copy->name = reinterpret_cast<unsigned char *>(copy.get() + 1);
    memcpy(copy->name, name, size_t(len));
    copy->name_inline = 1;
    copy->dflags = s->dflags;
    copy->ns_labels = s->ns_labels;
    copy->soa_labels = s->soa_labels;
    // These are cleared before any later step can fail, since malloc leaves them undefined and an
    // early return hands the copy to its deleter.
    copy->rrset_count = 0;
    copy->rrsets_ext = nullptr;
    copy->generic = nullptr;
    // Measured on the block, so a hollow copy still carries the full figure.
    copy->mem_size = stored_measure(s);
    if (s->dflags & DF_NEGATIVE) {
        const stored_neg_t *neg = stored_neg(s);
        copy->neg = cent_neg_t{links && neg->linked ? &stored_neg(s)->node : nullptr, neg->ttl, neg->ts};
        return copy;
    }
    copy->rrsets = {};
    bool ok = cent_adopt_ext(copy.get(), (s->bits & STORED_EXT) != 0);
    ok = ok && stored_each_set(s, [&](stored_set_t *set) {
        // Only a linked set may go without records, because stored_rebuild finds them again
        // through lru. A set without an element is copied in full.
        bool bare = hollow && (set->cflags & SS_LINKED);
        unique_rrset rrset = bare ? stored_set_head(set) : stored_set_copy(set);
        uint32_t tick = generic_type(set->type) ? *stored_use_tick(set) : 0;
        if (!rrset || !cent_adopt_rrset(copy.get(), cache_index(set->type), rrset.get(), tick))
            return false;
        rrset_t *adopted = rrset.release(); // the copy owns it from here
        if (links && (set->cflags & SS_LINKED))
            adopted->lru = &set->node;
        return true;
    });
    if (!ok) {
        // The elements belong to the block, so the pointers are dropped before the copy's deleter
        // runs.
        cent_forget_links(copy.get());
        return nullptr;
    }
    return copy;
}

unique_cent stored_decode(const stored_t *s, bool links) { return decode_block(s, links, false); }

unique_cent stored_decode_for_merge(const stored_t *s) { return decode_block(s, true, true); }
