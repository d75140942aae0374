// Merging new entries into the cache store: which record sets survive when
// new data meets old (local over cached, trusted over additional data, fresh
// data over a shorter-lived copy trusted less, the CNAME / address / PTR
// conflicts decided by remaining lifetime, an ANY reply never displacing the
// sets it leaves out), the TTL clamp of stored data, and the size purge
// after every merge.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <syslog.h>

#include "base/log.h"
#include "base/owned.h"
#include "base/stats.h"
#include "cache/cache.h"
#include "dns/dns.h"

namespace {

// Conflict class bits of the record types, and what each class conflicts with.
constexpr uint16_t CLASS_CNAME = 0x1;   // CNAME
constexpr uint16_t CLASS_ADDRESS = 0x2; // address-like data
constexpr uint16_t CLASS_OTHER = 0x4;   // conflicts with nothing
constexpr uint16_t CLASS_PTR = 0x8;     // PTR, NSAP_PTR

struct conflict_entry {
    uint16_t class_bit; // the set's class
    uint16_t mask;      // classes it conflicts with
};

constexpr conflict_entry conflict_of(uint16_t class_bit)
{
    switch (class_bit) {
    case CLASS_CNAME:
        return {CLASS_CNAME, CLASS_ADDRESS | CLASS_PTR};
    case CLASS_ADDRESS:
        return {CLASS_ADDRESS, CLASS_CNAME | CLASS_PTR};
    case CLASS_PTR:
        return {CLASS_PTR, CLASS_CNAME | CLASS_ADDRESS};
    default:
        return {CLASS_OTHER, 0};
    }
}

constexpr uint16_t class_of_type(int type)
{
    switch (type) {
    case T_CNAME:
        return CLASS_CNAME;
    case T_PTR:
    case T_NSAP_PTR:
        return CLASS_PTR;
    case T_A: case T_AAAA: case T_WKS: case T_HINFO: case T_RP: case T_AFSDB: case T_X25: case T_ISDN:
    case T_RT: case T_NSAP: case T_GPOS: case T_LOC: case T_EID: case T_NIMLOC: case T_SRV: case T_ATMA:
    case T_NAPTR: case T_KX: case T_CERT:
        return CLASS_ADDRESS;
    default:
        return CLASS_OTHER;
    }
}

// (class bit, conflict mask) for each cache index 0..46.
constexpr std::array<conflict_entry, CENT_SLOTS> make_conflict_table()
{
    std::array<conflict_entry, CENT_SLOTS> table{};
    for (uint16_t type : cacheable_types)
        table[size_t(cache_index(type))] = conflict_of(class_of_type(type));
    return table;
}

} // namespace

constexpr std::array<conflict_entry, CENT_SLOTS> rr_conflict_table = make_conflict_table();

static_assert(rr_conflict_table[0].class_bit == CLASS_ADDRESS && rr_conflict_table[2].mask == 0xA);

// Sets of the types without a slot conflict with nothing.
static bool rr_conflict(int i, int j)
{
    if (i >= CENT_SLOTS || j >= CENT_SLOTS)
        return false;
    const conflict_entry &a = rr_conflict_table[size_t(i)];
    const conflict_entry &b = rr_conflict_table[size_t(j)];
    return ((a.mask & b.class_bit) | (a.class_bit & b.mask)) != 0;
}

static int32_t clamp_ttl(int32_t ttl, int32_t lower)
{
    if (ttl < lower)
        return lower;
    return ttl > cfg().max_ttl ? cfg().max_ttl : ttl;
}

static int32_t negative_lower_bound()
{
    return cfg().neg_ttl < cfg().min_ttl ? cfg().neg_ttl : cfg().min_ttl;
}

// The ttl a set from a reply is stored with (set: a working or a stored set).
template <class S> static int32_t stored_ttl(const S *set)
{
    if (set->cflags & CF_NOCACHE)
        return 0;
    return clamp_ttl(set->ttl, set->cflags & CF_NEGATIVE ? negative_lower_bound() : cfg().min_ttl);
}

