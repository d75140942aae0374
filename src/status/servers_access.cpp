// The server-data lock: shared and exclusive access, the waking of the status
// thread, and the operations that mark servers up or down or replace a
// section's addresses.
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>
#include <arpa/inet.h>

#include "base/log.h"
#include "base/process.h"
#include "dns/helpers.h"
#include "status/servers.h"
#include "status/servers_internal.h"

guarded<server_table_t> server_table;
std::condition_variable status_wake_cond;

// The readers' lock of the server data (see servers.h).
static std::shared_mutex server_readers;
std::atomic<int32_t> status_interrupt{0};

int32_t status_now() { return int32_t(time(nullptr)); }

int64_t status_monotonic_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void addr_set_state(server_guard &g, upstream_addr &a, int is_up, int32_t last_test)
{
    std::atomic_ref<uint8_t>(a.is_up).store(uint8_t(is_up != 0), std::memory_order_relaxed);
    addr_set_last_test(g, a, last_test);
}

void addr_set_last_test(server_guard &, upstream_addr &a, int32_t last_test)
{
    std::atomic_ref<int32_t>(a.last_test).store(last_test, std::memory_order_relaxed);
}

static bool status_thread_running()
{
    return !pthread_equal(thread_slot_read(servstat_thread_id), thread_slot_read(main_thread_id));
}

server_read_guard servers_read() { return {std::shared_lock<std::shared_mutex>(server_readers)}; }

std::optional<server_read_guard> servers_read_locked(server_guard &)
{
    std::shared_lock<std::shared_mutex> held(server_readers, std::try_to_lock);
    if (!held.owns_lock())
        return std::nullopt;
    return server_read_guard{std::move(held)};
}

// The status thread is inside a ping or query uptest only while it holds
// net_tests up, so the thread is alive when it gets the signal.
void interrupt_status_tests(server_guard &g)
{
    if (g->net_tests <= 0 || !status_thread_running())
        return;
    DEBUG_MSG("Sending server status thread an interrupt signal.\n");
    int rc = pthread_kill(thread_slot_read(servstat_thread_id), SIGHUP);
    if (rc != 0)
        DEBUG_MSG("pthread_kill failed: %s\n", strerror(rc));
}

