// The cache's reader/writer lock, all in atomic words. A reader gets in with
// one compare-and-swap while no writer is active or waiting; otherwise it
// waits on the readers' gate, and is held back (readers_held) once the
// waiting writers outnumber half the waiting readers plus two. A writer
// announces itself in writers_waiting and waits for the state word to fall
// to zero. A write unlock lets the waiting readers in when enough of them
// wait, otherwise wakes one writer; the last reader out wakes one writer.
#include "cache/cache_lock.h"

#include <ctime>

namespace {

void sleep_ms(long ms)
{
    timespec ts{0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

// Pauses a waiter spends watching the lock before it sleeps: a few
// microseconds, longer than the lock is usually held, so that a short wait
// costs neither the sleep nor the waker's system call.
constexpr int SPIN_PAUSES = 64;

void cpu_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Watches word for SPIN_PAUSES pauses; true when it changed from seen.
template <class T> bool spin_while_equal(const std::atomic<T> &word, T seen)
{
    for (int i = 0; i < SPIN_PAUSES; i++) {
        cpu_pause();
        if (word.load(std::memory_order_relaxed) != seen)
            return true;
    }
    return false;
}

bool writers_outnumber_readers(const cache_lock_t &lock)
{
    return lock.readers_waiting.load() / 2 + 2 < lock.writers_waiting.load();
}

// One attempt to count a reader in while no writer holds the lock.
bool reader_enters(cache_lock_t &lock)
{
    int32_t s = lock.state.load();
    while (!(s & CACHE_WRITER))
        if (lock.state.compare_exchange_weak(s, s + 1))
            return true;
    return false;
}

// One attempt to take the free lock as writer.
bool writer_enters(cache_lock_t &lock)
{
    int32_t free = 0;
    return lock.state.compare_exchange_strong(free, CACHE_WRITER);
}

void wake_one_writer(cache_lock_t &lock)
{
    if (lock.writers_waiting.load() > 0)
        lock.state.notify_one();
}

// The lock fell free: the waiting readers when enough of them wait,
// otherwise one writer.
void lock_pass_on(cache_lock_t &lock)
{
    if (lock.readers_waiting.load() > 0 && !writers_outnumber_readers(lock)) {
        lock.readers_gate.fetch_add(1);
        lock.readers_gate.notify_all();
    } else {
        wake_one_writer(lock);
    }
}

// A reader that has to wait: held back for the writers, or behind a held
// queue or an active writer. Returns false when it may try to get in.
bool reader_must_wait(cache_lock_t &lock)
{
    if (!writers_outnumber_readers(lock))
        return lock.readers_held.load() || (lock.state.load() & CACHE_WRITER);
    lock.readers_held = 1;
    // The writers counted may all have been through already; then none is
    // left to clear the mark.
    if (lock.writers_waiting.load() == 0 && !(lock.state.load() & CACHE_WRITER)) {
        lock.readers_held = 0;
        return false;
    }
    // Held back while the lock is free: a writer must be awake to take it.
    if (lock.state.load() == 0)
        wake_one_writer(lock);
    return true;
}

// A waiting writer gives up: held readers may go on, and the wake-up that
// passed the lock on may have been meant for this one.
void writer_withdrawn(cache_lock_t &lock)
{
    lock.writers_waiting--;
    if (lock.state.load() & CACHE_WRITER)
        return;
    lock.readers_held = 0;
    if (lock.readers_waiting.load() > 0) {
        lock.readers_gate.fetch_add(1);
        lock.readers_gate.notify_all();
    }
    if (lock.state.load() == 0)
        wake_one_writer(lock);
}

} // namespace

void lock_read_wait(cache_lock_t &lock)
{
    lock.readers_waiting++;
    for (;;) {
        uint32_t gate = lock.readers_gate.load();
        if (!reader_must_wait(lock) && reader_enters(lock))
            break;
        if (!spin_while_equal(lock.readers_gate, gate))
            lock.readers_gate.wait(gate);
    }
    lock.readers_waiting--;
}

void lock_wake_writer(cache_lock_t &lock) { lock.state.notify_one(); }

void lock_write(cache_lock_t &lock)
{
    lock.writers_waiting++;
    for (;;) {
        int32_t s = lock.state.load();
        if (s == 0 && writer_enters(lock))
            break;
        if (s != 0 && !spin_while_equal(lock.state, s))
            lock.state.wait(s);
    }
    lock.writers_waiting--;
}

void unlock_write(cache_lock_t &lock)
{
    lock.state.store(0);
    lock.readers_held = 0;
    lock_pass_on(lock);
}

bool try_lock_write(cache_lock_t &lock)
{
    for (int attempt = 0; attempt < 1000; attempt++) {
        if (writer_enters(lock))
            return true;
        if (attempt < 999)
            sleep_ms(1);
    }
    return false;
}

void trade_write_for_read(cache_lock_t &lock) { lock.state.store(1); }

bool timed_lock_write(cache_lock_t &lock, int seconds)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    lock.writers_waiting++;
    // Polled: the wait is rare (control commands) and must end on time.
    for (;;) {
        if (writer_enters(lock)) {
            lock.writers_waiting--;
            return true;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > seconds ||
            (now.tv_sec - start.tv_sec == seconds && now.tv_nsec >= start.tv_nsec)) {
            writer_withdrawn(lock);
            return false;
        }
        sleep_ms(1);
    }
}

bool lock_contended(const cache_lock_t &lock)
{
    return lock.readers_waiting.load() > 0 || lock.writers_waiting.load() > 0;
}
