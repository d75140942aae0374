// Reading the disk cache file at start-up, in either format: "rv13" (the
// types with a slot only) or "rv14" (the same, then a second part with the
// sets of the other types). The file is validated strictly:
// reading stops at the first short item, bad name or out-of-order type, the
// entry being read is dropped and the entries merged before it stay. The
// file is outside input like any other: an entry whose record data does not
// fit its type, or that claims local data, is dropped with a warning and
// reading goes on behind it; flags that only local data may carry are
// cleared. It runs at start-up under one write guard; the merges append to
// the purge list, which is sorted once at the end.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "cache/cache.h"
#include "cache/cache_file.h"
#include "dns/dns.h"
#include "dns/rdata_layout.h"

namespace {

constexpr size_t INITIAL_DATA_BUFFER = 512;

// The flags an entry or a set from the file may keep: DF_LOCAL, DF_WILD and
// CF_LOCAL belong to local data, which comes from the configuration only.
constexpr uint16_t FILE_DFLAGS = DF_NEGATIVE | DF_AUTH | DF_NOCACHE;
constexpr uint16_t FILE_CFLAGS = CF_NEGATIVE | CF_AUTH | CF_NOCACHE | CF_ADDITIONAL | CF_NOPURGE | CF_ROOTSERV;

struct load_state {
    cache_store_t &store; // the store merged into, under the write guard
    FILE *f;             // the open file
    unique_malloc<unsigned char> data; // record-data buffer
    size_t data_size;    // its size
    const char *damage;  // why the entry being read is dropped, or null
    int damaged_type;    // the type of the set at fault
    bool other_types;    // reading the second part: the sets of the types without a slot
};

// Marks the entry being read as damaged (the first fault is reported).
void note_damage(load_state *s, int type, const char *why)
{
    if (!s->damage) {
        s->damage = why;
        s->damaged_type = type;
    }
}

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
    s->data.reset();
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
            auto *bigger = static_cast<unsigned char *>(realloc(s->data.get(), len));
            if (!bigger)
                out_of_memory(s, cent);
            (void)s->data.release(); // realloc moved or kept it
            s->data.reset(bigger);
            s->data_size = len;
        }
        if (!read_item(s, s->data.get(), len, "rr data"))
            return false;
        if (!rdata_fits_type(type, s->data.get(), len))
            note_damage(s, type, "record data that does not fit its type");
        if (s->damage)
            continue;
        if (!add_cent_rr(cent, type, set->ttl, set->ts, set->cflags, len, s->data.get()))
            out_of_memory(s, cent);
    }
    return true;
}

// One set header and its records; *prev_type keeps the order check. The
// second part's headers hold a 16-bit type, and only types without a slot.
bool read_rrset(load_state *s, cent_t *cent, int *prev_type)
{
    std::array<unsigned char, CACHE_OTHER_SET_HEADER_SIZE> bytes;
    size_t size = s->other_types ? CACHE_OTHER_SET_HEADER_SIZE : CACHE_SET_HEADER_SIZE;
    if (!read_item(s, bytes.data(), size, "rr header"))
        return false;
    int type = bytes[0];
    if (s->other_types) {
        uint16_t wide;
        memcpy(&wide, bytes.data(), 2);
        type = wide;
    }
    // From here on the header is read as if its type were one byte.
    const unsigned char *header = bytes.data() + (s->other_types ? 1 : 0);
    rrset_t set{};
    memcpy(&set.cflags, header + 2, 2);
    memcpy(&set.ttl, header + 4, 4);
    memcpy(&set.ts, header + 8, 4);
    if (s->other_types ? !generic_type(type) : !slotted_type(type)) {
        log_at(LOG_WARNING, "Invalid rr type encountered while reading disk cache file.");
        return false;
    }
    if (type <= *prev_type) {
        log_at(LOG_WARNING,
               "Unexpected rr type encountered (not in strict ascending order) while reading disk cache file.");
        return false;
    }
    *prev_type = type;
    if (set.cflags & CF_LOCAL)
        note_damage(s, type, "a local record set");
    else if ((set.cflags & CF_NEGATIVE) && header[1] > 0)
        note_damage(s, type, "records in a negative record set");
    set.cflags &= FILE_CFLAGS;
    if (s->damage)
        return read_records(s, cent, type, header[1], &set);
    if (!add_cent_rrset_by_type(cent, type, set.ttl, set.ts, set.cflags))
        out_of_memory(s, cent);
    return read_records(s, cent, type, header[1], &set);
}

