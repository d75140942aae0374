// Per-thread counter blocks: a thread registers its block on first use and
// folds it into the totals of ended threads when it ends. The owner writes
// its counters with relaxed atomic stores (no read-modify-write, so no
// shared cache line is locked on the hot path); readers load them relaxed.
#include "base/stats.h"

#include <atomic>
#include <vector>

#include "base/guarded.h"

namespace {

// The registry of blocks, and what ended threads and resets left. The
// counters in the blocks are atomics the owners write without the lock; the
// lock guards the list of blocks and the two sums.
struct stat_registry {
    std::vector<stat_block *> blocks;         // blocks of running threads
    std::array<uint64_t, STAT_COUNT> ended{}; // counts of ended threads
    std::array<uint64_t, STAT_COUNT> base{};  // totals at the last reset
};

guarded<stat_registry> &registry()
{
    static guarded<stat_registry> r; // built on first use, never destroyed before the threads
    return r;
}

stat_block discarded; // counts of threads past their block's end, never read

// The calling thread's block, registered for as long as the thread runs.
struct thread_stats {
    stat_block block; // this thread's counts
    thread_stats()
    {
        registry().lock()->blocks.push_back(&block);
    }
    ~thread_stats()
    {
        stat_mine = &discarded; // what the ending thread still counts is not kept
        auto r = registry().lock();
        for (size_t i = 0; i < STAT_COUNT; i++)
            r->ended[i] += block.value[i].load(std::memory_order_relaxed);
        std::erase(r->blocks, &block);
    }
};


constexpr std::array<const char *, STAT_COUNT> stat_names = {
    "num.queries.udp",       "num.queries.tcp",       "num.query.type.A",     "num.query.type.NS",
    "num.query.type.CNAME",  "num.query.type.SOA",    "num.query.type.PTR",   "num.query.type.MX",
    "num.query.type.TXT",    "num.query.type.AAAA",   "num.query.type.SRV",   "num.query.type.SVCB",
    "num.query.type.HTTPS",  "num.query.type.ANY",    "num.query.type.other", "num.answer.rcode.NOERROR",
    "num.answer.rcode.FORMERR", "num.answer.rcode.SERVFAIL", "num.answer.rcode.NXDOMAIN",
    "num.answer.rcode.NOTIMP",  "num.answer.rcode.REFUSED",  "num.answer.rcode.other",
    "num.answer.cache",      "num.answer.local",      "num.answer.upstream",  "num.answer.stale",
    "num.answer.truncated",  "num.queries.dropped",   "num.queries.net_capped", "num.tcp.net_capped",
    "num.queries.malformed", "num.upstream.queries",  "num.upstream.timeouts", "num.upstream.errors",
    "cache.names.added",     "cache.names.purged",    "num.prefetch",
};

std::atomic<time_t> start_time{0};
thread_local bool upstream_asked = false; // see stat_mark_upstream_asked

} // namespace

stat_block *stat_block_register()
{
    thread_local thread_stats mine; // registered here, folded in when the thread ends
    stat_mine = &mine.block;
    return stat_mine;
}

void stat_mark_upstream_asked() { upstream_asked = true; }

bool stat_take_upstream_asked()
{
    bool was = upstream_asked;
    upstream_asked = false;
    return was;
}

void stat_qtype(int qtype)
{
    struct type_counter {
        int type;   // query type
        stat_id which; // its counter
    };
    static constexpr type_counter types[] = {
        {1, stat_id::qtype_a},    {2, stat_id::qtype_ns},    {5, stat_id::qtype_cname}, {6, stat_id::qtype_soa},
        {12, stat_id::qtype_ptr}, {15, stat_id::qtype_mx},   {16, stat_id::qtype_txt},  {28, stat_id::qtype_aaaa},
        {33, stat_id::qtype_srv}, {64, stat_id::qtype_svcb}, {65, stat_id::qtype_https}, {255, stat_id::qtype_any},
    };
    for (const type_counter &t : types) {
        if (t.type == qtype) {
            stat_add(t.which);
            return;
        }
    }
    stat_add(stat_id::qtype_other);
}

void stat_rcode(int rcode)
{
    static constexpr stat_id rcodes[] = {stat_id::rcode_noerror,  stat_id::rcode_formerr, stat_id::rcode_servfail,
                                      stat_id::rcode_nxdomain, stat_id::rcode_notimp,  stat_id::rcode_refused};
    stat_add(rcode >= 0 && size_t(rcode) < std::size(rcodes) ? rcodes[rcode] : stat_id::rcode_other);
}

// The totals since the last reset, read under the registry's lock.
static stat_totals totals_of(const stat_registry &r)
{
    stat_totals t;
    for (size_t i = 0; i < STAT_COUNT; i++) {
        uint64_t sum = r.ended[i];
        for (const stat_block *b : r.blocks)
            sum += b->value[i].load(std::memory_order_relaxed);
        t.value[i] = sum - r.base[i];
    }
    return t;
}

stat_totals stats_read()
{
    auto r = registry().lock();
    return totals_of(*r);
}

// Read and reset under one hold of the lock, so that two resets at once do
// not both move the base.
void stats_reset()
{
    auto r = registry().lock();
    stat_totals now = totals_of(*r);
    for (size_t i = 0; i < STAT_COUNT; i++)
        r->base[i] += now.value[i];
}

const char *stat_name(stat_id which) { return stat_names[size_t(which)]; }

void stats_mark_start() { start_time.store(time(nullptr), std::memory_order_relaxed); }
time_t stats_start_time() { return start_time.load(std::memory_order_relaxed); }
