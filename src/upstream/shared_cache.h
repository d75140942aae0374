// The shared second-level cache: an optional Redis store that a fleet of
// instances shares. A local miss asks it before the upstream servers, within
// shared_cache_timeout; an upstream answer merged locally is written to it by
// one writer thread from a bounded queue, never delaying the client. A store
// that fails or is slow is held back and probed again later, and the daemon
// answers as without it. Without the shared_cache option nothing here runs.
#pragma once

#include <cstdint>

struct cent_t;

// The shared_cache option is set (and the client library is built in).
bool shared_cache_enabled();
// Looks name up in the store and merges a valid value into the local cache;
// true when something was merged.
bool shared_cache_fetch(const unsigned char *name);
// Queues the shareable data of cent (a private copy) for writing; drops it
// when the queue is full or the store is held back.
void shared_cache_store(const cent_t *cent);
// The counters since the start, for the stats figures.
struct shared_cache_counts_t {
    uint64_t hits;           // look-ups that found a valid value
    uint64_t misses;         // look-ups that found nothing
    uint64_t writes;         // values written
    uint64_t errors;         // failed requests (connect, time-out, error reply)
    uint64_t bad_values;     // values that failed to decode
    uint64_t other_versions; // values of another version, ignored
    uint64_t dropped;        // writes dropped: queue full or store held back
    uint64_t held_back;      // look-ups skipped while held back
    bool up;                 // the store is not held back
};
shared_cache_counts_t shared_cache_counts();
// The counters for the status report; fd_printf's result.
int shared_cache_report(int fd);
// Waits until the write queue is empty or ms milliseconds passed (tests);
// true when it is empty.
bool shared_cache_drain(int ms);
