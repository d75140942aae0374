// Type, class and rcode texts, cache slots of types, header and flag texts,
// LOC record text.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "dns/dns.h"

namespace {

TEST(TypeNames, RecordAndQueryTypes)
{
    struct name_case {
        int type;
        const char *rr;    // rr_type_name
        const char *query; // query_type_name
    };
    // The two functions differ only for the question types 251 to 255, which no stored record
    // carries. 52, 250 and 256 probe the edges of the named ranges.
    const name_case cases[] = {
        {0, "[unknown]", "[unknown]"},       {1, "A", "A"},
        {23, "NSAP_PTR", "NSAP_PTR"},        {28, "AAAA", "AAAA"},
        {38, "A6", "A6"},                    {41, "OPT", "OPT"},
        {51, "NSEC3PARAM", "NSEC3PARAM"},    {52, "[unknown]", "[unknown]"},
        {250, "[unknown]", "[unknown]"},     {251, "[unknown]", "IXFR"},
        {252, "[unknown]", "AXFR"},          {253, "[unknown]", "MAILB"},
        {254, "[unknown]", "MAILA"},         {255, "[unknown]", "*"},
        {256, "[unknown]", "[unknown]"},     {-1, "[unknown]", "[unknown]"},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_STREQ(rr_type_name(c.type), c.rr);
        EXPECT_STREQ(query_type_name(c.type), c.query);
    }
    // Spot checks along the whole list keep the name order honest.
    EXPECT_STREQ(rr_type_name(T_SOA), "SOA");
    EXPECT_STREQ(rr_type_name(T_PTR), "PTR");
    EXPECT_STREQ(rr_type_name(T_SRV), "SRV");
    EXPECT_STREQ(rr_type_name(T_DNAME), "DNAME");
    EXPECT_STREQ(rr_type_name(T_RRSIG), "RRSIG");
    EXPECT_STREQ(rr_type_name(T_NSEC3), "NSEC3");
}

TEST(TypeNames, ClassesAndRcodes)
{
    const std::pair<int, const char *> classes[] = {{0, "[unknown]"}, {1, "IN"}, {2, "CS"}, {3, "CH"},
                                                    {4, "HS"},        {5, "[unknown]"}, {255, "*"}};
    for (auto [cls, text] : classes)
        EXPECT_STREQ(rr_class_name(cls), text) << cls;
    // 11 and 15 have no text of their own and come back as decimal digits, while values outside
    // the table, such as 17 and -1, give "[unknown]".
    const std::pair<int, const char *> rcodes[] = {
        {0, "no error"},       {1, "query format error"},
        {3, "non-existent domain"}, {5, "query refused"},
        {10, "name not contained in zone"}, {11, "11"},
        {15, "15"},            {16, "bad OPT version"},
        {17, "[unknown]"},     {-1, "[unknown]"}};
    for (auto [rc, text] : rcodes)
        EXPECT_STREQ(rcode_text(rc), text) << rc;
}

TEST(CacheIndex, SlotsOfTypes)
{
    // Slots 0 to 7 go to frequent types regardless of their numbers; the later ones listed here
    // rise with the type number. -1 means that the type is not cached at all.
    const std::pair<int, int> slots[] = {
        {T_A, 0},     {T_NS, 1},      {T_CNAME, 2},  {T_SOA, 3},         {T_PTR, 4},   {T_MX, 5},
        {T_TXT, 6},   {T_AAAA, 7},    {T_MD, 8},     {T_MF, 9},          {T_MB, 10},   {T_WKS, 14},
        {T_HINFO, 15}, {T_RP, 17},    {T_GPOS, 27},  {T_LOC, 28},        {T_CERT, 36}, {T_APL, 37},
        {T_NSEC3PARAM, 46}, {T_OPT, -1}, {0, -1},     {T_ANY, -1},       {-5, -1},
        // Data types without a slot: the per-entry table of other types.
        {T_A6, GENERIC_INDEX_BASE + 38}, {T_DNAME, GENERIC_INDEX_BASE + 39}, {T_SINK, GENERIC_INDEX_BASE + 40},
        {52, GENERIC_INDEX_BASE + 52},   {127, GENERIC_INDEX_BASE + 127},    {T_HTTPS, GENERIC_INDEX_BASE + 65},
        {256, GENERIC_INDEX_BASE + 256}, {65280, GENERIC_INDEX_BASE + 65280}, {65534, GENERIC_INDEX_BASE + 65534},
        // Meta and question types, and the reserved ends, stay outside.
        {128, -1},    {T_AXFR, -1},   {65535, -1},   {65536, -1},
    };
    for (auto [type, slot] : slots)
        EXPECT_EQ(cache_index(type), slot) << rr_type_name(type);
    // The raw table is indexed by type - 1 and holds numbers for these two types as well, yet
    // cache_index answers with a generic index for A6 and -1 for OPT. Code that reads the table
    // directly must not take 47 or 50 for the result of cache_index.
    EXPECT_EQ(cache_index_of_type[T_A6 - 1], 47);
    EXPECT_EQ(cache_index_of_type[T_OPT - 1], 50);

    // Walking cacheable_types visits every slot once, in ascending type order.
    std::array<int, NUM_CACHEABLE> seen{};
    for (int i = 0; i < NUM_CACHEABLE; i++) {
        if (i > 0) {
            // Strictly ascending order also rules out duplicates.
            EXPECT_LT(cacheable_types[i - 1], cacheable_types[i]);
        }
        int slot = cache_index(cacheable_types[i]);
        // Stops the test before a -1 could be used as an array index.
        ASSERT_GE(slot, 0);
        seen[slot]++;
    }
    // NUM_CACHEABLE increments spread over as many counters leave 1 in each only if no slot is
    // shared or skipped.
    for (int s : seen)
        EXPECT_EQ(s, 1);
    // Neighbours in the list although their type numbers are not: A6, DNAME, SINK and OPT lie
    // between them and are left out.
    EXPECT_EQ(cacheable_types[36], T_CERT);
    EXPECT_EQ(cacheable_types[37], T_APL);
    // The position in common_types is itself the slot, so reordering that list means changing the
    // slot table too.
    for (int i = 0; i < NUM_COMMON; i++)
        EXPECT_EQ(cache_index(common_types[i]), i);
}

TEST(FlagTexts, HeaderBits)
{
    unsigned char h[12] = {};
    // Just large enough for all seven flags: six texts of 3 characters and " Z" make 20, plus the
    // terminator.
    char buf[21];
    EXPECT_STREQ(header_flags_text(h, buf), "");
    h[2] = 0xFF;
    h[3] = 0xFF;
    EXPECT_STREQ(header_flags_text(h, buf), " AA TC RD RA Z AD CD");
    h[2] = 0x80 | 0x78 | 0x01; // QR and opcode have no text
    h[3] = 0x40 | 0x0F;        // nor the rcode
    EXPECT_STREQ(header_flags_text(h, buf), " RD Z");
}

TEST(FlagTexts, FlagNames)
{
    char buf[64];
    EXPECT_STREQ(flags_to_text(0, NUM_DFLAG_NAMES, dflag_names, buf), "0");
    // Bit n selects name n, so 0x11 (bits 0 and 4) gives the first and the fifth name.
    EXPECT_STREQ(flags_to_text(0x11, NUM_DFLAG_NAMES, dflag_names, buf), "NEG|WLD");
    EXPECT_STREQ(flags_to_text(0x06, NUM_CFLAG_NAMES, cflag_names, buf), "LOC|AUT");
    EXPECT_STREQ(flags_to_text(0x7F, NUM_CFLAG_NAMES, cflag_names, buf), "NEG|LOC|AUT|NOC|ADD|NOP|RTS");
    EXPECT_STREQ(flags_to_text(0xE0, NUM_DFLAG_NAMES, dflag_names, buf), "0"); // bits past the names
    // Bit 4 is named and bit 5 is not; the unnamed bit is dropped without a trace when another one
    // has a name.
    EXPECT_STREQ(flags_to_text(0x30, NUM_DFLAG_NAMES, dflag_names, buf), "WLD");
}

// LOC data from its fields.
std::array<unsigned char, 16> loc(uint8_t size, uint8_t hp, uint8_t vp, uint32_t lat, uint32_t lon, uint32_t alt)
{
    // Byte 0 is the version and stays 0, the only value the tests below see accepted.
    std::array<unsigned char, 16> d{};
    d[1] = size;
    d[2] = hp;
    d[3] = vp;
    put_u32(d.data() + 4, lat);
    put_u32(d.data() + 8, lon);
    put_u32(d.data() + 12, alt);
    return d;
}

// Zero point of both latitude and longitude; larger values are north or east, smaller ones south
// or west.
constexpr uint32_t EQUATOR = 0x80000000u;
// Altitudes count centimetres from 100000 m below zero, so a raw 0 prints as -100000.00m.
constexpr uint32_t BASE = 10000000u; // altitude 0 m

TEST(LocText, Fields)
{
    char buf[128];
    // Angles are in thousandths of an arc second: 3600000 to the degree, 60000 to the minute.
    uint32_t lat = 42 * 3600000 + 21 * 60000 + 43528, lon = 71 * 3600000 + 5 * 60000 + 6284;
    // Each size byte holds a digit in the high nibble and a power of ten in the low one, in
    // centimetres: 0x12 is 1 * 10^2 cm = 1m, and 0x16 is 10^6 cm = 10000m.
    auto d = loc(0x12, 0x16, 0x13, EQUATOR + lat, EQUATOR - lon, BASE + 2400);
    ASSERT_NE(loc_to_text(d.data(), buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "42 21 43.528 N 71 05 06.284 W 24.00m 1m 10000m 10m");

    // Sizes with an exponent below 2 are printed with two decimals, so 0x11 (10 cm) becomes 0.10m.
    // An offset of exactly zero counts as N and E.
    d = loc(0x11, 0x10, 0x00, EQUATOR, EQUATOR, BASE - 100);
    ASSERT_NE(loc_to_text(d.data(), buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "0 00 00.000 N 0 00 00.000 E -1.00m 0.10m 0.01m 0.00m");

    // The extremes: 0x99 is 9 * 10^9 cm, more than 32 bits can hold, so the metres must not be
    // computed through a 32-bit centimetre value. The longitude is 2147483647 units, or 596
    // degrees, and is printed without a check against 180.
    d = loc(0x99, 0x92, 0x91, EQUATOR - 1, 0xFFFFFFFFu, 0);
    ASSERT_NE(loc_to_text(d.data(), buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "0 00 00.001 S 596 31 23.647 E -100000.00m 90000000m 9m 0.90m");
}

TEST(LocText, Failures)
{
    char buf[128];
    auto good = loc(0x12, 0x16, 0x13, EQUATOR, EQUATOR, BASE);
    ASSERT_NE(loc_to_text(good.data(), buf, sizeof buf), nullptr);
    size_t len = std::strlen(buf);
    // The size includes the terminator: len + 1 is the smallest buffer that works, and len fails.
    EXPECT_NE(loc_to_text(good.data(), buf, len + 1), nullptr);
    EXPECT_EQ(loc_to_text(good.data(), buf, len), nullptr);

    auto versioned = good;
    versioned[0] = 1;
    EXPECT_EQ(loc_to_text(versioned.data(), buf, sizeof buf), nullptr);
    for (int field = 1; field <= 3; field++) {
        // A digit above 9 in either nibble is refused: 0xA0 has it in the high one, 0x1A in the
        // low one, 0xFF in both.
        for (uint8_t bad : {uint8_t(0xA0), uint8_t(0x1A), uint8_t(0xFF)}) {
            // A fresh copy each time, so that a single bad byte alone causes the failure.
            auto d = good;
            d[size_t(field)] = bad;
            EXPECT_EQ(loc_to_text(d.data(), buf, sizeof buf), nullptr) << field << " " << int(bad);
        }
    }
}

TEST(HeaderAccess, FieldsAreBigEndian)
{
    unsigned char h[12] = {};
    dns_hdr_set_id(h, 0x1234);
    dns_hdr_set_flag(h, DNS_QR, true);
    dns_hdr_set_opcode(h, 2);
    dns_hdr_set_flag(h, DNS_RD, true);
    dns_hdr_set_flag(h, DNS_CD, true);
    dns_hdr_set_rcode(h, RC_BADVERS); // only the low 4 bits fit the header
    dns_hdr_set_count(h, DNS_ANCOUNT, 0x0102);
    dns_hdr_inc_count(h, DNS_ARCOUNT);
    // Byte 2 is QR 0x80, opcode 2 shifted to 0x10 and RD 0x01, together 0x91. Byte 3 holds only CD
    // (0x10), because the low 4 bits of rcode 16 are 0.
    const unsigned char expect[12] = {0x12, 0x34, 0x91, 0x10, 0, 0, 1, 2, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(h, expect, 12), 0);
    EXPECT_EQ(dns_hdr_id(h), 0x1234);
    EXPECT_EQ(dns_hdr_opcode(h), 2);
    EXPECT_EQ(dns_hdr_rcode(h), 0);
    EXPECT_TRUE(dns_hdr_flag(h, DNS_QR));
    EXPECT_FALSE(dns_hdr_flag(h, DNS_AA));
    EXPECT_EQ(dns_hdr_ancount(h), 0x0102);
    EXPECT_EQ(dns_hdr_arcount(h), 1);
    // Clearing a flag and replacing the rcode must leave the neighbouring bits alone: 0x91 drops
    // to 0x11, and rcode 5 joins CD as 0x15.
    dns_hdr_set_flag(h, DNS_QR, false);
    dns_hdr_set_rcode(h, RC_REFUSED);
    EXPECT_EQ(h[2], 0x11);
    EXPECT_EQ(h[3], 0x15);
}

} // namespace
