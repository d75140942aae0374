// Cache entries: the accounting figures, record and set rules, negation,
// copies, and the purge list order with its stable sort.
#include <csignal>
#include <malloc.h>

#include "base/log.h"
#include "base/process.h"
#include "test_cache_util.h"

// The figures of one stored entry of 13 name bytes and its parts.
constexpr int32_t ENTRY13 = CENT_BASE_SIZE + 13;
// An A record is the header plus the four address bytes.
constexpr int32_t A_RR = RR_HEADER_SIZE + 4;

TEST(CacheEntry, MemSizeFollowsTheCacheMeasure)
{
    // Length bytes count as well: 1+3, 1+3, 1+3 and the closing zero make 13.
    test_cent e("www.exa.com."); // 13 bytes with the zero
    EXPECT_EQ(e->mem_size, ENTRY13);
    e.a(300, 1000);
    EXPECT_EQ(e->mem_size, ENTRY13 + RRSET_SIZE + A_RR);
    e.a(300, 1000, 0, 2);
    const int32_t two_a = ENTRY13 + RRSET_SIZE + 2 * A_RR;
    EXPECT_EQ(e->mem_size, two_a);
    // LOC has no fixed slot. Its first use allocates the array of extra slots, so EXT_SLOTS_SIZE
    // is added once on top of the set and its record.
    e.rr(T_LOC, 300, 1000, 0, std::string(16, 'x'));
    EXPECT_EQ(e->mem_size, two_a + EXT_SLOTS_SIZE + RRSET_SIZE + RR_HEADER_SIZE + 16);
    EXPECT_EQ(e->rrset_count, 2);
    EXPECT_EQ(e->mem_size, cent_measure(e));

    // Dropping the LOC set keeps the extra array until it is freed as empty.
    EXPECT_EQ(cent_drop_rrset(e, cache_index(T_LOC)), RRSET_SIZE + RR_HEADER_SIZE + 16);
    // The amount returned by the drop covers the set and its records but not the array, which
    // therefore remains in mem_size. cent_free_empty_ext returns what it freed, and 0 once there
    // is no array.
    EXPECT_EQ(e->mem_size, two_a + EXT_SLOTS_SIZE);
    EXPECT_EQ(cent_free_empty_ext(e), EXT_SLOTS_SIZE);
    EXPECT_EQ(e->mem_size, two_a);
    EXPECT_EQ(cent_free_empty_ext(e), 0);

    // A negative entry counts the purge element of its negative part.
    cent_negate(e, 60, 2000);
    EXPECT_EQ(e->mem_size, ENTRY13 + NEG_PART_SIZE);
    EXPECT_EQ(e->rrset_count, 0);
    EXPECT_TRUE(e->dflags & DF_NEGATIVE);
    EXPECT_EQ(e->neg.ttl, 60);
    EXPECT_EQ(e->neg.ts, 2000);
}

TEST(CacheEntry, NegatingFreesTheExtraArray)
{
    // The name takes 3 bytes: 01 61 00.
    test_cent e("a.");
    e.a(300, 1000).rr(T_SRV, 300, 1000, 0, "abcdef");
    EXPECT_NE(e->rrsets_ext, nullptr);
    cent_negate(e, 10, 20);
    EXPECT_EQ(e->mem_size, CENT_BASE_SIZE + 3 + NEG_PART_SIZE);
    EXPECT_EQ(e->rrsets_ext, nullptr);
    // Negating again keeps the state and only updates the times.
    cent_negate(e, 30, 40);
    EXPECT_EQ(e->neg.ttl, 30);
    EXPECT_EQ(e->mem_size, CENT_BASE_SIZE + 3 + NEG_PART_SIZE);
}

