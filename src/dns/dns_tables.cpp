// Texts of record types, classes, rcodes, header bits and flag sets, and the
// text form of LOC record data. Pure look-ups on constant tables.
#include "dns/dns.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Indexed by type - 1, so the order must follow the type numbers: AAAA is type 28 and stands at
// index 27. The array size is fixed by T_MAX; a name left out would leave a null pointer at the
// end, which type_from_mnemonic would hand to strcasecmp.
constexpr std::array<const char *, T_MAX> type_names = {
    "A",     "NS",    "MD",       "MF",    "CNAME", "SOA",      "MB",     "MG",   "MR",     "NULL",
    "WKS",   "PTR",   "HINFO",    "MINFO", "MX",    "TXT",      "RP",     "AFSDB", "X25",   "ISDN",
    "RT",    "NSAP",  "NSAP_PTR", "SIG",   "KEY",   "PX",       "GPOS",   "AAAA", "LOC",    "NXT",
    "EID",   "NIMLOC", "SRV",     "ATMA",  "NAPTR", "KX",       "CERT",   "A6",   "DNAME",  "SINK",
    "OPT",   "APL",   "DS",       "SSHFP", "IPSECKEY", "RRSIG", "NSEC",   "DNSKEY", "DHCID", "NSEC3",
    "NSEC3PARAM",
};

// Indexed by type - T_IXFR, covering 251..255 without a gap.
constexpr std::array<const char *, 5> query_only_names = {"IXFR", "AXFR", "MAILB", "MAILA", "*"};

constexpr std::array<const char *, 4> class_names = {"IN", "CS", "CH", "HS"};

// Indexed by the rcode itself. The plain numbers 11..15 hold the places of codes without a text,
// so that 16 lands on its own entry.
constexpr std::array<const char *, 17> rcode_texts = {
    "no error",
    "query format error",
    "server failed",
    "non-existent domain",
    "not supported",
    "query refused",
    "name exists when it should not",
    "RR set exists when it should not",
    "RR set that should exist does not",
    "server not authoritative for zone",
    "name not contained in zone",
    "11",
    "12",
    "13",
    "14",
    "15",
    "bad OPT version",
};

constexpr const char *unknown_text = "[unknown]";

// Names of the later data types (above 51).
struct type_name_entry {
    int type;         // the type
    const char *name; // its mnemonic
};
// Searched from front to back by number or by name, so gaps between the numbers do no harm.
constexpr std::array<type_name_entry, 8> later_type_names = {{
    {T_TLSA, "TLSA"},
    {T_CDS, "CDS"},
    {T_CDNSKEY, "CDNSKEY"},
    {T_OPENPGPKEY, "OPENPGPKEY"},
    {T_SVCB, "SVCB"},
    {T_HTTPS, "HTTPS"},
    {T_URI, "URI"},
    {T_CAA, "CAA"},
}};

// The slot tables must agree with each other: every cacheable type has a
// distinct slot below NUM_CACHEABLE, and the common types own slots 0..7.
constexpr bool slot_tables_consistent()
{
    std::array<bool, NUM_CACHEABLE> used{};
    for (int i = 0; i < NUM_CACHEABLE; i++) {
        int t = cacheable_types[i];
        // Strictly ascending order also rules out a type listed twice.
        if (i > 0 && t <= cacheable_types[i - 1])
            return false;
        int idx = cache_index(t);
        // The sign must be tested before the index is used. A generic type listed by mistake, such
        // as A6 with index 64 + 38 = 102, would read past used, which is no constant expression
        // and so stops the build as well.
        if (idx < 0 || used[idx])
            return false;
        used[idx] = true;
    }
    for (int i = 0; i < NUM_COMMON; i++)
        if (cache_index(common_types[i]) != i)
            return false;
    // The reverse check: no type may have a slot yet be absent from cacheable_types. Of the 51
    // types, A6, DNAME, SINK and OPT have none, which leaves 47.
    int cacheable = 0;
    for (int t = T_MIN; t <= T_MAX; t++)
        cacheable += cache_index(t) >= 0 && cache_index(t) < NUM_CACHEABLE;
    return cacheable == NUM_CACHEABLE;
}
static_assert(slot_tables_consistent());

} // namespace

