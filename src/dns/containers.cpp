// Growable array, entry list and chain list: their exact growth steps and the
// rule that a failed growth releases the whole container.
#include "dns/containers.h"

#include <cstdlib>
#include <cstring>

uint32_t grow_array_count(const void *arr)
{
    if (!arr)
        return 0;
    uint32_t n;
    std::memcpy(&n, arr, 4);
    return n;
}

uint32_t grow_array_capacity(uint32_t count)
{
    if (count == 0)
        return 8;
    return (count + 7) & ~7u;
}

static void grow_array_cleanup(void *arr, size_t header_size, size_t elem_size, grow_cleanup_fn cleanup)
{
    if (!arr || !cleanup)
        return;
    uint32_t n = grow_array_count(arr);
    char *elems = static_cast<char *>(arr) + header_size;
    for (uint32_t i = 0; i < n; i++)
        cleanup(elems + i * elem_size);
}

void grow_array_free(void *arr, size_t header_size, size_t elem_size, grow_cleanup_fn cleanup)
{
    grow_array_cleanup(arr, header_size, elem_size, cleanup);
    std::free(arr);
}

static void grow_array_set_count(void *arr, uint32_t n) { std::memcpy(arr, &n, 4); }

void *grow_array_try_add(void *arr, size_t header_size, size_t elem_size)
{
    if (!arr) {
        void *fresh = std::malloc(header_size + 8 * elem_size);
        if (fresh)
            grow_array_set_count(fresh, 1);
        return fresh;
    }
    uint32_t n = grow_array_count(arr);
    if (n == UINT32_MAX)
        return nullptr;
    if (n != 0 && n % 8 == 0) {
        void *moved = std::realloc(arr, header_size + (size_t(n) + 8) * elem_size);
        if (!moved)
            return nullptr;
        arr = moved;
    }
    grow_array_set_count(arr, n + 1);
    return arr;
}

void *grow_array_try_resize(void *arr, size_t header_size, size_t elem_size, uint32_t new_count)
{
    uint32_t old_cap = arr ? grow_array_capacity(grow_array_count(arr)) : 0;
    // A count whose rounded capacity or byte size does not fit is a failed growth.
    if (new_count > UINT32_MAX - 7 || size_t(new_count) + 7 > (SIZE_MAX - header_size) / elem_size)
        return nullptr;
    uint32_t new_cap = grow_array_capacity(new_count);
    if (old_cap != new_cap) {
        void *moved = std::realloc(arr, header_size + size_t(new_cap) * elem_size);
        if (!moved)
            return nullptr;
        arr = moved;
    }
    grow_array_set_count(arr, new_count);
    return arr;
}

void *grow_array_add(void *arr, size_t header_size, size_t elem_size, grow_cleanup_fn cleanup)
{
    void *grown = grow_array_try_add(arr, header_size, elem_size);
    if (!grown)
        grow_array_free(arr, header_size, elem_size, cleanup);
    return grown;
}

void *grow_array_resize(void *arr, size_t header_size, size_t elem_size, uint32_t new_count,
                        grow_cleanup_fn cleanup)
{
    void *resized = grow_array_try_resize(arr, header_size, elem_size, new_count);
    if (!resized)
        grow_array_free(arr, header_size, elem_size, cleanup);
    return resized;
}

static size_t round_1024(size_t n) { return (n + 1023) & ~size_t(1023); }

entry_list *entry_list_add(entry_list *list, size_t payload_size)
{
    if (payload_size > UINT32_MAX - 1024 - 8) {
        std::free(list);
        return nullptr;
    }
    uint32_t slot = uint32_t((payload_size + 7) & ~size_t(3));
    if (!list) {
        list = static_cast<entry_list *>(std::malloc(sizeof(entry_list) + round_1024(slot)));
        if (!list)
            return nullptr;
        list->last_offset = 0;
    } else {
        unsigned char *data = entry_list_data(list);
        std::memcpy(data + list->last_offset, &list->last_size, 4);
        uint32_t offset = list->last_offset + list->last_size;
        size_t end = size_t(offset) + slot;
        if (end > UINT32_MAX - 1024) {
            std::free(list);
            return nullptr;
        }
        if (end > round_1024(offset)) {
            auto *moved = static_cast<entry_list *>(std::realloc(list, sizeof(entry_list) + round_1024(end)));
            if (!moved) {
                std::free(list);
                return nullptr;
            }
            list = moved;
        }
        list->last_offset = offset;
    }
    list->last_size = slot;
    uint32_t zero = 0;
    std::memcpy(entry_list_data(list) + list->last_offset, &zero, 4);
    return list;
}

void entry_list_free(entry_list *list) { std::free(list); }

bool chain_list_append(chain_list *list, size_t payload_size)
{
    auto *node = payload_size > SIZE_MAX - sizeof(chain_node)
                     ? nullptr
                     : static_cast<chain_node *>(std::malloc(sizeof(chain_node) + payload_size));
    if (!node) {
        chain_list_free(list);
        return false;
    }
    node->next = nullptr;
    if (!list->head)
        list->head = node;
    else
        list->tail->next = node;
    list->tail = node;
    return true;
}

void chain_list_free(chain_list *list)
{
    chain_node *n = list->head;
    while (n) {
        chain_node *next = n->next;
        std::free(n);
        n = next;
    }
    list->head = nullptr;
    list->tail = nullptr;
}
