// The shared cache client: a pool of connections the threads share (one is
// dropped after a failure), every request bounded by shared_cache_timeout, a
// back-off state shared by all threads, and the writer thread with its
// bounded queue, which writes in pipelines.
#include "upstream/shared_cache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/guarded.h"
#include "base/log.h"
#include "build_settings.h"
#include "cache/cache.h"
#include "cache/shared_value.h"
#include "config/config.h"

#if RILVO_HAVE_HIREDIS
#include <cerrno>
#include <hiredis/hiredis.h>
#include <poll.h>
#endif

namespace {

using steady = std::chrono::steady_clock;

constexpr size_t WRITE_QUEUE_MAX = 4096; // values waiting for the writer
constexpr int BACKOFF_FIRST_S = 1;       // first hold-back after a failure
constexpr int BACKOFF_MAX_S = 60;        // longest hold-back

// Counters of the status report.
struct shared_counts_t {
    std::atomic<unsigned long> hits{0};      // look-ups that found a valid value
    std::atomic<unsigned long> misses{0};    // look-ups that found nothing
    std::atomic<unsigned long> writes{0};    // values written
    std::atomic<unsigned long> errors{0};    // failed requests (connect, time-out, error reply)
    std::atomic<unsigned long> bad_values{0}; // values that failed to decode
    std::atomic<unsigned long> other_versions{0}; // values of another version, ignored
    std::atomic<unsigned long> dropped{0};   // writes dropped: queue full or store held back
    std::atomic<unsigned long> held_back{0}; // requests skipped while held back
};
shared_counts_t counts;

// Back-off state of the store, shared by every thread. Its lock is taken
// before the log's (state changes are logged under it) and never together
// with the queue's.
struct health_t {
    bool down = false;               // the last request failed
    steady::time_point retry_at{};   // no request before this while down
    int backoff_s = BACKOFF_FIRST_S; // the next hold-back
};
guarded<health_t> health;

// The pending writes.
struct write_queue_t {
    std::deque<std::pair<std::string, std::string>> items; // key, value
    std::deque<int32_t> ttls;        // expiry of each item, seconds
    bool busy = false;               // the writer is writing an item
    bool started = false;            // the writer thread runs
};
guarded<write_queue_t> queue;
std::condition_variable queue_wake; // a value was queued or the queue drained (waited on with queue's lock)

bool store_usable()
{
    auto h = health.lock();
    return !h->down || steady::now() >= h->retry_at;
}

void note_result(bool ok, const char *why)
{
    auto h = health.lock();
    if (ok) {
        if (h->down)
            log_at(LOG_NOTICE, "Shared cache %s answers again.", cfg().shared_cache.data());
        h->down = false;
        h->backoff_s = BACKOFF_FIRST_S;
        return;
    }
    counts.errors++;
    if (!h->down)
        log_at(LOG_WARNING, "Shared cache %s failed (%s): held back, answering without it.",
               cfg().shared_cache.data(), why);
    else
        h->backoff_s = std::min(h->backoff_s * 2, BACKOFF_MAX_S);
    h->down = true;
    h->retry_at = steady::now() + std::chrono::seconds(h->backoff_s);
}

// The key of name: prefix + the name in lower case.
std::string key_of(const unsigned char *name)
{
    std::array<char, 1024> text;
    std::string key = cfg().shared_cache_prefix.data();
    const char *t = rhn_to_text(name, text.data(), text.size());
    for (; t && *t; t++)
        key.push_back(*t >= 'A' && *t <= 'Z' ? char(*t + ('a' - 'A')) : *t);
    return key;
}

#if RILVO_HAVE_HIREDIS

timeval to_timeval(int64_t us)
{
    us = std::max<int64_t>(us, 1000);
    return {time_t(us / 1000000), suseconds_t(us % 1000000)};
}

// A connection to the store, and a reply of it, freed with their owners.
struct redis_free {
    void operator()(redisContext *c) const { redisFree(c); }
    void operator()(redisReply *r) const { freeReplyObject(r); }
};
using redis_conn = std::unique_ptr<redisContext, redis_free>;
using redis_reply = std::unique_ptr<redisReply, redis_free>;
// One command: its arguments.
using redis_command = std::vector<std::string_view>;

constexpr size_t POOL_MAX = 64;        // idle connections kept for the next requests
constexpr size_t WRITE_BATCH_MAX = 256; // values the writer sends in one pipeline

// Idle connections, shared by every thread (query threads come and go; a
// connection per thread would connect anew for nearly every request).
guarded<std::vector<redis_conn>> pool;

redis_conn take_connection()
{
    auto idle = pool.lock();
    if (idle->empty())
        return {};
    redis_conn c = std::move(idle->back());
    idle->pop_back();
    return c;
}

void give_back(redis_conn c)
{
    auto idle = pool.lock();
    if (idle->size() < POOL_MAX)
        idle->push_back(std::move(c));
}

// Sends the commands as one pipeline and waits for their replies until
// deadline: every reply in order, or none when the connection failed or the
// time ran out. The wait is a poll() to the deadline rather than the socket's
// receive time-out, which the kernel rounds up by several milliseconds.
std::vector<redis_reply> exchange(redisContext *c, const std::vector<redis_command> &commands,
                                  steady::time_point deadline)
{
    std::vector<redis_reply> replies;
    for (const redis_command &args : commands) {
        std::array<const char *, 8> argv{};
        std::array<size_t, 8> lens{};
        if (args.size() > argv.size())
            return {};
        for (size_t i = 0; i < args.size(); i++) {
            argv[i] = args[i].data();
            lens[i] = args[i].size();
        }
        if (redisAppendCommandArgv(c, int(args.size()), argv.data(), lens.data()) != REDIS_OK)
            return {};
    }
    for (int done = 0; !done;)
        if (redisBufferWrite(c, &done) != REDIS_OK)
            return {};
    while (replies.size() < commands.size()) {
        void *reply = nullptr;
        if (redisGetReplyFromReader(c, &reply) != REDIS_OK)
            return {};
        if (reply) {
            replies.emplace_back(static_cast<redisReply *>(reply));
            continue;
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (ms <= 0)
            return {};
        pollfd p = {c->fd, POLLIN, 0};
        int ready = poll(&p, 1, int(ms));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || redisBufferRead(c) != REDIS_OK)
            return {};
    }
    return replies;
}

// Connects within the budget left until deadline; null with *why on failure.
redis_conn connect_by(steady::time_point deadline, const char **why)
{
    const char *where = cfg().shared_cache.data();
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady::now()).count();
    redis_conn c;
    if (where[0] == '/')
        c.reset(redisConnectUnixWithTimeout(where, to_timeval(left)));
    else {
        std::string host(where, size_t(strrchr(where, ':') - where));
        c.reset(redisConnectWithTimeout(host.c_str(), atoi(strrchr(where, ':') + 1), to_timeval(left)));
    }
    if (!c || c->err) {
        *why = c ? "cannot connect" : "out of memory";
        return {};
    }
    if (cfg().shared_cache_password[0]) {
        auto r = exchange(c.get(), {{"AUTH", cfg().shared_cache_password.data()}}, deadline);
        if (r.empty() || r[0]->type != REDIS_REPLY_STATUS) {
            *why = r.empty() ? "no answer in time" : "authentication failed";
            return {};
        }
    }
    return c;
}

