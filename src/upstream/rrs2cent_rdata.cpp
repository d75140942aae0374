// Record data of a reply in the cache's form: every embedded name
// decompressed into an rhn, fixed parts copied as received, and each type's
// layout checked against RDLENGTH. Every read is bounded by the record data;
// compression pointers may reach back anywhere into the message.
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "dns/dns.h"
#include "upstream/rrs2cent_rdata.h"

namespace {

// Cursor over one record's data.
struct rdata_reader {
    const unsigned char *msg; // the whole message (compression targets)
    size_t msg_len;           // its length
    const unsigned char *pos; // next byte of the record data
    size_t left;              // bytes of record data left
    int type;                 // record type, for messages
};

// Where the normalised data is written.
struct rdata_writer {
    unsigned char *buf; // output buffer
    size_t cap;         // its size
    size_t len;         // bytes written
};

read_result format_error(const rdata_reader &r, const char *what)
{
    DEBUG_MSG("rrs2cent: %s record %s.\n", rr_type_name(r.type), what);
    return read_result::malformed;
}

read_result too_short(const rdata_reader &r) { return format_error(r, "too short"); }

// Decompresses a name of the record data into w.
read_result read_name(rdata_reader &r, rdata_writer &w)
{
    if (w.cap - w.len < size_t(RHN_BUF_SIZE))
        fatal_inconsistency("dns_query", __LINE__, "rrs2cent: record data buffer too small");
    unsigned len = 0;
    // Record data holds its names whole: a cut one is malformed data too.
    if (decompress_name(r.msg, r.msg_len, &r.pos, &r.left, w.buf + w.len, &len) != wire_result::ok)
        return read_result::malformed;
    w.len += len;
    return read_result::ok;
}

// Copies n bytes as received; "too short" when fewer are left.
read_result copy_bytes(rdata_reader &r, rdata_writer &w, size_t n)
{
    if (r.left < n)
        return too_short(r);
    if (w.cap - w.len < n)
        fatal_inconsistency("dns_query", __LINE__, "rrs2cent: record data buffer too small");
    std::memcpy(w.buf + w.len, r.pos, n);
    w.len += n;
    r.pos += n;
    r.left -= n;
    return read_result::ok;
}

// Fixed part, then names, then (for SOA) a fixed tail; nothing may follow.
read_result fixed_names_tail(rdata_reader &r, rdata_writer &w, size_t head, int names, size_t tail)
{
    if (read_result rc = copy_bytes(r, w, head); rc != read_result::ok)
        return rc;
    for (int i = 0; i < names; ++i)
        if (read_result rc = read_name(r, w); rc != read_result::ok)
            return rc;
    if (read_result rc = copy_bytes(r, w, tail); rc != read_result::ok)
        return rc;
    return r.left == 0 ? read_result::ok : format_error(r, "has trailing junk");
}

// A name followed by the type bitmap.
read_result nxt_data(rdata_reader &r, rdata_writer &w)
{
    if (read_result rc = read_name(r, w); rc != read_result::ok)
        return rc;
    if (w.len + r.left > RDATA_NXT_MAX) {
        DEBUG_MSG("rrs2cent: buffer too small to process %s record.\n", rr_type_name(r.type));
        return read_result::malformed;
    }
    return copy_bytes(r, w, r.left);
}

// Order and preference, three character-strings, the replacement name.
read_result naptr_data(rdata_reader &r, rdata_writer &w)
{
    size_t off = 4;
    for (int i = 0; i < 3; ++i) {
        if (off >= r.left)
            return too_short(r);
        off += 1 + size_t(r.pos[off]);
        if (off > r.left)
            return too_short(r);
    }
    return fixed_names_tail(r, w, off, 1, 0);
}

} // namespace

bool is_plain_name(const unsigned char *bytes, size_t len)
{
    size_t limit = len < size_t(RHN_BUF_SIZE) ? len : size_t(RHN_BUF_SIZE);
    for (size_t i = 0; i < limit; i += 1 + size_t(bytes[i])) {
        if (bytes[i] == 0)
            return true;
        if (bytes[i] > RHN_MAX_LABEL)
            return false;
    }
    return false;
}

