// The cache lock through its guards: shared readers, writer preference, the
// bounded variants, the trade of a write lock for a read lock, and
// cache_remove_matching's time-out and yielding between buckets.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "test_cache_util.h"

namespace {

struct CacheLock : cache_store_test {
    // Waits (bounded) until pred holds for the lock state.
    template <class P> bool wait_for_state(P &&pred)
    {
        for (int i = 0; i < 5000; i++) {
            if (pred(cache.lock_state()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

} // namespace

TEST_F(CacheLock, ReadersShareTheLock)
{
    cache_read_guard read(cache);
    std::thread other([&] { cache_read_guard second(cache); });
    other.join(); // would hang if readers excluded each other
    EXPECT_TRUE(wait_for_state([](const cache_lock_t &l) { return l.state == 1; }));
}

TEST_F(CacheLock, QueuedWritersHoldBackNewReaders)
{
    std::mutex order_mutex;
    std::string order;
    auto note = [&](char c) {
        std::lock_guard<std::mutex> g(order_mutex);
        order += c;
    };
    std::optional<cache_read_guard> read(std::in_place, cache);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&] {
            cache_write_guard write(cache);
            note('W');
        });
    ASSERT_TRUE(wait_for_state([](const cache_lock_t &l) { return l.writers_waiting == 4; }));
    threads.emplace_back([&] {
        cache_read_guard second(cache);
        note('R');
    });
    // 1 / 2 + 2 < 4 writers: the new reader is held although only a reader is active.
    ASSERT_TRUE(wait_for_state([](const cache_lock_t &l) { return l.readers_waiting == 1 && l.readers_held; }));
    EXPECT_TRUE(wait_for_state([](const cache_lock_t &l) { return l.state == 1; }));
    read.reset();
    for (std::thread &t : threads)
        t.join();
    // The first write unlock finds 3 writers waiting and passes the lock to one
    // of them while the reader stays held; the second finds 1 / 2 + 2 >= 2 and
    // wakes the reader. Waking is not a hand-over: a writer already retrying
    // may get in before the woken reader does, so only the first two places
    // are fixed.
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order.substr(0, 2), "WW");
    EXPECT_EQ(std::count(order.begin(), order.end(), 'R'), 1);
}

TEST_F(CacheLock, BoundedVariantsAndTheTradeForAReadLock)
{
    const cache_lock_t &lock = cache.lock_state();
    {
        cache_read_guard read(cache);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(cache_write_guard::try_take(cache));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
        EXPECT_FALSE(cache_write_guard::within(cache, 0));
        EXPECT_EQ(lock.writers_waiting, 0);
    }
    EXPECT_EQ(lock.state, 0);
    std::optional<cache_write_guard> write = cache_write_guard::try_take(cache);
    ASSERT_TRUE(write);
    EXPECT_EQ(lock.state, CACHE_WRITER);
    // A writer that queues meanwhile gets in only after the traded read lock.
    std::atomic<bool> writer_in{false};
    std::thread writer([&] {
        cache_write_guard second(cache);
        writer_in = true;
    });
    ASSERT_TRUE(wait_for_state([](const cache_lock_t &l) { return l.writers_waiting == 1; }));
    {
        cache_read_guard read = cache_downgrade(std::move(*write));
        EXPECT_EQ(lock.state, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(writer_in);
        // A moved-from guard releases nothing.
        write.reset();
        EXPECT_EQ(lock.state, 1);
    }
    writer.join();
    EXPECT_TRUE(writer_in);
    EXPECT_EQ(lock.state, 0);
}

TEST_F(CacheLock, RelockingForWriteLeavesNoReaderCounted)
{
    const cache_lock_t &lock = cache.lock_state();
    std::optional<cache_read_guard> read(std::in_place, cache);
    EXPECT_EQ(lock.state, 1);
    {
        cache_write_guard write = cache_relock_for_write(std::move(*read));
        EXPECT_EQ(lock.state, CACHE_WRITER);
        read.reset(); // moved from: releases nothing
        EXPECT_EQ(lock.state, CACHE_WRITER);
    }
    EXPECT_EQ(lock.state, 0);
}

TEST_F(CacheLock, RemoveMatchingGivesUpWhenTheLockStaysTaken)
{
    test_cent e("www.example.com.");
    e.a(3600, cache_now());
    ASSERT_TRUE(cache_merge(cache, e));
    {
        cache_read_guard read(cache);
        bool result = true;
        std::thread remover([&] { result = cache_remove_matching_within(cache, nullptr, 1); });
        remover.join();
        EXPECT_FALSE(result);
        EXPECT_EQ(cache.lock_state().writers_waiting, 0);
    }
    EXPECT_EQ(cache.entries(), 1);
    EXPECT_NE(test_lookup(cache, "www.example.com.").c, nullptr);
    EXPECT_TRUE(cache_remove_matching(cache, nullptr));
    EXPECT_EQ(cache.entries(), 0);
}

TEST_F(CacheLock, RemoveMatchingYieldsBetweenBuckets)
{
    // A name of the first bucket and one of the last.
    std::string first, last;
    uint32_t key;
    {
        cache_read_guard read(cache);
        const hash_table_t &table = read.store().table;
        for (int i = 0; first.empty() || last.empty(); i++) {
            std::string text = "n" + std::to_string(i) + ".";
            int bucket = name_hash(table, test_name(text.c_str()), &key);
            if (bucket == 0 && first.empty())
                first = text;
            else if (bucket == dns_hash_bucket_count(table) - 1 && last.empty())
                last = text;
        }
    }
    // Whether a reader gets in between depends on scheduling: on a machine
    // with few cores one round may miss it, so several rounds are allowed.
    // A removal that never yields is never seen half done.
    bool got_in_between = false;
    for (int round = 0; round < 30 && !got_in_between; round++) {
        int32_t now = cache_now();
        for (const char *name : {first.c_str(), last.c_str()}) {
            test_cent e(name);
            e.a(3600, now);
            ASSERT_TRUE(cache_merge(cache, e));
        }
        std::atomic<bool> done{false};
        // Readers that keep the lock contended throughout the removal.
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; r++)
            readers.emplace_back([&] {
                for (int i = 0; i < 1000000 && !done; i++)
                    test_lookup probe(cache, last.c_str(), false);
            });
        std::thread remover([&] {
            EXPECT_TRUE(cache_remove_matching(cache, nullptr));
            done = true;
        });
        // A reader that finds the first bucket emptied and the last bucket
        // still full got in while the removal was under way.
        for (int i = 0; i < 1000000 && !done && !got_in_between; i++) {
            bool first_gone = test_lookup(cache, first.c_str(), false).c == nullptr;
            bool last_there = test_lookup(cache, last.c_str(), false).c != nullptr;
            got_in_between = first_gone && last_there;
        }
        remover.join();
        for (std::thread &t : readers)
            t.join();
    }
    EXPECT_TRUE(got_in_between);
    EXPECT_EQ(cache.entries(), 0);
}

TEST_F(CacheLock, RemoveMatchingWithAFilter)
{
    int32_t now = cache_now();
    for (const char *name : {"a.example.com.", "example.com.", "example.org."}) {
        test_cent e(name);
        e.a(3600, now);
        ASSERT_TRUE(cache_merge(cache, e));
    }
    test_name domain("example.com.");
    std::vector<name_policy_entry> filter{{domain.owned(), 0, CW_INCLUDED}};
    EXPECT_TRUE(cache_remove_matching(cache, &filter));
    EXPECT_EQ(cache.entries(), 1);
    EXPECT_NE(test_lookup(cache, "example.org.").c, nullptr);
}

TEST_F(CacheLock, ReadersAndWritersNeverOverlapAndAllGetThrough)
{
    // More threads than cores, short holds: every hand-over between readers
    // and writers happens many times; a lost wake-up would hang the test.
    constexpr int readers = 12, writers = 6, rounds = 3000;
    long guarded = 0;                // changed only under the write lock
    std::atomic<int> inside_writers{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; r++)
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; i++) {
                cache_read_guard read(cache);
                long seen = guarded;
                if (inside_writers.load() != 0)
                    overlap = true;
                if ((i & 63) == 0)
                    std::this_thread::yield();
                if (guarded != seen)
                    overlap = true;
            }
        });
    for (int w = 0; w < writers; w++)
        threads.emplace_back([&, w] {
            for (int i = 0; i < rounds / 3; i++) {
                std::optional<cache_write_guard> write = w == 0 && i % 100 == 0
                                                             ? cache_write_guard::within(cache, 30)
                                                             : std::optional<cache_write_guard>(std::in_place, cache);
                if (!write)
                    continue;
                if (inside_writers.fetch_add(1) != 0)
                    overlap = true;
                guarded++;
                inside_writers.fetch_sub(1);
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(guarded, long(writers * (rounds / 3)));
    EXPECT_EQ(cache.lock_state().state, 0);
    EXPECT_EQ(cache.lock_state().readers_waiting, 0);
    EXPECT_EQ(cache.lock_state().writers_waiting, 0);
}