TEST(CacheEntry, RecordsAreUniqueAndTheSetKeepsTheSmallestTtl)
{
    // A record with known data is not added again, but its ttl can still lower that of the set:
    // 300, 300, 100 and 500 leave one record and ttl 100.
    test_cent e("example.com.");
    e.a(300, 1000);
    e.a(300, 1000);
    EXPECT_EQ(rr_count(set_of(e, T_A)), 1);
    e.a(100, 1000);
    EXPECT_EQ(set_of(e, T_A)->ttl, 100);
    e.a(500, 1000);
    EXPECT_EQ(set_of(e, T_A)->ttl, 100);
    EXPECT_EQ(rr_count(set_of(e, T_A)), 1);
    EXPECT_EQ(e->mem_size, ENTRY13 + RRSET_SIZE + A_RR);

    // Records keep insertion order.
    e.a(300, 1000, 0, 7).a(300, 1000, 0, 3);
    const rr_t *rr = set_of(e, T_A)->rrs;
    ASSERT_EQ(rr_count(set_of(e, T_A)), 3);
    EXPECT_EQ(rr_data(rr)[3], 1);
    EXPECT_EQ(rr_data(rr->next)[3], 7);
    EXPECT_EQ(rr_data(rr->next->next)[3], 3);
}

TEST(CacheEntry, LocalNameRefusesNonLocalRecords)
{
    test_cent e("host.lan.", DF_LOCAL);
    // The result is true although nothing is stored: refusing a record that is not local at a
    // local name counts as handled, not as a failure, so callers cannot tell the two apart by the
    // result. The figure stays at the base plus 10 name bytes.
    EXPECT_TRUE(add_cent_rr(e, T_A, 300, 0, 0, 4, "\x0a\x00\x00\x01"));
    EXPECT_EQ(set_of(e, T_A), nullptr);
    EXPECT_EQ(e->mem_size, CENT_BASE_SIZE + 10);
    e.a(300, 0, CF_LOCAL);
    EXPECT_EQ(rr_count(set_of(e, T_A)), 1);
}

TEST(CacheEntry, AddingToANegativeEntryMakesItPositive)
{
    // The first record ends the negation. The figure no longer holds NEG_PART_SIZE, just 14 name
    // bytes, the set and its record, and looking for another type finds nothing.
    test_cent e("gone.example.", DF_NEGATIVE, 100, 5000);
    e.a(300, 6000);
    EXPECT_FALSE(e->dflags & DF_NEGATIVE);
    EXPECT_EQ(rr_count(set_of(e, T_A)), 1);
    EXPECT_EQ(set_of(e, T_NS), nullptr);
    EXPECT_EQ(e->mem_size, CENT_BASE_SIZE + 14 + RRSET_SIZE + A_RR);
}

TEST(CacheEntry, DroppingASetClearsAuthOnlyWhenSomethingWasDropped)
{
    test_cent e("example.com.", DF_AUTH);
    e.a(300, 1000);
    // The result is the number of bytes freed, so 0 means that there was no such set. SRV belongs
    // to the extra slots, and this entry has no array for them, which the drop must cope with.
    EXPECT_EQ(cent_drop_rrset(e, cache_index(T_MX)), 0);
    EXPECT_EQ(cent_drop_rrset(e, cache_index(T_SRV)), 0); // no extra array
    EXPECT_TRUE(e->dflags & DF_AUTH);
    // Once a set is gone the entry no longer has all it was marked authoritative with, so DF_AUTH
    // goes too.
    EXPECT_EQ(cent_drop_rrset(e, cache_index(T_A)), RRSET_SIZE + A_RR);
    EXPECT_FALSE(e->dflags & DF_AUTH);
    EXPECT_EQ(e->rrset_count, 0);

    // A negative entry has no sets to drop, so even a valid index gives 0 and leaves the flag
    // alone.
    test_cent neg("x.", DF_NEGATIVE | DF_AUTH);
    EXPECT_EQ(cent_drop_rrset(neg, 0), 0);
    EXPECT_TRUE(neg->dflags & DF_AUTH);
}

