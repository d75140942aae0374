// The cache's reader/writer lock, all in atomic words. A reader gets in with
// one compare-and-swap while no writer is active or waiting; otherwise it
// waits on the readers' gate, and is held back (readers_held) once the
// waiting writers outnumber half the waiting readers plus two. A writer
// announces itself in writers_waiting and waits for the state word to fall
// to zero. A write unlock lets the waiting readers in when enough of them
// wait, otherwise wakes one writer; the last reader out wakes one writer.
#include "cache/cache_lock.h"

#include <ctime>

int16_t cache_locking = 0;

cache_lock_t cache_lock = {};

namespace {

void sleep_ms(long ms)
{
    timespec ts{0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

bool writers_outnumber_readers()
{
    return cache_lock.readers_waiting.load() / 2 + 2 < cache_lock.writers_waiting.load();
}

// One attempt to count a reader in while no writer holds the lock.
bool reader_enters()
{
    int32_t s = cache_lock.state.load();
    while (!(s & CACHE_WRITER))
        if (cache_lock.state.compare_exchange_weak(s, s + 1))
            return true;
    return false;
}

// One attempt to take the free lock as writer.
bool writer_enters()
{
    int32_t free = 0;
    return cache_lock.state.compare_exchange_strong(free, CACHE_WRITER);
}

void wake_one_writer()
{
    if (cache_lock.writers_waiting.load() > 0)
        cache_lock.state.notify_one();
}

// The lock fell free: the waiting readers when enough of them wait,
// otherwise one writer.
void lock_pass_on()
{
    if (cache_lock.readers_waiting.load() > 0 && !writers_outnumber_readers()) {
        cache_lock.readers_gate.fetch_add(1);
        cache_lock.readers_gate.notify_all();
    } else {
        wake_one_writer();
    }
}

// A reader that has to wait: held back for the writers, or behind a held
// queue or an active writer. Returns false when it may try to get in.
bool reader_must_wait()
{
    if (!writers_outnumber_readers())
        return cache_lock.readers_held.load() || (cache_lock.state.load() & CACHE_WRITER);
    cache_lock.readers_held = 1;
    // The writers counted may all have been through already; then none is
    // left to clear the mark.
    if (cache_lock.writers_waiting.load() == 0 && !(cache_lock.state.load() & CACHE_WRITER)) {
        cache_lock.readers_held = 0;
        return false;
    }
    // Held back while the lock is free: a writer must be awake to take it.
    if (cache_lock.state.load() == 0)
        wake_one_writer();
    return true;
}

void read_lock_slow()
{
    cache_lock.readers_waiting++;
    for (;;) {
        uint32_t gate = cache_lock.readers_gate.load();
        if (!reader_must_wait() && reader_enters())
            break;
        cache_lock.readers_gate.wait(gate);
    }
    cache_lock.readers_waiting--;
}

// A waiting writer gives up: held readers may go on, and the wake-up that
// passed the lock on may have been meant for this one.
void writer_withdrawn()
{
    cache_lock.writers_waiting--;
    if (cache_lock.state.load() & CACHE_WRITER)
        return;
    cache_lock.readers_held = 0;
    if (cache_lock.readers_waiting.load() > 0) {
        cache_lock.readers_gate.fetch_add(1);
        cache_lock.readers_gate.notify_all();
    }
    if (cache_lock.state.load() == 0)
        wake_one_writer();
}

// Counts one reader out; true when it was the last.
bool reader_leaves()
{
    int32_t s = cache_lock.state.load();
    while (s > 0 && !(s & CACHE_WRITER))
        if (cache_lock.state.compare_exchange_weak(s, s - 1))
            return s == 1;
    return false;
}

} // namespace

void cache_read_lock()
{
    if (!cache_locking)
        return;
    if (cache_lock.writers_waiting.load() == 0 && !cache_lock.readers_held.load() && reader_enters())
        return;
    read_lock_slow();
}

void cache_read_unlock()
{
    if (cache_locking && reader_leaves())
        wake_one_writer();
}

void cache_write_lock()
{
    if (!cache_locking)
        return;
    cache_lock.writers_waiting++;
    for (;;) {
        int32_t s = cache_lock.state.load();
        if (s == 0 && writer_enters())
            break;
        if (s != 0)
            cache_lock.state.wait(s);
    }
    cache_lock.writers_waiting--;
}

void cache_write_unlock()
{
    if (!cache_locking)
        return;
    cache_lock.state.store(0);
    cache_lock.readers_held = 0;
    lock_pass_on();
}

bool cache_try_write_lock()
{
    for (int attempt = 0; attempt < 1000; attempt++) {
        if (writer_enters())
            return true;
        if (attempt < 999)
            sleep_ms(1);
    }
    return false;
}

bool cache_try_read_unlock()
{
    if (!cache_locking)
        return false;
    reader_leaves();
    return true;
}

void cache_trade_write_for_read_lock()
{
    cache_lock.state.store(1);
}

bool cache_timed_write_lock(int seconds)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    cache_lock.writers_waiting++;
    // Polled: the wait is rare (control commands) and must end on time.
    for (;;) {
        if (writer_enters()) {
            cache_lock.writers_waiting--;
            return true;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > seconds ||
            (now.tv_sec - start.tv_sec == seconds && now.tv_nsec >= start.tv_nsec)) {
            writer_withdrawn();
            return false;
        }
        sleep_ms(1);
    }
}

bool cache_lock_contended()
{
    if (!cache_locking)
        return false;
    return cache_lock.readers_waiting.load() > 0 || cache_lock.writers_waiting.load() > 0;
}
