// The size purge: expired data first in purge-list order, then the oldest
// data after sorting, never local data; and the purge after every merge.
#include <algorithm>

#include "test_cache_util.h"
#include "test_config_change.h"

namespace {

struct CachePurge : cache_store_test {
    int32_t now = cache_now();
    int32_t entry_size = 0; // size of each one-record test entry

    void SetUp() override
    {
        cache_store_test::SetUp();
        config_change()->perm_cache = 100000; // no purge while filling
    }
    // Merges an entry "<prefix><nnn>.example." with one A record.
    void put(const char *prefix, int n, int32_t ttl, int32_t ts, unsigned cflags = 0, unsigned dflags = 0)
    {
        char name[64];
        snprintf(name, sizeof name, "%s%03d.example.", prefix, n);
        test_cent e(name, dflags);
        e.a(ttl, ts, cflags);
        ASSERT_TRUE(cache_merge(cache, e));
        entry_size = e->mem_size;
    }
    bool present(const char *prefix, int n)
    {
        char name[64];
        snprintf(name, sizeof name, "%s%03d.example.", prefix, n);
        return stored(name) != nullptr;
    }
    int count(const char *prefix, int n)
    {
        int c = 0;
        for (int i = 0; i < n; i++)
            c += present(prefix, i);
        return c;
    }
    // 3 local, 20 fresh (oldest first), 5 expired and 1 expired no-purge entries.
    void fill()
    {
        for (int i = 0; i < 3; i++)
            put("l", i, 0, 0, CF_LOCAL, DF_LOCAL);
        for (int i = 0; i < 20; i++)
            put("f", i, 86400, now - 5000 + i);
        for (int i = 0; i < 5; i++)
            put("s", i, 60, now - 1000 + i);
        put("p", 0, 60, now - 900, CF_NOPURGE);
    }
};

} // namespace

TEST_F(CachePurge, ExpiredDataGoesFirstThenTheOldest)
{
    fill();
    int32_t total = cache.bytes();
    purge(total - 8 * entry_size - 1, true);
    EXPECT_EQ(count("s", 5), 0);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(present("f", i), i >= 4) << i;
    EXPECT_TRUE(present("p", 0));
    EXPECT_EQ(count("l", 3), 3);
    EXPECT_EQ(cache.bytes(), total - 9 * entry_size);
}

TEST_F(CachePurge, FirstPassStopsOnceUnderTheLimit)
{
    fill();
    int32_t total = cache.bytes();
    purge(total - 2 * entry_size, true);
    EXPECT_FALSE(present("s", 0));
    EXPECT_FALSE(present("s", 1));
    EXPECT_EQ(count("s", 5), 3);
    EXPECT_EQ(count("f", 20), 20);
}

TEST_F(CachePurge, WithoutStopEveryExpiredSetGoes)
{
    fill();
    int32_t total = cache.bytes();
    purge(total, false);
    EXPECT_EQ(count("s", 5), 0);
    EXPECT_TRUE(present("p", 0)); // no-purge data does not expire
    EXPECT_EQ(count("f", 20), 20);
}

TEST_F(CachePurge, LocalDataIsNeverPurged)
{
    fill();
    purge(0, true);
    EXPECT_EQ(count("l", 3), 3);
    EXPECT_EQ(cache.entries(), 3);
    EXPECT_EQ(cache.bytes(), 3 * entry_size);
    EXPECT_TRUE(lru_stamps(cache).empty());
}

