// Unit dns: the DNS wire primitives. Result codes, record types and classes,
// the type <-> cache slot tables and the texts of types, classes, rcodes and
// flags; header field access; name decompression, compression and suffix
// matching. Includes the name/address text helpers and the message buffer so
// that users include just this header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dns/containers.h"
#include "dns/helpers.h"
#include "dns/msgbuf.h"
#include "dns/rdata_text.h"

// ---- Result codes: DNS rcodes ----
inline constexpr int RC_OK = 0;            // no error
inline constexpr int RC_FORMAT = 1;        // format error
inline constexpr int RC_SERVFAIL = 2;      // server failure
inline constexpr int RC_NAMEERR = 3;       // name error (non-existent domain)
inline constexpr int RC_NOTIMP = 4;        // not implemented
inline constexpr int RC_REFUSED = 5;       // refused
inline constexpr int RC_BADVERS = 16;      // bad OPT version

// A DNS rcode as a type of its own, for results that are one: the 4-bit
// header field or the 12-bit extended code. The RC_* numbers above are its
// wire values. Internal outcomes of a unit (pending, truncated, out of
// memory) have enums of their own and never travel as one of these.
enum class [[nodiscard]] dns_rcode : uint16_t {
    ok = RC_OK,
    format = RC_FORMAT,
    servfail = RC_SERVFAIL,
    nxdomain = RC_NAMEERR,
    notimp = RC_NOTIMP,
    refused = RC_REFUSED,
    badvers = RC_BADVERS,
};
// The rcode of a header field or an extended one (12 bits kept).
constexpr dns_rcode rcode_from_wire(int value) { return dns_rcode(uint16_t(value & 0xfff)); }
// The number written into a header (low 4 bits) and an OPT record.
constexpr int rcode_wire(dns_rcode rc) { return int(rc); }

// How reading wire data ended, apart from any rcode: a malformed field makes
// the message a format error; a truncated one ended inside its data field
// (which the reader of a truncated message may accept).
enum class [[nodiscard]] wire_result : uint8_t {
    ok,        // read whole
    malformed, // not valid where it stands
    truncated, // the data field ended inside it
};

// ---- Record types ----
inline constexpr int T_A = 1;
inline constexpr int T_NS = 2;
inline constexpr int T_MD = 3;
inline constexpr int T_MF = 4;
inline constexpr int T_CNAME = 5;
inline constexpr int T_SOA = 6;
inline constexpr int T_MB = 7;
inline constexpr int T_MG = 8;
inline constexpr int T_MR = 9;
inline constexpr int T_NULL = 10;
inline constexpr int T_WKS = 11;
inline constexpr int T_PTR = 12;
inline constexpr int T_HINFO = 13;
inline constexpr int T_MINFO = 14;
inline constexpr int T_MX = 15;
inline constexpr int T_TXT = 16;
inline constexpr int T_RP = 17;
inline constexpr int T_AFSDB = 18;
inline constexpr int T_X25 = 19;
inline constexpr int T_ISDN = 20;
inline constexpr int T_RT = 21;
inline constexpr int T_NSAP = 22;
inline constexpr int T_NSAP_PTR = 23;
inline constexpr int T_SIG = 24;
inline constexpr int T_KEY = 25;
inline constexpr int T_PX = 26;
inline constexpr int T_GPOS = 27;
inline constexpr int T_AAAA = 28;
inline constexpr int T_LOC = 29;
inline constexpr int T_NXT = 30;
inline constexpr int T_EID = 31;
inline constexpr int T_NIMLOC = 32;
inline constexpr int T_SRV = 33;
inline constexpr int T_ATMA = 34;
inline constexpr int T_NAPTR = 35;
inline constexpr int T_KX = 36;
inline constexpr int T_CERT = 37;
inline constexpr int T_A6 = 38;
inline constexpr int T_DNAME = 39;
inline constexpr int T_SINK = 40;
inline constexpr int T_OPT = 41;
inline constexpr int T_APL = 42;
inline constexpr int T_DS = 43;
inline constexpr int T_SSHFP = 44;
inline constexpr int T_IPSECKEY = 45;
inline constexpr int T_RRSIG = 46;
inline constexpr int T_NSEC = 47;
inline constexpr int T_DNSKEY = 48;
inline constexpr int T_DHCID = 49;
inline constexpr int T_NSEC3 = 50;
inline constexpr int T_NSEC3PARAM = 51;
// Later data types known by name; their sets are kept like any other type's.
inline constexpr int T_TLSA = 52;
inline constexpr int T_CDS = 59;
inline constexpr int T_CDNSKEY = 60;
inline constexpr int T_OPENPGPKEY = 61;
inline constexpr int T_SVCB = 64;
inline constexpr int T_HTTPS = 65;
inline constexpr int T_URI = 256;
inline constexpr int T_CAA = 257;
inline constexpr int T_MIN = 1;  // lowest known record type
inline constexpr int T_MAX = 51; // highest known record type
// Query-only types.
inline constexpr int T_IXFR = 251;
inline constexpr int T_AXFR = 252;
inline constexpr int T_MAILB = 253;
inline constexpr int T_MAILA = 254;
inline constexpr int T_ANY = 255;

