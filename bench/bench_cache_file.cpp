// Time of writing and reading the disk cache file for a store of 100 000
// names (every name an A record, every fourth also AAAA and MX records), with
// the file size, the heap the loaded store takes and the peak resident size
// of the process (which holds one such store) as counters.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache/cache.h"
#include "cache/cache_file.h"
#include "dns/dns.h"

namespace {

constexpr int NAMES = 100000;

// The first call creates the directory and later calls return the same string, so the configured
// cache_dir, file_size() and the exit handler agree on one path.
const std::string &bench_dir()
{
    static std::string dir = [] {
        char tmpl[] = "/tmp/rilvo-bench-cache-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        return std::string(tmpl);
    }();
    // The static initialiser registers the handler once. Because that happens after dir is
    // constructed, the handler runs before dir is destroyed. The file has to go first, since rmdir
    // removes only an empty directory.
    static bool cleanup = atexit([] {
        unlink((dir + CACHE_FILE_NAME).c_str());
        rmdir(dir.c_str());
    }) == 0;
    (void)cleanup;
    return dir;
}

void configure()
{
    bool published = config_edit([](global_config_t &c) {
        c.cache_dir = bench_dir();
        c.perm_cache = 1 << 20; // 1 GB: nothing is purged
    });
    if (!published)
        abort();
}

void fill_store()
{
    int32_t now = cache_now();
    for (int i = 0; i < NAMES; i++) {
        char text[64];
        snprintf(text, sizeof text, "h%d.bench.example.com.", i);
        unsigned char name[256];
        text_to_rhn(text, name);
        cent_t cent;
        cent_init(&cent, name, 0, 0, 0);
        // Spreads i over three bytes so that each name gets its own address: i = 70000 gives
        // 10.1.17.112.
        unsigned char a[4] = {10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        add_cent_rr(&cent, T_A, 3600, now, 0, 4, a);
        if (i % 4 == 0) {
            unsigned char aaaa[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(i >> 16),
                                      uint8_t(i >> 8), uint8_t(i)};
            add_cent_rr(&cent, T_AAAA, 3600, now, 0, 16, aaaa);
            // The record data is a two-byte preference of 10 followed by the exchange name. The
            // buffer has room for the longest name, but only the bytes in use are passed on.
            unsigned char mx[2 + 256] = {0, 10};
            text_to_rhn("mail.bench.example.com.", mx + 2);
            add_cent_rr(&cent, T_MX, 3600, now, 0, 2 + rhn_length(mx + 2), mx);
        }
        cache_merge(process_cache(), &cent);
        cent_release(&cent);
    }
}

void save()
{
    cache_save_file(process_cache());
}

double file_size()
{
    struct stat st;
    return stat((bench_dir() + CACHE_FILE_NAME).c_str(), &st) == 0 ? double(st.st_size) : 0;
}

// A high-water mark in kilobytes on Linux: it never falls, so a later benchmark also reports any
// higher peak of an earlier one.
double peak_rss_kb()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss);
}

void BM_cache_save_file(benchmark::State &state)
{
    configure();
    fill_store();
    for (auto _ : state)
        save();
    state.counters["file_bytes"] = file_size();
    state.counters["peak_rss_kB"] = peak_rss_kb();
    cache_renew(process_cache());
}

void BM_cache_load_file(benchmark::State &state)
{
    configure();
    fill_store();
    save();
    // Empties the store before the heap baseline is taken; otherwise the filled store would count
    // in heap_before and the difference would be far too small.
    cache_renew(process_cache());
    size_t heap_before = mallinfo2().uordblks;
    size_t heap_loaded = 0;
    int32_t counted = 0;
    for (auto _ : state) {
        cache_load_file(process_cache());
        // Only the load is timed. The readings and the renewal happen while the clock stands
        // still, and the renewal lets the next iteration load into an empty store. The counters
        // keep the values of the last iteration.
        state.PauseTiming();
        heap_loaded = mallinfo2().uordblks - heap_before;
        counted = process_cache().bytes();
        if (process_cache().entries() != NAMES)
            state.SkipWithError("not every entry was loaded");
        cache_renew(process_cache());
        state.ResumeTiming();
    }
    state.counters["store_heap_bytes"] = double(heap_loaded);
    state.counters["cache_bytes"] = double(counted);
    state.counters["peak_rss_kB"] = peak_rss_kb();
}

} // namespace

BENCHMARK(BM_cache_save_file)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_cache_load_file)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
