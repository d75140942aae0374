// Unit server_health: what the daemon remembers of each upstream address
// it queries (configured ones and, in iterative mode, learned ones): a
// smoothed round-trip time and the failures in a row. An address that failed
// twice in a row is held back for a back-off of 1 s, doubling per further
// failure up to server_backoff_max; when the back-off ends one probe query
// at a time may go to it, and a good reply clears the count. This is a
// second, automatic layer below the uptests and the marks of the control
// program, which it never changes. One lock guards the table; learned
// addresses beyond HEALTH_LEARNED_MAX are dropped least recently used first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <vector>

// Learned addresses the table keeps at most.
inline constexpr size_t HEALTH_LEARNED_MAX = 4096;
// Sort band of smoothed round-trip times: addresses within one band count as
// equally fast, so that the configured or random order decides among them.
inline constexpr int32_t HEALTH_RTT_BAND_MS = 50;

// What a query to an address may be now.
enum health_choice_t {
    HEALTH_USE,   // usable: a client query may go to it
    HEALTH_PROBE, // held back, its back-off over: this query is its one probe
    HEALTH_SKIP,  // held back (or its probe is out): no client query
};

// Why a query counted against its address.
enum health_reason_t {
    HEALTH_TIMED_OUT,    // no reply within the query's time
    HEALTH_BAD_RCODE,    // SERVFAIL, REFUSED or another unusable reply code
    HEALTH_MALFORMED,    // a reply that could not be used
    HEALTH_NETWORK,      // the network refused the query (unreachable, refused)
};

// Decides for a query about to go to address:port; learned marks an
// address found by following a delegation. HEALTH_PROBE takes the probe
// slot, which health_success, health_failure or health_probe_dropped frees.
// *srtt_band receives the address's sort band (0 when not measured).
[[nodiscard]] health_choice_t health_choose(in_addr address, uint16_t port, bool learned, int64_t now_ms,
                                            int32_t *srtt_band);
// Whether the address is not held back (health_choose would say HEALTH_USE);
// changes nothing.
bool health_in_use(in_addr address, uint16_t port);
// A usable reply after rtt_ms.
void health_success(in_addr address, uint16_t port, int32_t rtt_ms, int64_t now_ms);
// A failure; detail is the reply code's text or the error, for the log.
void health_failure(in_addr address, uint16_t port, health_reason_t reason, const char *detail, int64_t now_ms);
// A query given up without an outcome after waited_ms (another server
// answered first): the round-trip time is at least that, and a probe counts
// as not done (the address stays held back for its back-off).
void health_cancelled(in_addr address, uint16_t port, int32_t waited_ms, bool probe, int64_t now_ms);

// What became of the queries to an address.
struct health_counts_t {
    uint64_t answers = 0;   // usable replies
    uint64_t timeouts = 0;  // queries without a reply in time
    uint64_t errors = 0;    // unusable replies and network errors
    uint64_t cancelled = 0; // queries given up when another server answered first
};

// One entry as the status report shows it.
struct health_view_t {
    in_addr address;       // the address
    uint16_t port;         // its port
    bool learned;          // found by following a delegation
    int32_t srtt_ms;       // smoothed round-trip time, -1 = not measured
    int32_t failures;      // failures in a row
    int64_t held_for_ms;   // rest of the back-off, 0 = not held back
    bool probing;          // its probe query is out
    health_counts_t counts; // outcomes of its queries
};
// A copy of the table, configured addresses first.
std::vector<health_view_t> health_snapshot(int64_t now_ms);
// Writes the table to fd as the status report's "Upstream health" part;
// 0, or the failed write's result.
int health_report(int fd);
// Empties the table (tests).
void health_clear();
