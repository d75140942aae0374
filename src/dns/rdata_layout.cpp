// Record data layouts as a table of steps per type, and the walk that checks
// data against them. Every read is bounded by the data's length.
#include "dns/rdata_layout.h"

#include <array>
#include <cstdint>

#include "dns/dns.h"

namespace {

// One step of a layout.
enum layout_op : uint8_t {
    L_END,     // the data ends here exactly
    L_REST,    // any bytes (perhaps none) up to the end
    L_NAME,    // one uncompressed domain name
    L_STRING,  // one character-string (length byte, then its bytes)
    L_STRINGS, // character-strings up to the end (perhaps none); ends the layout
    L_FIX2,    // fixed parts of 2, 4, 5, 6, 16, 18 and 20 bytes
    L_FIX4,
    L_FIX5,
    L_FIX6,
    L_FIX16,
    L_FIX18,
    L_FIX20,
};

// The layout of one type.
struct type_layout {
    int type;                      // record type
    std::array<layout_op, 6> ops;  // steps, ended by L_END or L_REST
};

constexpr type_layout layouts[] = {
    {T_A, {L_FIX4, L_END}},
    {T_NS, {L_NAME, L_END}},
    {T_MD, {L_NAME, L_END}},
    {T_MF, {L_NAME, L_END}},
    {T_CNAME, {L_NAME, L_END}},
    {T_SOA, {L_NAME, L_NAME, L_FIX20, L_END}},
    {T_MB, {L_NAME, L_END}},
    {T_MG, {L_NAME, L_END}},
    {T_MR, {L_NAME, L_END}},
    {T_WKS, {L_FIX5, L_REST}},
    {T_PTR, {L_NAME, L_END}},
    {T_HINFO, {L_STRING, L_STRING, L_END}},
    {T_MINFO, {L_NAME, L_NAME, L_END}},
    {T_MX, {L_FIX2, L_NAME, L_END}},
    {T_TXT, {L_STRINGS, L_END}},
    {T_RP, {L_NAME, L_NAME, L_END}},
    {T_AFSDB, {L_FIX2, L_NAME, L_END}},
    {T_X25, {L_STRING, L_END}},
    {T_ISDN, {L_STRINGS, L_END}},
    {T_RT, {L_FIX2, L_NAME, L_END}},
    {T_SIG, {L_FIX18, L_NAME, L_REST}},
    {T_KEY, {L_FIX4, L_REST}},
    {T_PX, {L_FIX2, L_NAME, L_NAME, L_END}},
    {T_GPOS, {L_STRING, L_STRING, L_STRING, L_END}},
    {T_AAAA, {L_FIX16, L_END}},
    {T_NXT, {L_NAME, L_REST}},
    {T_SRV, {L_FIX6, L_NAME, L_END}},
    {T_NAPTR, {L_FIX4, L_STRING, L_STRING, L_STRING, L_NAME, L_END}},
    {T_KX, {L_FIX2, L_NAME, L_END}},
    {T_CERT, {L_FIX5, L_REST}},
    {T_DNAME, {L_NAME, L_END}},
    {T_DS, {L_FIX4, L_REST}},
    {T_SSHFP, {L_FIX2, L_REST}},
    {T_RRSIG, {L_FIX18, L_NAME, L_REST}},
    {T_NSEC, {L_NAME, L_REST}},
    {T_DNSKEY, {L_FIX4, L_REST}},
    {T_NSEC3, {L_FIX4, L_STRING, L_STRING, L_REST}},
    {T_NSEC3PARAM, {L_FIX4, L_STRING, L_END}},
};

const type_layout *layout_of(int type)
{
    for (const type_layout &l : layouts)
        if (l.type == type)
            return &l;
    return nullptr;
}

// Length of the name at p within left bytes, or 0 when it is not whole.
size_t name_length(const unsigned char *p, size_t left)
{
    for (size_t i = 0; i < left && i < size_t(RHN_BUF_SIZE); i += 1 + size_t(p[i])) {
        if (p[i] == 0)
            return i + 1;
        if (p[i] > RHN_MAX_LABEL)
            return 0;
    }
    return 0;
}

// Length of the character-string at p within left bytes, or 0.
size_t string_length(const unsigned char *p, size_t left)
{
    return left > 0 && size_t(p[0]) < left ? 1 + size_t(p[0]) : 0;
}

// Character-strings that fill the left bytes at p exactly.
bool strings_fit(const unsigned char *p, size_t left)
{
    for (size_t used = 0, n; used < left; used += n)
        if ((n = string_length(p + used, left - used)) == 0)
            return false;
    return true;
}

// Bytes one step takes at p (left bytes remain), or 0 when it does not fit.
size_t step_length(layout_op op, const unsigned char *p, size_t left)
{
    auto fixed = [left](size_t n) { return n <= left ? n : 0; };
    switch (op) {
    case L_NAME: return name_length(p, left);
    case L_STRING: return string_length(p, left);
    case L_FIX2: return fixed(2);
    case L_FIX4: return fixed(4);
    case L_FIX5: return fixed(5);
    case L_FIX6: return fixed(6);
    case L_FIX16: return fixed(16);
    case L_FIX18: return fixed(18);
    case L_FIX20: return fixed(20);
    case L_END:
    case L_REST:
    case L_STRINGS: break; // these end the layout (rdata_fits_type)
    }
    return 0;
}

} // namespace

bool rdata_fits_type(int type, const unsigned char *data, size_t len)
{
    const type_layout *l = layout_of(type);
    if (!l)
        return true;
    size_t left = len;
    for (layout_op op : l->ops) {
        if (op == L_REST)
            return true;
        if (op == L_END)
            return left == 0;
        if (op == L_STRINGS)
            return strings_fit(data + (len - left), left);
        size_t n = step_length(op, data + (len - left), left);
        if (n == 0)
            return false;
        left -= n;
    }
    return left == 0;
}
