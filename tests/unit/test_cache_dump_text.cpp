// Texts of the cache dump: time stamps, record data of every rendered type,
// the hex fallback with its cuts, and the escaping of character strings.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cache/cache_dump.h"
#include "dns/dns.h"

namespace {

using bytes = std::vector<unsigned char>;

// Concatenates pieces of record data.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Gives the wire form with its closing zero byte: "a." becomes 01 61 00.
bytes name(const char *text)
{
    unsigned char b[256];
    EXPECT_TRUE(text_to_rhn(text, b)) << text;
    return bytes(b, b + rhn_length(b));
}

// Numbers are laid out high byte first, as in record data: u16(10) is 00 0a.
bytes u16(unsigned v) { return {uint8_t(v >> 8), uint8_t(v)}; }
bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
bytes str(const std::string &s)
{
    // The vector is filled with the length and then overwritten from its second byte on, so the
    // first one keeps the length: "ab" becomes 02 61 62. One length byte allows at most 255
    // characters.
    bytes out(1 + s.size(), uint8_t(s.size()));
    std::copy(s.begin(), s.end(), out.begin() + 1);
    return out;
}

std::string render(int type, const bytes &data, size_t size = RR_TEXT_SIZE)
{
    std::vector<char> buf(size);
    // The returned string is built before buf is destroyed, so the text outlives the buffer.
    return rr_data_text(type, data.data(), data.size(), buf.data(), size);
}

std::string hex(const bytes &data, size_t size)
{
    // One byte more than the function is told about, set to '#', shows a write past the end.
    std::vector<char> buf(size + 1, '#');
    hex_dump_text(data.data(), data.size(), buf.data(), size);
    EXPECT_EQ(buf[size], '#') << "wrote past the buffer";
    return buf.data();
}

std::string local_text(time_t t, const char *format)
{
    // The stamps are in local time, so the expectation is made with localtime_r too.
    tm local;
    localtime_r(&t, &local);
    char buf[64];
    strftime(buf, sizeof buf, format, &local);
    return buf;
}

TEST(CacheDumpText, TimeTextForms)
{
    // A fixed present makes the limits between the two forms exact to the second.
    const int32_t now = 1700000000;
    char buf[TIME_TEXT_SIZE];
    EXPECT_EQ(std::string(cache_time_text(0, now, buf)), std::string(18, ' '));
    EXPECT_EQ(std::string(cache_time_text(now - 600, now, buf)), local_text(now - 600, "    %m/%d %T"));
    EXPECT_EQ(strlen(buf), 18u);
    // 15768000 seconds are 182.5 days, half a year. One second less still gives month and day;
    // from there on, and for a stamp in the future, the year is shown.
    EXPECT_EQ(std::string(cache_time_text(now - 15767999, now, buf)), local_text(now - 15767999, "    %m/%d %T"));
    EXPECT_EQ(std::string(cache_time_text(now - 15768000, now, buf)), local_text(now - 15768000, "%Y/%m/%d %T"));
    EXPECT_EQ(std::string(cache_time_text(now - 31536000, now, buf)), local_text(now - 31536000, "%Y/%m/%d %T"));
    EXPECT_EQ(std::string(cache_time_text(now + 1, now, buf)), local_text(now + 1, "%Y/%m/%d %T"));
    // Four blanks, five characters of date, one blank and eight of time make 18; with the year it
    // is 10 + 1 + 8 = 19, so the buffer needs at least 20.
    EXPECT_EQ(strlen(buf), 19u);
}

TEST(CacheDumpText, EveryRenderedType)
{
    bytes loc = {0x00, 0x12, 0x16, 0x13, 0x89, 0x17, 0x2d, 0xd0, 0x70, 0xbe, 0x15, 0xf0, 0x00, 0x98, 0x8d, 0x20};
    char loc_text[RR_TEXT_SIZE];
    // The expected LOC text is taken from loc_to_text, so the table checks that the dump shows the
    // same text, not the conversion itself.
    ASSERT_NE(loc_to_text(loc.data(), loc_text, sizeof loc_text), nullptr);
    struct {
        int type;
        bytes data;
        std::string text;
    } cases[] = {
        {T_A, {192, 0, 2, 1}, "192.0.2.1"},
        {T_AAAA, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        {T_NS, name("ns.example.com."), "ns.example.com."},
        {T_CNAME, name("Other.Example."), "Other.Example."},
        {T_PTR, name("host.example."), "host.example."},
        {T_MB, name("mb.example."), "mb.example."},
        {T_SOA, cat({name("ns.example."), name("admin.example."), u32(2024010101), u32(3600), u32(600),
                     u32(86400), u32(4294967295u)}),
         "ns.example. admin.example. 2024010101 3600 600 86400 4294967295"},
        {T_MINFO, cat({name("a.example."), name("b.example.")}), "a.example. b.example."},
        {T_RP, cat({name("a.example."), name(".")}), "a.example. ."},
        {T_MX, cat({u16(10), name("mx.example.")}), "10 mx.example."},
        {T_KX, cat({u16(65535), name("kx.example.")}), "65535 kx.example."},
        {T_PX, cat({u16(5), name("a.example."), name("b.example.")}), "5 a.example. b.example."},
        {T_SRV, cat({u16(1), u16(2), u16(5060), name("sip.example.")}), "1 2 5060 sip.example."},
        {T_TXT, cat({str("ab"), str("c\"d")}), "\"ab\" \"c\\\"d\""},
        {T_TXT, {}, ""},
        {T_TXT, str(""), "\"\""},
        {T_HINFO, cat({str("PC"), str("Linux\x01")}), "\"PC\" \"Linux\\001\""},
        {T_NAPTR, cat({u16(100), u16(10), str("U"), str("E2U+sip"), str("!^.*$!sip:x@y!"), name(".")}),
         "100 10 \"U\" \"E2U+sip\" \"!^.*$!sip:x@y!\" ."},
        {T_LOC, loc, loc_text},
        {T_NXT, cat({name("next.example."), bytes{0x40, 0x01}}), "next.example. 40 01"},
        {T_WKS, {192, 0, 2, 1, 6, 0xff}, "c0 00 02 01 06 ff"},
        {T_DS, {0xab}, "ab"},
    };
    // The table also fixes some edges: a TXT without strings is empty while one empty string gives
    // a pair of quotes, the rest of an NXT behind its name is hex, and WKS and DS are shown as hex
    // altogether. The type name tells which row failed.
    for (const auto &c : cases)
        EXPECT_EQ(render(c.type, c.data), c.text) << rr_type_name(c.type);
}

TEST(CacheDumpText, MalformedDataFallsBackToHex)
{
    // The whole record goes to hex, with the part that could be read: the CNAME "a." with one byte
    // too many gives 01 61 00 01 and not "a." plus a rest.
    struct {
        int type;
        bytes data;
        std::string text;
    } cases[] = {
        {T_A, {192, 0, 2}, "c0 00 02"},                              // short address
        {T_TXT, {3, 'a', 'b'}, "03 61 62"},                          // string length past the end
        {T_LOC, bytes(15, 0), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}, // LOC not 16 bytes
        {T_NS, {3, 'a', 'b', 'c'}, "03 61 62 63"},                   // name without its end
        {T_NS, {0xc0, 0x0c}, "c0 0c"},                               // compression pointer
        {T_MX, {0, 10}, "00 0a"},                                    // name missing
        {T_CNAME, cat({name("a."), bytes{1}}), "01 61 00 01"},       // bytes behind the name
        {T_SOA, cat({name("a."), name("b."), u32(1)}), "01 61 00 01 62 00 00 00 00 01"}, // numbers missing
    };
    for (const auto &c : cases)
        EXPECT_EQ(render(c.type, c.data), c.text) << rr_type_name(c.type);
    // An LOC record of 16 bytes with a version other than 0 cannot be shown either.
    bytes bad_loc(16, 0);
    // The length is right here, so the version in the first byte is what makes the text form fail.
    bad_loc[0] = 1;
    EXPECT_EQ(render(T_LOC, bad_loc).substr(0, 5), "01 00");
}

TEST(CacheDumpText, HexDumpCuts)
{
    // Four bytes need 12: eight digits, three blanks and the terminator. The cut text "01 02 ..."
    // has 9 characters and so needs 10, which is why size 9 loses one more item.
    bytes four = {1, 2, 3, 4};
    EXPECT_EQ(hex({}, 10), "");
    EXPECT_EQ(hex(four, 12), "01 02 03 04");
    EXPECT_EQ(hex(four, 11), "01 02 ...");   // last item replaced
    EXPECT_EQ(hex(four, 10), "01 02 ...");   // one byte short of the last item
    EXPECT_EQ(hex(four, 9), "01 ...");       // only the terminator's byte left: two items go
    EXPECT_EQ(hex(four, 7), "...");          // fewer than 6 characters written
    // Below four bytes of room the dots themselves are cut; size 1 holds just the terminator.
    EXPECT_EQ(hex(four, 3), "..");
    EXPECT_EQ(hex(four, 2), ".");
    EXPECT_EQ(hex(four, 1), "");

    // 400 bytes would need 1200 characters. Here 340 items take 340 * 3 - 1 = 1019, and " ..."
    // adds 4, which makes 1023.
    bytes big(400, 0xee);
    std::string text = render(T_NULL, big);
    EXPECT_LE(text.size(), RR_TEXT_SIZE - 1);
    EXPECT_EQ(text.size(), 1023u);
    EXPECT_EQ(text.substr(text.size() - 4), " ...");
    EXPECT_EQ(text.substr(0, 6), "ee ee ");
    // A record that renders by type but is too long for the buffer is shown as hex.
    bytes txt;
    // Each byte 01 is escaped to four characters, so one string takes 255 * 4 + 2 = 1022 and the
    // five far exceed the buffer. The hex form then starts with the length byte ff and is cut in
    // turn.
    for (int i = 0; i < 5; i++)
        txt = cat({txt, str(std::string(255, '\x01'))});
    text = render(T_TXT, txt);
    EXPECT_EQ(text.substr(0, 6), "ff 01 ");
    EXPECT_EQ(text.substr(text.size() - 4), " ...");
}

TEST(CacheDumpText, StringEscape)
{
    // Quotes and backslashes get a backslash; control and high bytes become three octal digits, as
    // 0x7f = 127 = \177.
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "plain text"},
        {"c\"d", "c\\\"d"},
        {"back\\slash", "back\\\\slash"},
        {std::string("\x01\x7f\xff\n", 4), "\\001\\177\\377\\012"},
        {"", ""},
    };
    char buf[64];
    for (const auto &c : cases) {
        // The result is the length without the terminator, or -1 when text and terminator do not
        // fit.
        int n = string_escape_text(reinterpret_cast<const unsigned char *>(c.in.data()), c.in.size(), buf, sizeof buf);
        EXPECT_EQ(n, int(c.out.size()));
        EXPECT_EQ(std::string(buf), c.out);
    }
    const unsigned char q[] = {'a', '"'};
    // The quote grows to two characters, so the text is 3 long and takes 4 bytes.
    EXPECT_EQ(string_escape_text(q, 2, buf, 4), 3); // exactly fits with the terminator
    EXPECT_EQ(string_escape_text(q, 2, buf, 3), -1);
    const unsigned char ctl[] = {1};
    // \001 is four characters and would need 5 bytes.
    EXPECT_EQ(string_escape_text(ctl, 1, buf, 4), -1);
    // Even an empty text needs one byte for its terminator.
    EXPECT_EQ(string_escape_text(ctl, 0, buf, 0), -1);
}

} // namespace