template <class S> static void clamp_set_ttl(S *set)
{
    set->cflags &= uint16_t(~CF_ANYREPLY);
    if (set->cflags & CF_NOCACHE) {
        set->ttl = 0;
        set->cflags &= uint16_t(~CF_NOCACHE);
        return;
    }
    set->ttl = stored_ttl(set);
}

static void clamp_neg_ttl(stored_t *entry)
{
    stored_neg_t *neg = stored_neg(entry);
    if (entry->dflags & DF_NOCACHE) {
        neg->ttl = 0;
        entry->dflags &= uint16_t(~DF_NOCACHE);
        return;
    }
    neg->ttl = clamp_ttl(neg->ttl, negative_lower_bound());
}

// Calls fn(index, set) for each set of a positive entry; stops when fn
// returns false and reports that.
template <class F> static bool each_rrset(const cent_t *cent, F &&fn)
{
    return cent_each_rrset(cent, fn);
}

static void log_out_of_memory() { log_at(LOG_WARNING, "Out of cache memory."); }

// Stores c in the stored form (no entry of that name exists; place is where
// it belongs).
static bool store_new_entry(cache_store_t &store, const cent_t *c, const hash_place_t *place,
                            unique_malloc<stored_t> &built)
{
    if (!(c->dflags & DF_NEGATIVE) && cent_set_count(c) == 0)
        return true;
    if (!built)
        built = stored_build(c);
    if (!built || !lru_reserve(store.purge, uint32_t(built->records) + 1)) {
        log_out_of_memory();
        return false;
    }
    stored_t *entry = built.release(); // the table owns it from here
    entry->dflags &= uint16_t(~DF_ANYREPLY);
    if (entry->dflags & DF_NEGATIVE)
        clamp_neg_ttl(entry);
    stored_each_set(entry, [](stored_set_t *set) {
        clamp_set_ttl(set);
        return true;
    });
    // The elements go in with the clamped ttls.
    stored_link(entry, c, store.purge);
    (void)dns_hash_insert(store.table, entry, place);
    store.entries++;
    store.bytes += stored_measure(entry);
    stat_add(stat_id::cache_added);
    return true;
}

// Drops the set at index of the working copy x, with its purge element.
static void drop_rrset(cache_store_t &store, cent_t *x, int index)
{
    rrset_t *set = cent_rrset(x, index);
    if (set && set->lru) {
        lru_remove(store.purge, set->lru);
        set->lru = nullptr;
    }
    cent_drop_rrset(x, index);
}

// Drops the non-negative sets of x that conflict with index j.
static void drop_conflicting(cache_store_t &store, cent_t *x, int j)
{
    each_rrset(x, [&](int i, rrset_t *set) {
        if (!(set->cflags & CF_NEGATIVE) && rr_conflict(i, j))
            drop_rrset(store, x, i);
        return true;
    });
}

// Stores a copy of N in slot j of the working copy x; false (with nothing
// added) when memory runs out.
static bool add_merged_rrset(cache_store_t &store, cent_t *x, int j, const rrset_t *n)
{
    // What the new set replaces leaves the purge list first: the negative
    // part of a negative entry, or the set a full table of types without a
    // slot displaces.
    if ((x->dflags & DF_NEGATIVE) && x->neg.lru) {
        lru_remove(store.purge, x->neg.lru);
        x->neg.lru = nullptr;
    }
    if (generic_index(j))
        if (int victim = cent_generic_victim(x); victim >= 0)
            drop_rrset(store, x, victim);
    if (!add_cent_rrset_by_index(x, j, n->ttl, n->ts, n->cflags))
        return false;
    rr_t *tail = nullptr;
    for (const rr_t *rr = n->rrs; rr; rr = rr->next) {
        if (!cent_append_rr(x, j, n->ttl, n->ts, n->cflags, rr->len, rr_data(rr), &tail)) {
            cent_drop_rrset(x, j);
            return false;
        }
    }
    // Its purge element comes with the stored form.
    clamp_set_ttl(cent_rrset(x, j));
    return true;
}

// How far a set is trusted: data of the authority and additional sections
// least, then a cache's answer to ANY, a plain answer, an authoritative one.
static int trust_rank(const rrset_t *set)
{
    if (set->cflags & CF_ADDITIONAL)
        return 0;
    if (set->cflags & CF_ANYREPLY)
        return 1;
    return set->cflags & CF_AUTH ? 3 : 2;
}

