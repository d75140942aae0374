// The cache lock: many readers or one writer, built from one mutex and two
// condition variables. Writers are preferred once they queue up in numbers;
// bounded variants serve the exit path. Nothing here runs while
// cache_locking is off (start-up, before other threads exist).
#pragma once

#include <cstdint>
#include <pthread.h>

extern int16_t cache_locking; // set by start-up once the disk cache is read

// The lock's state; every field is changed only with mutex held.
struct cache_lock_t {
    pthread_mutex_t mutex;       // guards the fields below
    pthread_cond_t readers_cond; // readers wait here
    pthread_cond_t writers_cond; // writers wait here
    int32_t readers_active;      // readers holding the lock
    int32_t readers_waiting;     // readers waiting for it
    int32_t writers_waiting;     // writers waiting for it
    int32_t writer_active;       // a writer holds the lock
    int32_t readers_held;        // new readers are held back for the waiting writers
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
// Waits at most `seconds` for the write lock; false on time-out.
bool cache_timed_write_lock(int seconds);
// With the write lock held: true when other threads wait for the lock.
bool cache_lock_contended();
