// The cache object: the release of its store, the guards that take and give up its lock,
// and the daemon's one cache.
#include "cache/cache_object.h"

#include <ctime>
#include <memory>
#include <new>

#include "cache/cache.h"

// Ties possession of a cache's lock to the guards' cache_ pointer: a guard that still has it
// unlocks on destruction, and a conversion nulls it in the old guard so that the lock isn't
// released twice. Destroying a store frees its entries before the purge list, since
// cache_free_entry still unlinks nodes from that list.
cache_store_t::~cache_store_t()
{
    dns_hash_free_all(*this);
    lru_release(purge);
}

cache_write_guard::cache_write_guard(cache_t &cache) : cache_(&cache) { lock_write(cache.lock_); }

cache_write_guard::~cache_write_guard()
{
    // Null after a move or keep_locked(); in the latter case the lock stays held.
    if (cache_)
        unlock_write(cache_->lock_);
}

std::optional<cache_write_guard> cache_write_guard::try_take(cache_t &cache)
{
    if (!try_lock_write(cache.lock_))
        return std::nullopt;
    // The lock is already held here, so the public constructor would try to take it a second time.
    return cache_write_guard(cache, adopt_t{});
}

std::optional<cache_write_guard> cache_write_guard::within(cache_t &cache, int seconds)
{
    if (!timed_lock_write(cache.lock_, seconds))
        return std::nullopt;
    return cache_write_guard(cache, adopt_t{});
}

void cache_write_guard::let_waiters_in()
{
    if (!lock_contended(cache_->lock_))
        return;
    unlock_write(cache_->lock_);
    // Sleeps 1 ms (1000000 ns) unlocked; relocking at once could beat the waiters to it.
    timespec pause{0, 1000000L};
    nanosleep(&pause, nullptr);
    lock_write(cache_->lock_);
}

cache_write_guard cache_relock_for_write(cache_read_guard &&read)
{
    cache_t &cache = *read.cache_;
    unlock_read(cache.lock_);
    read.cache_ = nullptr;
    return cache_write_guard(cache);
}

cache_read_guard cache_downgrade(cache_write_guard &&write)
{
    cache_t &cache = *write.cache_;
    trade_write_for_read(cache.lock_);
    write.cache_ = nullptr;
    return cache_read_guard(cache, cache_read_guard::adopt_t{});
}

namespace {

// Storage whose cache is never destroyed.
union immortal_cache {
    cache_t cache;
    constexpr immortal_cache() : cache() {}
    // A union doesn't destroy its members itself, so this empty body leaves the cache alive at
    // exit.
    ~immortal_cache() {}
};
constinit immortal_cache the_process_cache;

} // namespace

cache_t &process_cache() { return the_process_cache.cache; }

void cache_renew(cache_t &cache)
{
    // Rebuilds in place, so references to the cache stay good, but the lock is renewed too: no
    // guard may be alive.
    std::destroy_at(&cache);
    std::construct_at(&cache);
}
