// Fuzz target: the disk cache reader over arbitrary file contents. Whatever
// it accepts must leave a consistent store, every name it loaded must be
// answered (for each of its types, for A and for ANY) with a reply that
// parses, and once written and read back the store must be written the same
// way again. (The first round trip may change data: the merge raises a ttl
// of 0 written for a set that arrived with CF_NOCACHE to the minimum.) A
// fatal check reached on the way ends the process, which the fuzzer reports.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "answer/dns_answer.h"
#include "base/log.h"
#include "base/process.h"
#include "cache/cache.h"
#include "cache/cache_file.h"
#include "config/config.h"
#include "dns/dns.h"
#include "fuzz_ask.h"
#include "fuzz_start.h"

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
    cache_save_file(process_cache());
}

void reload()
{
    cache_renew(process_cache());
    cache_load_file(process_cache());
    char why[256];
    check(cache_check_invariants(process_cache(), why, sizeof why));
}

// Every loaded name, for each of its types, A and ANY.
void ask_every_name()
{
    std::vector<std::vector<unsigned char>> names;
    std::vector<std::vector<int>> types;
    {
        cache_read_guard read(process_cache());
        const hash_table_t &table = read.store().table;
        hash_cursor_t cursor;
        for (const stored_t *c = dns_hash_first(table, &cursor); c; c = dns_hash_next(table, &cursor)) {
            const unsigned char *name = stored_name(c);
            names.emplace_back(name, name + rhn_length(name));
            types.emplace_back(std::vector<int>{T_A, T_ANY});
            stored_each_set(c, [&](const stored_set_t *set) {
                types.back().push_back(set->type);
                return true;
            });
        }
    }
    for (size_t i = 0; i < names.size(); i++)
        for (int type : types[i])
            fuzz_ask(names[i].data(), type);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    check(fuzz_start_cache_target(fuzz_dir()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    write_file(data, size);
    reload();
    ask_every_name();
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
    cache_write_guard write(process_cache());
    dns_hash_free_all(write.store());
    check(write.store().bytes == 0 && write.store().entries == 0 && write.store().purge.head == nullptr);
    return 0;
}
