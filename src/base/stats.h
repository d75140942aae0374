// Unit stats: the daemon's counters (queries, answers by source, replies by
// rcode, upstream traffic, cache changes). Each thread counts into a block of
// its own, so that counting costs a plain add on the hot path; a reader sums
// the blocks of the running threads and what ended threads left behind.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

// What is counted. Keep stat_names (stats.cpp) in this order.
enum class stat_id : uint16_t {
    queries_udp,       // queries received over UDP
    queries_tcp,       // queries received over TCP
    qtype_a,           // queries by the type of their first question
    qtype_ns,
    qtype_cname,
    qtype_soa,
    qtype_ptr,
    qtype_mx,
    qtype_txt,
    qtype_aaaa,
    qtype_srv,
    qtype_svcb,
    qtype_https,
    qtype_any,
    qtype_other,
    rcode_noerror,     // replies by rcode
    rcode_formerr,
    rcode_servfail,
    rcode_nxdomain,
    rcode_notimp,
    rcode_refused,
    rcode_other,
    answers_cache,     // replies composed from cached data alone
    answers_local,     // replies from local (authoritative) data
    answers_upstream,  // replies that needed an upstream query
    answers_stale,     // replies carrying data past its TTL
    replies_truncated, // replies cut to the client's size with TC
    queries_dropped,   // queries refused for want of a query thread
    queries_net_capped, // queries refused: their source network held its share (proc_net_share)
    tcp_net_capped,    // TCP connections refused or closed: their network's cap (tcp_net_conn_limit)
    queries_malformed, // queries that could not be decoded
    upstream_queries,  // queries sent to upstream servers
    upstream_timeouts, // upstream queries that got no reply in time
    upstream_errors,   // upstream replies that were unusable
    cache_added,       // names added to the cache
    cache_purged,      // names removed to keep the cache within its size
    prefetches,        // cached sets refreshed before they expired
    count_             // number of counters
};
inline constexpr size_t STAT_COUNT = size_t(stat_id::count_);

// One thread's counts. Only the owning thread writes them (plain relaxed
// stores, no read-modify-write); readers load them relaxed.
struct stat_block {
    std::array<std::atomic<uint64_t>, STAT_COUNT> value{}; // by counter
};
// Registers a block for the calling thread (first use); it is folded into
// the totals when the thread ends.
stat_block *stat_block_register();
// The calling thread's block, once registered (a plain TLS pointer, so that
// the hot path pays no initialisation check of a TLS object).
inline thread_local stat_block *stat_mine = nullptr;

// Adds n to the counter in the calling thread's block.
inline void stat_add(stat_id which, uint64_t n = 1)
{
    stat_block *b = stat_mine ? stat_mine : stat_block_register();
    std::atomic<uint64_t> &c = b->value[size_t(which)];
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
// Counts the query type and the reply rcode.
void stat_qtype(int qtype);
void stat_rcode(int rcode);

// The calling thread sent a query upstream for the client query it works
// on; the next reply it counts takes (and clears) the mark.
void stat_mark_upstream_asked();
bool stat_take_upstream_asked();

// The totals since start (or since the last reset).
struct stat_totals {
    std::array<uint64_t, STAT_COUNT> value; // by counter
};
stat_totals stats_read();
// Makes the totals read as zero from now on.
void stats_reset();
// Name of a counter in the report, e.g. "num.queries.udp".
const char *stat_name(stat_id which);

// When the daemon started (set once at start-up).
void stats_mark_start();
time_t stats_start_time();
