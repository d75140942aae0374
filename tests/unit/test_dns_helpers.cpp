// Text forms of names and addresses: dotted text to rhn and back, reverse
// names, IPv4 texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dns/dns.h"

namespace {

using bytes = std::vector<unsigned char>;

std::string label(int n, char c = 'a') { return std::string(size_t(n), c); }

// rhn of labels given as strings.
bytes rhn_of(std::initializer_list<std::string> labels)
{
    bytes out;
    for (const std::string &l : labels) {
        // The length goes into one byte and is not checked here. Dots and control bytes inside a
        // label are copied raw, which is how the escape tests build their names.
        out.push_back(uint8_t(l.size()));
        out.insert(out.end(), l.begin(), l.end());
    }
    // The zero byte ends the name; with no labels it is the whole name, the root.
    out.push_back(0);
    return out;
}

// rhn_length counts the final zero, so comparing two of these vectors covers the complete names.
// The name must be terminated.
bytes name_bytes(const unsigned char *n) { return bytes(n, n + rhn_length(n)); }

TEST(TextToRhn, Conversions)
{
    struct text_case {
        std::string text; // dotted input
        bool ok;          // converts
    };
    // A label has at most 63 bytes. Three of 63 and one of 62 take 3 * 64 + 63 + 1 = 256 bytes,
    // the longest name accepted.
    const std::string l63 = label(63), l62 = label(62);
    const text_case cases[] = {
        {".", true},
        {"", false},
        {"example.com.", true},
        {"example.com", false},
        {"a..b.", false},
        {".a.", false},
        {"..", false},
        {l63 + ".", true},
        {label(64) + ".", false},
        {l63 + "." + l63 + "." + l63 + "." + l62 + ".", true},  // 256 bytes with the zero
        {l63 + "." + l63 + "." + l63 + "." + l63 + ".", false}, // 257
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.text);
        // Exactly as large as the longest accepted name, so a longer one must be refused before it
        // is written in full.
        unsigned char out[256];
        EXPECT_EQ(text_to_rhn(c.text.c_str(), out), c.ok);
        // The output is read only after success. Converting it back must give the same text, final
        // dot included.
        if (c.ok) {
            char back[1024];
            EXPECT_EQ(std::string(rhn_to_text(out, back, sizeof back)), c.text);
        }
    }
    unsigned char out[256];
    ASSERT_TRUE(text_to_rhn("Www.Example.COM.", out));
    // Upper and lower case are kept in the stored name; only rhn_equal ignores them.
    EXPECT_EQ(name_bytes(out), rhn_of({"Www", "Example", "COM"}));
    ASSERT_TRUE(text_to_rhn(".", out));
    EXPECT_EQ(name_bytes(out), bytes{0});
}

TEST(ParseTextName, ConversionsAndErrors)
{
    struct parse_case {
        std::string text; // input, taken up to len characters
        // May be shorter or longer than the text. A zero byte also ends the input, so a length of
        // 5 with an empty string reads just the terminator.
        size_t len;       // length argument
        const char *err;  // expected error, null for success
        bytes name;       // expected name on success
    };
    const std::string l63 = label(63);
    // Reported both for a label over 63 bytes and for a whole name over 256.
    const char *too_long = "Domain name element too long";
    const char *empty_elem = "Empty name element in domain name";
    const char *empty = "Empty domain name not allowed";
    // Unlike text_to_rhn, the final dot is optional here: "example.com" and "example.com." give
    // the same name. Length 11 stops before ".junk", and length 7 keeps just "example".
    const std::vector<parse_case> cases = {
        {".", 1, nullptr, {0}},
        {std::string(".\0x", 3), 3, nullptr, {0}},
        {"", 0, empty, {}},
        {"", 5, empty, {}},
        {".", 0, empty, {}},
        {"example.com", 11, nullptr, rhn_of({"example", "com"})},
        {"example.com.", 12, nullptr, rhn_of({"example", "com"})},
        {"example.com.junk", 11, nullptr, rhn_of({"example", "com"})},
        {"example.com", 7, nullptr, rhn_of({"example"})},
        {std::string("ab\0cd", 5), 5, nullptr, rhn_of({"ab"})},
        {"a..b", 4, empty_elem, {}},
        {"..", 2, empty_elem, {}},
        {".com", 4, empty_elem, {}},
        {l63, 63, nullptr, rhn_of({l63})},
        {label(64), 64, too_long, {}},
        {l63 + "." + l63 + "." + l63 + "." + label(62), 254, nullptr, rhn_of({l63, l63, l63, label(62)})},
        {l63 + "." + l63 + "." + l63 + "." + l63, 255, too_long, {}},
    };
    for (const parse_case &c : cases) {
        // Cut to 20 characters because the longest inputs have over 250.
        SCOPED_TRACE(c.text.substr(0, 20) + " len " + std::to_string(c.len));
        unsigned char out[256];
        const char *err = parse_text_name(c.text.data(), c.len, out);
        if (c.err) {
            EXPECT_STREQ(err, c.err);
        } else {
            // The streamed err is evaluated only when the check fails, so a null pointer is never
            // printed.
            EXPECT_EQ(err, nullptr) << err;
            EXPECT_EQ(name_bytes(out), c.name);
        }
    }
}

