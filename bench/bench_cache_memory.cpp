// Memory per cached name: what 100 000 names with one address each cost the
// process (the allocator's bytes in use, headers and rounding included, and
// the resident size), against the figure the cache counts for them. The
// names are those of the resolver comparison's zone (h000001.bench.test. …).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>

#include "cache/cache.h"
#include "config/config.h"
#include "dns/dns.h"

namespace {

constexpr int NAMES = 100000;

long rss_kb()
{
    FILE *f = fopen("/proc/self/status", "r");
    long kb = 0;
    char line[256];
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld", &kb) == 1)
            break;
    if (f)
        fclose(f);
    return kb;
}

void merge_names(cache_t &cache)
{
    int32_t now = cache_now();
    for (int i = 1; i <= NAMES; i++) {
        char text[32];
        snprintf(text, sizeof text, "h%06d.bench.test.", i);
        unsigned char name[RHN_BUF_SIZE];
        cent_t cent;
        if (!text_to_rhn(text, name) || !cent_init(&cent, name, 0, 0, 0))
            abort();
        unsigned char a[4] = {10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        add_cent_rr(&cent, T_A, 86400, now, CF_AUTH, 4, a);
        cache_merge(cache, &cent);
        cent_release(&cent);
    }
}

void BM_MemoryOf100kNames(benchmark::State &state)
{
    if (!config_edit([](global_config_t &c) { c.perm_cache = 1 << 20; })) // nothing is purged
        abort();
    for (auto _ : state) {
        malloc_trim(0);
        size_t heap_before = mallinfo2().uordblks;
        long rss_before = rss_kb();
        merge_names(process_cache());
        double heap = double(mallinfo2().uordblks - heap_before);
        double rss = double(rss_kb() - rss_before) * 1024;
        state.counters["heap_MiB"] = heap / 1048576;
        state.counters["rss_MiB"] = rss / 1048576;
        state.counters["heap_B_per_name"] = heap / NAMES;
        state.counters["accounted_B_per_name"] = double(process_cache().bytes()) / NAMES;
        cache_renew(process_cache());
    }
}
BENCHMARK(BM_MemoryOf100kNames)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