// ---- Classes ----
inline constexpr int C_IN = 1;
inline constexpr int C_CS = 2;
inline constexpr int C_CH = 3;
inline constexpr int C_HS = 4;
inline constexpr int C_ANY = 255;

// ---- Cache slots of record types ----
inline constexpr int NUM_CACHEABLE = 47; // slots 0..46 of a cache entry
inline constexpr int NUM_COMMON = 8;     // slots 0..7, the fixed array of a cache entry

// Slot of each type 1..51, indexed by type - 1; values above 46 are not cacheable.
inline constexpr std::array<uint16_t, T_MAX> cache_index_of_type = {
    0,  1,  8,  9,  2,  3,  10, 11, 12, 13, // A NS MD MF CNAME SOA MB MG MR NULL
    14, 4,  15, 16, 5,  6,  17, 18, 19, 20, // WKS PTR HINFO MINFO MX TXT RP AFSDB X25 ISDN
    21, 22, 23, 24, 25, 26, 27, 7,  28, 29, // RT NSAP NSAP_PTR SIG KEY PX GPOS AAAA LOC NXT
    30, 31, 32, 33, 34, 35, 36, 47, 48, 49, // EID NIMLOC SRV ATMA NAPTR KX CERT A6 DNAME SINK
    50, 37, 38, 39, 40, 41, 42, 43, 44, 45, // OPT APL DS SSHFP IPSECKEY RRSIG NSEC DNSKEY DHCID NSEC3
    46,                                     // NSEC3PARAM
};

// The cacheable types in ascending order.
inline constexpr std::array<uint16_t, NUM_CACHEABLE> cacheable_types = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
    25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51,
};

// The type held in each fixed slot 0..7.
inline constexpr std::array<uint16_t, NUM_COMMON> common_types = {T_A,   T_NS, T_CNAME, T_SOA,
                                                                  T_PTR, T_MX, T_TXT,   T_AAAA};

// Data types without a slot of their own: A6, DNAME, SINK, 52..127 and
// 256..65534 (65280 up is the private range). Their sets live in a small
// per-entry table under the cache index GENERIC_INDEX_BASE + type; the meta
// and question types 128..255, OPT, 0 and 65535 are never data.
inline constexpr int GENERIC_INDEX_BASE = 64;
inline constexpr int T_GENERIC_LOW_END = 127; // last data type below the meta range
inline constexpr int T_GENERIC_HIGH = 256;    // first data type above the meta range
inline constexpr int T_GENERIC_LAST = 65534;  // last data type (65535 is reserved)
constexpr bool generic_type(int type)
{
    return type == T_A6 || type == T_DNAME || type == T_SINK || (type > T_MAX && type <= T_GENERIC_LOW_END) ||
           (type >= T_GENERIC_HIGH && type <= T_GENERIC_LAST);
}

// Slot 0..46 of a type with a slot, GENERIC_INDEX_BASE + type for the other
// data types, -1 for any other value (meta types, OPT, 0, 65535).
constexpr int cache_index(int type)
{
    if (generic_type(type))
        return GENERIC_INDEX_BASE + type;
    if (type < T_MIN || type > T_MAX)
        return -1;
    int idx = cache_index_of_type[type - 1];
    return idx < NUM_CACHEABLE ? idx : -1;
}