// Whether fresh positive set O stays against positive N: N would expire
// sooner and is trusted less (a forwarder's zero-TTL copy in an ANY reply).
static bool keeps_fresher(const rrset_t *o, const rrset_t *n, int32_t now)
{
    if (((o->cflags | n->cflags) & CF_NEGATIVE) || ttl_expired(o->ts, o->ttl, now))
        return false;
    int64_t o_end = int64_t(o->ts) + o->ttl;
    int64_t n_end = int64_t(n->ts) + stored_ttl(n);
    return n_end < o_end && trust_rank(n) < trust_rank(o);
}

// Whether fresh, non-local N may replace the sets of x that conflict with
// slot j: not when one of them is local, nor when N's ttl does not exceed
// their mean remaining lifetime, nor when N comes from an ANY reply (which
// does not speak for the sets it leaves out) and one of them is fresh.
static bool wins_conflicts(const cent_t *x, int j, const rrset_t *n, int32_t now)
{
    int count = 0;
    int64_t remaining = 0;
    bool blocked = false;
    each_rrset(x, [&](int i, rrset_t *set) {
        if ((set->cflags & CF_NEGATIVE) || !rr_conflict(i, j))
            return true;
        if ((set->cflags & CF_LOCAL) || ((n->cflags & CF_ANYREPLY) && !ttl_expired(set->ts, set->ttl, now))) {
            blocked = true;
            return false;
        }
        count++;
        int32_t left = int32_t(uint32_t(set->ts) + uint32_t(set->ttl) - uint32_t(now));
        if (left > 0)
            remaining += left;
        return true;
    });
    if (blocked)
        return false;
    return count == 0 || n->ttl > remaining / count;
}

// Merges set N of the new entry into slot j of stored entry x.
static bool merge_rrset(cache_store_t &store, cent_t *x, int j, const rrset_t *n, int32_t now)
{
    const rrset_t *o = cent_rrset(x, j);
    bool n_local = n->cflags & CF_LOCAL;
    if (o && (o->cflags & CF_LOCAL) && !n_local)
        return true;
    // A local name refuses all non-local data (also negative sets).
    if ((x->dflags & DF_LOCAL) && !n_local)
        return true;
    if (o && (n->cflags & CF_ADDITIONAL) && !ttl_expired(o->ts, o->ttl, now) &&
        (!(o->cflags & CF_ADDITIONAL) || ((o->cflags & CF_ROOTSERV) && !(n->cflags & CF_ROOTSERV))))
        return true;
    if (o && keeps_fresher(o, n, now))
        return true;
    drop_rrset(store, x, j);
    if (n->cflags & CF_NEGATIVE)
        return add_merged_rrset(store, x, j, n);
    if (n_local) {
        drop_conflicting(store, x, j);
        return add_merged_rrset(store, x, j, n);
    }
    if (x->dflags & DF_NEGATIVE)
        return add_merged_rrset(store, x, j, n);
    if (!wins_conflicts(x, j, n, now))
        return true;
    drop_conflicting(store, x, j);
    return add_merged_rrset(store, x, j, n);
}

static void merge_label_link(uint8_t *stored, uint8_t incoming)
{
    if (incoming != LABELS_UNKNOWN && (*stored == LABELS_UNKNOWN || *stored < incoming))
        *stored = incoming;
}

// Takes a stored entry out of the store when its new form could not be
// built: the working copy x tells which of its elements are still linked.
static void drop_entry(cache_store_t &store, const hash_place_t &place, cent_t *x)
{
    if (x->dflags & DF_NEGATIVE) {
        if (x->neg.lru)
            lru_remove(store.purge, x->neg.lru);
    } else {
        cent_each_rrset(x, [&](int, rrset_t *set) {
            if (set->lru)
                lru_remove(store.purge, set->lru);
            return true;
        });
    }
    cent_forget_links(x);
    unique_malloc<stored_t> gone(del_dns_hash(store.table, nullptr, &place));
    store.entries--;
}

