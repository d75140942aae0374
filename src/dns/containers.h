// Growable containers used throughout the daemon: grow_array (fixed-size
// elements behind a count), entry_list (variable-size entries packed in one
// block) and chain_list (singly linked nodes with head and tail).
// A failed growth releases the whole container, so a caller never holds a
// half-grown one: store the returned pointer and treat null as "lost".
#pragma once

#include <cstddef>
#include <cstdint>

using grow_cleanup_fn = void (*)(void *elem);

// Capacity is not stored: it is the count rounded up to 8 (8 for count 0).
void *grow_array_add(void *arr, size_t header_size, size_t elem_size, grow_cleanup_fn cleanup);
void *grow_array_resize(void *arr, size_t header_size, size_t elem_size, uint32_t new_count,
                        grow_cleanup_fn cleanup);
uint32_t grow_array_count(const void *arr);
uint32_t grow_array_capacity(uint32_t count);
// The same growth without the release: null on failure, arr left untouched.
void *grow_array_try_add(void *arr, size_t header_size, size_t elem_size);
void *grow_array_try_resize(void *arr, size_t header_size, size_t elem_size, uint32_t new_count);

// Typed view of a grow_array. The header is the 32-bit count, padded to the
// element's alignment so that elements holding pointers stay aligned.
template <class T> struct grow_array {
    uint32_t count; // number of elements in use
};

template <class T> constexpr size_t ga_header_size = alignof(T) > 4 ? alignof(T) : 4;

template <class T> inline uint32_t ga_count(const grow_array<T> *a) { return a ? a->count : 0; }

template <class T> inline T *ga_elems(grow_array<T> *a)
{
    return reinterpret_cast<T *>(reinterpret_cast<char *>(a) + ga_header_size<T>);
}

template <class T> inline const T *ga_elems(const grow_array<T> *a)
{
    return reinterpret_cast<const T *>(reinterpret_cast<const char *>(a) + ga_header_size<T>);
}

template <class T> inline T &ga_at(grow_array<T> *a, uint32_t i) { return ga_elems(a)[i]; }
template <class T> inline const T &ga_at(const grow_array<T> *a, uint32_t i) { return ga_elems(a)[i]; }
template <class T> inline T &ga_last(grow_array<T> *a) { return ga_elems(a)[a->count - 1]; }

// Releases the array (cleanup applied to every element first) and nulls it.
// The typed operations call cleanup with its own type, never through a cast.
template <class T> inline void ga_free(grow_array<T> *&a, void (*cleanup)(T *) = nullptr)
{
    if (a && cleanup)
        for (uint32_t i = 0; i < a->count; i++)
            cleanup(&ga_at(a, i));
    __builtin_free(a);
    a = nullptr;
}

// Adds one uninitialised element at the end. On failure the array is released
// (cleanup applied to every element) and a becomes null; returns false.
template <class T> inline bool ga_add(grow_array<T> *&a, void (*cleanup)(T *) = nullptr)
{
    void *grown = grow_array_try_add(a, ga_header_size<T>, sizeof(T));
    if (!grown) {
        ga_free(a, cleanup);
        return false;
    }
    a = static_cast<grow_array<T> *>(grown);
    return true;
}

template <class T> inline bool ga_resize(grow_array<T> *&a, uint32_t n, void (*cleanup)(T *) = nullptr)
{
    void *resized = grow_array_try_resize(a, ga_header_size<T>, sizeof(T), n);
    if (!resized) {
        ga_free(a, cleanup);
        return false;
    }
    a = static_cast<grow_array<T> *>(resized);
    return true;
}

// Untyped release: cleanup applied to every element, then the array freed.
void grow_array_free(void *arr, size_t header_size, size_t elem_size, grow_cleanup_fn cleanup);

// entry_list: header then the data area; every entry starts with the 32-bit
// size of its slot (0 for the last entry), the payload follows.
struct entry_list {
    uint32_t last_offset; // offset of the last entry in the data area
    uint32_t last_size;   // slot size of the last entry
};

entry_list *entry_list_add(entry_list *list, size_t payload_size);

inline unsigned char *entry_list_data(entry_list *list)
{
    return reinterpret_cast<unsigned char *>(list) + sizeof(entry_list);
}

inline unsigned char *entry_list_last_payload(entry_list *list)
{
    return entry_list_data(list) + list->last_offset + 4;
}

// Walks the entries: fn(payload pointer) for each, in insertion order.
template <class F> inline void entry_list_each(entry_list *list, F &&fn)
{
    if (!list)
        return;
    unsigned char *data = entry_list_data(list);
    for (uint32_t off = 0;;) {
        uint32_t size;
        __builtin_memcpy(&size, data + off, 4);
        fn(data + off + 4);
        if (size == 0)
            break;
        off += size;
    }
}

void entry_list_free(entry_list *list);

struct chain_node {
    chain_node *next; // following node, null at the tail
};

struct chain_list {
    chain_node *head; // first node, null when empty
    chain_node *tail; // last node, null when empty
};

inline void *chain_payload(chain_node *n) { return n + 1; }

bool chain_list_append(chain_list *list, size_t payload_size);
void chain_list_free(chain_list *list);