// A type with a slot of its own (1..51 without A6, DNAME, SINK, OPT).
constexpr bool slotted_type(int type) { return cache_index(type) >= 0 && cache_index(type) < NUM_CACHEABLE; }

// Whether a cache index names a set of the per-entry table of other types.
constexpr bool generic_index(int index) { return index > GENERIC_INDEX_BASE; }

// Three-letter names of the cache flags, two tables without separators:
// dflags bits 0..4, then cflags bits 0..6.
inline constexpr char cache_flag_names[] = "NEGLOCAUTNOCWLDNEGLOCAUTNOCADDNOPRTS";
inline constexpr const char *dflag_names = cache_flag_names;
inline constexpr const char *cflag_names = cache_flag_names + 15;
inline constexpr int NUM_DFLAG_NAMES = 5; // names in dflag_names
inline constexpr int NUM_CFLAG_NAMES = 7; // names in cflag_names

// ---- Texts ----
const char *rr_type_name(int type);    // 1..51, else "[unknown]"
// Mnemonic of any type for texts that show every data type: the names of
// 1..51, TLSA, CDS, CDNSKEY, OPENPGPKEY, SVCB, HTTPS, URI, CAA, else
// "TYPEnnn" (RFC 3597) in buf (of at least 10 bytes).
const char *type_mnemonic(int type, char *buf);
// The type of a mnemonic or of "TYPEnnn" (case-insensitive; 1..65535), or -1.
int type_from_mnemonic(const char *text);
const char *query_type_name(int type); // 1..51 and 251..255, else "[unknown]"
const char *rr_class_name(int cls);    // 1..4 and 255, else "[unknown]"
const char *rcode_text(int rcode);     // 0..16, else "[unknown]"
inline const char *rcode_text(dns_rcode rc) { return rcode_text(rcode_wire(rc)); }
// " AA TC RD RA Z AD CD" items for the set header bits; buf of at least 21 bytes.
char *header_flags_text(const unsigned char *header, char *buf);
// Names of the set bits below count, "|"-separated, or "0"; buf of 4 * count bytes at least.
char *flags_to_text(unsigned flags, int count, const char *names, char *buf);
// Text form of 16 bytes of LOC data into buf; nullptr when invalid or too long.
char *loc_to_text(const unsigned char *data, char *buf, size_t size);