TEST(CacheEntry, AppendBehindATailAndEmptySets)
{
    test_cent e("example.com.");
    // The same tail is handed to each call and starts as null, because the set does not exist
    // before the first one. That call also gives the set its ttl, time stamp and flags.
    rr_t *tail = nullptr;
    int mx = cache_index(T_MX);
    ASSERT_TRUE(cent_append_rr(e, mx, 60, 7, CF_AUTH, 3, "one", &tail));
    ASSERT_TRUE(cent_append_rr(e, mx, 60, 7, CF_AUTH, 3, "two", &tail));
    ASSERT_TRUE(cent_append_rr(e, mx, 60, 7, CF_AUTH, 3, "two", &tail)); // no duplicate check here
    const rrset_t *set = set_of(e, T_MX);
    EXPECT_EQ(rr_count(set), 3);
    EXPECT_EQ(memcmp(rr_data(set->rrs), "one", 3), 0);
    EXPECT_EQ(set->cflags, CF_AUTH);
    EXPECT_EQ(set->ts, 7);

    // An empty negative set counts only itself and holds nothing.
    e.set(T_TXT, 90, 8, CF_NEGATIVE);
    EXPECT_EQ(set_of(e, T_TXT)->rrs, nullptr);
    // Three records of three bytes each and two sets; the TXT set adds RRSET_SIZE alone, yet
    // counts in rrset_count like a filled one.
    EXPECT_EQ(e->mem_size, ENTRY13 + RRSET_SIZE + 3 * (RR_HEADER_SIZE + 3) + RRSET_SIZE);
    EXPECT_EQ(e->rrset_count, 2);
}

TEST(CacheEntry, CopiesAreDeep)
{
    // The content must be equal while the pointers differ: the copy is freed on its own below, and
    // a shared name, set or record would then be freed again together with e.
    test_cent e("example.com.", DF_AUTH);
    e.a(300, 1000).a(300, 1000, 0, 2).rr(T_NAPTR, 60, 1000, CF_ADDITIONAL, "naptr-data");
    // Set to values of their own, so that a copy that fell back to defaults would be noticed.
    e->ns_labels = 2;
    e->soa_labels = 1;
    cent_t *copy = cent_copy(e);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->name, e->name);
    EXPECT_TRUE(rhn_equal(copy->name, e->name));
    EXPECT_EQ(copy->mem_size, e->mem_size);
    EXPECT_EQ(copy->rrset_count, 2);
    EXPECT_EQ(copy->dflags, DF_AUTH);
    EXPECT_EQ(copy->ns_labels, 2);
    EXPECT_EQ(copy->soa_labels, 1);
    const rrset_t *a = set_of(copy, T_A);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, set_of(e, T_A));
    EXPECT_EQ(rr_count(a), 2);
    EXPECT_EQ(rr_data(a->rrs->next)[3], 2);
    const rrset_t *naptr = set_of(copy, T_NAPTR);
    ASSERT_NE(naptr, nullptr);
    EXPECT_EQ(naptr->cflags, CF_ADDITIONAL);
    EXPECT_EQ(memcmp(rr_data(naptr->rrs), "naptr-data", 10), 0);
    cent_free(copy);

    // A negative entry has no sets, so its copy is judged by the times of the negation.
    test_cent neg("gone.", DF_NEGATIVE, 77, 88);
    cent_t *ncopy = cent_copy(neg);
    ASSERT_NE(ncopy, nullptr);
    EXPECT_EQ(ncopy->neg.ttl, 77);
    EXPECT_EQ(ncopy->neg.ts, 88);
    cent_free(ncopy);
}

// A block of the stored form, freed with the holder.
struct test_block {
    unique_malloc<stored_t> owned; // the block
    stored_t *s;                   // the same
    explicit test_block(const cent_t *cent) : owned(stored_build(cent)), s(owned.get()) { EXPECT_NE(s, nullptr); }
};

