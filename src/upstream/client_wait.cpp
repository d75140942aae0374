// The wait of the client whose question a query thread is resolving: the
// time after which stale data is answered instead of waiting for fresh data
// (stale_answer_timeout) and the deadline after which the client is answered
// from the cache as it is, with server failure where it has nothing
// (query_deadline). The resolution goes on after such an early answer, so
// that the upstream reply still fills the cache. One record per thread.
#include <ctime>

#include "config/config.h"
#include "upstream/dns_query.h"
#include "upstream/resolve.h"

namespace {

// The calling thread's client and its timers.
struct client_wait_t {
    bool active;           // a client waits; the timers run
    bool answered;         // the client has had its answer
    bool stale_tried;      // the stale-answer time came and went
    int64_t stale_at_ms;   // when stale data may be answered, 0 = never
    int64_t deadline_ms;   // when the client is answered whatever there is, 0 = never
    early_answer_fn fn;    // sends the early answer
    void *arg;             // fn's argument
};
thread_local client_wait_t wait_state = {};

// The next time of the record's timers, 0 when none is left.
int64_t next_timer(const client_wait_t &w)
{
    if (!w.active || w.answered)
        return 0;
    if (w.stale_at_ms && !w.stale_tried)
        return w.stale_at_ms;
    return w.deadline_ms;
}

} // namespace

int64_t monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void client_wait_begin(early_answer_fn fn, void *arg)
{
    int64_t now = monotonic_ms();
    client_wait_t w{};
    w.active = true;
    w.fn = fn;
    w.arg = arg;
    if (cfg().query_deadline > 0)
        w.deadline_ms = now + int64_t(cfg().query_deadline) * 1000;
    int64_t stale_after = cfg().stale_answer_timeout;
    if (cfg().serve_stale_max > 0 && stale_after > 0 &&
        (w.deadline_ms == 0 || now + stale_after < w.deadline_ms))
        w.stale_at_ms = now + stale_after;
    wait_state = w;
}

bool client_wait_end()
{
    bool answered = wait_state.answered;
    wait_state = client_wait_t{};
    return answered;
}

bool client_waiting() { return wait_state.active && !wait_state.answered; }

bool client_answered() { return wait_state.answered; }

bool client_context() { return wait_state.active; }

int64_t client_wait_left_ms(int64_t now_ms)
{
    int64_t at = next_timer(wait_state);
    if (at == 0)
        return -1;
    return at > now_ms ? at - now_ms : 0;
}

bool client_wait_fire(int64_t now_ms)
{
    client_wait_t &w = wait_state;
    int64_t at = next_timer(w);
    if (at == 0 || at > now_ms)
        return false;
    bool final = w.deadline_ms && now_ms >= w.deadline_ms;
    w.stale_tried = true;
    // The early answer is composed from the cache alone: it never comes back
    // here, but the timers are off while it runs all the same.
    w.active = false;
    bool sent = w.fn(w.arg, final);
    w.active = true;
    // After the deadline the client is given up on even when nothing could be sent.
    w.answered = sent || final;
    if (w.answered)
        inflight_client_answered();
    return sent;
}