const char *rr_type_name(int type)
{
    if (type < T_MIN || type > T_MAX)
        return unknown_text;
    return type_names[type - 1];
}

// For a known type the result points into the constant tables and buf stays untouched, so callers
// must use the returned pointer, not buf.
const char *type_mnemonic(int type, char *buf)
{
    if (type >= T_MIN && type <= T_MAX)
        return type_names[type - 1];
    for (const type_name_entry &e : later_type_names)
        if (e.type == type)
            return e.name;
    // The mask keeps the number to five digits, so the longest text, "TYPE65535", fills the 10
    // bytes exactly with its final zero.
    std::snprintf(buf, 10, "TYPE%u", unsigned(type) & 0xffffu);
    return buf;
}

int type_from_mnemonic(const char *text)
{
    for (int t = T_MIN; t <= T_MAX; t++)
        if (strcasecmp(text, type_names[t - 1]) == 0)
            return t;
    for (const type_name_entry &e : later_type_names)
        if (strcasecmp(text, e.name) == 0)
            return e.type;
    // Refuses a bare "TYPE" and leading zeros such as "TYPE01". A lone "TYPE0" passes here and
    // fails the range check at the end.
    if (strncasecmp(text, "TYPE", 4) != 0 || !text[4] || (text[4] == '0' && text[5]))
        return -1;
    long value = 0;
    for (const char *p = text + 4; *p; p++) {
        // Stops at a sixth digit, so value never exceeds 99999 and cannot overflow.
        if (*p < '0' || *p > '9' || p - text >= 9)
            return -1;
        value = value * 10 + (*p - '0');
    }
    return value >= 1 && value <= 65535 ? int(value) : -1;
}

const char *query_type_name(int type)
{
    if (type >= T_IXFR && type <= T_ANY)
        return query_only_names[type - T_IXFR];
    return rr_type_name(type);
}

const char *rr_class_name(int cls)
{
    if (cls >= C_IN && cls <= C_HS)
        return class_names[cls - 1];
    if (cls == C_ANY)
        return "*";
    return unknown_text;
}

const char *rcode_text(int rcode)
{
    if (rcode < 0 || rcode >= int(rcode_texts.size()))
        return unknown_text;
    return rcode_texts[rcode];
}

char *header_flags_text(const unsigned char *header, char *buf)
{
    struct flag_item {
        int byte;          // header byte holding the bit
        unsigned char bit; // the bit
        const char *text;  // text appended when set
    };
    // The table order is the output order. With all seven bits set the text takes 6 * 3 + 2 = 20
    // bytes plus the final zero; header bytes 0x81 0x80 give " RD RA".
    static constexpr std::array<flag_item, 7> items = {{
        {2, 0x04, " AA"},
        {2, 0x02, " TC"},
        {2, 0x01, " RD"},
        {3, 0x80, " RA"},
        {3, 0x40, " Z"},
        {3, 0x20, " AD"},
        {3, 0x10, " CD"},
    }};
    char *p = buf;
    for (const flag_item &it : items) {
        if (header[it.byte] & it.bit) {
            size_t n = std::strlen(it.text);
            std::memcpy(p, it.text, n);
            p += n;
        }
    }
    *p = '\0';
    return buf;
}

char *flags_to_text(unsigned flags, int count, const char *names, char *buf)
{
    char *p = buf;
    // The limit of 32 keeps the shift below the width of unsigned, beyond which it is undefined.
    for (int i = 0; i < count && i < 32; i++) {
        if (!(flags & (1u << i)))
            continue;
        if (p != buf)
            *p++ = '|';
        // Name i starts at 3 * i because the table has no separators. With dflag_names, flags 0x5
        // gives "NEG|AUT".
        std::memcpy(p, names + 3 * i, 3);
        p += 3;
    }
    if (p == buf)
        *p++ = '0';
    *p = '\0';
    return buf;
}

