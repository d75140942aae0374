// Reading the disk cache file at start-up. The file is validated strictly:
// reading stops at the first short item, bad name or out-of-order type, the
// entry being read is dropped and the entries merged before it stay. It runs
// alone before cache_locking is set, so the merges take no lock and append
// to the purge list, which is sorted once at the end.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache/cache.h"
#include "cache/cache_file.h"
#include "dns/dns.h"
#include "frame/log.h"

namespace {

constexpr size_t INITIAL_DATA_BUFFER = 512;

struct load_state {
    FILE *f;             // the open file
    unsigned char *data; // record-data buffer
    size_t data_size;    // its size
};

void log_read_problem(load_state *s, const char *item)
{
    const char *why = ferror(s->f) ? "Error" : feof(s->f) ? "EOF" : "Incomplete item";
    log_at(LOG_WARNING, "%s encountered while reading %s from disk cache file.", why, item);
}

// Reads exactly size bytes of the named item; logs why when it cannot.
bool read_item(load_state *s, void *dst, size_t size, const char *item)
{
    if (fread(dst, 1, size, s->f) == size)
        return true;
    log_read_problem(s, item);
    return false;
}

[[noreturn]] void out_of_memory(load_state *s, cent_t *partial)
{
    log_at(LOG_ERR, "Out of memory in reading cache file. Exiting.");
    if (partial)
        cent_release(partial);
    free(s->data);
    fclose(s->f);
    fatal_stop();
}

// Every label of the n name bytes has 1..63 bytes and ends within them.
bool valid_labels(const unsigned char *name, unsigned n)
{
    for (unsigned off = 0; off < n; off += 1u + name[off])
        if (name[off] == 0 || name[off] > RHN_MAX_LABEL || off + 1u + name[off] > n)
            return false;
    return true;
}

// The records of one set; false when reading stops.
bool read_records(load_state *s, cent_t *cent, int type, unsigned count, const rrset_t *set)
{
    for (unsigned i = 0; i < count; i++) {
        uint16_t len;
        if (!read_item(s, &len, sizeof len, "rr data length"))
            return false;
        if (len > s->data_size) {
            auto *bigger = static_cast<unsigned char *>(realloc(s->data, len));
            if (!bigger)
                out_of_memory(s, cent);
            s->data = bigger;
            s->data_size = len;
        }
        if (!read_item(s, s->data, len, "rr data"))
            return false;
        if (!add_cent_rr(cent, type, set->ttl, set->ts, set->cflags, len, s->data))
            out_of_memory(s, cent);
    }
    return true;
}

// One set header and its records; *prev_type keeps the order check.
bool read_rrset(load_state *s, cent_t *cent, int *prev_type)
{
    std::array<unsigned char, CACHE_SET_HEADER_SIZE> header;
    if (!read_item(s, header.data(), header.size(), "rr header"))
        return false;
    int type = header[0];
    rrset_t set{};
    memcpy(&set.cflags, header.data() + 2, 2);
    memcpy(&set.ttl, header.data() + 4, 4);
    memcpy(&set.ts, header.data() + 8, 4);
    if (!slotted_type(type)) {
        log_at(LOG_WARNING, "Invalid rr type encountered while reading disk cache file.");
        return false;
    }
    if (type <= *prev_type) {
        log_at(LOG_WARNING,
               "Unexpected rr type encountered (not in strict ascending order) while reading disk cache file.");
        return false;
    }
    *prev_type = type;
    if (!add_cent_rrset_by_type(cent, type, set.ttl, set.ts, set.cflags))
        out_of_memory(s, cent);
    return read_records(s, cent, type, header[1], &set);
}

// One entry, merged into the store; false when reading stops.
bool read_entry(load_state *s)
{
    std::array<unsigned char, CACHE_ENTRY_HEADER_SIZE> header;
    if (!read_item(s, header.data(), header.size(), "cache entry header"))
        return false;
    unsigned n = header[0], k = header[1];
    uint16_t dflags;
    memcpy(&dflags, header.data() + 2, 2);
    std::array<int32_t, 2> life = {0, 0}; // ttl, ts
    if ((dflags & DF_NEGATIVE) && !read_item(s, life.data(), life.size() * sizeof life[0], "cache TTL and timestamp"))
        return false;
    std::array<unsigned char, RHN_BUF_SIZE> name;
    if (n > 0 && !read_item(s, name.data(), n, "domain name"))
        return false;
    if (!valid_labels(name.data(), n)) {
        log_at(LOG_WARNING, "Invalid domain name encountered while reading disk cache file.");
        return false;
    }
    name[n] = 0;
    cent_t cent;
    if (!cent_init(&cent, name.data(), life[0], life[1], dflags))
        out_of_memory(s, nullptr);
    cent.ns_labels = header[4];
    cent.soa_labels = header[5];
    int prev_type = 0;
    for (unsigned i = 0; i < k; i++) {
        if (!read_rrset(s, &cent, &prev_type)) {
            cent_release(&cent);
            return false;
        }
    }
    cache_merge(&cent);
    cent_release(&cent);
    return true;
}

void read_contents(load_state *s, const char *path)
{
    std::array<char, sizeof CACHE_FILE_VERSION> version;
    size_t got = fread(version.data(), 1, version.size(), s->f);
    if (got < version.size()) {
        if (got > 0 || ferror(s->f)) // an empty file is ignored silently
            log_read_problem(s, "cache version identifier");
        return;
    }
    if (memcmp(version.data(), CACHE_FILE_VERSION, version.size()) != 0) {
        log_at(LOG_WARNING, "Cache file %s ignored because of incompatible version identifier", path);
        return;
    }
    int32_t count;
    if (!read_item(s, &count, sizeof count, "entry count"))
        return;
    for (int32_t i = 0; i < count; i++)
        if (!read_entry(s))
            return;
}

} // namespace

void cache_load_file()
{
    char *path = cache_file_path();
    if (!path) {
        log_at(LOG_ERR, "Out of memory in reading cache file. Exiting.");
        fatal_stop();
    }
    FILE *f = fopen(path, "re");
    if (!f) {
        std::array<char, 128> err;
        log_at(LOG_WARNING, "Could not open disk cache file %s: %s", path, strerror_r(errno, err.data(), err.size()));
        free(path);
        return;
    }
    load_state s{f, static_cast<unsigned char *>(malloc(INITIAL_DATA_BUFFER)), INITIAL_DATA_BUFFER};
    if (!s.data) {
        free(path);
        out_of_memory(&s, nullptr);
    }
    lru_sorted = 0;
    read_contents(&s, path);
    free(s.data);
    fclose(f);
    free(path);
    if (!lru_sorted) {
        sort_rrl();
        lru_sorted = 1;
    }
}
