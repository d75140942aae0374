// The cache lock: many readers or one writer. A reader that finds no writer
// active or waiting gets in with one atomic operation; writers are preferred
// once they queue up in numbers. Waiting threads sleep on the lock's words;
// bounded variants serve the exit path and control commands. Only the
// cache's guards (cache_object.h) take and release it.
#pragma once

#include <atomic>
#include <cstdint>

// Bit of cache_lock_t::state held by the active writer.
inline constexpr int32_t CACHE_WRITER = int32_t(0x40000000);

// The lock's state, all of it atomic.
struct cache_lock_t {
    std::atomic<int32_t> state{0};           // readers holding the lock, or CACHE_WRITER
    std::atomic<int32_t> writers_waiting{0}; // writers waiting for it; new readers wait behind them
    std::atomic<int32_t> readers_waiting{0}; // readers waiting for it
    std::atomic<int32_t> readers_held{0};    // new readers are held back for the waiting writers
    std::atomic<uint32_t> readers_gate{0};   // advanced when waiting readers may try again
};

// The slow part of lock_read: waits until the reader may get in.
void lock_read_wait(cache_lock_t &lock);
// Wakes one waiting writer (the last reader has left).
void lock_wake_writer(cache_lock_t &lock);

// A reader gets in with one compare-and-swap while no writer is active or
// waiting (inline: every cache look-up takes this path).
inline void lock_read(cache_lock_t &lock)
{
    if (lock.writers_waiting.load() == 0 && !lock.readers_held.load()) {
        int32_t s = lock.state.load();
        while (!(s & CACHE_WRITER))
            if (lock.state.compare_exchange_weak(s, s + 1))
                return;
    }
    lock_read_wait(lock);
}

// The last reader out wakes a waiting writer.
inline void unlock_read(cache_lock_t &lock)
{
    int32_t s = lock.state.load();
    while (s > 0 && !(s & CACHE_WRITER)) {
        if (lock.state.compare_exchange_weak(s, s - 1)) {
            if (s == 1 && lock.writers_waiting.load() > 0)
                lock_wake_writer(lock);
            return;
        }
    }
}

void lock_write(cache_lock_t &lock);
void unlock_write(cache_lock_t &lock);
// Up to 1000 attempts, 1 ms apart, to take the write lock without waiting on it.
bool try_lock_write(cache_lock_t &lock);
// Waits at most `seconds` for the write lock; false on time-out.
bool timed_lock_write(cache_lock_t &lock, int seconds);
// With the write lock held: turns it into a read lock, letting no writer in between.
void trade_write_for_read(cache_lock_t &lock);
// With the write lock held: true when other threads wait for the lock.
bool lock_contended(const cache_lock_t &lock);