// Merges positive c into the stored entry at place: the merge rules work on
// a copy decoded with links, which then becomes the entry's new block.
static bool merge_into_entry(cache_store_t &store, const hash_place_t &place, const cent_t *c)
{
    stored_t *old = *place.link; // owned by the table until the new block replaces it
    (void)cache_expire_stored(store, old, false);
    unique_cent work = lru_reserve(store.purge, uint32_t(cent_set_count(c))) ? stored_decode_for_merge(old) : nullptr;
    cent_t *x = work.get();
    if (!x) {
        log_out_of_memory();
        return false;
    }
    store.bytes -= x->mem_size;
    int32_t now = cache_now();
    bool ok = each_rrset(c, [&](int j, rrset_t *n) { return merge_rrset(store, x, j, n, now); });
    if (ok) {
        x->dflags |= c->dflags & (DF_AUTH | DF_WILD);
        merge_label_link(&x->ns_labels, c->ns_labels);
        merge_label_link(&x->soa_labels, c->soa_labels);
    } else {
        log_out_of_memory();
    }
    unique_malloc<stored_t> built = stored_rebuild(x);
    if (!built) {
        drop_entry(store, place, x);
        log_out_of_memory();
        return false;
    }
    unique_malloc<stored_t> replaced(old);
    stored_t *entry = built.release(); // the table owns it from here
    entry->hash_next = old->hash_next;
    entry->hash_key = old->hash_key;
    entry->used = old->used;
    *place.link = entry;
    stored_link(entry, x, store.purge);
    store.bytes += stored_measure(entry);
    cent_forget_links(x);
    return ok;
}

// A negative entry does not replace local data: a stored entry with a local
// set, or a local name (unless the new entry is local too); one from an ANY
// reply does not replace fresh positive data either.
static bool negative_keeps_stored(const stored_t *x, const cent_t *c, int32_t now)
{
    bool keep = false;
    stored_each_set(x, [&](const stored_set_t *set) {
        keep = (set->cflags & CF_LOCAL) || ((c->dflags & DF_ANYREPLY) && !(set->cflags & CF_NEGATIVE) &&
                                            !ttl_expired(set->ts, set->ttl, now));
        return !keep;
    });
    return keep || ((x->dflags & DF_LOCAL) && !(c->dflags & DF_LOCAL));
}

// The merge proper, under the write lock. built is c's stored form when
// the caller made it beforehand (taken when the name is new), or null.
static bool merge_locked(cache_store_t &store, const cent_t *c, unique_malloc<stored_t> &built)
{
    for (;;) {
        hash_place_t place;
        stored_t *x = dns_hash_lookup(store.table, c->name, &place);
        if (!x)
            return store_new_entry(store, c, &place, built);
        if (!(c->dflags & DF_NEGATIVE))
            return merge_into_entry(store, place, c);
        if (negative_keeps_stored(x, c, cache_now()))
            return true;
        cache_free_entry(store, del_dns_hash(store.table, c->name, &place));
    }
}

int32_t cache_purge_limit()
{
    int64_t limit = (int64_t(cfg().perm_cache) + 10) * 1024;
    return limit > INT32_MAX ? INT32_MAX : int32_t(limit);
}

// Merges cent (with its stored form built, or null) and purges what no longer fits.
static bool merge_and_purge(cache_store_t &store, const cent_t *cent, unique_malloc<stored_t> &built)
{
    bool ok = merge_locked(store, cent, built);
    if (ok)
        cache_purge(store, cache_purge_limit(), true);
    return ok;
}

bool cache_merge_stored(cache_store_t &store, const cent_t *cent)
{
    unique_malloc<stored_t> none;
    return merge_and_purge(store, cent, none);
}

bool cache_merge(cache_t &cache, const cent_t *cent)
{
    // A positive entry's stored form is made before the lock is taken, so that
    // the write lock covers only the look-up and the linking of a new name
    // (misses keep other threads waiting less). For a name already stored it
    // goes unused, and is freed after the lock is let go.
    unique_malloc<stored_t> built;
    if (!(cent->dflags & DF_NEGATIVE) && cent_set_count(cent) > 0)
        built = stored_build(cent);
    cache_write_guard write(cache);
    return merge_and_purge(write.store(), cent, built);
}
