// The cache's reader/writer lock. Readers are held back once the waiting
// writers outnumber half the waiting readers plus two; a write unlock wakes
// all readers when enough of them wait, otherwise one writer; the last reader
// out wakes one writer.
#include "cache/cache_lock.h"

#include <cerrno>
#include <ctime>

#include "frame/log.h"

int16_t cache_locking = 0;

cache_lock_t cache_lock = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0,
                           0, 0};

static void sleep_ms(long ms)
{
    timespec ts{0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

// Mutex held: readers are held back while the waiting writers outnumber them.
static bool writers_outnumber_readers()
{
    return cache_lock.readers_waiting / 2 + 2 < cache_lock.writers_waiting;
}

// Mutex held, nobody holds the lock: wake all readers when enough wait,
// otherwise one writer.
static void lock_pass_on()
{
    if (cache_lock.readers_waiting > 0 && !writers_outnumber_readers())
        pthread_cond_broadcast(&cache_lock.readers_cond);
    else
        pthread_cond_signal(&cache_lock.writers_cond);
}

void cache_read_lock()
{
    if (!cache_locking)
        return;
    pthread_mutex_lock(&cache_lock.mutex);
    cache_lock.readers_waiting++;
    for (;;) {
        if (writers_outnumber_readers())
            cache_lock.readers_held = 1;
        else if (!cache_lock.readers_held && !cache_lock.writer_active)
            break;
        pthread_cond_wait(&cache_lock.readers_cond, &cache_lock.mutex);
    }
    cache_lock.readers_active++;
    cache_lock.readers_waiting--;
    pthread_mutex_unlock(&cache_lock.mutex);
}

void cache_read_unlock()
{
    if (!cache_locking)
        return;
    pthread_mutex_lock(&cache_lock.mutex);
    if (cache_lock.readers_active > 0 && --cache_lock.readers_active == 0)
        pthread_cond_signal(&cache_lock.writers_cond);
    pthread_mutex_unlock(&cache_lock.mutex);
}

void cache_write_lock()
{
    if (!cache_locking)
        return;
    pthread_mutex_lock(&cache_lock.mutex);
    cache_lock.writers_waiting++;
    while (cache_lock.writer_active || cache_lock.readers_active > 0)
        pthread_cond_wait(&cache_lock.writers_cond, &cache_lock.mutex);
    cache_lock.writer_active = 1;
    cache_lock.writers_waiting--;
    pthread_mutex_unlock(&cache_lock.mutex);
}

void cache_write_unlock()
{
    if (!cache_locking)
        return;
    pthread_mutex_lock(&cache_lock.mutex);
    cache_lock.writer_active = 0;
    cache_lock.readers_held = 0;
    lock_pass_on();
    pthread_mutex_unlock(&cache_lock.mutex);
}

bool cache_try_write_lock()
{
    for (int attempt = 0; attempt < 1000; attempt++) {
        if (!bounded_trylock(&cache_lock.mutex))
            return false;
        if (!cache_lock.writer_active && cache_lock.readers_active == 0) {
            cache_lock.writer_active = 1;
            pthread_mutex_unlock(&cache_lock.mutex);
            return true;
        }
        pthread_mutex_unlock(&cache_lock.mutex);
        if (attempt < 999)
            sleep_ms(1);
    }
    return false;
}

bool cache_try_read_unlock()
{
    if (!cache_locking || !bounded_trylock(&cache_lock.mutex))
        return false;
    if (cache_lock.readers_active > 0)
        cache_lock.readers_active--;
    pthread_mutex_unlock(&cache_lock.mutex);
    return true;
}

// Mutex held: a writer that gave up waiting may have taken the wake-up meant
// to pass the lock on, and held readers wait for a writer's unlock; let the
// others re-examine the state.
static void writer_withdrawn()
{
    if (cache_lock.writer_active)
        return;
    cache_lock.readers_held = 0;
    if (cache_lock.readers_active == 0)
        lock_pass_on();
    else if (cache_lock.readers_waiting > 0)
        pthread_cond_broadcast(&cache_lock.readers_cond);
}

bool cache_timed_write_lock(int seconds)
{
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    pthread_mutex_lock(&cache_lock.mutex);
    cache_lock.writers_waiting++;
    while (cache_lock.writer_active || cache_lock.readers_active > 0) {
        int rc = pthread_cond_timedwait(&cache_lock.writers_cond, &cache_lock.mutex, &deadline);
        if (rc == ETIMEDOUT && (cache_lock.writer_active || cache_lock.readers_active > 0)) {
            cache_lock.writers_waiting--;
            writer_withdrawn();
            pthread_mutex_unlock(&cache_lock.mutex);
            return false;
        }
    }
    cache_lock.writer_active = 1;
    cache_lock.writers_waiting--;
    pthread_mutex_unlock(&cache_lock.mutex);
    return true;
}

bool cache_lock_contended()
{
    if (!cache_locking)
        return false;
    pthread_mutex_lock(&cache_lock.mutex);
    bool waiting = cache_lock.readers_waiting > 0 || cache_lock.writers_waiting > 0;
    pthread_mutex_unlock(&cache_lock.mutex);
    return waiting;
}
