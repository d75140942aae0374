// Growth steps of the containers and their release-on-failure rule.
#include <gtest/gtest.h>

#include <cstring>
#include <malloc.h>
#include <string>
#include <vector>

#include "dns/containers.h"

namespace {

// Large elements make every step of 8 visible in the allocation size.
struct big_elem {
    char bytes[1000]; // filler
};

// The block's real size may exceed the request by the allocator's rounding, so the tests compare
// it with bounds. The array pointer must be the start of a malloc block.
size_t room_for(const void *arr) { return malloc_usable_size(const_cast<void *>(arr)); }

// One more element adds 1000 bytes, far more than that rounding, so a block smaller than
// ga_bytes(9) cannot have been requested for nine elements.
size_t ga_bytes(uint32_t elems) { return ga_header_size<big_elem> + size_t(elems) * sizeof(big_elem); }

// Shared by the tests of this file, so each one sets it to 0 just before the release it counts.
int cleanups;
void count_cleanup(int *) { cleanups++; }

// False, instead of a compile error, when ga_add's own constraints refuse T. This lets the
// refusals be asserted below.
template <class T> concept addable = requires(grow_array<T> *&a) { ga_add(a); };
struct alignas(2 * alignof(std::max_align_t)) over_aligned {
    char c; // filler
};
struct with_owner {
    std::string text; // needs its destructor and a real copy
};
// Only what realloc may move and free may drop, in blocks malloc aligns.
static_assert(addable<int> && addable<big_elem> && addable<unsigned char *>);
// The first two are refused because they are not trivially copyable. over_aligned is trivial, so
// only its alignment rules it out.
static_assert(!addable<std::string> && !addable<with_owner> && !addable<over_aligned>);

} // namespace

TEST(GrowArray, CapacityStepsOfEight)
{
    // The count is rounded up to a multiple of 8, and an empty array still gets one full step.
    EXPECT_EQ(grow_array_capacity(0), 8u);
    EXPECT_EQ(grow_array_capacity(1), 8u);
    EXPECT_EQ(grow_array_capacity(8), 8u);
    EXPECT_EQ(grow_array_capacity(9), 16u);
}

TEST(GrowArray, AddGrowsOnlyAtTheNinthElement)
{
    grow_array<big_elem> *a = nullptr;
    // A null pointer is a valid empty array. ga_add takes it by reference and stores the new block
    // in it.
    ASSERT_TRUE(ga_add(a));
    EXPECT_EQ(ga_count(a), 1u);
    size_t first = room_for(a);
    EXPECT_GE(first, ga_bytes(8));
    EXPECT_LT(first, ga_bytes(9));
    for (int i = 2; i <= 8; i++) {
        ASSERT_TRUE(ga_add(a));
        // The same size after adds 2 to 8 shows that they use the room taken by the first.
        EXPECT_EQ(room_for(a), first) << "element " << i;
    }
    ASSERT_TRUE(ga_add(a));
    EXPECT_EQ(ga_count(a), 9u);
    EXPECT_GE(room_for(a), ga_bytes(16));
    ga_free(a);
    // ga_free also clears the caller's pointer, so no dangling one is left behind.
    EXPECT_EQ(a, nullptr);
}

TEST(GrowArray, ElementsSurviveGrowth)
{
    grow_array<int> *a = nullptr;
    for (int i = 0; i < 100; i++) {
        ASSERT_TRUE(ga_add(a));
        // The value depends on the index, so a lost or shifted element shows. A hundred adds pass
        // twelve growths, at elements 9, 17 and so on up to 97.
        ga_last(a) = i * 7;
    }
    ASSERT_EQ(ga_count(a), 100u);
    for (uint32_t i = 0; i < 100; i++)
        EXPECT_EQ(ga_at(a, i), int(i) * 7);
    cleanups = 0;
    ga_free(a, count_cleanup);
    // The cleanup runs once per counted element: 100 times, not 104, which is the capacity.
    EXPECT_EQ(cleanups, 100);
}

TEST(GrowArray, ResizeReallocatesOnlyWhenCapacityChanges)
{
    struct step {
        uint32_t to;       // new count
        uint32_t room_for; // elements the allocation must hold afterwards
    };
    // Every step starts from a new array of 5 elements with room for 8. Shrinking to 3 or 0 keeps
    // that room, while 9 needs 16 and 17 needs 24.
    for (step s : {step{8, 8}, step{3, 8}, step{0, 8}, step{9, 16}, step{17, 24}}) {
        grow_array<big_elem> *a = nullptr;
        ASSERT_TRUE(ga_resize(a, 5));
        EXPECT_EQ(ga_count(a), 5u);
        size_t before = room_for(a);
        ASSERT_TRUE(ga_resize(a, s.to));
        EXPECT_EQ(ga_count(a), s.to);
        if (s.room_for == 8)
            EXPECT_EQ(room_for(a), before) << "to " << s.to;
        else
            EXPECT_GE(room_for(a), ga_bytes(s.room_for)) << "to " << s.to;
        ga_free(a);
    }
}

TEST(GrowArray, ResizeOfNullToZeroKeepsRoomForEight)
{
    grow_array<big_elem> *a = nullptr;
    // Success must leave a real block even for count 0, because null after a resize stands for
    // failure.
    ASSERT_TRUE(ga_resize(a, 0));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ga_count(a), 0u);
    EXPECT_GE(room_for(a), ga_bytes(8));
    ASSERT_TRUE(ga_add(a)); // count 0 with room: no reallocation needed
    EXPECT_EQ(ga_count(a), 1u);
    ga_free(a);
}