TEST_F(CachePurge, SetsGoOneByOneAndNegativeEntriesWhole)
{
    test_cent two("two.example.");
    two.a(86400, now - 3000).rr(T_MX, 86400, now - 1000, 0, "mx");
    test_cent neg_stale("ns.example.", DF_NEGATIVE, 60, now - 2000);
    test_cent neg_fresh("nf.example.", DF_NEGATIVE, 86400, now - 2500);
    merge_all(cache, {&two, &neg_stale, &neg_fresh});
    int32_t a_size = RRSET_SIZE + RR_HEADER_SIZE + 4;
    // The expired negative entry goes in the first pass, then the oldest: the
    // fresh negative entry (ts -2500) would follow the A set (ts -3000).
    purge(cache.bytes() - (CENT_BASE_SIZE + 12 + NEG_PART_SIZE) - a_size, true);
    cent_t *t = stored("two.example.");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(set_of(t, T_A), nullptr);
    EXPECT_NE(set_of(t, T_MX), nullptr);
    EXPECT_EQ(stored("ns.example."), nullptr);
    EXPECT_NE(stored("nf.example."), nullptr);
    purge(cache.bytes() - 1, true);
    EXPECT_EQ(stored("nf.example."), nullptr);
    purge(cache.bytes() - 1, true);
    EXPECT_EQ(cache.entries(), 0);
}

TEST_F(CachePurge, AnUnsortedListIsSortedBeforeTheOldestGo)
{
    purge_list_sorted(false);
    for (int i = 0; i < 10; i++)
        put("u", i, 86400, now - i); // inserted newest first
    EXPECT_EQ(lru_stamps(cache).front(), now);
    purge(cache.bytes() - 3 * entry_size, true);
    EXPECT_TRUE(purge_list_sorted());
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(present("u", i), i < 7) << i;
    std::vector<int32_t> stamps = lru_stamps(cache);
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
}

TEST_F(CachePurge, EveryMergePurgesToTheConfiguredSize)
{
    config_change()->perm_cache = 1; // (1 + 10) kB
    const int32_t limit = 11 * 1024;
    for (int i = 0; i < 300; i++) {
        put("m", i, 86400, now - 1000 + i);
        ASSERT_LE(cache.bytes(), limit) << i;
    }
    EXPECT_TRUE(present("m", 299));
    EXPECT_FALSE(present("m", 0));
    int kept = count("m", 300);
    EXPECT_EQ(kept, limit / entry_size);
    // What is left is the newest data.
    for (int i = 300 - kept; i < 300; i++)
        EXPECT_TRUE(present("m", i)) << i;
}

// Data answered since it was stored is used: the purge moves it to the
// newest end once instead of removing it, so that a flood of new names
// passes through the cache around it.
TEST_F(CachePurge, AnsweredDataGetsASecondChance)
{
    for (int i = 0; i < 6; i++)
        put("f", i, 86400, now - 5000 + i);
    EXPECT_NE(test_lookup(cache, "f000.example.").c, nullptr);
    EXPECT_NE(test_lookup(cache, "f002.example.").c, nullptr);
    purge(cache.bytes() - 3 * entry_size, true);
    std::vector<bool> kept;
    for (int i = 0; i < 6; i++)
        kept.push_back(present("f", i));
    EXPECT_EQ(kept, (std::vector<bool>{true, false, true, false, false, true}));
    // In least recently used order: f005 (stored before the two were
    // answered), then f000; f002, answered last, stays.
    purge(cache.bytes() - 2 * entry_size, true);
    EXPECT_FALSE(present("f", 5));
    EXPECT_FALSE(present("f", 0));
    EXPECT_TRUE(present("f", 2));
}

// Data invalidated in place has expired: it goes before older live data.
TEST_F(CachePurge, InvalidatedDataGoesFirst)
{
    for (int i = 0; i < 4; i++)
        put("f", i, 86400, now - 5000 + i);
    cache_invalidate_name(cache, test_name("f003.example."));
    expect_consistent();
    purge(cache.bytes() - 1, true);
    EXPECT_FALSE(present("f", 3));
    EXPECT_EQ(count("f", 3), 3);
}

TEST_F(CachePurge, DefaultSizeLimit)
{
    config_change()->perm_cache = 2048;
    EXPECT_EQ(cache_purge_limit(), 2058 * 1024);
    config_change()->perm_cache = INT32_MAX;
    EXPECT_EQ(cache_purge_limit(), INT32_MAX);
}
