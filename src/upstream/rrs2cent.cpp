// One section of a reply into cent lists: each record's owner, type, class,
// TTL and data read within the bounds of the message, OPT pseudo-records
// summarised, records of uncacheable types or other classes skipped, and
// every other record normalised and added to the cent of its owner.
#include <array>

#include "base/log.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"
#include "upstream/rrs2cent_rdata.h"

// TYPE, CLASS, TTL and RDLENGTH of a record.
static constexpr size_t RR_FIXED_SIZE = 10;
// The DO bit within the OPT record's 16 flag bits.
static constexpr uint16_t OPT_DO_BIT = 0x8000;

// The fields of one record after its owner name.
struct rr_fields {
    unsigned type;             // TYPE
    unsigned cls;              // CLASS
    const unsigned char *ttl;  // the 4 TTL bytes
    const unsigned char *data; // RDATA
    size_t rdlen;              // RDLENGTH
};

static void note_opt(const unsigned char *msg, const unsigned char *owner, const rr_fields &f, int *opt_count,
                     opt_info_t *opt)
{
    if (++*opt_count > 1) {
        DEBUG_MSG("rrs2cent: ingnoring surplus OPT record.\n");
        return;
    }
    if (owner[0] != 0)
        DEBUG_MSG("rrs2cent: name in OPT record not empty!\n");
    opt->udp_size = uint16_t(f.cls);
    opt->ext_rcode = uint16_t(f.ttl[0] << 4 | dns_hdr_rcode(msg));
    opt->edns_version = f.ttl[1];
    opt->do_flag = f.ttl[2] >> 7;
    if (uint16_t z = get_u16(f.ttl + 2); z & ~OPT_DO_BIT)
        DEBUG_MSG("rrs2cent: Z field contains unknown nonzero bits (%04x).\n", unsigned(z));
    if (f.rdlen)
        DEBUG_MSG("rrs2cent: RDATA field in OPT record not empty!\n");
}

static read_result store_record(const unsigned char *msg, size_t msg_len, const unsigned char *owner,
                                const rr_fields &f, unsigned cflags, int32_t ts, grow_array<cent_t> **list)
{
    rdata_out out;
    if (read_result rc = normalise_rdata(msg, msg_len, f.data, f.rdlen, int(f.type), out); rc != read_result::ok)
        return rc;
    if (!add_rr_to_list(list, owner, int(f.type), int32_t(get_u32(f.ttl)), ts, cflags, int32_t(out.len), out.data))
        return read_result::out_of_memory;
    return read_result::ok;
}

// Reads one record at *pos and advances past it.
static read_result rrs2cent_one(const unsigned char *msg, size_t msg_len, const unsigned char **pos, size_t *left,
                                unsigned cflags, int32_t ts, grow_array<cent_t> **list, int *opt_count,
                                opt_info_t *opt)
{
    std::array<unsigned char, RHN_BUF_SIZE> owner;
    if (wire_result read = decompress_name(msg, msg_len, pos, left, owner.data(), nullptr); read != wire_result::ok)
        return read == wire_result::truncated ? read_result::truncated : read_result::malformed;
    if (*left < RR_FIXED_SIZE)
        return read_result::truncated;
    const unsigned char *p = *pos;
    rr_fields f{get_u16(p), get_u16(p + 2), p + 4, p + RR_FIXED_SIZE, get_u16(p + 8)};
    *pos += RR_FIXED_SIZE;
    *left -= RR_FIXED_SIZE;
    if (f.rdlen > *left)
        return read_result::truncated;
    read_result rc = read_result::ok;
    if (f.type == unsigned(T_OPT)) {
        note_opt(msg, owner.data(), f, opt_count, opt);
    } else if (cache_index(int(f.type)) < 0 || f.cls != unsigned(C_IN)) {
        DEBUG_MSG("rrs2cent: ignoring record of type %s (%d), class %s (%d).\n", rr_type_name(int(f.type)),
                  int(f.type), f.cls == unsigned(C_IN) ? "IN" : "[unknown]", int(f.cls));
    } else {
        rc = store_record(msg, msg_len, owner.data(), f, cflags, ts, list);
    }
    *pos += f.rdlen;
    *left -= f.rdlen;
    return rc;
}

read_result rrs2cent(const unsigned char *msg, size_t msg_len, const unsigned char **pos, size_t *left, int count,
                     unsigned cflags, int32_t ts, grow_array<cent_t> **list, int *opt_count, opt_info_t *opt)
{
    for (int i = 0; i < count; ++i)
        if (read_result rc = rrs2cent_one(msg, msg_len, pos, left, cflags, ts, list, opt_count, opt);
            rc != read_result::ok)
            return rc;
    return read_result::ok;
}
