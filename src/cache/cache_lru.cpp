// The purge list: every non-local record set (and negative entry) stored in
// the cache, oldest first, so that the size purge can find expired and then
// the oldest data. Kept sorted on insertion, or appended and sorted once by a
// stable bottom-up merge sort while the disk cache is being loaded.
#include <array>
#include <cstdlib>

#include "cache/cache_entry.h"
#include "frame/log.h"

lru_node_t *lru_head = nullptr;
lru_node_t *lru_tail = nullptr;
int16_t lru_sorted = 1;

int32_t lru_ts(const lru_node_t *node) { return node->rrset ? node->rrset->ts : node->cent->neg.ts; }

// Links node behind after (at the head when after is null).
static void lru_link_after(lru_node_t *node, lru_node_t *after)
{
    node->prev = after;
    node->next = after ? after->next : lru_head;
    if (node->next)
        node->next->prev = node;
    else
        lru_tail = node;
    if (after)
        after->next = node;
    else
        lru_head = node;
}

bool lru_insert(rrset_t *set, cent_t *cent, int index)
{
    if ((set && (set->cflags & CF_LOCAL)) || (cent->dflags & DF_LOCAL))
        return true;
    lru_node_t *node = static_cast<lru_node_t *>(malloc(sizeof(lru_node_t)));
    if (!node)
        return false;
    node->rrset = set;
    node->cent = cent;
    node->index = index;
    lru_node_t *after = lru_tail;
    if (lru_sorted) {
        int32_t ts = lru_ts(node);
        while (after && lru_ts(after) > ts)
            after = after->prev;
    }
    lru_link_after(node, after);
    if (set)
        set->lru = node;
    else
        cent->neg.lru = node;
    return true;
}

void lru_remove(lru_node_t *node)
{
    if (node->prev)
        node->prev->next = node->next;
    else
        lru_head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        lru_tail = node->prev;
    free(node);
}

lru_node_t *lru_merge(lru_node_t *a, lru_node_t *b)
{
    lru_node_t *head = nullptr;
    lru_node_t **link = &head;
    while (a && b) {
        // Ties go to a, which holds the earlier elements: the sort is stable.
        lru_node_t **from = lru_ts(b) < lru_ts(a) ? &b : &a;
        *link = *from;
        link = &(*from)->next;
        *from = (*from)->next;
    }
    *link = a ? a : b;
    return head;
}

void sort_rrl()
{
    if (!lru_head || !lru_head->next)
        return;
    // bins[k] holds a sorted run of 2^k elements; higher bins hold earlier ones.
    std::array<lru_node_t *, 32> bins{};
    for (lru_node_t *p = lru_head; p;) {
        lru_node_t *next = p->next;
        p->next = nullptr;
        lru_node_t *run = p;
        size_t k = 0;
        for (; k < bins.size() && bins[k]; k++) {
            run = lru_merge(bins[k], run);
            bins[k] = nullptr;
        }
        if (k == bins.size())
            fatal_inconsistency("cache", __LINE__, "sort_rrl: tmp array overflowed");
        bins[k] = run;
        p = next;
    }
    lru_node_t *sorted = nullptr;
    for (lru_node_t *bin : bins)
        if (bin)
            sorted = lru_merge(bin, sorted);
    lru_node_t *prev = nullptr;
    for (lru_node_t *p = sorted; p; p = p->next) {
        p->prev = prev;
        prev = p;
    }
    lru_head = sorted;
    lru_tail = prev;
}