// A label count of the closest NS or SOA domain as stored: one that does not
// fit the name counts as unknown.
uint8_t label_link(uint8_t labels, const unsigned char *name)
{
    return labels <= rhn_label_count(name) ? labels : LABELS_UNKNOWN;
}

void report_damage(const load_state *s, const unsigned char *name)
{
    std::array<char, 1024> text;
    std::array<char, 10> type_text;
    const char *type_name = s->other_types ? type_mnemonic(s->damaged_type, type_text.data())
                                           : rr_type_name(s->damaged_type);
    log_at(LOG_WARNING, "Entry %s (%s) dropped while reading disk cache file: %s.",
           rhn_to_text(name, text.data(), text.size()), type_name, s->damage);
}

// One entry, merged into the store unless it is damaged; false when reading
// stops.
bool read_entry(load_state *s)
{
    std::array<unsigned char, CACHE_ENTRY_HEADER_SIZE> header;
    if (!read_item(s, header.data(), header.size(), "cache entry header"))
        return false;
    unsigned n = header[0], k = header[1];
    uint16_t dflags;
    memcpy(&dflags, header.data() + 2, 2);
    if (s->other_types && (dflags & DF_NEGATIVE)) {
        log_at(LOG_WARNING, "Negative entry among the sets of other types while reading disk cache file.");
        return false;
    }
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
    if (!cent_init(&cent, name.data(), life[0], life[1], dflags & FILE_DFLAGS))
        out_of_memory(s, nullptr);
    cent.ns_labels = label_link(header[4], name.data());
    cent.soa_labels = label_link(header[5], name.data());
    int prev_type = 0;
    s->damage = nullptr;
    for (unsigned i = 0; i < k; i++) {
        if (!read_rrset(s, &cent, &prev_type)) {
            cent_release(&cent);
            return false;
        }
    }
    if (s->damage)
        report_damage(s, name.data());
    else
        cache_merge_stored(s->store, &cent);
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
    bool with_other_types = memcmp(version.data(), CACHE_FILE_VERSION, version.size()) == 0;
    if (!with_other_types && memcmp(version.data(), CACHE_FILE_VERSION_SLOTS_ONLY, version.size()) != 0) {
        log_at(LOG_WARNING, "Cache file %s ignored because of incompatible version identifier", path);
        return;
    }
    for (int part = 0; part < (with_other_types ? 2 : 1); part++) {
        s->other_types = part == 1;
        int32_t count;
        if (!read_item(s, &count, sizeof count, "entry count"))
            return;
        for (int32_t i = 0; i < count; i++)
            if (!read_entry(s))
                return;
    }
}

} // namespace

void cache_load_file(cache_t &cache)
{
    unique_malloc<char> path = cache_file_path();
    if (!path) {
        log_at(LOG_ERR, "Out of memory in reading cache file. Exiting.");
        fatal_stop();
    }
    FILE *f = fopen(path.get(), "re");
    if (!f) {
        std::array<char, 128> err;
        // No file yet is the first start, not a fault.
        int level = errno == ENOENT ? LOG_INFO : LOG_WARNING;
        log_at(level, "Could not open disk cache file %s: %s", path.get(),
               strerror_r(errno, err.data(), err.size()));
        return;
    }
    cache_write_guard write(cache);
    load_state s{write.store(), f, unique_malloc<unsigned char>(static_cast<unsigned char *>(malloc(INITIAL_DATA_BUFFER))),
                 INITIAL_DATA_BUFFER, nullptr, 0, false};
    if (!s.data)
        out_of_memory(&s, nullptr);
    s.store.purge.sorted = false;
    read_contents(&s, path.get());
    s.data.reset();
    fclose(f);
    if (!s.store.purge.sorted)
        sort_rrl(s.store.purge);
}
