// Growable containers used throughout the daemon: grow_array (fixed-size
// elements behind a count), entry_list (variable-size entries packed in one
// block) and chain_list (singly linked nodes with head and tail).
// A failed growth releases the whole container, so a caller never holds a
// half-grown one: store the returned pointer and treat null as "lost".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/owned.h"

// Capacity is not stored: it is the count rounded up to 8 (8 for count 0).
uint32_t grow_array_capacity(uint32_t count);

// What a grow_array may hold: realloc moves the elements as bytes and free
// drops them without destructors (their objects come into being with the
// block, as for any implicit-lifetime type), and the block is aligned as
// malloc aligns.
template <class T>
concept grow_element = std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T> &&
                       alignof(T) <= alignof(std::max_align_t);

// A growable array of T: one malloc'd block, the 32-bit count, padded to the
// element's alignment, then the elements. A null pointer is the empty array.
// Every operation requires grow_element<T> (the type may be incomplete where
// only the pointer is declared).
template <class T> struct grow_array {
    uint32_t count; // number of elements in use
};

template <grow_element T> constexpr size_t ga_header_size = alignof(T) > 4 ? alignof(T) : 4;

template <grow_element T> inline uint32_t ga_count(const grow_array<T> *a) { return a ? a->count : 0; }

template <grow_element T> inline T *ga_elems(grow_array<T> *a)
{
    return reinterpret_cast<T *>(reinterpret_cast<char *>(a) + ga_header_size<T>);
}

template <grow_element T> inline const T *ga_elems(const grow_array<T> *a)
{
    return reinterpret_cast<const T *>(reinterpret_cast<const char *>(a) + ga_header_size<T>);
}

template <grow_element T> inline T &ga_at(grow_array<T> *a, uint32_t i) { return ga_elems(a)[i]; }
template <grow_element T> inline const T &ga_at(const grow_array<T> *a, uint32_t i) { return ga_elems(a)[i]; }
template <grow_element T> inline T &ga_last(grow_array<T> *a) { return ga_elems(a)[a->count - 1]; }

// Releases the array (cleanup applied to every element first) and nulls it.
template <grow_element T> inline void ga_free(grow_array<T> *&a, void (*cleanup)(T *) = nullptr)
{
    unique_malloc<grow_array<T>> gone(std::exchange(a, nullptr));
    if (gone && cleanup)
        for (uint32_t i = 0; i < gone->count; i++)
            cleanup(&ga_at(gone.get(), i));
}

// The array with count n and room for its capacity: a is reallocated only
// when the capacity changes. Null on failure (a then left untouched), also
// when the size does not fit.
template <grow_element T> [[nodiscard]] grow_array<T> *ga_try_resize(grow_array<T> *a, uint32_t n)
{
    constexpr size_t header = ga_header_size<T>;
    if (n > UINT32_MAX - 7 || size_t(n) + 7 > (SIZE_MAX - header) / sizeof(T))
        return nullptr;
    uint32_t cap = grow_array_capacity(n);
    if (!a || grow_array_capacity(a->count) != cap) {
        void *moved = std::realloc(a, header + size_t(cap) * sizeof(T));
        if (!moved)
            return nullptr;
        a = static_cast<grow_array<T> *>(moved);
    }
    a->count = n;
    return a;
}

// Adds one uninitialised element at the end. On failure the array is released
// (cleanup applied to every element) and a becomes null; returns false.
template <grow_element T> [[nodiscard]] inline bool ga_add(grow_array<T> *&a, void (*cleanup)(T *) = nullptr)
{
    uint32_t n = ga_count(a);
    grow_array<T> *grown = n == UINT32_MAX ? nullptr : ga_try_resize(a, n + 1);
    if (!grown) {
        ga_free(a, cleanup);
        return false;
    }
    a = grown;
    return true;
}

// Sets the count to n (new elements uninitialised); on failure as ga_add.
template <grow_element T>
[[nodiscard]] inline bool ga_resize(grow_array<T> *&a, uint32_t n, void (*cleanup)(T *) = nullptr)
{
    grow_array<T> *resized = ga_try_resize(a, n);
    if (!resized) {
        ga_free(a, cleanup);
        return false;
    }
    a = resized;
    return true;
}

// The owner of a grow_array: frees the block when it goes (elements need no
// cleanup, which grow_element guarantees). The operations above accept it in
// place of the pointer; get() hands the array to code that only reads it.
template <class T> using ga_owned = unique_malloc<grow_array<T>>;

template <grow_element T> inline uint32_t ga_count(const ga_owned<T> &a) { return ga_count(a.get()); }
template <grow_element T> inline T *ga_elems(ga_owned<T> &a) { return ga_elems(a.get()); }
template <grow_element T> inline const T *ga_elems(const ga_owned<T> &a)
{
    return ga_elems(static_cast<const grow_array<T> *>(a.get()));
}
template <grow_element T> inline T &ga_at(ga_owned<T> &a, uint32_t i) { return ga_elems(a)[i]; }
template <grow_element T> inline const T &ga_at(const ga_owned<T> &a, uint32_t i) { return ga_elems(a)[i]; }
template <grow_element T> inline T &ga_last(ga_owned<T> &a) { return ga_elems(a)[a->count - 1]; }
template <grow_element T> inline void ga_free(ga_owned<T> &a) { a.reset(); }

// ga_add and ga_resize on an owned array: on failure it is released (empty).
template <grow_element T> [[nodiscard]] inline bool ga_add(ga_owned<T> &a)
{
    grow_array<T> *p = a.release();
    bool ok = ga_add(p);
    a.reset(p);
    return ok;
}
template <grow_element T> [[nodiscard]] inline bool ga_resize(ga_owned<T> &a, uint32_t n)
{
    grow_array<T> *p = a.release();
    bool ok = ga_resize(p, n);
    a.reset(p);
    return ok;
}

// entry_list: header then the data area; every entry starts with the 32-bit
// size of its slot (0 for the last entry), the payload follows.
struct entry_list {
    uint32_t last_offset; // offset of the last entry in the data area
    uint32_t last_size;   // slot size of the last entry
};

entry_list *entry_list_add(entry_list *list, size_t payload_size);

// The owner of an entry_list, and entry_list_add on it: false when memory
// ran out (the list is released then).
using entry_list_owned = unique_malloc<entry_list>;
[[nodiscard]] inline bool entry_list_add(entry_list_owned &list, size_t payload_size)
{
    list.reset(entry_list_add(list.release(), payload_size));
    return list != nullptr;
}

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
        std::memcpy(&size, data + off, 4);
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