// Every kind of set (fixed slot, extra slot, other type, empty, local) and a
// negative entry: decoded back, the stored form gives the entry it was built
// from with the same figure, and its elements are those of the purge list.
TEST(CacheStored, RoundTripKeepsContentFiguresAndLinks)
{
    // Five sets in all: A in a fixed slot, NAPTR in an extra one, HTTPS without a slot, MX empty
    // and negative, TXT local. The time stamps differ so that each list element can be told from
    // the others.
    test_cent e("example.com.", DF_AUTH);
    e.a(300, 1000).a(300, 1000, 0, 2).rr(T_NAPTR, 60, 1001, CF_ADDITIONAL, "naptr-data");
    e.rr(T_HTTPS, 30, 1002, 0, std::string(300, 'h')).set(T_MX, 90, 1003, CF_NEGATIVE);
    e.rr(T_TXT, 0, 0, CF_LOCAL, "local");
    e->ns_labels = 2;
    e->soa_labels = 1;
    test_cent neg("gone.", DF_NEGATIVE, 77, 88);
    purge_list_t list;
    // Room is reserved before anything is linked. The 8 places cover the five elements needed:
    // four sets of e and one negation.
    ASSERT_TRUE(lru_reserve(list, 8));
    test_block b(e), nb(neg);
    stored_link(b.s, e, list);
    stored_link(nb.s, neg, list);
    // The stored form reports the figure of the entry it was built from, not the size of its own
    // block, so the accounting does not change when an entry is packed.
    EXPECT_EQ(stored_measure(b.s), e->mem_size);
    EXPECT_EQ(stored_measure(nb.s), neg->mem_size);
    EXPECT_EQ(lru_stamps_of(list), (std::vector<int32_t>{88, 1000, 1001, 1002, 1003})) << "the local set stays out";

    // Held raw: a failed check must not free it while its sets are linked.
    cent_t *copy = stored_decode(b.s, true).release();
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(rhn_equal(copy->name, e->name));
    EXPECT_EQ(copy->mem_size, e->mem_size);
    EXPECT_EQ(copy->rrset_count, 5);
    EXPECT_EQ(copy->dflags, DF_AUTH);
    EXPECT_EQ(copy->ns_labels, 2);
    EXPECT_EQ(copy->soa_labels, 1);
    EXPECT_NE(copy->rrsets_ext, nullptr);
    for (int type : {T_A, T_NAPTR, T_HTTPS, T_MX, T_TXT}) {
        const rrset_t *was = set_of(e, type), *got = set_of(copy, type);
        ASSERT_NE(got, nullptr) << type;
        EXPECT_EQ(got->ttl, was->ttl) << type;
        EXPECT_EQ(got->ts, was->ts) << type;
        EXPECT_EQ(got->cflags, was->cflags) << type;
        EXPECT_EQ(rr_datas(got), rr_datas(was)) << type;
        // The element sits inside the stored set, so the decoded pointer must be its very address,
        // and node_owner leads from there back to the block. The local TXT set was never linked
        // and has no pointer.
        const stored_set_t *set = stored_set(b.s, cache_index(type));
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(got->lru, type == T_TXT ? nullptr : &set->node) << type;
        if (got->lru) {
            EXPECT_EQ(node_owner(got->lru), b.s);
        }
    }
    cent_forget_links(copy);
    cent_free(copy);
    // With false, no pointers into the block are handed out, so this copy may be freed like any
    // other.
    unique_cent plain = stored_decode(nb.s, false);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->dflags, DF_NEGATIVE);
    EXPECT_EQ(plain->neg.lru, nullptr);
    EXPECT_EQ(plain->neg.ttl, 77);
    EXPECT_EQ(plain->neg.ts, 88);
    plain.reset();

    // The elements live in the two blocks, which are freed at the end of the test. They leave the
    // list first, so it never points at freed memory.
    while (list.head)
        lru_remove(list, list.head);
    lru_release(list);
}

// One name with one address takes a single allocation of at most 88 bytes
// (a 96-byte chunk), against the 336 bytes it counts.
TEST(CacheStored, OneAddressNameFitsInOneSmallBlock)
{
    test_cent e("h000001.bench.test.");
    e.a(86400, 1000);
    cent_t *c = e;
    // The figure is made up of CENT_BASE_SIZE, 20 name bytes, one set and one A record.
    EXPECT_EQ(c->mem_size, 336);
    test_block b(e);
    // Asks the allocator for the usable size of the chunk, which may be larger than what was
    // requested, so the limit holds for the memory really taken.
    EXPECT_LE(malloc_usable_size(b.s), 88u);
}