// Runs the commands as one pipeline within shared_cache_timeout, on an idle
// connection or a new one; their replies, or none after a failure, which is
// noted (an error reply counts as one). An idle connection the store closed
// meanwhile is replaced once within the same time.
std::vector<redis_reply> run(const std::vector<redis_command> &commands)
{
    auto deadline = steady::now() + std::chrono::milliseconds(cfg().shared_cache_timeout);
    const char *why = "no answer in time";
    for (int attempt = 0; attempt < 2; attempt++) {
        redis_conn c = take_connection();
        bool pooled = c != nullptr;
        if (!c && !(c = connect_by(deadline, &why)))
            break;
        std::vector<redis_reply> replies = exchange(c.get(), commands, deadline);
        bool error_reply = std::any_of(replies.begin(), replies.end(),
                                       [](const redis_reply &r) { return r->type == REDIS_REPLY_ERROR; });
        if (!replies.empty() && !error_reply) {
            give_back(std::move(c));
            note_result(true, nullptr);
            return replies;
        }
        why = error_reply ? "error reply" : "no answer in time";
        if (error_reply || !pooled || steady::now() >= deadline)
            break;
    }
    note_result(false, why);
    return {};
}

void writer_loop()
{
    for (;;) {
        std::vector<std::pair<std::string, std::string>> items; // key, value
        std::vector<std::string> ttls;                         // their expiry in seconds, as text
        {
            auto q = queue.lock();
            q->busy = false;
            queue_wake.notify_all();
            while (q->items.empty())
                q.wait(queue_wake);
            while (!q->items.empty() && items.size() < WRITE_BATCH_MAX) {
                items.push_back(std::move(q->items.front()));
                ttls.push_back(std::to_string(q->ttls.front()));
                q->items.pop_front();
                q->ttls.pop_front();
            }
            q->busy = true;
        }
        config_refresh();
        if (!store_usable()) {
            counts.dropped += items.size();
            continue;
        }
        std::vector<redis_command> commands;
        for (size_t i = 0; i < items.size(); i++)
            commands.push_back({"SET", items[i].first, items[i].second, "EX", ttls[i]});
        std::vector<redis_reply> replies = run(commands);
        if (replies.empty())
            counts.dropped += items.size();
        counts.writes += replies.size();
    }
}