// ---- Big-endian integers ----
inline uint16_t get_u16(const unsigned char *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t get_u32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put_u16(unsigned char *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put_u32(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// ---- DNS message header (12 bytes at the start of every message) ----
inline constexpr size_t DNS_HEADER_SIZE = 12;

// The header as laid out on the wire; every field is big-endian, so access
// it through the functions below rather than directly.
struct dns_header {
    uint16_t id;      // query identifier
    uint8_t flags1;   // QR, OPCODE, AA, TC, RD
    uint8_t flags2;   // RA, Z, AD, CD, RCODE
    uint16_t qdcount; // questions
    uint16_t ancount; // answer records
    uint16_t nscount; // authority records
    uint16_t arcount; // additional records
};
static_assert(sizeof(dns_header) == DNS_HEADER_SIZE);

// Bits of the 16-bit flags word (bytes 2 and 3 of the header).
inline constexpr uint16_t DNS_QR = 0x8000;
inline constexpr uint16_t DNS_OPCODE_MASK = 0x7800;
inline constexpr uint16_t DNS_AA = 0x0400;
inline constexpr uint16_t DNS_TC = 0x0200;
inline constexpr uint16_t DNS_RD = 0x0100;
inline constexpr uint16_t DNS_RA = 0x0080;
inline constexpr uint16_t DNS_Z = 0x0040;
inline constexpr uint16_t DNS_AD = 0x0020;
inline constexpr uint16_t DNS_CD = 0x0010;
inline constexpr uint16_t DNS_RCODE_MASK = 0x000f;
inline constexpr int OPCODE_QUERY = 0; // standard query

// The four counts, as indexes for dns_hdr_count.
inline constexpr int DNS_QDCOUNT = 0;
inline constexpr int DNS_ANCOUNT = 1;
inline constexpr int DNS_NSCOUNT = 2;
inline constexpr int DNS_ARCOUNT = 3;

inline uint16_t dns_hdr_id(const unsigned char *h) { return get_u16(h); }
inline void dns_hdr_set_id(unsigned char *h, uint16_t id) { put_u16(h, id); }
inline uint16_t dns_hdr_flags(const unsigned char *h) { return get_u16(h + 2); }
inline void dns_hdr_set_flags(unsigned char *h, uint16_t f) { put_u16(h + 2, f); }
inline bool dns_hdr_flag(const unsigned char *h, uint16_t bit) { return (dns_hdr_flags(h) & bit) != 0; }
inline void dns_hdr_set_flag(unsigned char *h, uint16_t bit, bool on)
{
    uint16_t f = dns_hdr_flags(h);
    dns_hdr_set_flags(h, on ? uint16_t(f | bit) : uint16_t(f & ~bit));
}
inline int dns_hdr_opcode(const unsigned char *h) { return (dns_hdr_flags(h) & DNS_OPCODE_MASK) >> 11; }
inline void dns_hdr_set_opcode(unsigned char *h, int op)
{
    dns_hdr_set_flags(h, uint16_t((dns_hdr_flags(h) & ~DNS_OPCODE_MASK) | ((op & 0xf) << 11)));
}
inline int dns_hdr_rcode(const unsigned char *h) { return dns_hdr_flags(h) & DNS_RCODE_MASK; }
inline dns_rcode dns_hdr_rcode_of(const unsigned char *h) { return rcode_from_wire(dns_hdr_rcode(h)); }
// Stores the low 4 bits of rcode (the rest belongs in the OPT record).
inline void dns_hdr_set_rcode(unsigned char *h, int rc)
{
    dns_hdr_set_flags(h, uint16_t((dns_hdr_flags(h) & ~DNS_RCODE_MASK) | (rc & 0xf)));
}
inline uint16_t dns_hdr_count(const unsigned char *h, int which) { return get_u16(h + 4 + 2 * which); }
inline void dns_hdr_set_count(unsigned char *h, int which, uint16_t n) { put_u16(h + 4 + 2 * which, n); }
inline void dns_hdr_inc_count(unsigned char *h, int which)
{
    dns_hdr_set_count(h, which, uint16_t(dns_hdr_count(h, which) + 1));
}
inline uint16_t dns_hdr_qdcount(const unsigned char *h) { return dns_hdr_count(h, DNS_QDCOUNT); }
inline uint16_t dns_hdr_ancount(const unsigned char *h) { return dns_hdr_count(h, DNS_ANCOUNT); }
inline uint16_t dns_hdr_nscount(const unsigned char *h) { return dns_hdr_count(h, DNS_NSCOUNT); }
inline uint16_t dns_hdr_arcount(const unsigned char *h) { return dns_hdr_count(h, DNS_ARCOUNT); }

// ---- Names on the wire ----
// Longest run of compression pointers followed for one name.
inline constexpr int MAX_NAME_POINTERS = 255;
// Highest message offset a compression pointer can reach.
inline constexpr int MAX_POINTER_OFFSET = 0x3FFF;

// Reads a possibly compressed name at *pos into the 256-byte dst. *left is
// the number of bytes left in the current data field; *pos and *left move
// past the bytes the name occupies in the field. out_len (may be null)
// receives the rhn length. On failure *pos and *left stay.
wire_result decompress_name(const unsigned char *msg, size_t msg_len, const unsigned char **pos, size_t *left,
                    unsigned char *dst, unsigned *out_len);
// Writes name to dst (which will stand at message offset `offset`),
// compressed against the names recorded in *table, and records it there.
// Returns the bytes written, or 0 when memory ran out (the table is then
// freed and *table null).
unsigned compress_name(const unsigned char *name, unsigned char *dst, int offset, entry_list **table);
// Number of trailing labels the names share (case-insensitive); rest1/rest2
// (may be null) receive the offset in each name where that suffix starts.
int domain_match(const unsigned char *a, const unsigned char *b, unsigned *rest1, unsigned *rest2);