TEST(GrowArray, ImpossibleCountReleasesTheArray)
{
    grow_array<int> *a = nullptr;
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(ga_add(a));
        ga_last(a) = i;
    }
    cleanups = 0;
    // UINT32_MAX rounded up to a multiple of 8 is 2^32, which a uint32_t cannot hold. The three
    // elements are cleaned up and the pointer is cleared, so the caller has nothing left to free.
    EXPECT_FALSE(ga_resize(a, UINT32_MAX, count_cleanup));
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(cleanups, 3);
}

namespace {

// Reads the 4-byte field at the start of a slot. It is 0 in the last slot and nonzero once another
// slot follows.
uint32_t size_field(entry_list *l, uint32_t offset)
{
    uint32_t v;
    std::memcpy(&v, entry_list_data(l) + offset, 4);
    return v;
}

} // namespace

TEST(EntryList, SlotsAndLinks)
{
    entry_list *l = entry_list_add(nullptr, 10);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->last_offset, 0u);
    // A slot is the 4-byte field plus the payload, rounded up to a multiple of 4: 4 + 10 = 14
    // becomes 16.
    EXPECT_EQ(l->last_size, 16u);
    EXPECT_EQ(size_field(l, 0), 0u);
    EXPECT_EQ(entry_list_last_payload(l), entry_list_data(l) + 4);
    std::memcpy(entry_list_last_payload(l), "first-one", 10);

    // Adding may move the block, so the returned pointer replaces the old one, and payload
    // pointers must be fetched again.
    l = entry_list_add(l, 1);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->last_offset, 16u);
    EXPECT_EQ(l->last_size, 8u);
    EXPECT_EQ(size_field(l, 0), 16u);
    EXPECT_EQ(size_field(l, 16), 0u);
    std::memcpy(entry_list_last_payload(l), "", 1);

    l = entry_list_add(l, 0); // an empty payload still takes the size field
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->last_offset, 24u);
    EXPECT_EQ(l->last_size, 4u);

    std::vector<uint32_t> offsets;
    // The callback gets payload pointers. Taking off the data start and the 4-byte field gives
    // slot offsets comparable with last_offset.
    entry_list_each(l, [&](unsigned char *p) { offsets.push_back(uint32_t(p - entry_list_data(l) - 4)); });
    EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 16, 24}));
    EXPECT_STREQ(reinterpret_cast<char *>(entry_list_data(l) + 4), "first-one");
    entry_list_free(l);
}

TEST(EntryList, DataAreaGrowsInStepsOf1024)
{
    // 12-byte payloads take 16-byte slots: 64 of them fill 1024 bytes exactly.
    entry_list *l = nullptr;
    for (int i = 0; i < 64; i++) {
        l = entry_list_add(l, 12);
        ASSERT_NE(l, nullptr);
        std::memset(entry_list_last_payload(l), i, 12);
        // The bound excludes a second step of 1024, so all 64 entries must fit in the first.
        EXPECT_LT(room_for(l), sizeof(entry_list) + 2048) << "entry " << i;
    }
    EXPECT_EQ(l->last_offset + l->last_size, 1024u);
    // The 65th slot would end at 1040, so the data area has to grow to 2048.
    l = entry_list_add(l, 12);
    ASSERT_NE(l, nullptr);
    EXPECT_GE(room_for(l), sizeof(entry_list) + 2048);
    int i = 0;
    bool intact = true;
    entry_list_each(l, [&](unsigned char *p) {
        // The 65th payload is never written, so it is counted but its bytes are not compared.
        if (i < 64)
            intact = intact && p[0] == i && p[11] == i;
        i++;
    });
    EXPECT_EQ(i, 65);
    EXPECT_TRUE(intact);
    entry_list_free(l);
}

TEST(EntryList, OversizedPayloadReleasesTheList)
{
    // Adding the 4-byte field to SIZE_MAX wraps around to 3, so the size must be checked before it
    // is rounded or allocated.
    EXPECT_EQ(entry_list_add(nullptr, SIZE_MAX), nullptr);
    entry_list *l = entry_list_add(nullptr, 8);
    ASSERT_NE(l, nullptr);
    // The old list must be released (the leak checker of the sanitizer build
    // reports it otherwise) and the result is null.
    EXPECT_EQ(entry_list_add(l, SIZE_MAX - 3), nullptr);
    l = entry_list_add(nullptr, 8);
    ASSERT_NE(l, nullptr);
    // This size passes a size_t check but not a 32-bit one: after the first slot of 12 bytes the
    // data would end at 2^32 - 1008, and the next multiple of 1024 is 2^32.
    EXPECT_EQ(entry_list_add(l, UINT32_MAX - 1024), nullptr);
}

TEST(ChainList, AppendKeepsOrderAndFreeEmpties)
{
    chain_list list{};
    for (int i = 0; i < 3; i++) {
        // The new node becomes the tail, which is how its payload is reached for filling.
        ASSERT_TRUE(chain_list_append(&list, sizeof(int)));
        *static_cast<int *>(chain_payload(list.tail)) = i;
    }
    std::vector<int> seen;
    for (chain_node *n = list.head; n; n = n->next)
        seen.push_back(*static_cast<int *>(chain_payload(n)));
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(list.tail->next, nullptr);
    chain_list_free(&list);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
}

TEST(ChainList, FailedAppendLeavesAnEmptyList)
{
    chain_list list{};
    ASSERT_TRUE(chain_list_append(&list, 16));
    ASSERT_TRUE(chain_list_append(&list, 16));
    // A payload size whose node size does not fit cannot be allocated.
    EXPECT_FALSE(chain_list_append(&list, SIZE_MAX - 2));
    // A failed append drops the earlier nodes too, so payload pointers taken before it must not be
    // used afterwards.
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
}