// One LOC size or precision byte (mantissa high nibble, power of ten low
// nibble, in centimetres) as metres. False for digits above 9.
static bool loc_size_text(unsigned char byte, char *buf, size_t size)
{
    unsigned mantissa = byte >> 4;
    unsigned exponent = byte & 0x0f;
    if (exponent > 9 || mantissa > 9)
        return false;
    unsigned value = mantissa;
    int n;
    // Two powers of ten turn centimetres into metres, so only the remaining ones are multiplied
    // in: 0x13 is 1 * 10^3 cm and prints "10". Smaller exponents stay below one metre and print as
    // hundredths: 0x51 gives "0.50".
    if (exponent >= 2) {
        for (unsigned i = 2; i < exponent; i++)
            value *= 10;
        n = std::snprintf(buf, size, "%u", value);
    } else {
        if (exponent == 1)
            value *= 10;
        n = std::snprintf(buf, size, "0.%.2u", value);
    }
    return n > 0 && size_t(n) < size;
}

namespace {

// A latitude or longitude split for printing.
struct loc_angle {
    int degrees;      // whole degrees
    int minutes;      // arc minutes 0..59
    int seconds;      // arc seconds 0..59
    int thousandths;  // thousandths of an arc second
    char hemisphere;  // N/S or E/W
};

// Raw LOC angle (2^31 is the equator or prime meridian) in thousandths of an
// arc second.
loc_angle loc_split_angle(uint32_t raw, char positive, char negative)
{
    loc_angle a;
    uint32_t v;
    // Subtracting the smaller value from the larger keeps v an unsigned distance from the zero
    // line. A raw value exactly on that line counts as N or E.
    if (raw >= 0x80000000u) {
        v = raw - 0x80000000u;
        a.hemisphere = positive;
    } else {
        v = 0x80000000u - raw;
        a.hemisphere = negative;
    }
    // For example, v = 3661001 splits into 1 degree, 1 minute, 1 second and 1 thousandth.
    a.degrees = int(v / 3600000);
    a.minutes = int((v / 60000) % 60);
    a.seconds = int((v / 1000) % 60);
    a.thousandths = int(v % 1000);
    return a;
}

} // namespace

char *loc_to_text(const unsigned char *data, char *buf, size_t size)
{
    // Byte 0 is the LOC version; the layout read below holds for version 0 only.
    if (data[0] != 0)
        return nullptr;
    std::array<char, 16> sz, hp, vp;
    if (!loc_size_text(data[1], sz.data(), sz.size()) || !loc_size_text(data[2], hp.data(), hp.size()) ||
        !loc_size_text(data[3], vp.data(), vp.size()))
        return nullptr;
    loc_angle lat = loc_split_angle(get_u32(data + 4), 'N', 'S');
    loc_angle lon = loc_split_angle(get_u32(data + 8), 'E', 'W');
    uint32_t alt_raw = get_u32(data + 12);
    const char *alt_sign = "";
    uint32_t alt;
    // Altitude is in centimetres above a base 100000 m below the reference surface. The sign is
    // kept apart from the number because whole metres can be zero: 9999950 gives alt 50 and prints
    // "-0.50m", where a negative integer part would lose its minus.
    if (alt_raw < 10000000u) {
        alt_sign = "-";
        alt = 10000000u - alt_raw;
    } else {
        alt = alt_raw - 10000000u;
    }
    int n = std::snprintf(buf, size, "%d %.2d %.2d.%.3d %c %d %.2d %.2d.%.3d %c %s%d.%.2dm %sm %sm %sm",
                          lat.degrees, lat.minutes, lat.seconds, lat.thousandths, lat.hemisphere, lon.degrees,
                          lon.minutes, lon.seconds, lon.thousandths, lon.hemisphere, alt_sign, int(alt / 100),
                          int(alt % 100), sz.data(), hp.data(), vp.data());
    // A cut-off text counts as failure, though buf may already hold part of it.
    if (n < 0 || size_t(n) >= size)
        return nullptr;
    return buf;
}
