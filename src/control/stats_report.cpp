// The figures of the "stats" command: the per-thread counters summed, the
// counts the query budget and serve-stale keep themselves, the figures of
// the upstream health table, the shared cache's counts and the cache's size.
#include "control/stats_report.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <ctime>
#include <map>
#include <mutex>
#include <pthread.h>
#include <tuple>

#include "answer/query_threads.h"
#include "base/log.h"
#include "base/stats.h"
#include "cache/cache.h"
#include "upstream/dns_query.h"
#include "upstream/server_health.h"
#include "upstream/shared_cache.h"

namespace {

// What the counters kept elsewhere read at the last reset, guarded by base_lock.
std::mutex base_lock;
unsigned long dropped_base = 0;              // the budget's drop count
unsigned long stale_base = 0;                // stale answers sent
unsigned long prefetch_base = 0;             // prefetches started
std::map<std::string, uint64_t> server_base; // per-address figures by name
shared_cache_counts_t shared_base{};         // the shared cache's counts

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
        std::lock_guard<std::mutex> hold(base_lock);
        for (auto [name, value] : {std::pair{"queries", c.answers + c.timeouts + c.errors + c.cancelled},
                                   std::pair{"timeouts", c.timeouts}, std::pair{"errors", c.errors}}) {
            std::string key = prefix + name;
            out.push_back({key, value - std::min(value, server_base[key])});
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
    std::lock_guard<std::mutex> hold(base_lock);
    const shared_cache_counts_t &b = shared_base;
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
    for (size_t i = 0; i < STAT_COUNT; i++) {
        auto which = stat_id(i);
        uint64_t value = t.value[i];
        std::lock_guard<std::mutex> hold(base_lock);
        if (which == stat_id::queries_dropped)
            value = budget_drops() - dropped_base;
        else if (which == stat_id::answers_stale)
            value = stale_answers_sent.load() - stale_base;
        else if (which == stat_id::prefetches)
            value = prefetches_started.load() - prefetch_base;
        out.push_back({stat_name(which), value});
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
    std::lock_guard<std::mutex> hold(base_lock);
    dropped_base = budget_drops();
    stale_base = stale_answers_sent.load();
    prefetch_base = prefetches_started.load();
    shared_base = shared_cache_counts();
    for (const stats_figure &f : servers) {
        if (f.name.ends_with(".srtt_ms"))
            continue;
        server_base[f.name] += f.value;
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