// Data with an embedded name after a fixed part of head bytes: kept byte for
// byte when the name is uncompressed, else rebuilt with the name expanded.
static read_result name_inside(rdata_reader &r, rdata_out &out, size_t head)
{
    if (r.left < head)
        return too_short(r);
    if (is_plain_name(r.pos + head, r.left - head)) {
        out.data = r.pos;
        out.len = r.left;
        return read_result::ok;
    }
    size_t cap = r.left + RHN_BUF_SIZE;
    out.owned.reset(static_cast<unsigned char *>(std::malloc(cap)));
    if (!out.owned)
        return read_result::out_of_memory;
    rdata_writer w{out.owned.get(), cap, 0};
    read_result rc = copy_bytes(r, w, head);
    if (rc == read_result::ok)
        rc = read_name(r, w);
    if (rc == read_result::ok)
        rc = copy_bytes(r, w, r.left);
    out.data = out.owned.get();
    out.len = w.len;
    return rc;
}

static read_result ipseckey_data(rdata_reader &r, rdata_out &out)
{
    if (r.left < 3)
        return too_short(r);
    unsigned gateway = r.pos[1];
    if (gateway > 3) {
        DEBUG_MSG("rrs2cent: %s record contains unsupported gateway type (%u).\n", rr_type_name(r.type), gateway);
        return read_result::malformed;
    }
    if (gateway == 3)
        return name_inside(r, out, 3);
    if ((gateway == 1 && r.left < 3 + 4) || (gateway == 2 && r.left < 3 + 16))
        return too_short(r);
    out.data = r.pos;
    out.len = r.left;
    return read_result::ok;
}

// Types whose data is a fixed part, some names and a fixed tail.
struct name_layout {
    int type;    // record type
    size_t head; // fixed bytes before the names
    int names;   // number of names
    size_t tail; // fixed bytes after the names
};

static constexpr name_layout name_layouts[] = {
    {T_NS, 0, 1, 0},    {T_MD, 0, 1, 0},    {T_MF, 0, 1, 0},  {T_CNAME, 0, 1, 0}, {T_MB, 0, 1, 0},
    {T_MG, 0, 1, 0},    {T_MR, 0, 1, 0},    {T_PTR, 0, 1, 0}, {T_MINFO, 0, 2, 0}, {T_RP, 0, 2, 0},
    {T_MX, 2, 1, 0},    {T_AFSDB, 2, 1, 0}, {T_RT, 2, 1, 0},  {T_KX, 2, 1, 0},    {T_SOA, 0, 2, 20},
    {T_PX, 2, 2, 0},    {T_SRV, 6, 1, 0},   {T_DNAME, 0, 1, 0},
};

static const name_layout *find_name_layout(int type)
{
    for (const name_layout &l : name_layouts)
        if (l.type == type)
            return &l;
    return nullptr;
}

static read_result address_data(rdata_reader &r, rdata_out &out, size_t want)
{
    if (r.left != want) {
        DEBUG_MSG("rrs2cent: %s record has length %u.\n", rr_type_name(r.type), unsigned(r.left));
        return read_result::malformed;
    }
    out.data = r.pos;
    out.len = r.left;
    return read_result::ok;
}

read_result normalise_rdata(const unsigned char *msg, size_t msg_len, const unsigned char *rdata, size_t rdlen,
                            int type, rdata_out &out)
{
    rdata_reader r{msg, msg_len, rdata, rdlen, type};
    out.data = rdata;
    out.len = rdlen;
    out.owned.reset();
    rdata_writer w{out.buf.data(), out.buf.size(), 0};
    read_result rc;
    if (const name_layout *l = find_name_layout(type))
        rc = fixed_names_tail(r, w, l->head, l->names, l->tail);
    else if (type == T_NXT)
        rc = nxt_data(r, w);
    else if (type == T_NAPTR)
        rc = naptr_data(r, w);
    else if (type == T_A)
        return address_data(r, out, 4);
    else if (type == T_AAAA)
        return address_data(r, out, 16);
    else if (type == T_IPSECKEY)
        return ipseckey_data(r, out);
    else if (type == T_RRSIG)
        return name_inside(r, out, 18);
    else if (type == T_NSEC)
        return name_inside(r, out, 0);
    else
        return read_result::ok; // every other type is kept as received
    out.data = out.buf.data();
    out.len = w.len;
    return rc;
}
