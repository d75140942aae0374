// The cache lock: many readers or one writer. A reader that finds no writer
// active or waiting gets in with one atomic operation; writers are preferred
// once they queue up in numbers. Waiting threads sleep on the lock's words
// (after a short spin); bounded variants serve the exit path. Nothing here runs while
// cache_locking is off (start-up, before other threads exist).
#pragma once

#include <atomic>
#include <cstdint>

extern int16_t cache_locking; // set by start-up once the disk cache is read

// Bit of cache_lock_t::state held by the active writer.
inline constexpr int32_t CACHE_WRITER = int32_t(0x40000000);

// The lock's state, all of it atomic.
struct cache_lock_t {
    std::atomic<int32_t> state;           // readers holding the lock, or CACHE_WRITER
    std::atomic<int32_t> writers_waiting; // writers waiting for it; new readers wait behind them
    std::atomic<int32_t> readers_waiting; // readers waiting for it
    std::atomic<int32_t> readers_held;    // new readers are held back for the waiting writers
    std::atomic<uint32_t> readers_gate;   // advanced when waiting readers may try again
};
extern cache_lock_t cache_lock;

void cache_read_lock();
void cache_read_unlock();
void cache_write_lock();
void cache_write_unlock();
// Up to 1000 attempts, 1 ms apart, to take the write lock without waiting on it.
bool cache_try_write_lock();
// Bounded release of a read lock that wakes nobody (exit path).
bool cache_try_read_unlock();
// With the write lock held: turns it into a read lock, letting no writer in between.
void cache_trade_write_for_read_lock();
// Waits at most `seconds` for the write lock; false on time-out.
bool cache_timed_write_lock(int seconds);
// With the write lock held: true when other threads wait for the lock.
bool cache_lock_contended();
