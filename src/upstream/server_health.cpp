// The health table of upstream addresses: choice, outcomes, back-off, the
// log messages of state changes, and the status report's view of it.
#include "upstream/server_health.h"

#include <algorithm>
#include <array>
#include <syslog.h>
#include <unordered_map>

#include "base/guarded.h"
#include "base/log.h"
#include "base/stats.h"
#include "config/config.h"
#include "dns/helpers.h"
#include "upstream/dns_query.h"

namespace {

// What is known of one address.
struct health_entry_t {
    in_addr address;        // the address
    uint16_t port;          // its port
    bool learned;           // found by following a delegation (dropped when the table is full)
    bool probing;           // its probe query is out
    bool failure_logged;    // its first failure was logged (recovery will be)
    bool hold_logged;       // its hold-back was logged
    int32_t srtt_ms;        // smoothed round-trip time, -1 = not measured
    int32_t failures;       // failures in a row
    int32_t backoff_ms;     // the current back-off
    // Stays non-zero after the time has passed; health_success alone sets it back to 0, so an
    // address leaves the hold only through a good reply.
    int64_t held_until_ms;  // end of the back-off, 0 = not held back
    int64_t last_used_ms;   // the last choice or outcome, for dropping learned entries
    health_counts_t counts; // outcomes since the entry was made
};

// The table. The functions below that take it run with its lock held.
struct health_table_t {
    std::unordered_map<uint64_t, health_entry_t> entries; // by address and port
    // Has to match the number of entries whose learned flag is set, so entry_of and
    // drop_oldest_learned change both under the same lock.
    size_t learned = 0;                                    // learned entries in it
};
guarded<health_table_t> health_table;

// The 32 address bits sit above the 16 port bits, so two different pairs never share a key.
uint64_t key_of(in_addr address, uint16_t port) { return uint64_t(address.s_addr) << 16 | port; }

// Drops the least recently used learned entry.
void drop_oldest_learned(health_table_t &table)
{
    // Scans the whole table; end() doubles as "none found yet", and configured entries are passed
    // over.
    auto oldest = table.entries.end();
    for (auto it = table.entries.begin(); it != table.entries.end(); ++it)
        if (it->second.learned && (oldest == table.entries.end() || it->second.last_used_ms < oldest->second.last_used_ms))
            oldest = it;
    if (oldest != table.entries.end()) {
        table.entries.erase(oldest);
        table.learned--;
    }
}

// The entry of the address, made when absent. A configured use of a
// learned address makes it configured.
health_entry_t &entry_of(health_table_t &table, in_addr address, uint16_t port, bool learned, int64_t now_ms)
{
    auto [it, added] = table.entries.try_emplace(key_of(address, port));
    health_entry_t &e = it->second;
    if (added) {
        e = health_entry_t{address, port, learned, false, false, false, -1, 0, 0, 0, now_ms, {}};
        // The count goes up before the test, so the entry that exceeds the limit pushes out
        // another one and the count falls back to HEALTH_LEARNED_MAX.
        if (learned && ++table.learned > HEALTH_LEARNED_MAX) {
            // With now_ms it could tie with the others or look older than an entry touched by
            // another thread. Erasing a different element leaves the reference e valid.
            e.last_used_ms = INT64_MAX; // not the one to go
            drop_oldest_learned(table);
            e.last_used_ms = now_ms;
        }
    } else if (e.learned && !learned) {
        // Goes one way: a later learned use of a configured address leaves it configured and so
        // exempt from dropping.
        e.learned = false;
        table.learned--;
    }
    e.last_used_ms = now_ms;
    return e;
}

// The existing entry, or null.
health_entry_t *find_entry(health_table_t &table, in_addr address, uint16_t port)
{
    // Makes nothing, so an outcome that arrives after its entry was dropped or cleared is ignored
    // by the callers.
    auto it = table.entries.find(key_of(address, port));
    return it == table.entries.end() ? nullptr : &it->second;
}

void smooth_rtt(health_entry_t &e, int32_t sample)
{
    // The first sample is taken whole, later ones weigh one eighth: 80 ms with a sample of 160
    // gives (560 + 160) / 8 = 90. The 64-bit product cannot overflow.
    e.srtt_ms = e.srtt_ms < 0 ? sample : int32_t((int64_t(e.srtt_ms) * 7 + sample) / 8);
}

const char *reason_text(health_reason_t reason)
{
    switch (reason) {
    case HEALTH_TIMED_OUT: return "no reply in time";
    case HEALTH_BAD_RCODE: return "unusable reply code";
    case HEALTH_MALFORMED: return "unusable reply";
    case HEALTH_NETWORK: return "network error";
    }
    return "failure";
}

// Text of address:port for messages.
struct addr_text_t {
    std::array<char, 32> text; // the text
    addr_text_t(in_addr address, uint16_t port)
    {
        std::array<char, 20> ip;
        snprintf(text.data(), text.size(), "%s:%u", ipv4_to_text(address, ip.data(), ip.size()), unsigned(port));
    }
};

} // namespace

