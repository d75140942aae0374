// guarded<T>: the value only through a held lock (misuse fails to compile),
// exclusive and shared guards under concurrent use, waits and the release
// for a call.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <type_traits>

#include "base/guarded.h"

namespace {

struct pair_t {
    long a; // always equal to b outside the lock
    long b; // always equal to a outside the lock
};

using plain = guarded<pair_t>;
using shared = guarded<pair_t, std::shared_mutex>;

template <class G> concept has_lock = requires(G &g) { g.lock(); };
template <class G> concept has_read = requires(G &g) { g.read(); };
template <class G> concept has_write = requires(G &g) { g.write(); };
template <class G> concept reaches_value = requires(G &g) { g.value_; };
template <class G> concept deref_temporary = requires(G &g) { *g.lock(); };
template <class G> concept deref_temporary_read = requires(G &g) { *g.read(); };
template <class G> concept arrow_temporary = requires(G &g) { g.lock()->a = 1; };
template <class Guard> concept assigns_through = requires(Guard &g) { g->a = 1; };

// The value has no way in but a guard.
static_assert(!reaches_value<plain> && !std::is_copy_constructible_v<plain>);
// A plain mutex gives lock() only, a shared one read() and write() only.
static_assert(has_lock<plain> && !has_read<plain> && !has_write<plain>);
static_assert(!has_lock<shared> && has_read<shared> && has_write<shared>);
// A guard is never copied (two holders of one lock); it may be handed on.
static_assert(!std::is_copy_constructible_v<plain::exclusive_guard>);
static_assert(!std::is_copy_constructible_v<shared::shared_guard>);
static_assert(std::is_move_constructible_v<plain::exclusive_guard> && !std::is_move_assignable_v<plain::exclusive_guard>);
// No reference out of a temporary guard; one expression through it is fine.
static_assert(!deref_temporary<plain> && !deref_temporary_read<shared> && arrow_temporary<plain>);
// A shared guard reads only.
static_assert(assigns_through<shared::exclusive_guard> && !assigns_through<shared::shared_guard>);
static_assert(assigns_through<plain::exclusive_guard>);

constexpr int THREADS = 4;
constexpr int ROUNDS = 20000;

} // namespace

TEST(Guarded, ExclusiveGuardsSerialiseUpdates)
{
    plain value(pair_t{0, 0});
    std::array<std::thread, THREADS> threads;
    for (auto &t : threads)
        t = std::thread([&] {
            for (int i = 0; i < ROUNDS; i++) {
                auto g = value.lock();
                g->a++;
                g->b = g->a;
            }
        });
    for (auto &t : threads)
        t.join();
    auto g = value.lock();
    EXPECT_EQ(g->a, long(THREADS) * ROUNDS);
    EXPECT_EQ(g->b, g->a);
}

TEST(Guarded, ReadersSeeOnlyWholeWrites)
{
    shared value(pair_t{0, 0});
    std::atomic<int> torn{0};
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; i < ROUNDS; i++) {
            auto g = value.write();
            g->a++;
            g->b++;
        }
        writing = false;
    });
    std::array<std::thread, THREADS> readers;
    for (auto &t : readers)
        t = std::thread([&] {
            for (int i = 0; i < ROUNDS && writing; i++) {
                auto g = value.read();
                torn += g->a != g->b;
            }
        });
    writer.join();
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(value.read()->a, ROUNDS);
}

TEST(Guarded, WaitsAndUnlockedCall)
{
    plain value(pair_t{0, 0});
    std::condition_variable changed;
    auto g = value.lock();
    // Nobody signals: the wait ends at its time.
    EXPECT_FALSE(g.wait_until(changed, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    // Another thread can take the lock while the call runs without it.
    long seen = g.unlocked([&] {
        std::thread other([&] { value.lock()->a = 7; });
        other.join();
        return 1L;
    });
    EXPECT_EQ(seen + g->a, 8);
    std::thread setter([&] {
        auto s = value.lock();
        s->b = 1;
        changed.notify_one();
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g->b == 0 && g.wait_until(changed, deadline)) {
    }
    EXPECT_EQ(g->b, 1);
    g.unlocked([&] { setter.join(); });
}

TEST(Guarded, PatientTryLock)
{
    plain value(pair_t{0, 0});
    {
        // A holder that stays: the tries run out.
        auto g = value.lock();
        std::thread other([&] { EXPECT_FALSE(value.try_lock_patiently(3, std::chrono::milliseconds(1))); });
        other.join();
    }
    {
        // A holder that lets go meanwhile: a later try gets the lock.
        auto g = value.lock();
        std::thread other([&] {
            auto got = value.try_lock_patiently(1000, std::chrono::milliseconds(1));
            ASSERT_TRUE(got);
            (*got)->a = 2;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        g->a = 1;
        g.unlocked([&] { other.join(); });
        EXPECT_EQ(g->a, 2);
    }
}
