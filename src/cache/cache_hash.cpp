// The cache's name hash table: bucket and key computation, sorted chains,
// look-up with insertion place, growth, iteration and the freeing operations
// that keep the store's byte and entry counters exact.
#include "cache/cache_hash.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/auxv.h>

#include "cache/cache.h"
#include "config/config.h"
#include "dns/dns.h"

namespace {

// Per-process hash seed, so that names chosen to share a chain cannot be
// prepared in advance (the kernel's random bytes given to every program).
uint64_t seed_from_kernel()
{
    uint64_t seed = 0x6a09e667f3bcc909ull;
    if (const void *random = reinterpret_cast<const void *>(getauxval(AT_RANDOM))) {
        uint64_t r;
        std::memcpy(&r, random, sizeof r);
        seed ^= r;
    }
    return seed;
}
const uint64_t hash_seed = seed_from_kernel();

// Sets bit 5 in each byte of w that is an ASCII upper-case letter: the
// lower-case folding of eight name bytes at once.
constexpr uint64_t fold_lower8(uint64_t w)
{
    constexpr uint64_t high = 0x8080808080808080ull;
    uint64_t low7 = w & ~high;
    uint64_t at_least_a = low7 + 0x3f3f3f3f3f3f3f3full; // high bit set where the byte >= 'A'
    uint64_t beyond_z = low7 + 0x2525252525252525ull;   // high bit set where the byte > 'Z'
    uint64_t upper = at_least_a & ~beyond_z & ~w & high;
    return w | (upper >> 2);
}

constexpr uint64_t mix64(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// The 64-bit hash of the case-folded name, eight bytes per step.
uint64_t name_hash64(const unsigned char *name)
{
    int len = rhn_length(name);
    if (len > RHN_BUF_SIZE)
        len = RHN_BUF_SIZE; // a damaged name: hash what a name may hold
    uint64_t h = hash_seed ^ (uint64_t(len) * 0x9e3779b97f4a7c15ull);
    int at = 0;
    for (; at + 8 <= len; at += 8) {
        uint64_t w;
        std::memcpy(&w, name + at, 8);
        h = (h ^ fold_lower8(w)) * 0x9fb21c651e98df25ull;
        h ^= h >> 29;
    }
    if (at < len) {
        uint64_t w = 0;
        std::memcpy(&w, name + at, size_t(len - at));
        h = (h ^ fold_lower8(w)) * 0x9fb21c651e98df25ull;
    }
    return mix64(h);
}

struct name_hash_t {
    uint32_t key;    // chain order
    uint32_t spread; // bucket choice
};

name_hash_t hash_of(const unsigned char *name)
{
    uint64_t h = name_hash64(name);
    return name_hash_t{uint32_t(h), uint32_t(h >> 32)};
}

stored_t **bucket_of(const hash_table_t &t, uint32_t spread) { return &t.buckets[spread & (t.bucket_count - 1)]; }

// Walks the chain of name; returns the link to the match (or to the entry
// before which the name belongs), and whether it matched.
stored_t **hash_find(const hash_table_t &t, const unsigned char *name, name_hash_t h, bool *found)
{
    stored_t **link = bucket_of(t, h.spread);
    for (stored_t *node = *link; node && node->hash_key <= h.key; node = node->hash_next) {
        if (node->hash_key == h.key && rhn_equal(stored_name(node), name)) {
            *found = true;
            return link;
        }
        link = &node->hash_next;
    }
    *found = false;
    return link;
}

// Doubles the buckets, splitting every chain in two; each keeps its key
// order. Without memory the table stays as it is: chains just grow longer.
void hash_grow(hash_table_t &t)
{
    uint32_t bucket_count = t.bucket_count;
    uint32_t count = bucket_count * 2;
    std::unique_ptr<stored_t *[]> grown(new (std::nothrow) stored_t *[count]());
    if (!grown)
        return;
    for (uint32_t b = 0; b < bucket_count; b++) {
        std::array<stored_t **, 2> tails = {&grown[b], &grown[b + bucket_count]};
        for (stored_t *node = t.buckets[b]; node; node = node->hash_next) {
            stored_t ***tail = &tails[(hash_of(stored_name(node)).spread & bucket_count) != 0];
            **tail = node;
            *tail = &node->hash_next;
        }
        *tails[0] = nullptr;
        *tails[1] = nullptr;
    }
    t.grown = std::move(grown);
    t.buckets = t.grown.get();
    t.bucket_count = count;
}

// Unlinks the entry at link and returns it.
stored_t *hash_unlink_at(hash_table_t &t, stored_t **link)
{
    stored_t *cent = *link;
    *link = cent->hash_next;
    cent->hash_next = nullptr;
    t.node_count--;
    return cent;
}

} // namespace

int name_hash(const hash_table_t &table, const unsigned char *name, uint32_t *key)
{
    name_hash_t h = hash_of(name);
    *key = h.key;
    return int(h.spread & (table.bucket_count - 1));
}

int dns_hash_bucket_count(const hash_table_t &table) { return int(table.bucket_count); }

stored_t *dns_hash_lookup(const hash_table_t &table, const unsigned char *name, hash_place_t *place)
{
    name_hash_t h = hash_of(name);
    bool found;
    stored_t **link = hash_find(table, name, h, &found);
    if (place)
        *place = hash_place_t{link, h.key};
    return found ? *link : nullptr;
}

bool dns_hash_insert(hash_table_t &table, stored_t *cent, const hash_place_t *place)
{
    cent->hash_key = place->key;
    cent->hash_next = *place->link;
    *place->link = cent;
    if (++table.node_count > table.bucket_count && table.bucket_count < HASH_MAX_BUCKETS)
        hash_grow(table);
    return true;
}

stored_t *del_dns_hash(hash_table_t &table, const unsigned char *name, const hash_place_t *place)
{
    if (place)
        return hash_unlink_at(table, place->link);
    bool found;
    stored_t **link = hash_find(table, name, hash_of(name), &found);
    return found ? hash_unlink_at(table, link) : nullptr;
}

// Returns the entry of the first node from bucket onwards, advancing cursor.
static stored_t *hash_scan_from(const hash_table_t &t, hash_cursor_t *cursor, uint32_t bucket)
{
    for (; bucket < t.bucket_count; bucket++) {
        if (stored_t *head = t.buckets[bucket]) {
            cursor->bucket = int32_t(bucket);
            cursor->next = head->hash_next;
            return head;
        }
    }
    cursor->bucket = int32_t(t.bucket_count);
    cursor->next = nullptr;
    return nullptr;
}

stored_t *dns_hash_first(const hash_table_t &table, hash_cursor_t *cursor) { return hash_scan_from(table, cursor, 0); }

stored_t *dns_hash_next(const hash_table_t &table, hash_cursor_t *cursor)
{
    if (stored_t *cent = cursor->next) {
        cursor->next = cent->hash_next;
        return cent;
    }
    return hash_scan_from(table, cursor, uint32_t(cursor->bucket) + 1);
}

void dns_hash_free_bucket(cache_store_t &store, int bucket)
{
    hash_table_t &t = store.table;
    stored_t *cent = t.buckets[bucket];
    t.buckets[bucket] = nullptr;
    while (cent) {
        stored_t *next = cent->hash_next;
        t.node_count--;
        cache_free_entry(store, cent);
        cent = next;
    }
}

void dns_hash_free_all(cache_store_t &store)
{
    hash_table_t &t = store.table;
    for (uint32_t bucket = 0; bucket < t.bucket_count; bucket++)
        dns_hash_free_bucket(store, int(bucket));
    // The empty table goes back to its first buckets, as at start.
    if (t.grown) {
        t.grown.reset();
        t.initial.fill(nullptr); // chains from before the growth
    }
    t.buckets = t.initial.data();
    t.bucket_count = HASH_BUCKETS;
}

// The first filter element covering name decides; none covering keeps it.
static bool filter_selects(const std::vector<name_policy_entry> &filter, const unsigned char *name)
{
    for (const name_policy_entry &rule : filter) {
        unsigned name_rest;
        unsigned domain_rest;
        domain_match(name, rule.domain.data(), &name_rest, &domain_rest);
        if (domain_rest != 0 || (rule.exact && name_rest != 0))
            continue;
        return rule.rule == CW_INCLUDED;
    }
    return false;
}

void dns_hash_remove_matching(cache_store_t &store, int bucket, const std::vector<name_policy_entry> *filter)
{
    if (!filter || filter->empty())
        return;
    stored_t **link = &store.table.buckets[bucket];
    while (stored_t *cent = *link) {
        if (filter_selects(*filter, stored_name(cent)))
            cache_free_entry(store, hash_unlink_at(store.table, link));
        else
            link = &cent->hash_next;
    }
}

bool dns_hash_check_chains(const hash_table_t &t, char *why, size_t size)
{
    uint32_t nodes = 0;
    for (uint32_t bucket = 0; bucket < t.bucket_count; bucket++) {
        uint32_t last = 0;
        for (const stored_t *cent = t.buckets[bucket]; cent; cent = cent->hash_next, nodes++) {
            name_hash_t h = hash_of(stored_name(cent));
            uint32_t home = h.spread & (t.bucket_count - 1);
            if (home != bucket || h.key != cent->hash_key || h.key < last) {
                snprintf(why, size, "hash node in bucket %u (key %u) misplaced: home %u, key %u, previous key %u",
                         bucket, cent->hash_key, home, h.key, last);
                return false;
            }
            last = h.key;
        }
    }
    if (nodes != t.node_count) {
        snprintf(why, size, "hash table holds %u nodes, counted %u", nodes, t.node_count);
        return false;
    }
    return true;
}
