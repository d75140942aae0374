// The daemon's one reporting facility: levelled log messages to the console or
// syslog, the debug stream, fatal stops, crash notices, formatted writes to
// descriptors and message caps (a per-kind count and a per-second cap on
// debug messages).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <syslog.h>

#include "base/guarded.h"

// The output of log_at: standard error, the debug stream and the syslog
// connection (opened and closed per message). It holds no data; holding its
// lock is what lets one message out whole, without interleaving.
struct log_output {};
extern guarded<log_output> log_lock; // serialises log_at output
extern int16_t debug_on;        // debug output is on and debug_stream is open
extern int16_t log_to_syslog;   // daemon mode: messages go to syslog (set by start-up)
extern FILE *debug_stream;      // standard output, or the debug file in daemon mode

void log_at(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_debug_cont(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal_stop();
[[noreturn]] void fatal_inconsistency(const char *unit, int line, const char *message);

// Why the daemon stops itself, kept by fatal_stop and fatal_inconsistency
// before they signal the main thread, for its shutdown to read. An
// inconsistency outranks a plain stop.
enum class fatal_cause : int {
    none = 0,          // no fatal stop: a signal from outside, an ordinary end
    stop = 1,          // a thread could not go on (fatal_stop)
    inconsistency = 2, // the daemon found its own data inconsistent (fatal_inconsistency)
};
[[nodiscard]] fatal_cause fatal_cause_seen();
// Exit status of a daemon that stopped itself: neither 0 (a requested end)
// nor 1 or 3 (start-up and configuration errors, which a restart would not
// mend), so that a supervisor restarts it.
inline constexpr int FATAL_EXIT_STATUS = 2;
void crash_report(const char *message);
int fd_printf(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Text of the console prefix "* %m/%d %T| " for the current time ("" on failure).
void log_time_prefix(char *buf, size_t size);
// Standard error is the systemd journal's stream (JOURNAL_STREAM names it):
// console lines then carry "<priority>" instead of the time.
bool stderr_is_journal();

// Debug messages written in one second at most; later ones in that second
// are dropped (with their continuations) and counted.
inline constexpr unsigned DEBUG_PER_SECOND = 1000;

// The rate cap of debug messages: the second being counted and its counts.
struct debug_cap_t {
    time_t second;          // the second whose messages are being counted
    unsigned written;       // messages written in that second
    unsigned long dropped;  // messages dropped since the last report
};

// Decides on one debug message at time now: true when it may be written.
// *report receives the number of dropped messages to report first (0: none);
// a report is due at the first message of a later second.
[[nodiscard]] bool debug_cap_admits(debug_cap_t *cap, time_t now, unsigned long *report);

// A per-kind message cap: each event counts, its message is logged only while
// the count is at most ten.
inline bool log_cap_allows(std::atomic<int> &counter) { return ++counter <= 10; }

// Debug message if debug output is on; the usual guard around log_debug.
#define DEBUG_MSG(...)                                                                                   \
    do {                                                                                                 \
        if (debug_on)                                                                                    \
            log_debug(__VA_ARGS__);                                                                      \
    } while (0)