TEST(RhnToText, Escapes)
{
    struct escape_case {
        bytes name;       // rhn
        const char *text; // expected text
    };
    // A dot, backslash or quote inside a label gets a backslash. Spaces, control bytes and bytes
    // from 127 up become a backslash and three octal digits: a space, 32, gives \040 and 255 gives
    // \377.
    const escape_case cases[] = {
        {{0}, "."},
        {rhn_of({"a.b", "com"}), "a\\.b.com."},
        {rhn_of({"\x07"}), "\\007."},
        {rhn_of({"a b"}), "a\\040b."},
        {rhn_of({"back\\slash", "qu\"ote"}), "back\\\\slash.qu\\\"ote."},
        {rhn_of({std::string("\0\x7f\xff", 3)}), "\\000\\177\\377."},
        {rhn_of({"~!@#$%^&*()_+-=[]{};':,<>/?|`"}), "~!@#$%^&*()_+-=[]{};':,<>/?|`."},
    };
    for (const escape_case &c : cases) {
        char buf[256];
        EXPECT_STREQ(rhn_to_text(c.name.data(), buf, sizeof buf), c.text);
    }
}

TEST(RhnToText, SmallBuffers)
{
    char buf[64];
    bytes root{0};
    // With size 0 there is no room even for the terminator, so the result is null instead of the
    // buffer.
    EXPECT_EQ(rhn_to_text(root.data(), buf, 0), nullptr);
    // The fill is not zero, so a missing terminator cannot go unnoticed.
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_STREQ(rhn_to_text(root.data(), buf, 1), "");
    EXPECT_STREQ(rhn_to_text(root.data(), buf, 2), ".");

    bytes name = rhn_of({"abcdef", "org"});
    // The text has 11 characters and needs 12 bytes with its terminator. One byte less leaves room
    // for 10 characters: the first 7 and three dots.
    EXPECT_STREQ(rhn_to_text(name.data(), buf, 12), "abcdef.org.");
    EXPECT_STREQ(rhn_to_text(name.data(), buf, 11), "abcdef....");
    EXPECT_STREQ(rhn_to_text(name.data(), buf, 5), "a...");
    EXPECT_STREQ(rhn_to_text(name.data(), buf, 2), ".");
}

