// The cache's name hash table: bucket and key computation, sorted chains,
// look-up with insertion place, iteration and the freeing operations that
// keep the store's byte and entry counters exact.
#include "cache/cache_hash.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "cache/cache.h"
#include "dns/dns.h"

// Bucket heads: only their next field is used, so a place can name either a
// bucket head or a chain node.
static std::array<hash_node_t, HASH_BUCKETS> hash_buckets{};

// ASCII upper-case folding (the C locale's toupper).
static constexpr uint32_t fold_upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32u : c; }

int name_hash(const unsigned char *name, uint32_t *key)
{
    uint32_t h = 0;
    uint32_t k = 0;
    for (uint32_t p = 0; name[p];) {
        uint32_t len = name[p];
        h += len << (p % 5);
        k += len << (p % 25);
        for (uint32_t i = p + 1; i <= p + len; i++) {
            uint32_t c = fold_upper(name[i]);
            h += c << (i % 5);
            k += c << (i % 25);
        }
        p += len + 1;
    }
    uint32_t t = (h & 0x3FF) + (h >> 10);
    *key = k;
    return int((t + (t >> 10)) & 0x3FF);
}

// Walks the chain of name; returns the node before the match (or before the
// place where the name belongs), and whether it matched.
static hash_node_t *hash_find(const unsigned char *name, uint32_t *key, bool *found)
{
    hash_node_t *prev = &hash_buckets[size_t(name_hash(name, key))];
    for (hash_node_t *node = prev->next; node && node->key <= *key; node = node->next) {
        if (node->key == *key && rhn_equal(node->cent->name, name)) {
            *found = true;
            return prev;
        }
        prev = node;
    }
    *found = false;
    return prev;
}

cent_t *dns_hash_lookup(const unsigned char *name, hash_place_t *place)
{
    uint32_t key;
    bool found;
    hash_node_t *prev = hash_find(name, &key, &found);
    if (place)
        *place = hash_place_t{prev, key};
    return found ? prev->next->cent : nullptr;
}

bool dns_hash_insert(cent_t *cent, const hash_place_t *place)
{
    hash_node_t *node = static_cast<hash_node_t *>(malloc(sizeof(hash_node_t)));
    if (!node)
        return false;
    node->key = place->key;
    node->cent = cent;
    node->next = place->node->next;
    place->node->next = node;
    return true;
}

// Unlinks the node after prev and returns its entry.
static cent_t *hash_unlink_after(hash_node_t *prev)
{
    hash_node_t *node = prev->next;
    cent_t *cent = node->cent;
    prev->next = node->next;
    free(node);
    return cent;
}

cent_t *del_dns_hash(const unsigned char *name, const hash_place_t *place)
{
    if (place)
        return hash_unlink_after(place->node);
    uint32_t key;
    bool found;
    hash_node_t *prev = hash_find(name, &key, &found);
    return found ? hash_unlink_after(prev) : nullptr;
}

// Returns the entry of the first node from bucket onwards, advancing cursor.
static cent_t *hash_scan_from(hash_cursor_t *cursor, int bucket)
{
    for (; bucket < HASH_BUCKETS; bucket++) {
        if (hash_node_t *head = hash_buckets[size_t(bucket)].next) {
            cursor->bucket = bucket;
            cursor->node = head->next;
            return head->cent;
        }
    }
    cursor->bucket = HASH_BUCKETS;
    cursor->node = nullptr;
    return nullptr;
}

cent_t *dns_hash_first(hash_cursor_t *cursor) { return hash_scan_from(cursor, 0); }

cent_t *dns_hash_next(hash_cursor_t *cursor)
{
    if (hash_node_t *node = cursor->node) {
        cursor->node = node->next;
        return node->cent;
    }
    return hash_scan_from(cursor, cursor->bucket + 1);
}

void cache_free_entry(cent_t *cent)
{
    cache_bytes -= cent->mem_size;
    cache_entries--;
    cent_free(cent);
}

void dns_hash_free_bucket(int bucket)
{
    hash_node_t *node = hash_buckets[size_t(bucket)].next;
    hash_buckets[size_t(bucket)].next = nullptr;
    while (node) {
        hash_node_t *next = node->next;
        cache_free_entry(node->cent);
        free(node);
        node = next;
    }
}

void dns_hash_free_all()
{
    for (int bucket = 0; bucket < HASH_BUCKETS; bucket++)
        dns_hash_free_bucket(bucket);
}

// The first filter element covering name decides; none covering keeps it.
static bool filter_selects(const grow_array<name_policy_entry> *filter, const unsigned char *name)
{
    for (uint32_t i = 0; i < ga_count(filter); i++) {
        const name_policy_entry &rule = ga_at(filter, i);
        unsigned name_rest;
        unsigned domain_rest;
        domain_match(name, rule.domain, &name_rest, &domain_rest);
        if (domain_rest != 0 || (rule.exact && name_rest != 0))
            continue;
        return rule.rule == CW_INCLUDED;
    }
    return false;
}

void dns_hash_remove_matching(int bucket, const grow_array<name_policy_entry> *filter)
{
    if (ga_count(filter) == 0)
        return;
    hash_node_t *prev = &hash_buckets[size_t(bucket)];
    while (hash_node_t *node = prev->next) {
        if (filter_selects(filter, node->cent->name)) {
            prev->next = node->next;
            cache_free_entry(node->cent);
            free(node);
        } else {
            prev = node;
        }
    }
}

bool dns_hash_check_chains(char *why, size_t size)
{
    for (int bucket = 0; bucket < HASH_BUCKETS; bucket++) {
        uint32_t last = 0;
        for (const hash_node_t *node = hash_buckets[size_t(bucket)].next; node; node = node->next) {
            uint32_t key;
            int home = name_hash(node->cent->name, &key);
            if (home != bucket || key != node->key || key < last) {
                snprintf(why, size, "hash node in bucket %d (key %u) misplaced: home %d, key %u, previous key %u",
                         bucket, node->key, home, key, last);
                return false;
            }
            last = key;
        }
    }
    return true;
}
