// Consistency check of the whole cache store: counters against the stored
// entries (their figures computed from the content), set counts, the hash chains, and
// the purge list and its expiry heap against the non-local stored data. For
// tests and debugging.
#include <array>
#include <cstdio>

#include "cache/cache.h"
#include "dns/dns.h"

namespace {

struct check_state {
    const cache_store_t &store; // the store checked
    char *why;        // fault description buffer
    size_t size;      // its size
    long bytes;       // sum of mem_size seen
    long entries;     // entries seen
    long lru_needed;  // purge-list elements the entries call for
};

bool fault(check_state &st, const stored_t *entry, const char *what)
{
    std::array<char, 256> name;
    snprintf(st.why, st.size, "%s: %s", rhn_to_text(stored_name(entry), name.data(), name.size()), what);
    return false;
}

// The purge element a stored set or negative part must (or must not) have.
bool check_element(check_state &st, const stored_t *entry, const lru_node_t *node, bool linked, bool local)
{
    if (local)
        return linked ? fault(st, entry, "local data in the purge list") : true;
    st.lru_needed++;
    if (!linked)
        return fault(st, entry, "cached data missing from the purge list");
    if (node_owner(node) != entry)
        return fault(st, entry, "purge element points elsewhere");
    return true;
}

bool check_entry(check_state &st, const stored_t *entry)
{
    if (dns_hash_lookup(st.store.table, stored_name(entry), nullptr) != entry)
        return fault(st, entry, "not found by its own name");
    int live = 0;
    stored_each_set(entry, [&](const stored_set_t *) { return ++live; });
    if (live != entry->sets)
        return fault(st, entry, "set count differs from the sets");
    st.bytes += stored_measure(entry);
    st.entries++;
    bool local_name = entry->dflags & DF_LOCAL;
    if (entry->dflags & DF_NEGATIVE) {
        const stored_neg_t *neg = stored_neg(entry);
        return check_element(st, entry, &neg->node, neg->linked, local_name);
    }
    return stored_each_set(entry, [&](const stored_set_t *set) {
        if (stored_set(entry, cache_index(set->type)) != set)
            return fault(st, entry, "two sets of one type");
        return check_element(st, entry, &set->node, set->cflags & SS_LINKED, local_name || (set->cflags & CF_LOCAL));
    });
}

// Whether node is the linked element of live data of a stored entry.
bool element_in_use(const check_state &st, const lru_node_t *node)
{
    const stored_t *entry = node_owner(node);
    if (dns_hash_lookup(st.store.table, stored_name(entry), nullptr) != entry)
        return false;
    const stored_set_t *set = node_set(node);
    if (!set)
        return stored_neg(entry)->linked && &stored_neg(entry)->node == node;
    bool found = !stored_each_set(entry, [&](const stored_set_t *s) { return s != set; });
    return found && (set->cflags & SS_LINKED);
}

bool check_lru_list(check_state &st)
{
    long count = 0;
    const lru_node_t *prev = nullptr;
    const purge_list_t &list = st.store.purge;
    for (const lru_node_t *node = list.head; node; node = node->next) {
        if (node->prev != prev) {
            snprintf(st.why, st.size, "purge list: broken prev link at element %ld", count);
            return false;
        }
        if (!element_in_use(st, node)) {
            snprintf(st.why, st.size, "purge list: element %ld belongs to no stored data", count);
            return false;
        }
        prev = node;
        count++;
    }
    if (list.tail != prev || count != st.lru_needed) {
        snprintf(st.why, st.size, "purge list: %ld elements for %ld cached sets, tail %s", count, st.lru_needed,
                 list.tail == prev ? "right" : "wrong");
        return false;
    }
    return true;
}

} // namespace

bool cache_check_invariants(cache_t &cache, char *why, size_t size)
{
    cache_read_guard read(cache);
    const cache_store_t &store = read.store();
    check_state st{store, why, size, 0, 0, 0};
    bool ok = dns_hash_check_chains(store.table, why, size);
    hash_cursor_t cursor;
    for (stored_t *entry = dns_hash_first(store.table, &cursor); ok && entry;
         entry = dns_hash_next(store.table, &cursor))
        ok = check_entry(st, entry);
    ok = ok && check_lru_list(st) && lru_check_heap(store.purge, why, size);
    if (ok && (st.bytes != store.bytes || st.entries != store.entries)) {
        snprintf(why, size, "counters: %ld bytes in %ld entries stored, byte counter %ld, entry counter %ld",
                 st.bytes, st.entries, long(store.bytes), long(store.entries));
        ok = false;
    }
    return ok;
}