TEST(CacheEntry, StalenessCountsShortTtlsAsTwoMinutes)
{
    // The arguments are time stamp, ttl and present time. Data is still good in the last second of
    // its life: 1000 + 120 = 1120 is fresh and 1121 is not, and for ttl 300 the limit is 1300.
    EXPECT_FALSE(ttl_expired(1000, 30, 1120));
    EXPECT_TRUE(ttl_expired(1000, 30, 1121));
    EXPECT_FALSE(ttl_expired(1000, 300, 1300));
    EXPECT_TRUE(ttl_expired(1000, 300, 1301));
    EXPECT_FALSE(ttl_expired(1000, -5, 1120)); // negative ttls count as 120 too
    // Time stamp 0 and ttl 0 make the set long outdated at 1000000, so the flags alone decide:
    // CF_NOPURGE or CF_LOCAL keeps it from being stale, and without them it is.
    rrset_t set{nullptr, 0, 0, CF_NOPURGE, nullptr};
    EXPECT_FALSE(rrset_stale(&set, 1000000));
    set.cflags = CF_LOCAL;
    EXPECT_FALSE(rrset_stale(&set, 1000000));
    set.cflags = 0;
    EXPECT_TRUE(rrset_stale(&set, 1000000));
}

TEST(CacheEntryDeath, TypeAndIndexRangeErrorsAreFatal)
{
    // In this style the child process runs the test binary anew up to the statement, instead of
    // going on from a bare fork, which is unreliable when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test_cent e("example.com.");
    // The statement runs in the child process, so main_thread_id is set there, to the thread that
    // meets the error, and the parent keeps its own value.
    auto fatal = [](auto &&fn) {
        main_thread_id = pthread_self();
        fn();
    };
    EXPECT_EXIT(fatal([&] { add_cent_rrset_by_type(e, 0, 1, 1, 0); }), testing::ExitedWithCode(FATAL_EXIT_STATUS),
                "cache:[0-9]+: add_cent_rrset_by_type: rr type value out of range");
    EXPECT_EXIT(fatal([&] { add_cent_rrset_by_index(e, 47, 1, 1, 0); }), testing::ExitedWithCode(FATAL_EXIT_STATUS),
                "add_cent_rrset_by_index: rr-set index out of range");
    // Two different refusals: 200 is outside the accepted type values, while OPT is a known type
    // that must not be cached, and each has its own message.
    EXPECT_EXIT(fatal([&] { add_cent_rr(e, 200, 1, 1, 0, 0, ""); }), testing::ExitedWithCode(FATAL_EXIT_STATUS),
                "add_cent_rr: rr type value out of range");
    EXPECT_EXIT(fatal([&] { add_cent_rr(e, T_OPT, 1, 1, 0, 0, ""); }), testing::ExitedWithCode(FATAL_EXIT_STATUS),
                "add_cent_rr: illegal rr type value for caching");
    // An index made directly from a type number is checked too, so ANY cannot get in by going
    // round the check of types.
    EXPECT_EXIT(fatal([&] { add_cent_rrset_by_index(e, GENERIC_INDEX_BASE + T_ANY, 1, 1, 0); }),
                testing::ExitedWithCode(FATAL_EXIT_STATUS), "add_cent_rrset_by_index: rr-set index out of range");
    // Data still in a purge list: its element would point at freed memory.
    EXPECT_EXIT(fatal([&] {
                    // Any pointer that is not null marks the set as linked; the node needs no list
                    // around it. The change to e happens in the child alone.
                    lru_node_t node{};
                    e.a(300, 1000);
                    set_of(e, T_A)->lru = &node;
                    cent_drop_rrset(e, cache_index(T_A));
                }),
                testing::ExitedWithCode(FATAL_EXIT_STATUS), "record set freed while in the purge list");
}

// ---- Purge list ----

// A stored block of name "x." with one empty A set of time stamp ts.
static stored_t *block_at(int32_t ts)
{
    test_cent e("x.");
    e.set(T_A, 0, ts, 0);
    // The block does not depend on e, which ends here. release() passes it on to the caller, who
    // has to free() it.
    return stored_build(e).release();
}

