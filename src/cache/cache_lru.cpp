// The purge list: every non-local record set (and negative entry) stored in
// the cache, oldest first, so that the size purge can find the oldest data
// at its head. Kept sorted on insertion, or appended and sorted once by a
// stable bottom-up merge sort while the disk cache is being loaded. Beside
// it, the expiry heap orders the elements that can expire by the moment they
// do, so that the purge finds expired data in O(log n) per element instead
// of walking the whole list.
#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "cache/cache_entry.h"

lru_node_t *lru_head = nullptr;
lru_node_t *lru_tail = nullptr;
int16_t lru_sorted = 1;

namespace {

// A binary min-heap of purge elements by expiry; changed under the write lock.
struct expiry_heap_t {
    lru_node_t **nodes; // the heap array, or null
    uint32_t count;     // elements in it
    uint32_t cap;       // room in nodes
};
expiry_heap_t heap{};

// Whether the element's data can expire: local data is never in the list,
// and CF_NOPURGE data never goes stale.
bool node_expires(const lru_node_t *node) { return !node->rrset || !(node->rrset->cflags & CF_NOPURGE); }

int32_t node_expiry(const lru_node_t *node)
{
    int32_t ttl = node->rrset ? node->rrset->ttl : node->cent->neg.ttl;
    int32_t life = ttl < MIN_EXPIRY_TTL ? MIN_EXPIRY_TTL : ttl;
    return int32_t(uint32_t(lru_ts(node)) + uint32_t(life));
}

void heap_place(lru_node_t *node, uint32_t pos)
{
    heap.nodes[pos] = node;
    node->heap_pos = int32_t(pos);
}

void sift_up(uint32_t pos)
{
    lru_node_t *node = heap.nodes[pos];
    while (pos > 0) {
        uint32_t parent = (pos - 1) / 2;
        if (heap.nodes[parent]->expiry <= node->expiry)
            break;
        heap_place(heap.nodes[parent], pos);
        pos = parent;
    }
    heap_place(node, pos);
}

void sift_down(uint32_t pos)
{
    lru_node_t *node = heap.nodes[pos];
    for (;;) {
        uint32_t child = 2 * pos + 1;
        if (child >= heap.count)
            break;
        if (child + 1 < heap.count && heap.nodes[child + 1]->expiry < heap.nodes[child]->expiry)
            child++;
        if (node->expiry <= heap.nodes[child]->expiry)
            break;
        heap_place(heap.nodes[child], pos);
        pos = child;
    }
    heap_place(node, pos);
}

// False when the heap array could not grow.
bool heap_push(lru_node_t *node)
{
    if (heap.count == heap.cap) {
        uint32_t cap = heap.cap ? heap.cap * 2 : 1024;
        auto *nodes = static_cast<lru_node_t **>(realloc(heap.nodes, size_t(cap) * sizeof(lru_node_t *)));
        if (!nodes)
            return false;
        heap.nodes = nodes;
        heap.cap = cap;
    }
    heap_place(node, heap.count++);
    sift_up(heap.count - 1);
    return true;
}

void heap_remove(lru_node_t *node)
{
    uint32_t pos = uint32_t(node->heap_pos);
    node->heap_pos = -1;
    lru_node_t *last = heap.nodes[--heap.count];
    if (pos == heap.count)
        return;
    heap_place(last, pos);
    sift_up(pos);
    sift_down(uint32_t(last->heap_pos));
}

} // namespace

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
    node->expiry = node_expiry(node);
    node->heap_pos = -1;
    if (node_expires(node) && !heap_push(node)) {
        free(node);
        return false;
    }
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
    if (node->heap_pos >= 0)
        heap_remove(node);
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

void lru_move_to_tail(lru_node_t *node)
{
    if (node == lru_tail)
        return;
    if (node->prev)
        node->prev->next = node->next;
    else
        lru_head = node->next;
    node->next->prev = node->prev;
    lru_link_after(node, lru_tail);
}

void lru_restamp(lru_node_t *node)
{
    node->expiry = node_expiry(node);
    if (node->heap_pos >= 0) {
        sift_up(uint32_t(node->heap_pos));
        sift_down(uint32_t(node->heap_pos));
    }
}

lru_node_t *lru_first_expired(int32_t now)
{
    return heap.count > 0 && heap.nodes[0]->expiry < now ? heap.nodes[0] : nullptr;
}

bool lru_check_heap(char *why, size_t size)
{
    uint32_t expiring = 0;
    for (const lru_node_t *node = lru_head; node; node = node->next) {
        bool placed = node->heap_pos >= 0 && uint32_t(node->heap_pos) < heap.count &&
                      heap.nodes[node->heap_pos] == node;
        if (placed != node_expires(node) || node->expiry != node_expiry(node)) {
            snprintf(why, size, "expiry heap: element %u misplaced or its expiry out of date", expiring);
            return false;
        }
        expiring += placed;
    }
    if (expiring != heap.count) {
        snprintf(why, size, "expiry heap: %u elements for %u expiring list elements", heap.count, expiring);
        return false;
    }
    for (uint32_t pos = 1; pos < heap.count; pos++) {
        if (heap.nodes[(pos - 1) / 2]->expiry > heap.nodes[pos]->expiry) {
            snprintf(why, size, "expiry heap: out of order at position %u", pos);
            return false;
        }
    }
    return true;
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
