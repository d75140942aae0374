// The cache as one object: its store (the hash table of entries, the purge
// list with its expiry heap, the byte and entry counters) and the lock that
// guards it. The store can be reached only through a guard that holds the
// lock: a read guard gives it read-only (look-ups may still mark an entry as
// used, atomically), a write guard gives it whole. Going from reading to
// writing means giving the read lock up (cache_relock_for_write): another
// writer may change the store in between, so whatever was found under the
// read guard must be looked up again. The exit path turns a write lock into
// a read lock without a writer in between (cache_downgrade).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "cache/cache_hash.h"
#include "cache/cache_lock.h"
#include "cache/cache_lru.h"

// Everything the cache lock guards. Not copied or moved: its entries point
// into it.
struct cache_store_t {
    hash_table_t table;               // the entries by name
    purge_list_t purge;               // the non-local data by age and by expiry
    std::atomic<int32_t> bytes{0};    // sum of mem_size of the stored entries (read without the lock by reports)
    std::atomic<int32_t> entries{0};  // stored entries (the same)

    constexpr cache_store_t() = default;
    // Frees every stored entry.
    ~cache_store_t();
    cache_store_t(const cache_store_t &) = delete;
    cache_store_t &operator=(const cache_store_t &) = delete;
};

class cache_read_guard;
class cache_write_guard;

// A cache. Not copied or moved: its guards and stored entries point into it.
class cache_t {
public:
    // Destroying it frees every stored entry: no other thread may use it then.
    constexpr cache_t() = default;
    cache_t(const cache_t &) = delete;
    cache_t &operator=(const cache_t &) = delete;

    // The counters, for reports: they may be a merge behind.
    int32_t bytes() const { return store_.bytes.load(std::memory_order_relaxed); }
    int32_t entries() const { return store_.entries.load(std::memory_order_relaxed); }
    // The lock's state, for tests of the lock itself.
    const cache_lock_t &lock_state() const { return lock_; }

private:
    friend class cache_read_guard;
    friend class cache_write_guard;
    friend cache_write_guard cache_relock_for_write(cache_read_guard &&read);
    friend cache_read_guard cache_downgrade(cache_write_guard &&write);
    cache_lock_t lock_;    // guards store_
    cache_store_t store_;  // the data
};

// Holds the read lock of a cache while it lives.
class [[nodiscard]] cache_read_guard {
public:
    // Waits for the read lock.
    explicit cache_read_guard(cache_t &cache) : cache_(&cache) { lock_read(cache.lock_); }
    ~cache_read_guard()
    {
        if (cache_)
            unlock_read(cache_->lock_);
    }
    cache_read_guard(cache_read_guard &&other) noexcept : cache_(other.cache_) { other.cache_ = nullptr; }
    cache_read_guard(const cache_read_guard &) = delete;
    cache_read_guard &operator=(const cache_read_guard &) = delete;
    cache_read_guard &operator=(cache_read_guard &&) = delete;

    const cache_store_t &store() const { return cache_->store_; }

private:
    friend class cache_write_guard;
    friend cache_write_guard cache_relock_for_write(cache_read_guard &&read);
    friend cache_read_guard cache_downgrade(cache_write_guard &&write);
    struct adopt_t {}; // the lock is held already
    cache_read_guard(cache_t &cache, adopt_t) : cache_(&cache) {}
    cache_t *cache_; // the cache whose lock is held, null once moved from
};

// Holds the write lock of a cache while it lives.
class [[nodiscard]] cache_write_guard {
public:
    // Waits for the write lock.
    explicit cache_write_guard(cache_t &cache);
    ~cache_write_guard();
    cache_write_guard(cache_write_guard &&other) noexcept : cache_(other.cache_) { other.cache_ = nullptr; }
    cache_write_guard(const cache_write_guard &) = delete;
    cache_write_guard &operator=(const cache_write_guard &) = delete;
    cache_write_guard &operator=(cache_write_guard &&) = delete;

    // Up to 1000 attempts 1 ms apart, without queueing for the lock (exit path).
    static std::optional<cache_write_guard> try_take(cache_t &cache);
    // Waits at most `seconds` for the lock (control commands).
    static std::optional<cache_write_guard> within(cache_t &cache, int seconds);

    cache_store_t &store() const { return cache_->store_; }
    // When other threads wait for the lock: releases it for a moment so
    // that they get in (long walks). The store may change meanwhile.
    void let_waiters_in();
    // The lock stays taken for good when the guard goes (the exit path:
    // threads still running wait instead of using a released store).
    void keep_locked() { cache_ = nullptr; }

private:
    friend cache_read_guard cache_downgrade(cache_write_guard &&write);
    struct adopt_t {}; // the lock is held already
    cache_write_guard(cache_t &cache, adopt_t) : cache_(&cache) {}
    cache_t *cache_; // the cache whose lock is held, null once moved from
};

// Gives the read lock up and waits for the write lock; the store may change
// in between.
cache_write_guard cache_relock_for_write(cache_read_guard &&read);
// Turns the write lock into a read lock, letting no writer in between.
cache_read_guard cache_downgrade(cache_write_guard &&write);

// The daemon's cache, used by every thread from start-up to exit; it is
// never destroyed (threads may still run when the process ends).
cache_t &process_cache();
// Replaces the contents of a cache with those of a new one: for tests,
// between tests, while no other thread uses it.
void cache_renew(cache_t &cache);
