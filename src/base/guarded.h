// Data that threads share, reachable only through its held lock: lock() (or
// read() and write() when the lock is a shared one) returns a guard that
// holds the lock while it lives and is the only way to the value.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

// The value of a guarded<T> with its lock held until the guard goes. A guard
// is not copied; it moves (a function may return the lock it took), leaving
// an empty guard behind. `*` is refused on a temporary guard (the reference
// would outlive the lock), `->` on one holds the lock for the whole expression.
template <class T, class Lock> class guard_of {
  public:
    guard_of(T &value, Lock &&lock) : value_(&value), lock_(std::move(lock)) {}
    guard_of(guard_of &&other) noexcept : value_(std::exchange(other.value_, nullptr)), lock_(std::move(other.lock_))
    {
    }
    guard_of(const guard_of &) = delete;
    guard_of &operator=(const guard_of &) = delete;

    T &operator*() & { return *value_; }
    T &operator*() && = delete;
    T *operator->() { return value_; }

    // Waits on cv, the lock released meanwhile (exclusive guards only).
    void wait(std::condition_variable &cv)
        requires std::same_as<Lock, std::unique_lock<std::mutex>>
    {
        cv.wait(lock_);
    }
    // As wait, until the time point at the latest; false on time-out.
    template <class Clock, class Duration>
    bool wait_until(std::condition_variable &cv, const std::chrono::time_point<Clock, Duration> &until)
        requires std::same_as<Lock, std::unique_lock<std::mutex>>
    {
        return cv.wait_until(lock_, until) == std::cv_status::no_timeout;
    }
    // Runs fn with the lock released (fn must not use the value); the lock is
    // held again on return.
    template <class F> decltype(auto) unlocked(F &&fn)
    {
        struct relock {
            Lock &lock; // the lock to take again, also when fn throws
            ~relock() { lock.lock(); }
        } again{lock_};
        lock_.unlock();
        return std::forward<F>(fn)();
    }

  private:
    T *value_;  // the guarded value
    Lock lock_; // its lock, held while the guard lives
};

template <class M>
concept shared_lockable = requires(M &m) {
    m.lock_shared();
    m.unlock_shared();
};

// A value of type T and the mutex that guards it. With a plain mutex the
// value is reached by lock(); with a shared mutex by read() (const, shared)
// or write() (exclusive).
template <class T, class Mutex = std::mutex> class guarded {
  public:
    using exclusive_guard = guard_of<T, std::unique_lock<Mutex>>; // what lock() and write() return
    using shared_guard = guard_of<const T, std::shared_lock<Mutex>>; // what read() returns

    template <class... Args>
    constexpr explicit guarded(Args &&...args) : value_(std::forward<Args>(args)...)
    {
    }
    guarded(const guarded &) = delete;
    guarded &operator=(const guarded &) = delete;

    [[nodiscard]] exclusive_guard lock()
        requires(!shared_lockable<Mutex>)
    {
        return {value_, std::unique_lock<Mutex>(mutex_)};
    }
    // The guard once the lock is free, tried up to tries times step apart;
    // nothing when it stays taken (for a caller that must go on without the
    // value rather than wait for a stuck holder).
    [[nodiscard]] std::optional<exclusive_guard> try_lock_patiently(int tries, std::chrono::nanoseconds step)
        requires(!shared_lockable<Mutex>)
    {
        for (int attempt = 0; attempt < tries; attempt++) {
            std::unique_lock<Mutex> held(mutex_, std::try_to_lock);
            if (held.owns_lock())
                return exclusive_guard(value_, std::move(held));
            if (attempt + 1 < tries)
                std::this_thread::sleep_for(step);
        }
        return std::nullopt;
    }
    [[nodiscard]] shared_guard read()
        requires shared_lockable<Mutex>
    {
        return {value_, std::shared_lock<Mutex>(mutex_)};
    }
    [[nodiscard]] exclusive_guard write()
        requires shared_lockable<Mutex>
    {
        return {value_, std::unique_lock<Mutex>(mutex_)};
    }

  private:
    Mutex mutex_; // guards value_
    T value_;     // reachable only through a guard
};