health_choice_t health_choose(in_addr address, uint16_t port, bool learned, int64_t now_ms, int32_t *srtt_band)
{
    // Held to the return, so that of several threads arriving when a back-off ends just one gets
    // the probe.
    auto table = health_table.lock();
    health_entry_t &e = entry_of(*table, address, port, learned, now_ms);
    *srtt_band = e.srtt_ms < 0 ? 0 : e.srtt_ms / HEALTH_RTT_BAND_MS;
    // Tests for 0 and not for the time: an address whose back-off has run out must pass a probe
    // before ordinary use.
    if (e.held_until_ms == 0)
        return HEALTH_USE;
    if (e.probing || now_ms < e.held_until_ms)
        return HEALTH_SKIP;
    e.probing = true;
    return HEALTH_PROBE;
}

bool health_in_use(in_addr address, uint16_t port)
{
    auto table = health_table.lock();
    const health_entry_t *e = find_entry(*table, address, port);
    // An unknown address counts as in use; one whose back-off is over does not until a reply has
    // cleared the hold.
    return !e || (e->held_until_ms == 0 && !e->probing);
}

void health_success(in_addr address, uint16_t port, int32_t rtt_ms, int64_t now_ms)
{
    bool recovered;
    {
        auto table = health_table.lock();
        health_entry_t *e = find_entry(*table, address, port);
        if (!e)
            return;
        // A negative sample would read as "not measured" in srtt_ms, hence the floor of 0.
        smooth_rtt(*e, std::max(rtt_ms, 0));
        e->counts.answers++;
        // Read before the flag is cleared below; the message itself waits until the lock is
        // released.
        recovered = e->failure_logged;
        e->failures = 0;
        e->backoff_ms = 0;
        e->held_until_ms = 0;
        e->probing = false;
        e->failure_logged = e->hold_logged = false;
        e->last_used_ms = now_ms;
    }
    if (recovered)
        log_at(LOG_INFO, "Upstream server %s answers again.", addr_text_t(address, port).text.data());
}

void health_failure(in_addr address, uint16_t port, health_reason_t reason, const char *detail, int64_t now_ms)
{
    bool log_first = false, log_hold = false;
    int32_t failures = 0, backoff_ms = 0;
    {
        auto table = health_table.lock();
        health_entry_t *e = find_entry(*table, address, port);
        if (!e)
            return;
        e->last_used_ms = now_ms;
        // Frees the probe slot; a failed probe then lengthens the back-off like any further
        // failure.
        e->probing = false;
        (reason == HEALTH_TIMED_OUT ? e->counts.timeouts : e->counts.errors)++;
        failures = ++e->failures;
        // A single failure is counted and logged but leaves held_until_ms alone, so the address
        // stays usable.
        if (failures >= 2) {
            // With server_backoff_max at 60, failures 2 to 8 in a row give 1, 2, 4, 8, 16, 32 and
            // 60 s. A setting below 1 acts as 1 s.
            int64_t max_ms = int64_t(std::max(cfg().server_backoff_max, 1)) * 1000;
            e->backoff_ms = int32_t(e->backoff_ms == 0 ? std::min<int64_t>(1000, max_ms)
                                                       : std::min<int64_t>(int64_t(e->backoff_ms) * 2, max_ms));
            e->held_until_ms = now_ms + e->backoff_ms;
            backoff_ms = e->backoff_ms;
            // One message per run of failures: the flag is read before it is set, and stays set
            // until a success.
            log_hold = !e->hold_logged;
            e->hold_logged = true;
        }
        log_first = !e->failure_logged;
        e->failure_logged = true;
    }
    stat_add(reason == HEALTH_TIMED_OUT ? stat_id::upstream_timeouts : stat_id::upstream_errors);
    addr_text_t text(address, port);
    if (log_first)
        log_at(LOG_WARNING, "Upstream server %s failed: %s (%s).", text.text.data(), reason_text(reason), detail);
    if (log_hold)
        log_at(LOG_WARNING, "Upstream server %s held back for %d ms after %d failures in a row (%s).",
               text.text.data(), int(backoff_ms), int(failures), reason_text(reason));
}