// Drives lru_insert and lru_remove directly on elements inside stored blocks, without stored_link,
// so insert and remove must keep SS_LINKED in step by hand. Blocks stay in owners after their
// element is removed, which keeps positions valid as insertion numbers and the memory alive until
// TearDown.
struct CacheLruList : ::testing::Test {
    purge_list_t list;             // the list tested
    std::vector<stored_t *> owners; // blocks holding the elements
    void insert(int32_t ts)
    {
        stored_t *s = block_at(ts);
        ASSERT_NE(s, nullptr);
        // Each insertion is preceded by a reservation for one element, so lru_insert finds its
        // room ready.
        ASSERT_TRUE(lru_reserve(list, 1));
        lru_insert(list, &stored_first_set(s)->node);
        stored_first_set(s)->cflags |= SS_LINKED;
        owners.push_back(s);
    }
    // Takes the element of owners[i] out of the list.
    void remove(size_t i)
    {
        lru_remove(list, &stored_first_set(owners[i])->node);
        // The complement is an int after promotion, so it is cut back to the width of the flags.
        stored_first_set(owners[i])->cflags &= uint16_t(~SS_LINKED);
    }
    void TearDown() override
    {
        // Tests may have removed some elements already; the flag tells which are still linked.
        // Each one leaves the list before its block is freed, and only then can the list be
        // expected empty and be released.
        for (size_t i = 0; i < owners.size(); i++) {
            if (stored_first_set(owners[i])->cflags & SS_LINKED)
                remove(i);
            free(owners[i]);
        }
        EXPECT_EQ(list.head, nullptr);
        lru_release(list);
    }
    // Time stamps of the list from head to tail.
    std::vector<int32_t> stamps() const { return lru_stamps_of(list); }
    // Insertion order (owner position) of the list from head to tail.
    std::vector<int> order()
    {
        std::vector<int> out;
        // Looks up the owner of each element by comparing blocks. That is quadratic, about a
        // million steps at most for the largest test here.
        for (const lru_node_t *n = list.head; n; n = n->next)
            for (size_t i = 0; i < owners.size(); i++)
                if (owners[i] == node_owner(n))
                    out.push_back(int(i));
        return out;
    }
};

TEST_F(CacheLruList, SortedInsertKeepsEqualStampsInInsertionOrder)
{
    // Insertion numbers 0 to 3 carry 5, 3, 5, 4. Sorted this is 3 (1), 4 (3), 5 (0), 5 (2): the
    // second 5 goes behind the first.
    for (int32_t ts : {5, 3, 5, 4})
        insert(ts);
    EXPECT_EQ(stamps(), (std::vector<int32_t>{3, 4, 5, 5}));
    EXPECT_EQ(order(), (std::vector<int>{1, 3, 0, 2}));
    // In a list of four, two steps back from the tail and one step on from the head must meet at
    // the same element, which checks both directions of links.
    EXPECT_EQ(list.tail->prev->prev, list.head->next);
}

TEST_F(CacheLruList, UnsortedAppendsUntilTheStableSort)
{
    // With sorted off, lru_insert puts elements at the end whatever their stamp, until sort_rrl
    // orders them and turns it on again.
    list.sorted = false;
    for (int32_t ts : {5, 3, 5, 4})
        insert(ts);
    EXPECT_EQ(stamps(), (std::vector<int32_t>{5, 3, 5, 4}));
    sort_rrl(list);
    EXPECT_EQ(stamps(), (std::vector<int32_t>{3, 4, 5, 5}));
    EXPECT_EQ(order(), (std::vector<int>{1, 3, 0, 2}));
    EXPECT_TRUE(list.sorted);
    // Walking back from the tail checks that the prev links and the tail follow the new order as
    // well.
    std::vector<int32_t> backwards;
    for (const lru_node_t *n = list.tail; n; n = n->prev)
        backwards.push_back(lru_ts(n));
    EXPECT_EQ(backwards, (std::vector<int32_t>{5, 5, 4, 3}));
}

TEST_F(CacheLruList, SortOfManyElementsIsStable)
{
    list.sorted = false;
    // 7919 leaves 1 when divided by 37, so the stamps run from 0 to 36 over and over. Each occurs
    // at least 27 times, which gives the sort many ties to keep in order.
    for (int i = 0; i < 1000; i++)
        insert((i * 7919) % 37);
    sort_rrl(list);
    std::vector<int> pos = order();
    // The stamp is worked out again from the insertion number. Neighbours must rise in stamp or,
    // at equal stamps, in insertion number.
    for (size_t i = 1; i < pos.size(); i++) {
        int32_t a = (pos[i - 1] * 7919) % 37;
        int32_t b = (pos[i] * 7919) % 37;
        ASSERT_TRUE(a < b || (a == b && pos[i - 1] < pos[i])) << i;
    }
    // The loop would also accept a list that had lost elements, so the count is checked
    // separately.
    EXPECT_EQ(pos.size(), 1000u);
}