// The writer tries the readers' lock every millisecond rather than waiting in
// a timed lock: writers are rare, new readers are never held back by a
// waiting writer this way (whatever the lock's preference), and the
// library's timed lock on the steady clock (pthread_rwlock_clockwrlock) is
// one that ThreadSanitizer does not see taken.
static bool take_readers_lock(servers_readers_out &out, int seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!out.try_lock()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::optional<servers_readers_out> servers_wait_idle(server_guard &g, int seconds)
{
    g->exclusive_waiters++;
    servers_readers_out out(server_readers, std::defer_lock);
    bool idle = g.unlocked([&] { return take_readers_lock(out, seconds); });
    g->exclusive_waiters--;
    if (!idle)
        return std::nullopt;
    g->generation++;
    return out;
}

std::optional<server_exclusive> servers_exclusive_begin(int seconds)
{
    auto g = server_table.lock();
    interrupt_status_tests(g);
    std::optional<servers_readers_out> out = servers_wait_idle(g, seconds);
    if (!out)
        return std::nullopt;
    return server_exclusive{std::move(*out), std::move(g)};
}

int servers_exclusive_end(server_exclusive held, bool wake) { return wake ? status_wake_locked(held.table) : 0; }

int status_start_locked(server_guard &)
{
    if (status_thread_running())
        return 0;
    pthread_t id;
    int rc = pthread_create(&id, &detached_attr, servstat_thread, nullptr);
    if (rc != 0) {
        log_at(LOG_WARNING, "Failed to start server status thread: %s", strerror(rc));
        return rc;
    }
    thread_slot_write(servstat_thread_id, id);
    if (cfg().verbosity > 1)
        log_at(LOG_INFO, "Server status thread started.");
    return 0;
}

int launch_status_thread()
{
    auto g = server_table.lock();
    return status_start_locked(g);
}

int status_wake_locked(server_guard &g)
{
    if (!status_thread_running())
        return status_start_locked(g);
    g->wake_flag = 1;
    status_wake_cond.notify_one();
    return 0;
}

bool in_status_thread() { return pthread_equal(pthread_self(), thread_slot_read(servstat_thread_id)); }

// Marks one address up or down, or zeroes its last_test for a retest;
// returns whether a retest was requested.
static bool mark_one(server_guard &g, upstream_addr &a, int state, int32_t now)
{
    if (state >= 0) {
        addr_set_state(g, a, state > 0, now);
        if (debug_on) {
            std::array<char, INET_ADDRSTRLEN> buf;
            log_debug("Marked server %s %s.\n", ipv4_to_text(a.address, buf.data(), buf.size()),
                      state > 0 ? "up" : "down");
        }
        return false;
    }
    if (a.last_test == 0)
        return false;
    addr_set_last_test(g, a, 0);
    return true;
}

void mark_server(std::span<const in_addr> addrs, int state)
{
    auto g = server_table.lock();
    int32_t now = status_now();
    bool retest = false;
    for (in_addr want : addrs) {
        for (server_section &s : server_list) {
            for (uint32_t k = 0; k < ga_count(s.addresses); k++) {
                upstream_addr &a = ga_at(s.addresses, k);
                if (a.address.s_addr == want.s_addr)
                    retest |= mark_one(g, a, state, now);
            }
        }
    }
    if (retest)
        status_wake_cond.notify_one();
}

// Applies a mark_section state to one section; returns whether it asks for a
// wake-up of the status thread.
static bool mark_section_one(server_guard &g, server_section &s, int state, int32_t now)
{
    uint32_t n = ga_count(s.addresses);
    if (n == 0)
        return false;
    for (uint32_t k = 0; k < n; k++) {
        upstream_addr &a = ga_at(s.addresses, k);
        if (state >= 0)
            addr_set_state(g, a, state, now);
        else if (a.last_test != 0)
            addr_set_last_test(g, a, 0);
    }
    return state < 0 || (state > 0 && s.root_server == 2);
}

int mark_section(int index, const char *label, int state)
{
    auto g = server_table.lock();
    int32_t now = status_now();
    bool wake = false;
    uint32_t count = server_list.size();
    uint32_t first = index < 0 ? 0 : uint32_t(index);
    uint32_t end = index < 0 ? count : (uint32_t(index) < count ? uint32_t(index) + 1 : 0);
    for (uint32_t j = first; j < end; j++) {
        server_section &s = server_list[j];
        if (label && (!s.label || strcmp(s.label->c_str(), label) != 0))
            continue;
        wake |= mark_section_one(g, s, state, now);
    }
    return wake ? status_wake_locked(g) : 0;
}

static bool same_addresses(const server_section &s, std::span<const in_addr> addrs)
{
    for (uint32_t k = 0; k < addrs.size(); k++)
        if (ga_at(s.addresses, k).address.s_addr != addrs[k].s_addr)
            return false;
    return true;
}

// The section keeps its addresses and only changes state.
static int change_states(server_guard &g, server_section &s, int state)
{
    bool retest = false;
    int32_t now = status_now();
    for (uint32_t k = 0; k < ga_count(s.addresses); k++) {
        upstream_addr &a = ga_at(s.addresses, k);
        if (state >= 0)
            addr_set_state(g, a, state, now);
        else if (a.last_test != 0) {
            addr_set_last_test(g, a, 0);
            retest = true;
        }
    }
    return retest ? status_wake_locked(g) : 0;
}

// No readers: installs a new address list.
static int replace_addresses(server_guard &g, server_section &s, std::span<const in_addr> addrs, int state)
{
    ga_owned<upstream_addr> list;
    if (!addrs.empty() && !ga_resize(list, uint32_t(addrs.size()))) {
        log_at(LOG_WARNING, "Out of memory in change_servers().");
        return ENOMEM;
    }
    int32_t now = status_now();
    for (uint32_t k = 0; k < addrs.size(); k++) {
        upstream_addr &a = ga_at(list, k);
        a.address = addrs[k];
        a.is_up = state < 0 ? s.preset : uint8_t(state > 0);
        a.last_test = state < 0 ? 0 : now;
    }
    s.addresses = std::move(list);
    if (s.root_server == 2)
        s.root_server = 1;
    return state < 0 ? status_wake_locked(g) : 0;
}

// The cases that keep the section's list; -1 when the list must be replaced.
static int change_in_place(server_guard &g, server_section &s, std::span<const in_addr> addrs, int state)
{
    if (ga_count(s.addresses) != addrs.size() || s.root_server == 2)
        return -1;
    if (addrs.empty())
        return 0;
    if (!same_addresses(s, addrs))
        return -1;
    return change_states(g, s, state);
}

int change_servers(int index, std::span<const in_addr> addrs, int state)
{
    auto g = server_table.lock();
    if (index < 0 || uint32_t(index) >= server_list.size())
        return EINVAL;
    int rc = change_in_place(g, server_list[index], addrs, state);
    if (rc < 0) {
        interrupt_status_tests(g);
        DEBUG_MSG("Changing IPs of server section #%d\n", index);
        std::optional<servers_readers_out> readers_out = servers_wait_idle(g, 60);
        if (!readers_out)
            rc = ETIMEDOUT;
        else if (uint32_t(index) >= server_list.size()) // a reload came first
            rc = EINVAL;
        else
            rc = replace_addresses(g, server_list[index], addrs, state);
    }
    return rc;
}