#endif

} // namespace

bool shared_cache_enabled() { return RILVO_HAVE_HIREDIS && cfg().shared_cache[0] != 0; }

bool shared_cache_fetch(const unsigned char *name)
{
#if RILVO_HAVE_HIREDIS
    if (!store_usable()) {
        counts.held_back++;
        return false;
    }
    std::string key = key_of(name);
    std::vector<redis_reply> replies = run({{"GET", key}});
    if (replies.empty())
        return false;
    const redisReply *r = replies[0].get();
    bool merged = false;
    if (r->type != REDIS_REPLY_STRING)
        counts.misses++;
    else {
        cent_t cent;
        switch (shared_value_decode(reinterpret_cast<const unsigned char *>(r->str), size_t(r->len), name, cache_now(),
                                    &cent)) {
        case shared_decode::ok:
            counts.hits++;
            if (unique_cent mine{cache_lookup(process_cache(), name, nullptr)})
                shared_value_keep_marks(&cent, mine.get());
            merged = cache_merge(process_cache(), &cent);
            cent_release(&cent);
            break;
        case shared_decode::bad: counts.bad_values++; break;
        case shared_decode::other_version: counts.other_versions++; break;
        case shared_decode::no_memory: break;
        }
    }
    return merged;
#else
    (void)name;
    return false;
#endif
}

void shared_cache_store(const cent_t *cent)
{
#if RILVO_HAVE_HIREDIS
    std::string value;
    int32_t ttl = 0;
    if (!shared_value_encode(cent, cache_now(), &value, &ttl))
        return;
    if (!store_usable()) {
        counts.dropped++;
        return;
    }
    auto q = queue.lock();
    if (q->items.size() >= WRITE_QUEUE_MAX) {
        counts.dropped++;
        return;
    }
    if (!q->started) {
        q->started = true;
        std::thread(writer_loop).detach();
    }
    q->items.emplace_back(key_of(cent->name), std::move(value));
    q->ttls.push_back(ttl);
    queue_wake.notify_all();
#else
    (void)cent;
#endif
}

bool shared_cache_drain(int ms)
{
    auto until = steady::now() + std::chrono::milliseconds(ms);
    auto q = queue.lock();
    while (!q->items.empty() || q->busy)
        if (!q.wait_until(queue_wake, until))
            return q->items.empty() && !q->busy;
    return true;
}

shared_cache_counts_t shared_cache_counts()
{
    bool down;
    {
        auto h = health.lock();
        down = h->down;
    }
    return {counts.hits.load(),   counts.misses.load(),         counts.writes.load(),
            counts.errors.load(), counts.bad_values.load(),     counts.other_versions.load(),
            counts.dropped.load(), counts.held_back.load(),     !down};
}

int shared_cache_report(int fd)
{
    if (!shared_cache_enabled())
        return 0;
    shared_cache_counts_t c = shared_cache_counts();
    return fd_printf(fd,
                     "Shared cache %s: %s; %lu hits, %lu misses, %lu writes, %lu errors, %lu values that failed "
                     "to decode, %lu of another version, %lu writes dropped, %lu look-ups skipped while held back.\n",
                     cfg().shared_cache.data(), c.up ? "up" : "held back", (unsigned long)c.hits,
                     (unsigned long)c.misses, (unsigned long)c.writes, (unsigned long)c.errors,
                     (unsigned long)c.bad_values, (unsigned long)c.other_versions, (unsigned long)c.dropped,
                     (unsigned long)c.held_back);
}
