// The rr section: records built in wire layout with the TTL in force, the
// error messages of every option, the wildcard rule and reverse entries.
#include "test_local_util.h"

namespace {

using LocalRr = local_test;

// Big-endian bytes as in a DNS message. The brace list fixes the length, so zero bytes are kept:
// be16(16) is the two bytes 0x00 0x10.
std::string be16(unsigned v) { return {char(v >> 8), char(v)}; }
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

TEST_F(LocalRr, BuildsRecordsInWireLayout)
{
    // The order of the options matters: each record takes the TTL in force where it stands. The
    // first a= comes before any ttl= and gets the default of a day, the next ones get an hour, and
    // ptr and cname get 5 seconds. An IPv6 address in a= makes an AAAA record.
    parse_outcome r = parse_eval(R"(
        rr {
            name = Host.Example;
            a = 192.0.2.1;
            ttl = 1h;
            a = 2001:db8::1;
            mx = mail.example., 0x10;
            ns = ns1.example.;
            owner = ns2.example;
            soa = ns1.example., hostmaster.example., 2024010101, 3h, 15m, 1w, 10m;
            txt = "v=one", two, "";
            ttl = 5;
            ptr = p.example.;
            cname = c.example.;
        }
        rr { authrec = off; name = other.example.; a = 10.1.2.3; }
    )");
    ASSERT_TRUE(r.ok) << r.error;
    auto e = stored("host.example.");
    ASSERT_NE(e, nullptr);
    // The entry keeps the spelling of the configuration, though it is found under the lower-case
    // name, and the missing final dot makes no difference. The name is stored as length-prefixed
    // labels closed by a zero byte, so it can be read as a C string.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(e->name)), "\4Host\7Example");
    EXPECT_EQ(e->dflags, DF_LOCAL);
    // ns= and owner= feed the same NS set. The preference 0x10 is read as hexadecimal 16, and the
    // SOA times 3h, 15m, 1w and 10m become 10800, 900, 604800 and 600 seconds. The three txt
    // strings share one record of 6 + 4 + 1 = 11 bytes, the empty string being a lone zero length
    // byte.
    struct {
        int type;
        int32_t ttl;
        std::vector<std::string> data;
    } sets[] = {
        {T_A, 86400, {std::string("\xc0\x00\x02\x01", 4)}},
        {T_AAAA, 3600, {std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\1"}},
        {T_MX, 3600, {be16(16) + rhn("mail.example.")}},
        {T_NS, 3600, {rhn("ns1.example."), rhn("ns2.example.")}},
        {T_SOA, 3600,
         {rhn("ns1.example.") + rhn("hostmaster.example.") + be32(2024010101) + be32(10800) + be32(900) +
          be32(604800) + be32(600)}},
        {T_TXT, 3600, {std::string("\5v=one\3two\0", 11)}},
        {T_PTR, 5, {rhn("p.example.")}},
        {T_CNAME, 5, {rhn("c.example.")}},
    };
    for (const auto &s : sets) {
        const rrset_t *set = set_of(e, s.type);
        ASSERT_NE(set, nullptr) << rr_type_name(s.type);
        EXPECT_EQ(set->ttl, s.ttl) << rr_type_name(s.type);
        EXPECT_EQ(set->ts, 0);
        EXPECT_EQ(set->cflags, CF_LOCAL);
        EXPECT_EQ(rr_datas(set), s.data) << rr_type_name(s.type);
    }
    auto other = stored("other.example.");
    ASSERT_NE(other, nullptr);
    // authrec = off clears the flag of the name alone; its record sets still count as local data.
    EXPECT_EQ(other->dflags, 0);
    EXPECT_EQ(set_of(other, T_A)->cflags, CF_LOCAL);
}

TEST_F(LocalRr, OptionErrors)
{
    // An soa= option with its first two arguments, left open so that the cases can append the
    // rest. Cutting it at its first comma leaves a single argument.
    const std::string soa = "rr { name = z.; soa = ns.z., h.z.";
    // Some of these errors depend on order: name= must come before the records, authrec= before
    // name=. A section without a name is an error even if it holds no record at all.
    struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"rr { a = 192.0.2.1; name = x.; }",
         "you must specify a name before a,ptr,cname,mx,ns(owner) and soa records."},
        {"rr { txt = x; }", "you must specify a name before a,ptr,cname,mx,ns(owner) and soa records."},
        {"rr { }", "you must specify a name before a,ptr,cname,mx,ns(owner) and soa records."},
        {"rr { ttl = 5; reverse = on; }", "you must specify a name before a,ptr,cname,mx,ns(owner) and soa records."},
        {"rr { name = x.; name = y.; }", "You may specify only one name in a rr section."},
        {"rr { name = x.; authrec = off; }",
         "The authrec= option has no effect unless it precedes name= in a rr section."},
        {"rr { authrec = maybe; }", "Bad qualifier in authrec= option."},
        {"rr { name = x.; reverse = 1; }", "bad qualifier in reverse= option."},
        {"rr { name = x..y; }", "Empty name element in domain name"},
        {"rr { name = x.; ptr = " + std::string(64, 'l') + ".x.; }", "Domain name element too long"},
        {"rr { name = x.; ttl = soon; }", "expected a time specification for ttl option"},
        {"rr { name = x.; ttl = 1y; }", "invalid time specification for ttl option: allowed suffixes are w,d,h,m,s."},
        {"rr { name = x.; a = host; }", "bad IP address in a= option."},
        {"rr { name = x.; a = 1.2.3.4.5; }", "bad IP address in a= option."},
        {"rr { name = x.; mx = m.x.; }", "missing second argument (preference level) of mx= option"},
        {"rr { name = x.; mx = m.x., ten; }", "expected unsigned integer value for second argument of mx= option"},
        {soa.substr(0, soa.find(',')) + "; }", "missing 2nd argument of soa= option"},
        {soa + "; }", "missing 3rd argument of soa= option"},
        {soa + ", x; }", "expected unsigned integer value for 3rd argument of soa= option"},
        {soa + ", 1; }", "missing 4th argument of soa= option"},
        {soa + ", 1, x; }", "expected a time specification for 4th argument of soa= option"},
        {soa + ", 1, 2, 3; }", "missing 6th argument of soa= option"},
        {soa + ", 1, 2, 3, 4; }", "missing 7th argument of soa= option"},
        {soa + ", 1, 2, 3, 4, 5x; }",
         "invalid time specification for 7th argument of soa= option: allowed suffixes are w,d,h,m,s."},
        {soa + ", 1, 2, 3, 4, 5, 6; }", "too many arguments to option or missing semicolon"},
        {"rr { name = x.; txt = \"" + std::string(256, 't') + "\"; }", "string longer than 255 bytes in txt= option"},
        {"rr { name = x.; txt = \"open; }", "quoted string without closing quote in txt= option"},
        {"rr { name = x.; spf = \"v=spf1 -all\"; }", "Missing support for caching SPF records in rr section"},
        {"rr { name = x.; mb = m.x.; }", "invalid option for rr section: mb"},
    };
    for (const auto &c : cases)
        expect_eval_error(c.text, c.message);
    // Errors of a file carry the line of the option.
    EXPECT_EQ(parse_stream("rr {\n name = x.;\n\n mx = m.x.;\n}\n").error,
              "Error in include file (line 4): missing second argument (preference level) of mx= option");
}

TEST_F(LocalRr, GenericRecordsOfAnyDataType)
{
    // In this raw string the backslash of \# reaches the parser as written; the ordinary literals
    // further down have to double it.
    parse_outcome r = parse_eval(R"(
        rr {
            name = svc.example.;
            generic = HTTPS, "\# 3 000100";
            generic = https, "\# 3 000100";
            ttl = 60;
            generic = 65280, "\# 4 DE AD be ef";
            generic = TYPE65280, " \# 0 ";
            generic = TXT, "\# 4 03616263";
            generic = dname, "\# 13 076578616d706c6503636f6d00";
            generic = MX, "\# 3 000a00";
        }
    )");
    ASSERT_TRUE(r.ok) << r.error;
    auto e = stored("svc.example.");
    ASSERT_NE(e, nullptr);
    // The two equal HTTPS records end up as one, although the type is spelled differently. 65280
    // and TYPE65280 are the same type, so their records share a set, the second with no data.
    // Blanks and mixed case in the hex text do not matter. The DNAME data is 07 "example" 03 "com"
    // 00, 13 bytes.
    struct {
        int type;
        int32_t ttl;
        std::vector<std::string> data;
    } sets[] = {
        {T_HTTPS, 86400, {std::string("\0\1\0", 3)}},
        {65280, 60, {"\xde\xad\xbe\xef", ""}},
        {T_TXT, 60, {"\3abc"}},
        {T_DNAME, 60, {rhn("example.com.")}},
        {T_MX, 60, {std::string("\0\x0a\0", 3)}},
    };
    for (const auto &s : sets) {
        const rrset_t *set = set_of(e, s.type);
        ASSERT_NE(set, nullptr) << s.type;
        EXPECT_EQ(set->ttl, s.ttl) << s.type;
        EXPECT_EQ(set->cflags, CF_LOCAL);
        EXPECT_EQ(rr_datas(set), s.data) << s.type;
    }

    // 65535 is the largest length the 16-bit data length field of a DNS record can hold. The text
    // has two hex digits for each byte, so the parser must also cope with a quoted string of over
    // 131000 characters.
    const std::string big = "rr { name = big.; generic = CAA, \"\\# 65535 " + std::string(2 * 65535, 'a') + "\"; }";
    ASSERT_EQ(parse_eval(big).error, "");
    EXPECT_EQ(set_of(stored("big."), T_CAA)->rrs->len, 65535);

    // The declared length must agree with the hex data in both directions, and half a byte or a 0x
    // prefix is refused. Types with a known layout are checked further: the MX data ends in a
    // label length of 1 with no byte behind it, and the DNAME data has the label "a" but no
    // closing zero.
    struct {
        const char *text;
        const char *message;
    } errors[] = {
        {"rr { name = x.; generic = HTTPS, \"\\# 3 0001\"; }", "less hex data than the length says in generic= option"},
        {"rr { name = x.; generic = HTTPS, \"\\# 1 0001\"; }", "more hex data than the length says in generic= option"},
        {"rr { name = x.; generic = HTTPS, \"\\# 2 0x01\"; }", "bad hex digits in record data in generic= option"},
        {"rr { name = x.; generic = HTTPS, \"\\# 1 0\"; }", "bad hex digits in record data in generic= option"},
        {"rr { name = x.; generic = HTTPS, \"# 1 00\"; }", "record data must start with \\# in generic= option"},
        {"rr { name = x.; generic = HTTPS, \"\\#1 00\"; }",
         "expected a blank and the data length after \\# in generic= option"},
        {"rr { name = x.; generic = HTTPS, \"\\# 70000\"; }", "data length above 65535 in generic= option"},
        {"rr { name = x.; generic = HTTPS, \"\\# x\"; }", "bad data length after \\# in generic= option"},
        {"rr { name = x.; generic = HTTPS; }", "missing second argument (record data) of generic= option"},
        {"rr { name = x.; generic = HTTPS, 00; }",
         "expected the record data as a quoted \\# LENGTH HEX text in generic= option"},
        {"rr { name = x.; generic = FOO, \"\\# 0\"; }", "unrecognized rr type 'FOO' used in generic= option."},
        {"rr { name = x.; generic = 0, \"\\# 0\"; }", "unrecognized rr type '0' used in generic= option."},
        {"rr { name = x.; generic = 65536, \"\\# 0\"; }", "unrecognized rr type '65536' used in generic= option."},
        {"rr { name = x.; generic = ANY, \"\\# 0\"; }", "unrecognized rr type 'ANY' used in generic= option."},
        {"rr { name = x.; generic = TYPE250, \"\\# 0\"; }", "illegal rr type 'TYPE250' used in generic= option."},
        {"rr { name = x.; generic = OPT, \"\\# 0\"; }", "illegal rr type 'OPT' used in generic= option."},
        {"rr { name = x.; generic = MX, \"\\# 3 000a01\"; }", "record data that does not fit its type in generic= option"},
        {"rr { name = x.; generic = DNAME, \"\\# 2 0161\"; }", "record data that does not fit its type in generic= option"},
        {"rr { generic = CAA, \"\\# 0\"; }", "you must specify a name before a,ptr,cname,mx,ns(owner) and soa records."},
    };
    for (const auto &c : errors)
        expect_eval_error(c.text, c.message);
    EXPECT_EQ(parse_stream("rr {\n name = x.;\n generic = CAA,\n  \"\\# 2 00\";\n}\n").error,
              "Error in include file (line 4): less hex data than the length says in generic= option");
}

TEST_F(LocalRr, TxtLimits)
{
    // 255 strings of 255 bytes and one of 254: exactly 65535 bytes of data.
    std::string strings;
    // Each string costs one length byte more than its text: 255 * 256 + 255 = 65535.
    for (int i = 0; i < 256; i++)
        strings += (i ? ", " : "") + std::string(i < 255 ? 255 : 254, char('a' + i % 26));
    std::string text = "rr { name = t.; txt = " + strings + "; }";
    EXPECT_EQ(parse_eval(text).error, "");
    const rrset_t *set = set_of(stored("t."), T_TXT);
    ASSERT_EQ(rr_count(set), 1);
    EXPECT_EQ(set->rrs->len, 65535);
    // One more string of a single letter needs two bytes and exceeds the limit. The record is then
    // refused as a whole and not cut short.
    text = "rr { name = u.; txt = " + strings + ", a; }";
    EXPECT_EQ(parse_eval(text).error, "Error in config string: data exceeds maximum size (65535 bytes) in txt= option");
    EXPECT_EQ(stored("u."), nullptr);
}

TEST_F(LocalRr, DataBeforeAnErrorStays)
{
    // The txt without arguments makes the second section fail. A section's records reach the cache
    // when the section ends, so the address already read for lost. is dropped, while the section
    // finished before it stays.
    parse_outcome r = parse_eval("rr { name = kept.; a = 192.0.2.5; } rr { name = lost.; a = 192.0.2.6; txt; }");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(stored("kept."), nullptr);
    EXPECT_EQ(stored("lost."), nullptr);
}

TEST_F(LocalRr, WildcardNeedsItsParentFirst)
{
    // The wildcard is marked by a flag in its parent's entry, so the parent has to be in the cache
    // first. Without it nothing is stored for the wildcard either.
    parse_outcome r = parse_eval("rr { name = *.w.example.; a = 192.0.2.9; }");
    EXPECT_EQ(r.error, "Error in config string: You must define some records for 'w.example.' before you can "
                       "define records for the wildcard name '*.w.example.'");
    EXPECT_EQ(stored("*.w.example."), nullptr);

    r = parse_eval("rr { name = w.example.; a = 192.0.2.8; } rr { name = *.w.example.; a = 192.0.2.9; }");
    ASSERT_TRUE(r.ok) << r.error;
    // Adding the wildcard put DF_WILD on the parent. The wildcard's own entry has no such flag.
    EXPECT_EQ(stored("w.example.")->dflags, DF_LOCAL | DF_WILD);
    EXPECT_EQ(stored("*.w.example.")->dflags, DF_LOCAL);
    // No entry exists for this name, so the lookup falls back to the wildcard. The verdict tells
    // the caller so, and the entry handed back still carries the name with the asterisk.
    test_lookup below(process_cache(), "any.w.example.");
    ASSERT_NE(below.c, nullptr);
    EXPECT_EQ(below.verdict, VERDICT_WILDCARD);
    EXPECT_EQ(name_text(below.c), "*.w.example.");
    // A "*" inside a name is no wildcard.
    EXPECT_TRUE(parse_eval("rr { name = a.*.nothere.; a = 192.0.2.1; }").ok);
}

TEST_F(LocalRr, ReverseEntries)
{
    // reverse = on comes after the addresses and the NS and SOA records that the reverse entries
    // are made from. Each of the three addresses gets an entry of its own.
    parse_outcome r = parse_eval(R"(
        rr {
            name = rev.example.; ttl = 2h;
            a = 192.0.2.1; a = 192.0.2.2; a = 2001:db8::abc;
            ns = ns.example.;
            soa = ns.example., h.example., 1, 2, 3, 4, 5;
            reverse = on;
        }
        rr { authrec = off; name = off.example.; a = 198.51.100.1; reverse = on; }
        rr { name = none.example.; a = 198.51.100.2; }
    )");
    ASSERT_TRUE(r.ok) << r.error;
    // An ip6.arpa name has 32 hex digits in reverse order. For 2001:db8::abc these are the 4
    // digits c.b.a.0, then 20 zeros, then the 8 digits of the prefix.
    std::string zeros;
    for (int i = 0; i < 20; i++)
        zeros += "0.";
    for (const std::string &rev :
         {std::string("1.2.0.192.in-addr.arpa."), std::string("2.2.0.192.in-addr.arpa."),
          "c.b.a.0." + zeros + "8.b.d.0.1.0.0.2.ip6.arpa."}) {
        auto e = stored(rev.c_str());
        ASSERT_NE(e, nullptr) << rev;
        EXPECT_EQ(e->dflags, DF_LOCAL);
        const rrset_t *ptr = set_of(e, T_PTR);
        EXPECT_EQ(rr_datas(ptr), std::vector<std::string>{rhn("rev.example.")});
        // The PTR record takes over the 2h set for the forward name.
        EXPECT_EQ(ptr->ttl, 7200);
        EXPECT_EQ(ptr->cflags, CF_LOCAL);
        // The forward name's NS and SOA sets come along, as copies.
        EXPECT_EQ(rr_datas(set_of(e, T_NS)), std::vector<std::string>{rhn("ns.example.")});
        EXPECT_EQ(rr_count(set_of(e, T_SOA)), 1);
        // Different set objects with equal content: the reverse entry does not share the forward
        // entry's sets, so the two can be replaced independently.
        EXPECT_NE(set_of(e, T_NS), set_of(stored("rev.example."), T_NS));
        // PTR, NS and SOA, and nothing else of the forward name: its address sets are not copied.
        EXPECT_EQ(e->rrset_count, 3);
    }
    // authrec = off carries over to the reverse entry. The third name never asks for reverse
    // entries and so gets none.
    EXPECT_EQ(stored("1.100.51.198.in-addr.arpa.")->dflags, 0);
    EXPECT_EQ(stored("2.100.51.198.in-addr.arpa."), nullptr);
    // The entry must also be found through a regular cache lookup.
    test_lookup ptr(process_cache(), "1.2.0.192.in-addr.arpa.");
    ASSERT_NE(ptr.c, nullptr);
}

} // namespace
