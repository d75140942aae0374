// The purge list: every non-local record set (and negative entry) stored in
// the cache, oldest first, so that the size purge can find the oldest data
// at its head. Kept sorted on insertion, or appended and sorted once by a
// stable bottom-up merge sort while the disk cache is being loaded. Beside
// it, the expiry heap orders the elements that can expire by the moment they
// do, so that the purge finds expired data in O(log n) per element instead
// of walking the whole list.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "cache/cache_lru.h"

namespace {

// Whether the element's data can expire: local data is never in the list,
// and CF_NOPURGE data never goes stale.
bool node_expires(const lru_node_t *node)
{
    const stored_set_t *set = node_set(node);
    return !set || !(set->cflags & CF_NOPURGE);
}

int32_t node_expiry(const lru_node_t *node)
{
    const stored_set_t *set = node_set(node);
    int32_t ttl = set ? set->ttl : stored_neg(node_owner(node))->ttl;
    int32_t life = ttl < MIN_EXPIRY_TTL ? MIN_EXPIRY_TTL : ttl;
    return int32_t(uint32_t(lru_ts(node)) + uint32_t(life));
}

void heap_place(expiry_heap_t &heap, lru_node_t *node, uint32_t pos)
{
    heap.nodes[pos] = node;
    node->heap_pos = int32_t(pos);
}

void sift_up(expiry_heap_t &heap, uint32_t pos)
{
    lru_node_t *node = heap.nodes[pos];
    while (pos > 0) {
        uint32_t parent = (pos - 1) / 2;
        if (heap.nodes[parent]->expiry <= node->expiry)
            break;
        heap_place(heap, heap.nodes[parent], pos);
        pos = parent;
    }
    heap_place(heap, node, pos);
}

void sift_down(expiry_heap_t &heap, uint32_t pos)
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
        heap_place(heap, heap.nodes[child], pos);
        pos = child;
    }
    heap_place(heap, node, pos);
}

// False when the heap array could not grow to hold count elements.
bool heap_reserve(expiry_heap_t &heap, uint32_t count)
{
    if (count <= heap.cap)
        return true;
    uint32_t cap = heap.cap ? heap.cap : 1024;
    while (cap < count)
        cap *= 2;
    auto *nodes = static_cast<lru_node_t **>(realloc(heap.nodes.get(), size_t(cap) * sizeof(lru_node_t *)));
    if (!nodes)
        return false;
    (void)heap.nodes.release(); // realloc moved or kept it
    heap.nodes.reset(nodes);
    heap.cap = cap;
    return true;
}

void heap_push(expiry_heap_t &heap, lru_node_t *node)
{
    if (heap.count == heap.cap)
        fatal_inconsistency("cache", __LINE__, "expiry heap full: room was not reserved");
    heap_place(heap, node, heap.count++);
    sift_up(heap, heap.count - 1);
}

void heap_remove(expiry_heap_t &heap, lru_node_t *node)
{
    uint32_t pos = uint32_t(node->heap_pos);
    node->heap_pos = -1;
    lru_node_t *last = heap.nodes[--heap.count];
    if (pos == heap.count)
        return;
    heap_place(heap, last, pos);
    sift_up(heap, pos);
    sift_down(heap, uint32_t(last->heap_pos));
}

} // namespace

int32_t lru_ts(const lru_node_t *node)
{
    const stored_set_t *set = node_set(node);
    return set ? set->ts : stored_neg(node_owner(node))->ts;
}

// Links node behind after (at the head when after is null).
static void lru_link_after(purge_list_t &list, lru_node_t *node, lru_node_t *after)
{
    node->prev = after;
    node->next = after ? after->next : list.head;
    if (node->next)
        node->next->prev = node;
    else
        list.tail = node;
    if (after)
        after->next = node;
    else
        list.head = node;
}

// Unlinks node from the list (not from the heap).
static void lru_unlink(purge_list_t &list, lru_node_t *node)
{
    if (node->prev)
        node->prev->next = node->next;
    else
        list.head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list.tail = node->prev;
}

bool lru_reserve(purge_list_t &list, uint32_t count)
{
    return count <= UINT32_MAX - list.heap.count && heap_reserve(list.heap, list.heap.count + count);
}

void lru_insert(purge_list_t &list, lru_node_t *node)
{
    node->expiry = node_expiry(node);
    node->heap_pos = -1;
    if (node_expires(node))
        heap_push(list.heap, node);
    lru_node_t *after = list.tail;
    if (list.sorted) {
        int32_t ts = lru_ts(node);
        while (after && lru_ts(after) > ts)
            after = after->prev;
    }
    lru_link_after(list, node, after);
}

void lru_remove(purge_list_t &list, lru_node_t *node)
{
    if (node->heap_pos >= 0)
        heap_remove(list.heap, node);
    lru_unlink(list, node);
}

void lru_move_to_tail(purge_list_t &list, lru_node_t *node)
{
    if (node == list.tail)
        return;
    lru_unlink(list, node);
    lru_link_after(list, node, list.tail);
}

void lru_restamp(purge_list_t &list, lru_node_t *node)
{
    node->expiry = node_expiry(node);
    if (node->heap_pos >= 0) {
        sift_up(list.heap, uint32_t(node->heap_pos));
        sift_down(list.heap, uint32_t(node->heap_pos));
    }
}

lru_node_t *lru_first_expired(const purge_list_t &list, int32_t now)
{
    const expiry_heap_t &heap = list.heap;
    return heap.count > 0 && heap.nodes[0]->expiry < now ? heap.nodes[0] : nullptr;
}

bool lru_check_heap(const purge_list_t &list, char *why, size_t size)
{
    const expiry_heap_t &heap = list.heap;
    uint32_t expiring = 0;
    for (const lru_node_t *node = list.head; node; node = node->next) {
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

void sort_rrl(purge_list_t &list)
{
    list.sorted = true;
    if (!list.head || !list.head->next)
        return;
    // bins[k] holds a sorted run of 2^k elements; higher bins hold earlier ones.
    std::array<lru_node_t *, 32> bins{};
    for (lru_node_t *p = list.head; p;) {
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
    list.head = sorted;
    list.tail = prev;
}

void lru_release(purge_list_t &list)
{
    list.heap = expiry_heap_t{};
}
