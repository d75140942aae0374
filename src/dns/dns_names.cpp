// Names on the wire: decompression of names read from messages (untrusted
// input: every read is checked against the data field and the message),
// compression of names written into messages, and the label-suffix match
// both rest on.
#include "dns/dns.h"

#include <cstring>

#include "base/log.h"

namespace {

// Progress of one name being decompressed.
struct name_reader {
    const unsigned char *msg; // the whole message
    size_t msg_len;           // its length
    unsigned char *dst;       // 256-byte output
    unsigned out;             // bytes written to dst, final zero excluded
    int pointers;             // compression pointers followed so far
};

wire_result truncated()
{
    DEBUG_MSG("decompress_name: compressed name extends outside data field.\n");
    return wire_result::truncated;
}

wire_result format_error(const char *text)
{
    DEBUG_MSG("%s", text);
    return wire_result::malformed;
}

// Label of length c at offset off (its length byte): the byte after it must
// still lie in the message and the name must stay within 256 bytes.
wire_result copy_label(name_reader &r, size_t off, unsigned c)
{
    if (off + 1 + c >= r.msg_len)
        return format_error("decompress_name: compressed name extends outside message.\n");
    if (r.out + 1 + c > unsigned(RHN_BUF_SIZE - 1)) {
        DEBUG_MSG("decompress_name: decompressed name larger than %u bytes.\n", unsigned(RHN_BUF_SIZE));
        return wire_result::malformed;
    }
    std::memcpy(r.dst + r.out, r.msg + off, 1 + c);
    r.out += 1 + c;
    return wire_result::ok;
}

wire_result label_type_error(unsigned c)
{
    if (c == 0x41)
        return format_error("decompress_name: Bit-string labels not supported.\n");
    return format_error("decompress_name: unsupported label type.\n");
}

// Pointer whose first byte is at off (the second byte must lie in the
// message): stores the target in *target.
wire_result follow_pointer(name_reader &r, size_t off, size_t *target)
{
    if (off + 1 >= r.msg_len)
        return format_error("decompress_name: compressed name extends outside message.\n");
    if (++r.pointers > MAX_NAME_POINTERS)
        return format_error("decompress_name: too many offsets in compressed name.\n");
    size_t t = size_t(r.msg[off] & 0x3f) << 8 | r.msg[off + 1];
    if (t >= r.msg_len)
        return format_error("decompress_name: offset points outside message.\n");
    *target = t;
    return wire_result::ok;
}

// The rest of the name behind the first pointer: only the message bounds
// apply. off < msg_len holds on every pass.
wire_result read_pointed(name_reader &r, size_t off)
{
    for (;;) {
        unsigned c = r.msg[off];
        if (c == 0)
            return wire_result::ok;
        wire_result rc;
        if (c <= unsigned(RHN_MAX_LABEL)) {
            rc = copy_label(r, off, c);
            off += 1 + c;
        } else if (c < 0xc0) {
            rc = label_type_error(c);
        } else {
            rc = follow_pointer(r, off, &off);
        }
        if (rc != wire_result::ok)
            return rc;
    }
}

// The part of the name inside the data field, starting at off with field
// bytes left (field >= 1 and off < msg_len on every pass). On success
// *consumed is the number of field bytes the name occupies.
wire_result read_in_field(name_reader &r, size_t off, size_t field, size_t *consumed)
{
    size_t start = off;
    for (;;) {
        unsigned c = r.msg[off];
        if (c == 0) {
            *consumed = off + 1 - start;
            return wire_result::ok;
        }
        if (c <= unsigned(RHN_MAX_LABEL)) {
            if (c >= field - 1)
                return truncated();
            if (wire_result rc = copy_label(r, off, c); rc != wire_result::ok)
                return rc;
            off += 1 + c;
            field -= 1 + c;
        } else if (c < 0xc0) {
            return label_type_error(c);
        } else {
            if (field == 1)
                return truncated();
            size_t target;
            if (wire_result rc = follow_pointer(r, off, &target); rc != wire_result::ok)
                return rc;
            *consumed = off + 2 - start;
            return read_pointed(r, target);
        }
    }
}

} // namespace