TEST_F(CacheLruList, RemoveUpdatesBothEnds)
{
    for (int32_t ts : {1, 2, 3})
        insert(ts);
    // Takes out the head, then the tail. The element left over must be both ends at once, with no
    // neighbour on either side.
    remove(0);
    remove(2);
    EXPECT_EQ(list.head, list.tail);
    EXPECT_EQ(stamps(), (std::vector<int32_t>{2}));
    EXPECT_EQ(list.head->prev, nullptr);
    EXPECT_EQ(list.head->next, nullptr);
}

TEST(CacheLru, LocalDataNeverEntersTheList)
{
    // Either mark is enough to keep a set out: DF_LOCAL on the name, with a set that lacks
    // CF_LOCAL, or CF_LOCAL on a set of an ordinary name.
    purge_list_t list;
    ASSERT_TRUE(lru_reserve(list, 2));
    test_cent local("h.lan.", DF_LOCAL);
    local.set(T_A, 60, 0, 0); // a set not marked local, of a local name
    test_cent cached("h.example.");
    cached.a(60, 0, CF_LOCAL);
    test_block a(local), b(cached);
    stored_link(a.s, local, list);
    stored_link(b.s, cached, list);
    ASSERT_EQ(a.s->sets, 1);
    ASSERT_EQ(b.s->sets, 1);
    EXPECT_EQ(list.head, nullptr);
    // The purge list has a heap besides its links, and local data must be in neither.
    EXPECT_EQ(list.heap.count, 0u);
    EXPECT_FALSE(stored_first_set(a.s)->cflags & SS_LINKED);
    EXPECT_FALSE(stored_first_set(b.s)->cflags & SS_LINKED);
    lru_release(list);
}

TEST(CacheLru, MergeTakesTheSecondListOnlyWhenStrictlyOlder)
{
    std::array<stored_t *, 4> blocks{};
    std::array<lru_node_t *, 4> nodes{};
    for (size_t i = 0; i < 4; i++) {
        blocks[i] = block_at(int32_t(i < 2 ? 2 * i + 1 : 2 * (i - 2) + 1)); // a: 1, 3  b: 1, 3
        ASSERT_NE(blocks[i], nullptr);
        nodes[i] = &stored_first_set(blocks[i])->node;
    }
    // Just the next links are made, as lru_merge is given two plain chains and its result is
    // walked forward only.
    nodes[0]->next = nodes[1];
    nodes[2]->next = nodes[3];
    lru_node_t *m = lru_merge(nodes[0], nodes[2]);
    std::vector<lru_node_t *> got;
    for (; m; m = m->next)
        got.push_back(m);
    // At equal stamps the first chain wins: 1 from a, 1 from b, 3 from a, 3 from b. The stable
    // order of the sort rests on this rule.
    EXPECT_EQ(got, (std::vector<lru_node_t *>{nodes[0], nodes[2], nodes[1], nodes[3]}));
    for (stored_t *b : blocks)
        free(b);
}

// ---- Types without a slot ----

