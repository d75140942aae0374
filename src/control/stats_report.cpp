// The figures of the "stats" command: the per-thread counters summed, the
// counts the query budget and serve-stale keep themselves, the figures of
// the upstream health table, the shared cache's counts and the cache's size.
#include "control/stats_report.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <ctime>
#include <map>
#include <tuple>

#include "answer/query_threads.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/stats.h"
#include "cache/cache.h"
#include "upstream/dns_query.h"
#include "upstream/server_health.h"
#include "upstream/shared_cache.h"

namespace {

// What the counters kept elsewhere read at the last reset. Lock order: this
// lock before the query budget's and the shared cache's health lock (their
// counts are read under it); the upstream health table is read before it
// is taken, never under it.
struct report_bases {
    unsigned long dropped = 0;              // the budget's drop count
    unsigned long stale = 0;                // stale answers sent
    unsigned long prefetch = 0;             // prefetches started
    std::map<std::string, uint64_t> server; // per-address figures by name
    shared_cache_counts_t shared{};         // the shared cache's counts
};
guarded<report_bases> bases;

unsigned long budget_drops()
{
    return query_thread_counts_now().queries_dropped;
}

// The configured upstream addresses: queries, time-outs, errors since the
// last reset and the smoothed round-trip time ("upstream.ADDRESS:PORT.NAME").
// Learned addresses of iterative resolution are many; they are summed in
// the num.upstream figures only.
void add_server_figures(std::vector<stats_figure> &out)
{
    for (const health_view_t &h : health_snapshot(monotonic_ms())) {
        if (h.learned)
            continue;
        std::array<char, INET_ADDRSTRLEN> ip;
        std::string prefix = std::string("upstream.") + ipv4_to_text(h.address, ip.data(), ip.size()) + ":" +
                             std::to_string(h.port) + ".";
        const health_counts_t &c = h.counts;
        auto b = bases.lock();
        for (auto [name, value] : {std::pair{"queries", c.answers + c.timeouts + c.errors + c.cancelled},
                                   std::pair{"timeouts", c.timeouts}, std::pair{"errors", c.errors}}) {
            std::string key = prefix + name;
            out.push_back({key, value - std::min(value, b->server[key])});
        }
        out.push_back({prefix + "srtt_ms", uint64_t(std::max(h.srtt_ms, 0))});
    }
}

// The shared cache's counts since the last reset and whether it is up
// ("shared_cache.*"), when it is configured.
void add_shared_figures(std::vector<stats_figure> &out)
{
    if (!shared_cache_enabled())
        return;
    shared_cache_counts_t c = shared_cache_counts();
    auto held = bases.lock();
    const shared_cache_counts_t &b = held->shared;
    for (auto [name, value, base] : {std::tuple{"hits", c.hits, b.hits}, {"misses", c.misses, b.misses},
                                     {"writes", c.writes, b.writes}, {"errors", c.errors, b.errors},
                                     {"decode_failures", c.bad_values, b.bad_values},
                                     {"other_versions", c.other_versions, b.other_versions},
                                     {"writes_dropped", c.dropped, b.dropped},
                                     {"lookups_held_back", c.held_back, b.held_back}})
        out.push_back({std::string("shared_cache.") + name, value - std::min(value, base)});
    out.push_back({"shared_cache.up", c.up ? 1u : 0u});
}

} // namespace

std::vector<stats_figure> stats_figures()
{
    stat_totals t = stats_read();
    std::vector<stats_figure> out;
    out.reserve(STAT_COUNT + 3);
    {
        auto b = bases.lock();
        for (size_t i = 0; i < STAT_COUNT; i++) {
            auto which = stat_id(i);
            uint64_t value = t.value[i];
            if (which == stat_id::queries_dropped)
                value = budget_drops() - b->dropped;
            else if (which == stat_id::answers_stale)
                value = stale_answers_sent.load() - b->stale;
            else if (which == stat_id::prefetches)
                value = prefetches_started.load() - b->prefetch;
            out.push_back({stat_name(which), value});
        }
    }
    add_server_figures(out);
    add_shared_figures(out);
    out.push_back({"cache.entries", uint64_t(std::max<int32_t>(0, process_cache().entries()))});
    out.push_back({"cache.bytes", uint64_t(std::max<int32_t>(0, process_cache().bytes()))});
    time_t start = stats_start_time();
    time_t now = time(nullptr);
    out.push_back({"time.up", start && now > start ? uint64_t(now - start) : 0});
    return out;
}

void stats_figures_reset()
{
    stats_reset();
    std::vector<stats_figure> servers;
    add_server_figures(servers);
    auto b = bases.lock();
    b->dropped = budget_drops();
    b->stale = stale_answers_sent.load();
    b->prefetch = prefetches_started.load();
    b->shared = shared_cache_counts();
    for (const stats_figure &f : servers) {
        if (f.name.ends_with(".srtt_ms"))
            continue;
        b->server[f.name] += f.value;
    }
}

int stats_write(int fd, const std::vector<stats_figure> &figures)
{
    for (const stats_figure &f : figures) {
        if (int rc = fd_printf(fd, "%s %llu\n", f.name.c_str(), (unsigned long long)f.value); rc < 0)
            return rc;
    }
    return 0;
}
