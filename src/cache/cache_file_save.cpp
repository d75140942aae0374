// Writing the disk cache file on the exit path. The store is purged under
// the write lock, which is then traded for a read lock so that look-ups of
// the still running threads go on while no merge changes the store during
// the write. The file is built under a temporary name next to the old one
// and renamed over it once complete and synced: a write cut short by a full
// disk or a killed process leaves the previous file whole.
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <span>
#include <utility>
#include <unistd.h>

#include "base/log.h"
#include "cache/cache.h"
#include "cache/cache_file.h"
#include "dns/dns.h"

namespace {

// Mismatches between counted sets and rrset_count logged per write.
constexpr int MAX_COUNT_WARNINGS = 10;

struct save_state {
    FILE *f;              // the temporary file
    const char *tmp_path; // its name
    int count_warnings;   // set-count mismatches logged so far
};

const char *error_text(int err, char *buf, size_t size) { return strerror_r(err, buf, size); }

std::span<const uint16_t> type_order(const cent_t *cent)
{
    if (cent->rrsets_ext)
        return cacheable_types;
    return common_types;
}

// Non-local sets of a positive entry: those that go into the file, in the
// first part (the types with a slot) or in the second (the other types).
int sets_to_write(const cent_t *cent, bool other_types)
{
    int k = 0;
    if (other_types) {
        for (int i = 0; cent->generic && i < cent->generic->count; i++)
            k += !(cent->generic->sets[size_t(i)]->cflags & CF_LOCAL);
        return k;
    }
    for (uint16_t type : type_order(cent))
        if (const rrset_t *set = cent_rrset(cent, cache_index(type)); set && !(set->cflags & CF_LOCAL))
            k++;
    return k;
}

// Whether a stored entry goes into the file part: negative and not local, or
// with a set to write there.
bool stored_written(const stored_t *entry, bool other_types)
{
    if (entry->dflags & DF_NEGATIVE)
        return !other_types && !(entry->dflags & DF_LOCAL);
    return !stored_each_set(entry, [&](const stored_set_t *set) {
        return (set->cflags & CF_LOCAL) || generic_type(set->type) != other_types;
    });
}

bool write_item(save_state *s, const void *data, size_t size, const char *item)
{
    if (fwrite(data, 1, size, s->f) == size)
        return true;
    std::array<char, 128> err;
    log_at(LOG_ERR, "Error while writing %s to disk cache: %s", item, error_text(errno, err.data(), err.size()));
    return false;
}

void check_set_count(save_state *s, const cent_t *cent)
{
    int counted = cent_set_count(cent);
    if (counted == cent->rrset_count || ++s->count_warnings > MAX_COUNT_WARNINGS)
        return;
    std::array<char, 1024> name;
    log_at(LOG_WARNING, "Counted %d rr record types for %s but cached counter=%d", counted,
           rhn_to_text(cent->name, name.data(), name.size()), cent->rrset_count);
}

// A set's header and records; the second part's header has a 16-bit type.
bool write_rrset(save_state *s, int type, const rrset_t *set, bool other_types)
{
    int r = 0;
    for (const rr_t *rr = set->rrs; rr && r < CACHE_FILE_MAX_RRS; rr = rr->next)
        r++;
    std::array<unsigned char, CACHE_OTHER_SET_HEADER_SIZE> bytes;
    unsigned char *header = bytes.data() + (other_types ? 1 : 0);
    if (other_types) {
        uint16_t wide = uint16_t(type);
        memcpy(bytes.data(), &wide, 2);
    } else {
        header[0] = uint8_t(type);
    }
    header[1] = uint8_t(r);
    memcpy(header + 2, &set->cflags, 2);
    memcpy(header + 4, &set->ttl, 4);
    memcpy(header + 8, &set->ts, 4);
    size_t size = other_types ? CACHE_OTHER_SET_HEADER_SIZE : CACHE_SET_HEADER_SIZE;
    if (!write_item(s, bytes.data(), size, "rr header"))
        return false;
    const rr_t *rr = set->rrs;
    for (int i = 0; i < r; i++, rr = rr->next) {
        // Record data comes from 16-bit wire lengths, so it always fits.
        uint16_t len = uint16_t(rr->len);
        if (!write_item(s, &len, 2, "rr data") || !write_item(s, rr_data(rr), len, "rr data"))
            return false;
    }
    return true;
}

bool write_entry(save_state *s, const cent_t *cent, bool other_types)
{
    bool negative = cent->dflags & DF_NEGATIVE;
    if (!negative && !other_types)
        check_set_count(s, cent);
    int n = rhn_length(cent->name) - 1;
    std::array<unsigned char, CACHE_ENTRY_HEADER_SIZE> header;
    header[0] = uint8_t(n);
    header[1] = uint8_t(negative ? 0 : sets_to_write(cent, other_types));
    memcpy(header.data() + 2, &cent->dflags, 2);
    header[4] = cent->ns_labels;
    header[5] = cent->soa_labels;
    if (!write_item(s, header.data(), header.size(), "cache entry header"))
        return false;
    if (negative) {
        const std::array<int32_t, 2> life = {cent->neg.ttl, cent->neg.ts};
        if (!write_item(s, life.data(), life.size() * sizeof life[0], "cache TTL and timestamp"))
            return false;
    }
    if (n > 0 && !write_item(s, cent->name, size_t(n), "domain name"))
        return false;
    if (negative)
        return true;
    if (other_types) {
        const cent_generic_t *g = cent->generic;
        for (int i = 0; i < g->count; i++)
            if (!(g->sets[size_t(i)]->cflags & CF_LOCAL) && !write_rrset(s, g->types[size_t(i)], g->sets[size_t(i)], true))
                return false;
        return true;
    }
    for (uint16_t type : type_order(cent)) {
        const rrset_t *set = cent_rrset(cent, cache_index(type));
        if (set && !(set->cflags & CF_LOCAL) && !write_rrset(s, type, set, false))
            return false;
    }
    return true;
}

bool write_contents(save_state *s, const hash_table_t &table)
{
    if (!write_item(s, CACHE_FILE_VERSION, sizeof CACHE_FILE_VERSION, "cache version identifier"))
        return false;
    // The entries with sets of the types with a slot (or negative), then
    // the entries with sets of the other types.
    for (bool other_types : {false, true}) {
        hash_cursor_t cursor;
        int32_t count = 0;
        for (const stored_t *entry = dns_hash_first(table, &cursor); entry; entry = dns_hash_next(table, &cursor))
            if (stored_written(entry, other_types))
                count++;
        if (!write_item(s, &count, sizeof count, "entry count"))
            return false;
        for (const stored_t *entry = dns_hash_first(table, &cursor); entry; entry = dns_hash_next(table, &cursor)) {
            if (!stored_written(entry, other_types))
                continue;
            // Written through its decoded copy: the file keeps the working form's order.
            unique_cent copy = stored_decode(entry, false);
            if (!copy)
                log_at(LOG_ERR, "Out of memory in writing cache file.");
            if (!copy || !write_entry(s, copy.get(), other_types))
                return false;
        }
    }
    return true;
}

// Flushes, syncs and closes the temporary file; true when all of it is on disk.
bool finish_file(save_state *s, bool written)
{
    std::array<char, 128> err;
    if (written && (fflush(s->f) != 0 || fsync(fileno(s->f)) != 0)) {
        log_at(LOG_ERR, "Could not close cache file %s after writing cache: %s", s->tmp_path,
               error_text(errno, err.data(), err.size()));
        written = false;
    }
    if (fclose(s->f) != 0 && written) {
        log_at(LOG_ERR, "Could not close cache file %s after writing cache: %s", s->tmp_path,
               error_text(errno, err.data(), err.size()));
        written = false;
    }
    return written;
}

// Makes the rename itself durable.
void sync_directory(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        return;
    unique_malloc<char> dir(strndup(path, size_t(slash - path)));
    if (!dir)
        return;
    unique_fd fd(open(*dir ? dir.get() : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        fsync(fd.get());
}

// Creates the temporary file next to path, writes it and puts it in place.
// Its name is fixed, so a write cut short by a killed process leaves at most
// one stale temporary file, which the next write replaces.
void write_cache_file(const char *path, const hash_table_t &table)
{
    std::array<char, 128> err;
    char *tmp = nullptr;
    if (asprintf(&tmp, "%s%s", path, CACHE_FILE_TMP_SUFFIX) < 0) {
        log_at(LOG_ERR, "Out of memory in writing cache file.");
        return;
    }
    unique_malloc<char> owned_tmp(tmp);
    const char *tmp_path = tmp;
    unlink(tmp_path);
    int fd = open(tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        log_at(LOG_WARNING, "Could not open disk cache file %s: %s", tmp_path,
               error_text(errno, err.data(), err.size()));
        if (fd >= 0) {
            close(fd);
            unlink(tmp_path);
        }
        return;
    }
    save_state s{f, tmp_path, 0};
    bool ok = finish_file(&s, write_contents(&s, table));
    if (ok && rename(tmp_path, path) != 0) {
        log_at(LOG_ERR, "Could not replace disk cache file %s: %s", path, error_text(errno, err.data(), err.size()));
        ok = false;
    }
    if (ok)
        sync_directory(path);
    else
        unlink(tmp_path);
}

} // namespace

void cache_save_file(cache_t &cache)
{
    unique_malloc<char> path = cache_file_path();
    if (!path) {
        log_at(LOG_ERR, "Out of memory in writing cache file.");
        return;
    }
    DEBUG_MSG("Writing cache to %s\n", path.get());
    std::optional<cache_write_guard> write = cache_write_guard::try_take(cache);
    if (!write) {
        crash_report("Lock failed; could not write disk cache.");
        return;
    }
    int64_t limit = int64_t(cfg().perm_cache) * 1024;
    cache_purge(write->store(), limit > INT32_MAX ? INT32_MAX : int32_t(limit), false);
    {
        cache_read_guard read = cache_downgrade(std::move(*write));
        write_cache_file(path.get(), read.store().table);
    }
    DEBUG_MSG("Finished writing cache to disk.\n");
}