// Every buffer size gives a terminated text within the buffer, either the
// full text or a cut one ending in dots, never with bytes left unwritten.
TEST(RhnToText, EverySizeStaysInsideAndCutsWithDots)
{
    // Mixes plain bytes, a two-character escape and four-character ones, so the sizes tried below
    // also fall in the middle of an escape.
    bytes name = rhn_of({"ab\x01", "c.d", "\x7f\x80xyz", "e"});
    char full[256];
    rhn_to_text(name.data(), full, sizeof full);
    ASSERT_STREQ(full, "ab\\001.c\\.d.\\177\\200xyz.e.");
    size_t full_len = std::strlen(full);
    // The full text has 26 characters, so sizes 1 to 27 are tried, and only the last one holds it
    // all.
    for (size_t size = 1; size <= full_len + 1; size++) {
        SCOPED_TRACE(size);
        // The 8 extra bytes keep their Z unless the conversion writes past the size it was given.
        std::vector<char> buf(size + 8, 'Z');
        ASSERT_EQ(rhn_to_text(name.data(), buf.data(), size), buf.data());
        std::string text(buf.data());
        ASSERT_LT(text.size(), size);
        EXPECT_EQ(buf[size], 'Z');
        // A Z before the terminator would be a byte skipped by the conversion, as the name itself
        // has none.
        EXPECT_EQ(text.find('Z'), std::string::npos);
        if (size == full_len + 1) {
            EXPECT_EQ(text, full);
        } else if (size >= 4) {
            // Three dots and the terminator need 4 bytes, so smaller sizes get only the general
            // checks above.
            EXPECT_EQ(text.substr(text.size() - 3), "...");
            // What stands before the dots is the start of the full text.
            EXPECT_EQ(std::string(full).compare(0, text.size() - 3, text, 0, text.size() - 3), 0);
        }
    }
}

TEST(RhnBasics, LengthCopyAndCaseInsensitiveEquality)
{
    bytes a = rhn_of({"Mail", "Example", "ORG"});
    // Each label takes its length byte too: 5 + 8 + 4, plus the final zero, is 18.
    EXPECT_EQ(rhn_length(a.data()), 18);
    unsigned char copy[256];
    EXPECT_EQ(rhncpy(copy, a.data()), 18);
    EXPECT_EQ(name_bytes(copy), a);
    bytes b = rhn_of({"mail", "example", "org"});
    bytes c = rhn_of({"mail", "example", "orh"});
    // The same name cut short: equality must also fail when one name ends where the other has
    // another label.
    bytes d = rhn_of({"mail", "example"});
    EXPECT_TRUE(rhn_equal(a.data(), b.data()));
    EXPECT_FALSE(rhn_equal(a.data(), c.data()));
    EXPECT_FALSE(rhn_equal(a.data(), d.data()));
    bytes root{0};
    EXPECT_EQ(rhn_length(root.data()), 1);
    EXPECT_TRUE(rhn_equal(root.data(), root.data()));
}

TEST(ReverseName, Ipv4AndIpv6)
{
    char buf[256];
    const unsigned char v4[4] = {192, 0, 2, 10};
    ASSERT_TRUE(reverse_name(v4, T_A, buf));
    EXPECT_STREQ(buf, "10.2.0.192.in-addr.arpa.");

    const unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0x1f};
    ASSERT_TRUE(reverse_name(v6, T_AAAA, buf));
    // Each byte gives two hex digits, low half first and last byte first, so the final 0xab, 0x1f
    // starts the name as f.1.b.a.
    EXPECT_STREQ(buf, "f.1.b.a.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.");
    unsigned char out[256];
    EXPECT_TRUE(text_to_rhn(buf, out));

    // The type decides whether 4 or 16 address bytes are read, so a type without an address is
    // refused.
    EXPECT_FALSE(reverse_name(v6, T_CNAME, buf));
}

TEST(Ipv4Text, ParseAndPrint)
{
    in_addr a;
    EXPECT_EQ(parse_ipv4("127.0.0.1", &a), 1);
    char buf[16];
    EXPECT_STREQ(ipv4_to_text(a, buf, sizeof buf), "127.0.0.1");
    EXPECT_EQ(parse_ipv4("not an address", &a), 0);
    EXPECT_EQ(parse_ipv4("10.1", &a), 1); // inet_aton's short forms
    // The last number of a short form fills all remaining bytes, so the 1 of "10.1" becomes 0.0.1.
    EXPECT_STREQ(ipv4_to_text(a, buf, sizeof buf), "10.0.0.1");
    // The placeholder needs 8 bytes and cannot be in a buffer of 4, so callers must use the
    // returned pointer, not buf.
    EXPECT_STREQ(ipv4_to_text(a, buf, 4), "?.?.?.?");
}

} // namespace
