// The cache lock: shared readers, writer preference, the bounded variants,
// and cache_remove_matching's time-out and yielding between buckets.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "test_cache_util.h"

namespace {

struct CacheLock : cache_store_test {
    void SetUp() override
    {
        cache_store_test::SetUp();
        cache_locking = 1;
    }
    void TearDown() override
    {
        cache_store_test::TearDown();
        cache_locking = 0;
    }
    // Waits (bounded) until pred holds for the lock state.
    template <class P> static bool wait_for_state(P &&pred)
    {
        for (int i = 0; i < 5000; i++) {
            if (pred(cache_lock))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

} // namespace

TEST_F(CacheLock, ReadersShareTheLock)
{
    cache_read_lock();
    std::thread other([] {
        cache_read_lock();
        cache_read_unlock();
    });
    other.join(); // would hang if readers excluded each other
    EXPECT_TRUE(wait_for_state([](const cache_lock_t &l) { return l.state == 1; }));
    cache_read_unlock();
}

TEST_F(CacheLock, QueuedWritersHoldBackNewReaders)
{
    std::mutex order_mutex;
    std::string order;
    auto note = [&](char c) {
        std::lock_guard<std::mutex> g(order_mutex);
        order += c;
    };
    cache_read_lock();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&] {
            cache_write_lock();
            note('W');
            cache_write_unlock();
        });
    ASSERT_TRUE(wait_for_state([](const cache_lock_t &l) { return l.writers_waiting == 4; }));
    threads.emplace_back([&] {
        cache_read_lock();
        note('R');
        cache_read_unlock();
    });
    // 1 / 2 + 2 < 4 writers: the new reader is held although only a reader is active.
    ASSERT_TRUE(wait_for_state([](const cache_lock_t &l) { return l.readers_waiting == 1 && l.readers_held; }));
    EXPECT_TRUE(wait_for_state([](const cache_lock_t &l) { return l.state == 1; }));
    cache_read_unlock();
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

TEST_F(CacheLock, BoundedVariants)
{
    cache_read_lock();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cache_try_write_lock());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_TRUE(cache_try_read_unlock());
    EXPECT_EQ(cache_lock.state, 0);
    EXPECT_TRUE(cache_try_write_lock());
    EXPECT_EQ(cache_lock.state, CACHE_WRITER);
    cache_write_unlock();
    cache_locking = 0;
    EXPECT_FALSE(cache_try_read_unlock());
    cache_locking = 1;
}

TEST_F(CacheLock, RemoveMatchingGivesUpWhenTheLockStaysTaken)
{
    test_cent e("www.example.com.");
    e.a(3600, cache_now());
    ASSERT_TRUE(cache_merge(e));
    cache_read_lock();
    bool result = true;
    std::thread remover([&] { result = cache_remove_matching_within(nullptr, 1); });
    remover.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(cache_lock.writers_waiting, 0);
    cache_read_unlock();
    EXPECT_EQ(cache_entries, 1);
    EXPECT_NE(test_lookup("www.example.com.").c, nullptr);

    cache_locking = 0;
    EXPECT_FALSE(cache_remove_matching(nullptr));
    cache_locking = 1;
    EXPECT_TRUE(cache_remove_matching(nullptr));
    EXPECT_EQ(cache_entries, 0);
}

TEST_F(CacheLock, RemoveMatchingYieldsBetweenBuckets)
{
    // A name of the first bucket and one of the last.
    std::string first, last;
    uint32_t key;
    for (int i = 0; first.empty() || last.empty(); i++) {
        std::string text = "n" + std::to_string(i) + ".";
        int bucket = name_hash(test_name(text.c_str()), &key);
        if (bucket == 0 && first.empty())
            first = text;
        else if (bucket == dns_hash_bucket_count() - 1 && last.empty())
            last = text;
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
            ASSERT_TRUE(cache_merge(e));
        }
        std::atomic<bool> done{false};
        // Readers that keep the lock contended throughout the removal.
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; r++)
            readers.emplace_back([&] {
                for (int i = 0; i < 1000000 && !done; i++)
                    test_lookup probe(last.c_str(), false);
            });
        std::thread remover([&] {
            EXPECT_TRUE(cache_remove_matching(nullptr));
            done = true;
        });
        // A reader that finds the first bucket emptied and the last bucket
        // still full got in while the removal was under way.
        for (int i = 0; i < 1000000 && !done && !got_in_between; i++) {
            bool first_gone = test_lookup(first.c_str(), false).c == nullptr;
            bool last_there = test_lookup(last.c_str(), false).c != nullptr;
            got_in_between = first_gone && last_there;
        }
        remover.join();
        for (std::thread &t : readers)
            t.join();
    }
    EXPECT_TRUE(got_in_between);
    EXPECT_EQ(cache_entries, 0);
}

TEST_F(CacheLock, RemoveMatchingWithAFilter)
{
    int32_t now = cache_now();
    for (const char *name : {"a.example.com.", "example.com.", "example.org."}) {
        test_cent e(name);
        e.a(3600, now);
        ASSERT_TRUE(cache_merge(e));
    }
    test_name domain("example.com.");
    grow_array<name_policy_entry> *filter = nullptr;
    ASSERT_TRUE(ga_add(filter));
    ga_last(filter) = name_policy_entry{domain.b.data(), 0, CW_INCLUDED};
    EXPECT_TRUE(cache_remove_matching(filter));
    ga_free(filter);
    EXPECT_EQ(cache_entries, 1);
    EXPECT_NE(test_lookup("example.org.").c, nullptr);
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
                cache_read_lock();
                long seen = guarded;
                if (inside_writers.load() != 0)
                    overlap = true;
                if ((i & 63) == 0)
                    std::this_thread::yield();
                if (guarded != seen)
                    overlap = true;
                cache_read_unlock();
            }
        });
    for (int w = 0; w < writers; w++)
        threads.emplace_back([&, w] {
            for (int i = 0; i < rounds / 3; i++) {
                if (w == 0 && i % 100 == 0) {
                    if (!cache_timed_write_lock(30))
                        continue;
                } else {
                    cache_write_lock();
                }
                if (inside_writers.fetch_add(1) != 0)
                    overlap = true;
                guarded++;
                inside_writers.fetch_sub(1);
                cache_write_unlock();
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(guarded, long(writers * (rounds / 3)));
    EXPECT_EQ(cache_lock.state, 0);
    EXPECT_EQ(cache_lock.readers_waiting, 0);
    EXPECT_EQ(cache_lock.writers_waiting, 0);
}
