// The server status thread: passes over the server sections that run the due
// uptests and root-server discoveries, the sleep until the next due time, the
// SIGHUP interrupt of running tests, and the on-query tests of query threads.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>

#include "base/log.h"
#include "config/config.h"
#include "base/process.h"
#include "status/servers.h"
#include "status/servers_internal.h"

// Keeps the up/down states current by running the uptests and storing their results under the
// table's lock. servstat_thread repeats status_pass, which hands root-server sections to
// status_discover_section and the others to test_due_addresses, and then starts over, sleeps until
// the next due time or exits. Query threads come in through test_onquery and share test_section
// with the status thread. A SIGHUP sets status_interrupt, which ends the running test and the rest
// of the pass.
std::atomic<bool> sighup_handler_installed{false};

bool section_has_test(const server_section &s) { return s.uptest != CW_NONE || s.scheme[0] != 0; }

bool addr_due(const server_section &s, const upstream_addr &a, int32_t now)
{
    if (a.last_test == 0)
        return true;
    // The comparison is strict: with last_test 1000 and interval 60 the address is due from 1061,
    // not 1060. A last_test later than now, as after the clock was set back, also counts as due,
    // or the address could stay untested for long.
    return s.interval > 0 && section_has_test(s) &&
           (int64_t(now) - a.last_test > s.interval || a.last_test > now);
}

int32_t status_sleep_seconds(int32_t now)
{
    int64_t wait = 3600;
    for (uint32_t j = 0; j < server_list.size(); j++) {
        const server_section &s = server_list[j];
        bool timed = s.interval > 0 && section_has_test(s);
        for (uint32_t k = 0; k < ga_count(s.addresses); k++) {
            const upstream_addr &a = ga_at(s.addresses, k);
            // An address with last_test 0 brings the wait to zero even in a section without
            // periodic tests. Otherwise last_test 1000, interval 60 and now 1050 give 10 seconds.
            if (a.last_test == 0)
                wait = 0;
            else if (timed && int64_t(a.last_test) + s.interval - now < wait)
                wait = int64_t(a.last_test) + s.interval - now;
        }
    }
    return int32_t(wait < 0 ? 0 : wait);
}

bool status_tests_stopped(server_guard &g)
{
    // A waiting writer stops tests in every thread, while the interrupt flag counts only in the
    // status thread.
    return g->exclusive_waiters > 0 || (in_status_thread() && status_interrupt.load());
}

// The test just run by the status thread was cut short by an interrupt.
static bool test_interrupted() { return in_status_thread() && status_interrupt.load(); }

// An interrupted test tells nothing about the server: the addresses keep
// their state and their last_test, so they stay due.
void test_section(server_guard &g, int j, int which)
{
    server_section &s = server_list[j];
    uint32_t n = ga_count(s.addresses);
    uint32_t first = which < 0 ? 0 : uint32_t(which);
    uint32_t end = which < 0 ? n : first + 1;
    if (first >= n)
        return;
    int32_t now = status_now();
    // A scheme mismatch marks the addresses down without a test; recording the time keeps them
    // from staying due.
    if (!scheme_matches(g, s)) {
        for (uint32_t k = first; k < end; k++)
            addr_set_state(g, ga_at(s.addresses, k), 0, now);
        return;
    }
    if (s.uptest == CW_NONE) {
        for (uint32_t k = first; k < end; k++)
            addr_set_last_test(g, ga_at(s.addresses, k), now);
        return;
    }
    // Here each address gets its own test. In the remaining cases one result is applied to the
    // whole range.
    if (s.uptest == CW_QUERY || (s.uptest == CW_PING && s.ping_ip.s_addr == 0)) {
        for (uint32_t k = first; k < end; k++) {
            if (status_tests_stopped(g))
                return;
            // Taken before the test, so the interval counts from its start however long it runs.
            int32_t t = status_now();
            bool r = run_uptest(g, j, int(k));
            if (test_interrupted())
                return;
            addr_set_state(g, ga_at(s.addresses, k), r, t);
        }
        return;
    }
    if (status_tests_stopped(g))
        return;
    bool r = run_uptest(g, j, int(first));
    if (test_interrupted())
        return;
    for (uint32_t k = first; k < end; k++)
        addr_set_state(g, ga_at(s.addresses, k), r, now);
}

// Tests the due addresses of an ordinary section.
static void test_due_addresses(server_guard &g, int j)
{
    const server_section &s = server_list[j];
    uint32_t n = ga_count(s.addresses);
    if (n == 0 || status_tests_stopped(g))
        return;
    bool all_new = true;
    for (uint32_t k = 0; k < n; k++)
        all_new &= ga_at(s.addresses, k).last_test == 0;
    // Testing a new section as a whole lets a shared test run once instead of once per address.
    if (all_new) {
        test_section(g, j, -1);
        return;
    }
    // Count, stop condition and due time are read afresh each round, because the lock may be let
    // go during a test.
    for (uint32_t k = 0; k < ga_count(s.addresses) && !status_tests_stopped(g); k++)
        if (addr_due(s, ga_at(s.addresses, k), status_now()))
            test_section(g, j, int(k));
}