TEST(CacheEntry, TypesWithoutASlotLiveInTheirOwnCountedTable)
{
    test_cent e("www.exa.com."); // 13 name bytes
    // Added as HTTPS (65), 65280, CAA (257), so the table has to put CAA between the other two.
    // The empty CAA record still counts its header.
    e.rr(T_HTTPS, 300, 1000, 0, "0123456789").rr(65280, 300, 1000, 0, "abcd").rr(T_CAA, 300, 1000, 0, "");
    ASSERT_NE(e->generic, nullptr);
    const int32_t https = RRSET_SIZE + RR_HEADER_SIZE + 10, private_set = RRSET_SIZE + A_RR,
                  caa = RRSET_SIZE + RR_HEADER_SIZE;
    // The table is counted once, however many sets it holds.
    EXPECT_EQ(e->mem_size, ENTRY13 + GENERIC_TABLE_SIZE + https + private_set + caa);
    EXPECT_EQ(e->mem_size, cent_measure(e));
    EXPECT_EQ(e->rrset_count, 3);
    EXPECT_EQ(cent_set_count(e), 3);
    EXPECT_EQ(e->rrsets_ext, nullptr) << "the slot array stays unneeded";
    EXPECT_EQ(e->generic->types[0], T_HTTPS) << "ascending type order";
    EXPECT_EQ(e->generic->types[1], T_CAA);
    EXPECT_EQ(e->generic->types[2], 65280);
    e.rr(T_HTTPS, 300, 1000, 0, "0123456789");
    EXPECT_EQ(rr_count(set_of(e, T_HTTPS)), 1) << "duplicates are kept once";

    cent_t *copy = cent_copy(e);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(cent_measure(copy), e->mem_size);
    EXPECT_NE(set_of(copy, 65280), set_of(e, 65280));
    EXPECT_EQ(memcmp(rr_data(set_of(copy, 65280)->rrs), "abcd", 4), 0);
    cent_free(copy);

    EXPECT_EQ(cent_drop_rrset(e, cache_index(T_CAA)), caa);
    EXPECT_EQ(cent_drop_rrset(e, cache_index(T_CAA)), 0);
    EXPECT_EQ(cent_drop_rrset(e, cache_index(T_HTTPS)), https);
    // Unlike the array of extra slots, which waits for cent_free_empty_ext, this table is freed by
    // the drop of its last set, and the result includes its size.
    EXPECT_EQ(cent_drop_rrset(e, cache_index(65280)), private_set + GENERIC_TABLE_SIZE)
        << "the emptied table goes with the last set";
    EXPECT_EQ(e->generic, nullptr);
    EXPECT_EQ(e->mem_size, ENTRY13);

    // Negating must free the table together with its set, or its size would stay in the figure.
    e.rr(T_TLSA, 300, 1000, 0, "x");
    cent_negate(e, 10, 20);
    EXPECT_EQ(e->generic, nullptr);
    EXPECT_EQ(e->mem_size, ENTRY13 + NEG_PART_SIZE);
}

TEST(CacheEntry, SetsWithoutASlotAreCappedDroppingTheLeastRecentlyUsed)
{
    test_cent e("many.example.");
    // Fills the table exactly. Time stamps rise with the type, so 65280 has the oldest data, and
    // position 0 belongs to it because types are kept in ascending order.
    for (int i = 0; i < CENT_GENERIC_MAX; i++)
        e.rr(65280 + i, 300, 1000 + i, 0, "d");
    e->generic->used[0] = cent_next_use_tick(); // the oldest set (65280) was answered just now
    e.rr(T_HTTPS, 300, 2000, 0, "new");
    // One set went and one came, so both counts stay at the limit. The victim is 65281: the last
    // use decides, not the time stamp, by which 65280 would have gone.
    EXPECT_EQ(e->generic->count, CENT_GENERIC_MAX);
    EXPECT_EQ(e->rrset_count, CENT_GENERIC_MAX);
    EXPECT_NE(set_of(e, 65280), nullptr) << "used recently";
    EXPECT_EQ(set_of(e, 65281), nullptr) << "least recently used";
    EXPECT_NE(set_of(e, T_HTTPS), nullptr);
    EXPECT_EQ(e->mem_size, cent_measure(e));

    // Local sets are never displaced: a full table of them refuses more.
    test_cent local("local.example.", DF_LOCAL);
    for (int i = 0; i < CENT_GENERIC_MAX; i++)
        local.rr(65280 + i, 300, 0, CF_LOCAL, "d");
    // With no set that may be displaced the call returns false and changes nothing, neither the
    // table nor the figure.
    EXPECT_FALSE(add_cent_rr(local, T_HTTPS, 300, 0, CF_LOCAL, 1, "x"));
    EXPECT_EQ(local->generic->count, CENT_GENERIC_MAX);
    EXPECT_EQ(local->mem_size, cent_measure(local));
}
