// Upstream server status: the up/down state of every upstream address, the
// lock and the shared/exclusive access to the server data, the marking
// operations used by the transport and the control socket, the on-query
// tests and the server status thread that runs the periodic uptests.
#pragma once

#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <shared_mutex>
#include <span>

#include "config/config.h"
#include "base/guarded.h"

// The server data (server_list, its sections and their addresses) has two
// locks. The table's lock guards the bookkeeping below and the up/down
// states of the addresses; the readers' lock (a shared mutex) is held
// shared by every reader that does not hold the table's lock. Holding
// either keeps the list and its sections in place: a writer (a reload, an
// address replacement, a root-server discovery) holds the table's lock and
// the readers' lock exclusively. Lock order: a writer waits for the readers'
// lock with the table's lock let go, and takes the table's lock again after
// it; the status thread takes the readers' lock shared under the table's
// lock only by try-lock, so that it never waits for a writer.
struct server_table_t {
    int32_t exclusive_waiters;        // threads waiting for exclusive access
    uint32_t generation;              // bumped whenever exclusive access is granted
    int16_t wake_flag;                // a wake-up of the status thread was asked for (cleared each pass)
    int32_t net_tests;                // ping/query uptests the status thread is running
    std::array<char, 32> scheme_text; // first line of the scheme file, "" = not read
};
extern guarded<server_table_t> server_table;
using server_guard = guarded<server_table_t>::exclusive_guard; // proof of holding its lock
extern std::condition_variable status_wake_cond;  // wakes the status thread
extern std::atomic<int32_t> status_interrupt;    // set by the status thread's SIGHUP handler

// Shared access: the server list and its sections stay in place (no reload,
// no address replacement) while the guard lives. Up/down states may still
// change meanwhile; read them with addr_is_up.
struct server_read_guard {
    std::shared_lock<std::shared_mutex> held; // the readers' lock, shared
    // The server sections, in file order.
    const server_sections &list() const { return server_list; }
};
[[nodiscard]] server_read_guard servers_read();

// The readers' lock held exclusively: no reader holds the server data.
using servers_readers_out = std::unique_lock<std::shared_mutex>;
// Exclusive access to the server data: no reader, and the table's lock.
struct server_exclusive {
    servers_readers_out readers_out; // no reader holds the server data
    server_guard table;              // the table's lock
};

// Exclusive access once no thread holds shared access; nothing after the
// given number of seconds. A ping or query uptest running in the status
// thread is interrupted at once.
[[nodiscard]] std::optional<server_exclusive> servers_exclusive_begin(int seconds);
// Releases exclusive access; with wake set the status thread is started or
// woken so that changed sections get their uptests. Returns 0 or an error
// number of the wake-up.
int servers_exclusive_end(server_exclusive held, bool wake);

// The up/down state of an upstream address as seen by a reader that holds
// shared access but not the table's lock.
// The fields stay plain (the address lists are copied by value); only these
// and addr_set_state touch them while other threads may.
inline bool addr_is_up(const upstream_addr &a)
{
    return std::atomic_ref<uint8_t>(const_cast<uint8_t &>(a.is_up)).load(std::memory_order_relaxed) != 0;
}
inline int32_t addr_last_test(const upstream_addr &a)
{
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(a.last_test)).load(std::memory_order_relaxed);
}

// Marks every upstream address equal to one of addrs, in all sections:
// state > 0 up, 0 down (both record the time), < 0 ask for a retest soon.
// Takes the table's lock itself; call it without holding the lock.
void mark_server(std::span<const in_addr> addrs, int state);

// Marks section index (< 0: all sections), limited to sections whose label
// equals label when label is given: state 1 up, 0 down, -1 retest.
// Returns 0 or the error number of starting or waking the status thread.
int mark_section(int index, const char *label, int state);

// Gives section index the addresses addrs (state 1 up, 0 down, -1 retest).
// The same addresses in the same order only change their state; otherwise the
// list is replaced once no reader holds the server data (a running ping or
// query uptest of the status thread is interrupted for that). Returns 0,
// ETIMEDOUT, ENOMEM, EINVAL (no such section) or a wake-up error number.
int change_servers(int index, std::span<const in_addr> addrs, int state);

// Runs the uptests of the onquery sections in the calling thread (root-server
// sections waiting for discovery are handed to the status thread).
void test_onquery();

// Starts the server status thread. Returns 0 or the error of pthread_create.
int launch_status_thread();
void *servstat_thread(void *arg);

// True in the running server status thread.
bool in_status_thread();

// poll for the uptests: in the status thread a SIGHUP interrupts the wait
// (result -1 with errno EINTR and status_interrupt set); elsewhere plain poll.
int status_poll(pollfd *fds, nfds_t count, int timeout_ms);

// What an uptest found of a server.
enum class [[nodiscard]] uptest_result : uint8_t {
    down, // no usable answer in time
    up,   // it answered
};

// The uptests that need the upstream transport, which is built on top of
// this unit: start-up fills them in before the status thread runs. Until
// then a query uptest finds the server down and discovery finds nothing.
struct status_probes_t {
    // The DNS query uptest: up when the server answers anything but SERVFAIL.
    uptest_result (*query_test)(in_addr address, int port, const unsigned char *name, int timeout, int tries);
    // The root servers named by the given servers (null: none found); the
    // caller frees the result with ga_free.
    grow_array<in_addr> *(*find_root_servers)(const grow_array<upstream_addr> *addrs, int port, int edns,
                                              int timeout);
};
extern status_probes_t status_probes; // written at start-up, before the status thread exists

// A wait of ms milliseconds as a poll time-out (0 when past, capped).
inline int poll_time_left(int64_t ms) { return ms < 0 ? 0 : ms > INT_MAX ? INT_MAX : int(ms); }

// True when the interface is up and running.
[[nodiscard]] bool if_up(const char *name);
// True when the dial-up link process named by the pid file of name and the lock
// file of device is alive.
[[nodiscard]] bool device_connected(const char *name, const char *device);
