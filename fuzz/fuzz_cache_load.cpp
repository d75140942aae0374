// Fuzz target: the disk cache reader over arbitrary file contents. Whatever
// it accepts must leave a consistent store, and once written and read back
// the store must be written the same way again. (The first round trip may
// change data: the merge raises a ttl of 0 written for a set that arrived
// with CF_NOCACHE to the minimum.)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "cache/cache.h"
#include "cache/cache_file.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The cache directory of this process, made on first use.
const std::string &fuzz_dir()
{
    static std::string dir = [] {
        // Shared memory keeps the writer's fsync cheap.
        char tmpl[] = "/dev/shm/rilvo-fuzz-cache-XXXXXX";
        check(mkdtemp(tmpl) != nullptr);
        return std::string(tmpl);
    }();
    static bool cleanup = atexit([] {
        unlink((dir + CACHE_FILE_NAME).c_str());
        rmdir(dir.c_str());
    }) == 0;
    (void)cleanup;
    return dir;
}

std::string cache_path() { return fuzz_dir() + CACHE_FILE_NAME; }

void write_file(const uint8_t *data, size_t size)
{
    FILE *f = fopen(cache_path().c_str(), "w");
    check(f && fwrite(data, 1, size, f) == size && fclose(f) == 0);
}

std::vector<unsigned char> read_file()
{
    std::vector<unsigned char> out;
    FILE *f = fopen(cache_path().c_str(), "r");
    check(f != nullptr);
    for (int c; (c = getc(f)) != EOF;)
        out.push_back(static_cast<unsigned char>(c));
    fclose(f);
    return out;
}

void save()
{
    cache_locking = 1;
    cache_save_file();
    cache_locking = 0;
}

void reload()
{
    dns_hash_free_all();
    cache_load_file();
    char why[256];
    check(cache_check_invariants(why, sizeof why));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    global_config.cache_dir = const_cast<char *>(fuzz_dir().c_str());
    global_config.perm_cache = 64;
    write_file(data, size);
    reload();
    int32_t start = cache_now();
    save();
    reload();
    save();
    std::vector<unsigned char> second = read_file();
    reload();
    save();
    // Data that turned stale in between would be purged the next time.
    if (cache_now() == start)
        check(read_file() == second);
    dns_hash_free_all();
    check(cache_bytes == 0 && cache_entries == 0 && lru_head == nullptr);
    return 0;
}
