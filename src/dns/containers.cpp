// Growable array, entry list and chain list: their exact growth steps and the
// rule that a failed growth releases the whole container.
#include "dns/containers.h"

#include <cstdlib>
#include <cstring>

#include "base/owned.h"

// Computes growth steps and keeps ownership so that a failed append frees the container. Array
// capacity follows from the count alone, 9 giving 16, so ga_try_resize can tell without a stored
// capacity when to reallocate.
uint32_t grow_array_capacity(uint32_t count)
{
    if (count == 0)
        return 8;
    return (count + 7) & ~7u;
}

static size_t round_1024(size_t n) { return (n + 1023) & ~size_t(1023); }

entry_list *entry_list_add(entry_list *list, size_t payload_size)
{
    unique_malloc<entry_list> owned(list); // each failure below releases the list
    if (payload_size > UINT32_MAX - 1024 - 8)
        return nullptr;
    // Four bytes for the size field plus the payload rounded up to 4: a payload of 5 gives a slot
    // of 12.
    uint32_t slot = uint32_t((payload_size + 7) & ~size_t(3));
    if (!owned) {
        owned.reset(static_cast<entry_list *>(std::malloc(sizeof(entry_list) + round_1024(slot))));
        if (!owned)
            return nullptr;
        owned->last_offset = 0;
    } else {
        unsigned char *data = entry_list_data(owned.get());
        // The old last entry held 0 as its end mark; its real size lets entry_list_each step on to
        // the new one.
        std::memcpy(data + owned->last_offset, &owned->last_size, 4);
        uint32_t offset = owned->last_offset + owned->last_size;
        size_t end = size_t(offset) + slot;
        if (end > UINT32_MAX - 1024)
            return nullptr;
        // Reallocates only on crossing a 1024-byte step: offset 1000 with slot 40 ends at 1040, so
        // the data area grows to 2048.
        if (end > round_1024(offset) && !realloc_owned(owned, sizeof(entry_list) + round_1024(end)))
            return nullptr;
        owned->last_offset = offset;
    }
    owned->last_size = slot;
    uint32_t zero = 0;
    std::memcpy(entry_list_data(owned.get()) + owned->last_offset, &zero, 4);
    return owned.release();
}

void entry_list_free(entry_list *list) { entry_list_owned gone(list); }

bool chain_list_append(chain_list *list, size_t payload_size)
{
    // An oversized payload would wrap the sum, so it is treated like a failed malloc.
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
    unique_malloc<chain_node> n(list->head);
    while (n)
        n.reset(n->next); // reads the next node before it frees this one
    list->head = nullptr;
    list->tail = nullptr;
}