bool status_discover_section(server_guard &g, int j, bool &periodic, bool &stale);

// One pass over all sections; returns whether some section needs the thread
// to stay for periodic tests.
static bool status_pass(server_guard &g)
{
    // Cleared before the tests, so a wake-up requested while a test has let go of the lock is
    // still seen after the pass.
    g->wake_flag = 0;
    g->scheme_text[0] = 0;
    bool periodic = false;
    for (uint32_t j = 0; j < server_list.size(); j++) {
        if (server_list[j].root_server == 2) {
            bool stale = false;
            bool filled = status_discover_section(g, int(j), periodic, stale);
            if (stale) {
                // Someone else changed the server data meanwhile: start over.
                g->wake_flag = 1;
                return true;
            }
            // A section still waiting for discovery gets no ordinary tests; a filled one goes on
            // to have its new addresses tested in this pass.
            if (!filled)
                continue;
        }
        const server_section &s = server_list[j];
        if ((s.interval == -2 || s.interval > 0) && section_has_test(s))
            periodic = true;
        test_due_addresses(g, int(j));
    }
    return periodic;
}

static void status_sleep(server_guard &g)
{
    int32_t wait = status_sleep_seconds(status_now());
    // In the exact due second the computed wait is 0 but addr_due is still false; the extra half
    // second keeps the loop from spinning.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait) + std::chrono::milliseconds(500);
    bool signalled = g.wait_until(status_wake_cond, deadline);
    DEBUG_MSG("Server status thread woke up (%s signal).\n", signalled ? "test condition" : "timer");
}

static void on_sighup(int) { status_interrupt.store(1); }

// SIGHUP stays blocked in this thread except inside status_poll, so an
// interrupt sent just before a wait is not lost: it ends that wait at once.
static void install_sighup_handler()
{
    struct sigaction sa{};
    sa.sa_handler = on_sighup;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    // The mask belongs to this thread alone, whereas the handler is set for the whole process.
    int rc = pthread_sigmask(SIG_BLOCK, &hup, nullptr);
    if (rc == 0 && sigaction(SIGHUP, &sa, nullptr) != 0)
        rc = errno;
    if (rc != 0) {
        log_at(LOG_WARNING, "Cannot install signal handler for server status thread: %s\n", strerror(rc));
        return;
    }
    sighup_handler_installed = true;
}

int status_poll(pollfd *fds, nfds_t count, int timeout_ms)
{
    if (!in_status_thread() || !sighup_handler_installed)
        return poll(fds, count, timeout_ms);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigdelset(&mask, SIGHUP);
    timespec ts{timeout_ms / 1000, long(timeout_ms % 1000) * 1000000};
    // ppoll swaps the mask and starts waiting as one step, so no SIGHUP can slip in between. 1500
    // ms becomes 1 s and 500000000 ns; a negative time-out waits without limit.
    return ppoll(fds, count, timeout_ms < 0 ? nullptr : &ts, &mask);
}

void status_flush_interrupt()
{
    sigset_t pending, hup;
    if (sigpending(&pending) != 0 || !sigismember(&pending, SIGHUP))
        return;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &hup, nullptr); // the pending SIGHUP runs its handler here
    pthread_sigmask(SIG_BLOCK, &hup, nullptr);
}

void *servstat_thread(void *)
{
    thread_name("status");
    {
        // The starter holds this lock until it has stored the thread id, so in_status_thread is
        // right from here on.
        auto g = server_table.lock();
        status_interrupt.store(0);
        install_sighup_handler();
        for (;;) {
            config_refresh();
            bool periodic = status_pass(g);
            // When tests were stopped the loop does not start over at once, but sleeps or exits;
            // both let go of the lock, which a waiting writer has to take again.
            if (!status_tests_stopped(g) && g->wake_flag)
                continue;
            status_interrupt.store(0);
            if (!periodic)
                break;
            status_sleep(g);
        }
        // The main thread's id means that no status thread runs. It is written under the same lock
        // as the last wake_flag check, so a later wake-up starts a new thread rather than
        // signalling this one.
        thread_slot_write(servstat_thread_id, thread_slot_read(main_thread_id));
    }
    DEBUG_MSG("Server status thread exiting.\n");
    return nullptr;
}

void test_onquery()
{
    auto g = server_table.lock();
    g->scheme_text[0] = 0;
    bool wake = false;
    for (uint32_t j = 0; j < server_list.size(); j++) {
        server_section &s = server_list[j];
        if (s.interval != -1)
            continue;
        if (s.root_server != 2) {
            test_section(g, int(j), -1);
            continue;
        }
        // Zeroing last_test makes the addresses due, so the status thread's next sleep is short.
        for (uint32_t k = 0; k < ga_count(s.addresses); k++)
            addr_set_last_test(g, ga_at(s.addresses, k), 0);
        wake = true;
    }
    if (wake) {
        int rc = status_wake_locked(g);
        if (rc != 0)
            DEBUG_MSG("test_onquery(): couldn't signal server status thread: %s\n", strerror(rc));
    }
}
