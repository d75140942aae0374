// Encoding and strict decoding of the shared cache's stored form.
#include "cache/shared_value.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "dns/dns.h"
#include "dns/helpers.h"
#include "dns/rdata_layout.h"

namespace {

// Turns a cache entry into the byte string kept in the shared store and back. Encoding writes a
// header with the name, then the negative part or, through encode_sets, the sets still worth
// sharing; a false result can leave partial bytes in out. Decoding moves a bounds-checked reader
// over the value, stops at the first failed check, and starts the entry only after name and flags
// have passed. shared_value_keep_marks is a separate step that restores, from the local entry, the
// no-purge flag that encoding strips and decoding refuses.
constexpr std::array<char, 4> MAGIC = {'R', 'L', 'V', 'S'};
// The flags a shared entry or set may carry: local data never goes to the
// store, and a value claiming it, or the no-purge flag (data that would
// never expire), is refused.
constexpr uint16_t SHARED_DFLAGS = DF_NEGATIVE | DF_AUTH;
constexpr uint16_t SHARED_CFLAGS = CF_NEGATIVE | CF_AUTH | CF_ADDITIONAL | CF_ROOTSERV;
constexpr unsigned MAX_SETS = 128; // more than an entry can hold

void put16(std::string *o, unsigned v)
{
    o->push_back(char(v >> 8));
    o->push_back(char(v));
}

// Goes through uint32_t so that a negative number is split by its bit pattern.
void put32(std::string *o, int32_t v)
{
    uint32_t u = uint32_t(v);
    put16(o, u >> 16);
    put16(o, u & 0xffff);
}

// The data of the set that may be shared, or false. No-purge data (kept
// here past its TTL) is shared while its TTL from the answer lasts, without
// the flag: keeping it is this instance's own choice, and past its TTL it is
// not shared at all.
bool shareable(const rrset_t *set, int32_t now)
{
    // Unsigned arithmetic avoids signed overflow when the sum wraps. With ts 1000 and ttl 300, the
    // set is shareable at now 1299 (1 second left) but not at 1300.
    return !(set->cflags & (CF_LOCAL | CF_NOCACHE)) && set->ttl > 0 &&
           int32_t(uint32_t(set->ts) + uint32_t(set->ttl) - uint32_t(now)) > 0;
}

bool encode_sets(const cent_t *cent, int32_t now, std::string *out, int32_t *ttl)
{
    std::vector<std::pair<int, const rrset_t *>> sets;
    for (uint16_t type : cacheable_types)
        if (const rrset_t *set = cent_rrset(cent, cache_index(type)); set && shareable(set, now))
            sets.emplace_back(type, set);
    for (int i = 0; cent->generic && i < cent->generic->count; i++) {
        int type = cent->generic->types[size_t(i)];
        if (const rrset_t *set = cent_rrset(cent, GENERIC_INDEX_BASE + type); set && shareable(set, now))
            sets.emplace_back(type, set);
    }
    if (sets.empty())
        return false;
    // decode_set accepts only strictly ascending types, and the slot types and generic ones were
    // collected separately.
    std::sort(sets.begin(), sets.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    put16(out, unsigned(sets.size()));
    for (auto [type, set] : sets) {
        *ttl = std::max(*ttl, int32_t(uint32_t(set->ts) + uint32_t(set->ttl) - uint32_t(now)));
        // The count precedes the records in the output, so it is found first. It stops at 255, the
        // most decode_set accepts, and later records are left out.
        unsigned n = 0;
        for (const rr_t *rr = set->rrs; rr && n < SHARED_VALUE_MAX_RRS; rr = rr->next)
            n++;
        put16(out, unsigned(type));
        put16(out, set->cflags & SHARED_CFLAGS);
        put32(out, set->ts);
        put32(out, set->ttl);
        put16(out, n);
        const rr_t *rr = set->rrs;
        for (unsigned i = 0; i < n; i++, rr = rr->next) {
            put16(out, unsigned(rr->len));
            out->append(reinterpret_cast<const char *>(rr_data(rr)), size_t(rr->len));
        }
    }
    return true;
}

// A bounded reader of the value.
struct reader {
    const unsigned char *p; // next byte
    size_t left;            // bytes left
    int32_t now;            // the reader's clock
};

// A time stamp no later than the reader's clock allows.
bool ts_allowed(const reader *r, int32_t ts)
{
    // Bounds only the future side: with now 1000, a stamp of 1300 passes and 1301 is refused,
    // while a past stamp gives a negative difference and passes.
    return int32_t(uint32_t(ts) - uint32_t(r->now)) <= SHARED_VALUE_CLOCK_SLACK;
}

// On failure the reader does not move. On success *at points into the caller's buffer, so nothing
// is copied; a length of 0 succeeds even at the end.
bool take(reader *r, size_t n, const unsigned char **at)
{
    if (r->left < n)
        return false;
    *at = r->p;
    r->p += n;
    r->left -= n;
    return true;
}

bool get8(reader *r, unsigned *v)
{
    const unsigned char *b;
    if (!take(r, 1, &b))
        return false;
    *v = b[0];
    return true;
}

bool get16(reader *r, unsigned *v)
{
    const unsigned char *b;
    if (!take(r, 2, &b))
        return false;
    *v = unsigned(b[0]) << 8 | b[1];
    return true;
}

bool get32(reader *r, int32_t *v)
{
    unsigned hi, lo;
    if (!get16(r, &hi) || !get16(r, &lo))
        return false;
    *v = int32_t(uint32_t(hi) << 16 | lo);
    return true;
}

bool valid_labels(const unsigned char *name, unsigned n)
{
    // The name comes without its closing zero byte, so a zero length inside it is refused, while n
    // = 0 is the root and passes. For 7 "example" 3 "com", n is 12 and off goes 0, 8, 12.
    for (unsigned off = 0; off < n; off += 1u + name[off])
        if (name[off] == 0 || name[off] > RHN_MAX_LABEL || off + 1u + name[off] > n)
            return false;
    return true;
}

// Can be run over length bytes too: a DNS label has at most 63 bytes, which is below 'A' (65).
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool same_name(const unsigned char *a, unsigned n, const unsigned char *b)
{
    // b includes the closing zero byte and a does not, hence n + 1. This ties the value to the
    // name it was looked up under.
    if (unsigned(rhn_length(b)) != n + 1)
        return false;
    for (unsigned i = 0; i < n; i++)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// One set and its records; bad or no_memory stop the decoding.
shared_decode decode_set(reader *r, cent_t *cent, unsigned *prev_type)
{
    unsigned type, cflags, count;
    int32_t ts, ttl;
    if (!get16(r, &type) || !get16(r, &cflags) || !get32(r, &ts) || !get32(r, &ttl) || !get16(r, &count))
        return shared_decode::bad;
    // Strict ascent also rules out duplicate types, and type 0, since prev_type starts at 0. A set
    // must either be flagged negative or have records: the flag with one record is refused, as is
    // a count of 0 without it.
    if (type <= *prev_type || cache_index(int(type)) < 0 || (cflags & ~unsigned(SHARED_CFLAGS)) || ttl <= 0 ||
        !ts_allowed(r, ts) ||
        count > SHARED_VALUE_MAX_RRS || ((cflags & CF_NEGATIVE) != 0) != (count == 0))
        return shared_decode::bad;
    *prev_type = type;
    // The set is added before its records so that a negative set, which has none, exists as well.
    if (!add_cent_rrset_by_type(cent, int(type), ttl, ts, cflags))
        return shared_decode::no_memory;
    for (unsigned i = 0; i < count; i++) {
        unsigned len;
        const unsigned char *data;
        // The order matters: take proves that len bytes are present before rdata_fits_type looks
        // at them.
        if (!get16(r, &len) || !take(r, len, &data) || !rdata_fits_type(int(type), data, len))
            return shared_decode::bad;
        if (!add_cent_rr(cent, int(type), ttl, ts, cflags, int32_t(len), data))
            return shared_decode::no_memory;
    }
    return shared_decode::ok;
}

shared_decode decode_body(reader *r, const unsigned char *name, cent_t *out)
{
    unsigned n, dflags, ns_labels, soa_labels;
    const unsigned char *labels;
    if (!get8(r, &n) || !take(r, n, &labels) || !valid_labels(labels, n) || !same_name(labels, n, name))
        return shared_decode::bad;
    if (!get16(r, &dflags) || !get8(r, &ns_labels) || !get8(r, &soa_labels) || (dflags & ~unsigned(SHARED_DFLAGS)))
        return shared_decode::bad;
    int labels_here = rhn_label_count(name);
    int32_t ts = 0, ttl = 0;
    bool negative = dflags & DF_NEGATIVE;
    if (negative && (!get32(r, &ts) || !get32(r, &ttl) || ttl <= 0 || !ts_allowed(r, ts)))
        return shared_decode::bad;
    // From here on out holds an entry, so later failures go through rc to the release at the end
    // instead of returning directly. A positive entry passes zero for ttl and ts, as its sets
    // carry their own.
    if (!cent_init(out, name, ttl, ts, dflags))
        return shared_decode::no_memory;
    // A count above the name's own labels cannot be right, so it becomes unknown rather than
    // making the value bad; a stored 255 ends up the same way.
    out->ns_labels = int(ns_labels) <= labels_here ? uint8_t(ns_labels) : LABELS_UNKNOWN;
    out->soa_labels = int(soa_labels) <= labels_here ? uint8_t(soa_labels) : LABELS_UNKNOWN;
    shared_decode rc = shared_decode::ok;
    unsigned sets = 0;
    if (!negative && (!get16(r, &sets) || sets == 0 || sets > MAX_SETS))
        rc = shared_decode::bad;
    unsigned prev_type = 0;
    for (unsigned i = 0; rc == shared_decode::ok && i < sets; i++)
        rc = decode_set(r, out, &prev_type);
    // Bytes left over after the last set make the value bad, so a match in the front part alone is
    // not enough.
    if (rc == shared_decode::ok && r->left != 0)
        rc = shared_decode::bad;
    if (rc != shared_decode::ok)
        cent_release(out);
    return rc;
}

} // namespace

bool shared_value_encode(const cent_t *cent, int32_t now, std::string *out, int32_t *ttl)
{
    out->clear();
    *ttl = 0;
    // Only a negative local entry is refused as a whole; in a positive one shareable decides set
    // by set.
    if (cent->dflags & DF_LOCAL && cent->dflags & DF_NEGATIVE)
        return false;
    int n = rhn_length(cent->name) - 1;
    out->append(MAGIC.data(), MAGIC.size());
    out->push_back(char(SHARED_VALUE_VERSION));
    out->push_back(char(n));
    out->append(reinterpret_cast<const char *>(cent->name), size_t(n));
    put16(out, cent->dflags & SHARED_DFLAGS);
    out->push_back(char(cent->ns_labels));
    out->push_back(char(cent->soa_labels));
    if (!(cent->dflags & DF_NEGATIVE))
        return encode_sets(cent, now, out, ttl);
    if (cent->dflags & DF_NOCACHE)
        return false;
    *ttl = int32_t(uint32_t(cent->neg.ts) + uint32_t(cent->neg.ttl) - uint32_t(now));
    put32(out, cent->neg.ts);
    put32(out, cent->neg.ttl);
    // Both tests are needed: with ts 1010, ttl -5 and now 1000 the remaining time is 5, yet the
    // decoder would refuse that ttl.
    return *ttl > 0 && cent->neg.ttl > 0;
}

shared_decode shared_value_decode(const unsigned char *data, size_t size, const unsigned char *name, int32_t now,
                                  cent_t *out)
{
    reader r = {data, size, now};
    const unsigned char *magic;
    unsigned version;
    if (!take(&r, MAGIC.size(), &magic) || memcmp(magic, MAGIC.data(), MAGIC.size()) != 0 || !get8(&r, &version))
        return shared_decode::bad;
    // Checked before anything behind it is read, as another version may lay out the rest
    // differently.
    if (version != SHARED_VALUE_VERSION)
        return shared_decode::other_version;
    return decode_body(&r, name, out);
}

void shared_value_keep_marks(cent_t *fetched, const cent_t *local)
{
    if (!local)
        return;
    (void)cent_each_rrset(fetched, [local](int index, rrset_t *set) {
        // Sets are matched by cache index, and one that only local holds is not added. Nothing but
        // the flag is carried over; times and records stay as fetched.
        if (const rrset_t *mine = cent_rrset(local, index); mine && (mine->cflags & CF_NOPURGE))
            set->cflags |= CF_NOPURGE;
        return true;
    });
}
