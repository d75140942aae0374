// The running configuration's snapshots: the owner of the newest one, its
// generation, and the pin of each thread.
#include <memory>
#include <new>

#include "base/guarded.h"
#include "config/config.h"

namespace {

using snapshot = std::shared_ptr<const global_config_t>;

// The newest snapshot, null before the first publication. Never destroyed:
// threads may still pin while the process exits.
guarded<snapshot> &newest()
{
    static auto *n = new guarded<snapshot>;
    return *n;
}

// Keeps the calling thread's pin alive; at the thread's end the pin goes.
struct pin_owner {
    snapshot held; // the snapshot config_pin::pinned points into
    ~pin_owner()
    {
        config_pin::pinned = nullptr;
        config_pin::pinned_generation = 0;
    }
};
thread_local pin_owner owned_pin;

} // namespace

namespace config_pin {

thread_local constinit const global_config_t *pinned = nullptr;
thread_local constinit uint64_t pinned_generation = 0;
std::atomic<uint64_t> generation{0};

const global_config_t &pin_newest()
{
    snapshot old = std::move(owned_pin.held); // released after the lock
    {
        auto current = newest().lock();
        owned_pin.held = *current;
        pinned_generation = generation.load(std::memory_order_relaxed);
    }
    // Before the first publication every thread reads the compiled-in defaults.
    pinned = owned_pin.held ? owned_pin.held.get() : &global_config_defaults;
    return *pinned;
}

} // namespace config_pin

bool config_publish(global_config_t conf)
{
    snapshot fresh;
    try {
        fresh = std::make_shared<const global_config_t>(std::move(conf));
    } catch (const std::bad_alloc &) {
        return false;
    }
    snapshot old; // released after the lock
    {
        auto current = newest().lock();
        old = std::move(*current);
        *current = std::move(fresh);
        config_pin::generation.fetch_add(1, std::memory_order_release);
    }
    (void)config_pin::pin_newest();
    return true;
}
