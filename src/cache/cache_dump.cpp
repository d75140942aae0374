// The cache dump and the statistics block written to a control connection.
// The dump holds the read lock while it writes, so a slow reader of the
// connection delays writers of the cache but not other readers.
#include "cache/cache_dump.h"

#include <array>
#include <span>

#include "base/log.h"
#include "cache/cache.h"
#include "dns/dns.h"

namespace {

// Data bytes written per piece of a record line of a type without a slot.
constexpr size_t HEX_PIECE = 256;

// The line of one record of a type without a slot: its mnemonic (or
// TYPEnnn) and the whole data in the RFC 3597 text form, written in pieces.
int generic_rr_dump(int fd, const char *when, const char *mnemonic, const rr_t *rr)
{
    size_t len = size_t(rr->len);
    int r = fd_printf(fd, "%s    %-7s \\# %zu", when, mnemonic, len);
    std::array<char, 2 * HEX_PIECE + 2> hex;
    for (size_t at = 0; r >= 0 && at < len; at += HEX_PIECE) {
        size_t n = len - at < HEX_PIECE ? len - at : HEX_PIECE;
        size_t out = 0;
        if (at == 0)
            hex[out++] = ' ';
        for (size_t i = 0; i < n; i++, out += 2)
            snprintf(hex.data() + out, 3, "%02x", rr_data(rr)[at + i]);
        hex[out] = '\0';
        r = fd_printf(fd, "%s", hex.data());
    }
    return r < 0 ? r : fd_printf(fd, "\n");
}

// The lines of one record set; 0, or the negative result of a failed write.
int rrset_dump(int fd, int type, const rrset_t *set, int32_t now)
{
    std::array<char, TIME_TEXT_SIZE> when;
    cache_time_text(set->ts, now, when.data());
    if (generic_type(type)) {
        std::array<char, 10> buf;
        const char *mnemonic = type_mnemonic(type, buf.data());
        if (set->cflags & CF_NEGATIVE) {
            int r = fd_printf(fd, "%s    %-7s (negated)\n", when.data(), mnemonic);
            return r < 0 ? r : 0;
        }
        for (const rr_t *rr = set->rrs; rr; rr = rr->next)
            if (int r = generic_rr_dump(fd, when.data(), mnemonic, rr); r < 0)
                return r;
        return 0;
    }
    if (set->cflags & CF_NEGATIVE) {
        int r = fd_printf(fd, "%s    %-7s (negated)\n", when.data(), rr_type_name(type));
        return r < 0 ? r : 0;
    }
    std::array<char, RR_TEXT_SIZE> text;
    for (const rr_t *rr = set->rrs; rr; rr = rr->next) {
        rr_data_text(type, rr_data(rr), size_t(rr->len), text.data(), text.size());
        int r = fd_printf(fd, "%s    %-7s %s\n", when.data(), rr_type_name(type), text.data());
        if (r < 0)
            return r;
    }
    return 0;
}

// Whether the entry's name is top or lies below it.
bool at_or_below(const unsigned char *entry_name, const unsigned char *top)
{
    unsigned rest;
    domain_match(top, entry_name, &rest, nullptr);
    return rest == 0;
}

} // namespace

int cent_dump(int fd, const cent_t *cent)
{
    std::array<char, RR_TEXT_SIZE> name;
    int r = fd_printf(fd, "%s\n", rhn_to_text(cent->name, name.data(), name.size()));
    if (r < 0)
        return r;
    int32_t now = cache_now();
    if (cent->dflags & DF_NEGATIVE) {
        std::array<char, TIME_TEXT_SIZE> when;
        r = fd_printf(fd, "%s    (domain negated)\n", cache_time_text(cent->neg.ts, now, when.data()));
        if (r < 0)
            return r;
    } else {
        std::span<const uint16_t> types =
            cent->rrsets_ext ? std::span<const uint16_t>(cacheable_types) : std::span<const uint16_t>(common_types);
        for (uint16_t type : types) {
            const rrset_t *set = cent_rrset(cent, cache_index(type));
            if (set && (r = rrset_dump(fd, type, set, now)) < 0)
                return r;
        }
        if (cent->generic)
            for (int i = 0; i < cent->generic->count; i++)
                if ((r = rrset_dump(fd, cent->generic->types[size_t(i)], cent->generic->sets[size_t(i)], now)) < 0)
                    return r;
    }
    r = fd_printf(fd, "\n");
    return r < 0 ? r : 1;
}

// Dumps a stored entry through its decoded copy; -1 when memory runs out.
static int stored_dump(int fd, const stored_t *entry)
{
    unique_cent copy = stored_decode(entry, false);
    return copy ? cent_dump(fd, copy.get()) : -1;
}

int cache_dump(cache_t &cache, int fd, const unsigned char *name, bool exact)
{
    int result = 0;
    cache_read_guard read(cache);
    const hash_table_t &table = read.store().table;
    if (name && exact) {
        if (const stored_t *entry = dns_hash_lookup(table, name, nullptr))
            result = stored_dump(fd, entry);
    } else {
        hash_cursor_t cursor;
        for (const stored_t *entry = dns_hash_first(table, &cursor); entry; entry = dns_hash_next(table, &cursor)) {
            if (name && !at_or_below(stored_name(entry), name))
                continue;
            int r = stored_dump(fd, entry);
            if (r < 0) {
                result = r;
                break;
            }
            result = 1;
        }
    }
    return result;
}

int cache_report(const cache_t &cache, int fd)
{
    long perm = cfg().perm_cache;
    long bytes = cache.bytes();
    long entries = cache.entries();
    long limit = (perm + 10) * 1024;
    // An empty store has an average of 0 rather than the quotient 0/0.
    double average = entries ? double(bytes) / double(entries) : 0.0;
    int r = fd_printf(fd, "\nCache status:\n=============\n");
    if (r <= 0)
        return r;
    if ((r = fd_printf(fd, "%ld kB maximum disk cache size.\n", perm)) <= 0)
        return r;
    r = fd_printf(fd, "%ld of %ld bytes (%.3g%%) memory cache used in %ld entries (avg %.5g bytes/entry).\n", bytes,
                  limit, double(bytes) / double(limit) * 100, entries, average);
    return r <= 0 ? r : 0;
}