wire_result decompress_name(const unsigned char *msg, size_t msg_len, const unsigned char **pos, size_t *left,
                    unsigned char *dst, unsigned *out_len)
{
    if (*left == 0)
        return truncated();
    if (*pos < msg || size_t(*pos - msg) >= msg_len)
        return format_error("decompress_name: compressed name extends outside message.\n");
    name_reader r{msg, msg_len, dst, 0, 0};
    size_t consumed = 0;
    if (wire_result rc = read_in_field(r, size_t(*pos - msg), *left, &consumed); rc != wire_result::ok)
        return rc;
    dst[r.out] = 0;
    *pos += consumed;
    *left -= consumed;
    if (out_len)
        *out_len = r.out + 1;
    return wire_result::ok;
}

static unsigned char fold_case(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Most labels an rhn can be split into here.
static constexpr int MAX_NAME_LABELS = 128;

// Offsets of the labels of name; returns their count, *end the offset of the
// final zero.
static int split_labels(const unsigned char *name, std::array<unsigned, MAX_NAME_LABELS> &at, unsigned *end)
{
    int n = 0;
    unsigned off = 0;
    while (name[off] != 0) {
        if (n == MAX_NAME_LABELS)
            fatal_inconsistency("dns", __LINE__, "domain_match: too many name segments");
        at[n++] = off;
        off += 1u + name[off];
    }
    *end = off;
    return n;
}

static bool labels_equal(const unsigned char *a, const unsigned char *b)
{
    if (a[0] != b[0])
        return false;
    for (unsigned i = 1; i <= a[0]; i++)
        if (fold_case(a[i]) != fold_case(b[i]))
            return false;
    return true;
}

int domain_match(const unsigned char *a, const unsigned char *b, unsigned *rest1, unsigned *rest2)
{
    std::array<unsigned, MAX_NAME_LABELS> la, lb;
    unsigned ra, rb;
    int na = split_labels(a, la, &ra);
    int nb = split_labels(b, lb, &rb);
    int matched = 0;
    while (matched < na && matched < nb) {
        unsigned oa = la[na - 1 - matched], ob = lb[nb - 1 - matched];
        if (!labels_equal(a + oa, b + ob))
            break;
        ra = oa;
        rb = ob;
        matched++;
    }
    if (rest1)
        *rest1 = ra;
    if (rest2)
        *rest2 = rb;
    return matched;
}

namespace {

// Best earlier name to point into.
struct compress_match {
    int count = 0;       // labels shared
    unsigned target = 0; // message offset of the shared suffix
    unsigned prefix = 0; // bytes of the name in front of it
};

compress_match best_match(const unsigned char *name, entry_list *table)
{
    compress_match best;
    entry_list_each(table, [&](unsigned char *payload) {
        int32_t entry_offset;
        std::memcpy(&entry_offset, payload, 4);
        unsigned prefix, rest;
        int count = domain_match(name, payload + 4, &prefix, &rest);
        long target = long(entry_offset) + rest;
        if (count > best.count && target >= 0 && target <= MAX_POINTER_OFFSET) {
            best.count = count;
            best.target = unsigned(target);
            best.prefix = prefix;
        }
    });
    return best;
}

} // namespace

unsigned compress_name(const unsigned char *name, unsigned char *dst, int offset, entry_list **table)
{
    int len = rhn_length(name);
    if (len > RHN_BUF_SIZE)
        fatal_inconsistency("dns", __LINE__, "compress_name: name too long");
    compress_match best = best_match(name, *table);
    unsigned written;
    if (best.count > 0) {
        std::memcpy(dst, name, best.prefix);
        dst[best.prefix] = uint8_t(0xc0 | best.target >> 8);
        dst[best.prefix + 1] = uint8_t(best.target & 0xff);
        written = best.prefix + 2;
        if (written > unsigned(len))
            fatal_inconsistency("dns", __LINE__, "compress_name: length increased");
        if (best.prefix == 0)
            return written;
    } else {
        std::memcpy(dst, name, size_t(len));
        written = unsigned(len);
    }
    *table = entry_list_add(*table, 4 + size_t(len));
    if (!*table)
        return 0;
    int32_t entry_offset = offset;
    unsigned char *payload = entry_list_last_payload(*table);
    std::memcpy(payload, &entry_offset, 4);
    std::memcpy(payload + 4, name, size_t(len));
    return written;
}
