// Pieces of the server status unit shared between its source files (and its
// tests): the waiting and waking primitives behind the server table's lock,
// the section tests and the due-time rules of the status thread. A function
// taking a server_guard runs with that lock held.
#pragma once

#include <atomic>
#include <cstdint>

#include "config/config.h"
#include "status/servers.h"

// Current time as stored in last_test.
int32_t status_now();
// Milliseconds of the monotonic clock, for the waits of the uptests.
int64_t status_monotonic_ms();

// Sets the state of an address (readers without the lock use addr_is_up).
void addr_set_state(server_guard &, upstream_addr &a, int is_up, int32_t last_test);
void addr_set_last_test(server_guard &, upstream_addr &a, int32_t last_test);

// Waits until no reader holds the server data, at most seconds (the table's
// lock let go meanwhile), and keeps readers out while the result lives;
// nothing on time-out. While it waits the status thread starts no further
// tests.
[[nodiscard]] std::optional<servers_readers_out> servers_wait_idle(server_guard &g, int seconds);
// Shared access for the holder of the table's lock, who is about to let it
// go for a test: a try-lock, which fails only while a writer is at work
// (and then status_tests_stopped holds).
[[nodiscard]] std::optional<server_read_guard> servers_read_locked(server_guard &g);
// Sends SIGHUP to the status thread when it is running a ping or query uptest.
void interrupt_status_tests(server_guard &g);
// Starts the status thread when none runs, else sets the wake flag and
// signals it. Returns 0 or an error number.
int status_wake_locked(server_guard &g);
// Starts the status thread when none runs.
int status_start_locked(server_guard &);

// The section needs periodic attention: an uptest other than none, or a scheme.
bool section_has_test(const server_section &s);
// The address is due for its uptest at time now.
bool addr_due(const server_section &s, const upstream_addr &a, int32_t now);
// Seconds until the earliest due address of all sections (0..3600).
int32_t status_sleep_seconds(int32_t now);

// Whether the section's scheme matches the scheme file.
bool scheme_matches(server_guard &g, const server_section &s);
// The uptest of section j for address k (the lock released meanwhile): true
// for up.
[[nodiscard]] bool run_uptest(server_guard &g, int j, int k);
// Tests section j, address which (-1: all addresses).
void test_section(server_guard &g, int j, int which);
// A test running now should stop: an interrupt in the status thread, or a
// thread waiting for exclusive access.
bool status_tests_stopped(server_guard &g);

// The status thread's SIGHUP handler is in place (signals may be sent).
extern std::atomic<bool> sighup_handler_installed;
// In the status thread after a ping or query uptest: runs the handler of a
// SIGHUP that arrived after the test's last wait.
void status_flush_interrupt();

// device_connected on the given files: true when both hold the same positive pid
// and that process exists.
[[nodiscard]] bool pid_files_alive(const char *pid_path, const char *lock_path);
