// The figures of the "stats" command: the per-thread counters summed, the
// drops the query budget counts under its lock, and the cache's size.
#include "control/stats_report.h"

#include <ctime>
#include <mutex>
#include <pthread.h>

#include "answer/query_threads.h"
#include "cache/cache.h"
#include "frame/log.h"
#include "frame/stats.h"

namespace {

std::mutex dropped_lock;      // guards dropped_base
unsigned long dropped_base = 0; // the budget's drop count at the last reset

unsigned long budget_drops()
{
    pthread_mutex_lock(&query_thread_lock);
    unsigned long n = query_threads.queries_dropped;
    pthread_mutex_unlock(&query_thread_lock);
    return n;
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
        if (which == stat_id::queries_dropped) {
            std::lock_guard<std::mutex> hold(dropped_lock);
            value = budget_drops() - dropped_base;
        }
        out.push_back({stat_name(which), value});
    }
    out.push_back({"cache.entries", uint64_t(std::max<int32_t>(0, cache_entries.load()))});
    out.push_back({"cache.bytes", uint64_t(std::max<int32_t>(0, cache_bytes.load()))});
    time_t start = stats_start_time();
    time_t now = time(nullptr);
    out.push_back({"time.up", start && now > start ? uint64_t(now - start) : 0});
    return out;
}

void stats_figures_reset()
{
    stats_reset();
    std::lock_guard<std::mutex> hold(dropped_lock);
    dropped_base = budget_drops();
}

int stats_write(int fd, const std::vector<stats_figure> &figures)
{
    for (const stats_figure &f : figures) {
        if (int rc = fd_printf(fd, "%s %llu\n", f.name.c_str(), (unsigned long long)f.value); rc < 0)
            return rc;
    }
    return 0;
}
