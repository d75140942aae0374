// Consistency check of the whole cache store: counters against the stored
// entries, each entry's accounting against its content, the hash chains, and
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

bool fault(check_state &st, const cent_t *cent, const char *what)
{
    std::array<char, 256> name;
    snprintf(st.why, st.size, "%s: %s", rhn_to_text(cent->name, name.data(), name.size()), what);
    return false;
}

// The purge element a stored set or negative entry must (or must not) have.
bool check_element(check_state &st, const cent_t *cent, const lru_node_t *node, const rrset_t *set, int index,
                   bool local)
{
    if (local)
        return node ? fault(st, cent, "local data in the purge list") : true;
    st.lru_needed++;
    if (!node)
        return fault(st, cent, "cached data missing from the purge list");
    if (node->cent != cent || lru_set(node) != set || (set && node->index != index))
        return fault(st, cent, "purge element points elsewhere");
    return true;
}

bool check_entry(check_state &st, const cent_t *cent)
{
    if (dns_hash_lookup(st.store.table, cent->name, nullptr) != cent)
        return fault(st, cent, "not found by its own name");
    if (cent->mem_size != cent_measure(cent))
        return fault(st, cent, "mem_size differs from the content");
    if (cent->rrset_count != cent_set_count(cent))
        return fault(st, cent, "rrset_count differs from the slots");
    st.bytes += cent->mem_size;
    st.entries++;
    bool local_name = cent->dflags & DF_LOCAL;
    if (cent->dflags & DF_NEGATIVE)
        return check_element(st, cent, cent->neg.lru, nullptr, -1, local_name);
    return cent_each_rrset(cent, [&](int i, const rrset_t *set) {
        return check_element(st, cent, set->lru, set, i, local_name || (set->cflags & CF_LOCAL));
    });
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
        const rrset_t *set = lru_set(node);
        const lru_node_t *owner = set ? set->lru : node->cent->neg.lru;
        if (owner != node || dns_hash_lookup(st.store.table, node->cent->name, nullptr) != node->cent) {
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
    for (cent_t *cent = dns_hash_first(store.table, &cursor); ok && cent; cent = dns_hash_next(store.table, &cursor))
        ok = check_entry(st, cent);
    ok = ok && check_lru_list(st) && lru_check_heap(store.purge, why, size);
    if (ok && (st.bytes != store.bytes || st.entries != store.entries)) {
        snprintf(why, size, "counters: %ld bytes in %ld entries stored, byte counter %ld, entry counter %ld",
                 st.bytes, st.entries, long(store.bytes), long(store.entries));
        ok = false;
    }
    return ok;
}