void health_cancelled(in_addr address, uint16_t port, int32_t waited_ms, bool probe, int64_t now_ms)
{
    auto table = health_table.lock();
    health_entry_t *e = find_entry(*table, address, port);
    if (!e)
        return;
    e->counts.cancelled++;
    // The wait is only a lower bound, so it may raise the average but not lower it: at 40 ms, a
    // wait of 120 gives 50 and a wait of 20 changes nothing. An unmeasured address stays
    // unmeasured.
    if (e->srtt_ms >= 0 && waited_ms > e->srtt_ms)
        smooth_rtt(*e, waited_ms);
    // The probe argument keeps an ordinary query sent before the hold from freeing a slot that
    // another query has taken.
    if (probe && e->probing) {
        e->probing = false;
        // Starts the same back-off afresh, without doubling it or adding a failure.
        e->held_until_ms = now_ms + std::max(e->backoff_ms, 1000);
    }
}

std::vector<health_view_t> health_snapshot(int64_t now_ms)
{
    std::vector<health_view_t> out;
    {
        auto table = health_table.lock();
        out.reserve(table->entries.size());
        for (const auto &[key, e] : table->entries) {
            int64_t held = e.held_until_ms > now_ms ? e.held_until_ms - now_ms : 0;
            out.push_back({e.address, e.port, e.learned, e.srtt_ms, e.failures, held, e.probing, e.counts});
        }
    }
    // Sorts the copy after the lock is released, so queries do not wait for it.
    std::sort(out.begin(), out.end(), [](const health_view_t &a, const health_view_t &b) {
        if (a.learned != b.learned)
            return !a.learned;
        if (a.address.s_addr != b.address.s_addr)
            return ntohl(a.address.s_addr) < ntohl(b.address.s_addr);
        return a.port < b.port;
    });
    return out;
}

int health_report(int fd)
{
    int64_t now = monotonic_ms();
    // Works from a copy, so a slow reader of fd does not hold up the table.
    std::vector<health_view_t> view = health_snapshot(now);
    int rc = fd_printf(fd, "\nUpstream health:\n================\n%lu stale answers sent, %lu prefetches.\n",
                       stale_answers_sent.load(), prefetches_started.load());
    for (const health_view_t &h : view) {
        if (rc < 0)
            break;
        std::array<char, 48> state;
        // Probing comes first because the back-off has usually run out by then; with no time left,
        // two or more failures mean the next query becomes the probe.
        if (h.probing)
            snprintf(state.data(), state.size(), "probing");
        else if (h.held_for_ms > 0)
            snprintf(state.data(), state.size(), "held back for %lld ms", (long long)h.held_for_ms);
        else
            snprintf(state.data(), state.size(), h.failures >= 2 ? "held back, next query probes" : "usable");
        std::array<char, 16> srtt;
        if (h.srtt_ms < 0)
            snprintf(srtt.data(), srtt.size(), "-");
        else
            snprintf(srtt.data(), srtt.size(), "%d ms", int(h.srtt_ms));
        rc = fd_printf(fd, "%s %s: %s, smoothed rtt %s, %d failures in a row\n", h.learned ? "learned" : "server",
                       addr_text_t(h.address, h.port).text.data(), state.data(), srtt.data(), int(h.failures));
    }
    return rc < 0 ? rc : 0;
}

void health_clear()
{
    // Entries and learned count are replaced together, which keeps them in step.
    auto table = health_table.lock();
    *table = health_table_t{};
}
