// Names on the wire: decompression of hostile and well-formed messages,
// compression against the name table, and suffix matching.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "dns/dns.h"

namespace {

using bytes = std::vector<unsigned char>;

// rhn of a dotted name ("." for the root).
bytes rhn(const char *text)
{
    unsigned char buf[256];
    EXPECT_TRUE(text_to_rhn(text, buf)) << text;
    return bytes(buf, buf + rhn_length(buf));
}

// A name of n bytes with its zero, made of 63-byte labels and one shorter one.
bytes long_name(int n)
{
    bytes out;
    int body = n - 1;
    while (body > 0) {
        int label = body - 1 > 63 ? 63 : body - 1;
        if (body - 1 - label == 1)
            label--; // a 1-byte remainder cannot form a label
        out.push_back(uint8_t(label));
        out.insert(out.end(), size_t(label), 'x');
        body -= label + 1;
    }
    out.push_back(0);
    return out;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes header() { return bytes(12, 0); }

// Captures the debug stream, which decompress_name reports its reasons to.
class DecompressTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        debug_stream = std::tmpfile();
        ASSERT_NE(debug_stream, nullptr);
        debug_on = 1;
    }
    void TearDown() override
    {
        debug_on = 0;
        std::fclose(debug_stream);
        debug_stream = nullptr;
    }
    std::string debug_text()
    {
        std::fflush(debug_stream);
        std::rewind(debug_stream);
        std::string s;
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, debug_stream))
            s.append(buf, n);
        return s;
    }
    // Decompresses at offset with the given bytes left in field; the message
    // lives in a heap block of exactly its size so that overreads are caught.
    wire_result run(const bytes &msg, size_t offset, size_t left)
    {
        block.assign(msg.begin(), msg.end());
        const unsigned char *pos = block.data() + offset;
        size_t left_before = left;
        std::memset(out, 0xAA, sizeof out);
        out_len = 0;
        wire_result rc = decompress_name(block.data(), block.size(), &pos, &left, out, &out_len);
        consumed = size_t(pos - (block.data() + offset));
        if (rc == wire_result::ok)
            EXPECT_EQ(left, left_before - consumed);
        else
            EXPECT_EQ(consumed, 0u) << "a failed read must not move the position";
        return rc;
    }
    bytes result() const { return bytes(out, out + out_len); }

    bytes block;
    unsigned char out[256];
    unsigned out_len = 0;
    size_t consumed = 0;
};

TEST_F(DecompressTest, PlainAndCompressedNames)
{
    bytes www = rhn("www.Example.com.");
    // www.Example.com at 12; ftp + pointer to 16 at 29; pointer to 12 at 35;
    // a forward pointer at 37 to ns + pointer to 12 at 39.
    bytes msg = cat({header(), www, {3, 'f', 't', 'p', 0xC0, 16}, {0xC0, 12}, {0xC0, 39}, {2, 'n', 's', 0xC0, 12}});
    ASSERT_EQ(run(msg, 12, msg.size() - 12), wire_result::ok);
    EXPECT_EQ(result(), www);
    EXPECT_EQ(consumed, www.size());

    ASSERT_EQ(run(msg, 29, 6), wire_result::ok);
    EXPECT_EQ(result(), rhn("ftp.Example.com."));
    EXPECT_EQ(consumed, 6u);

    ASSERT_EQ(run(msg, 35, 2), wire_result::ok);
    EXPECT_EQ(result(), www);
    EXPECT_EQ(consumed, 2u);

    ASSERT_EQ(run(msg, 37, 2), wire_result::ok);
    EXPECT_EQ(result(), rhn("ns.www.Example.com."));

    // The final zero may be the last byte of both the field and the message.
    bytes root = cat({header(), {0}});
    ASSERT_EQ(run(root, 12, 1), wire_result::ok);
    EXPECT_EQ(result(), bytes{0});
    EXPECT_EQ(out_len, 1u);
}

TEST_F(DecompressTest, PointerTargetsIgnoreTheFieldButNotTheMessage)
{
    // The name pointed to lies behind the field; only the message bounds apply there.
    bytes msg = cat({header(), {0xC0, 20}, bytes(6, 0), rhn("a.b.")});
    ASSERT_EQ(run(msg, 12, 2), wire_result::ok);
    EXPECT_EQ(result(), rhn("a.b."));
    // A pointer whose name is cut off by the end of the message.
    bytes cut = cat({header(), {0xC0, 14, 3, 'a', 'b'}});
    EXPECT_EQ(run(cut, 12, 2), wire_result::malformed);
    bytes cut_at_zero = cat({header(), {0xC0, 14, 1, 'a'}});
    EXPECT_EQ(run(cut_at_zero, 12, 2), wire_result::malformed);
    bytes pointer_cut = cat({header(), {0xC0, 14, 1, 'a', 0xC0}});
    EXPECT_EQ(run(pointer_cut, 12, 2), wire_result::malformed);
}

TEST_F(DecompressTest, HostileInputs)
{
    struct hostile {
        const char *what; // the fault
        bytes body;       // message bytes behind the header
        size_t left;      // bytes left in field (the name starts at offset 12)
        wire_result rc;   // expected result
        const char *text; // expected debug text
    };
    const char *outside = "compressed name extends outside message";
    const char *field = "compressed name extends outside data field";
    const std::vector<hostile> cases = {
        {"empty field", {0}, 0, wire_result::truncated, field},
        {"label passes the field", {3, 'c', 'o', 'm', 0}, 4, wire_result::truncated, field},
        {"label ends the field", {3, 'c', 'o', 'm', 0}, 3, wire_result::truncated, field},
        {"label passes the message", {3, 'c', 'o', 'm'}, 10, wire_result::malformed, outside},
        {"label ends the message", {3, 'c', 'o'}, 10, wire_result::malformed, outside},
        {"pointer on the last field byte", {1, 'a', 0xC0, 12}, 3, wire_result::truncated, field},
        {"pointer on the last message byte", {1, 'a', 0xC0}, 10, wire_result::malformed, outside},
        {"pointer past the message", {0xC0, 14}, 2, wire_result::malformed, "offset points outside message"},
        {"pointer far past the message", {0xFF, 0xFF}, 2, wire_result::malformed, "offset points outside message"},
        {"pointer to itself", {0xC0, 12}, 2, wire_result::malformed, "too many offsets in compressed name"},
        {"two-pointer loop", {0xC0, 14, 0xC0, 12}, 4, wire_result::malformed, "too many offsets in compressed name"},
        {"bit-string label", {0x41, 1, 0}, 3, wire_result::malformed, "Bit-string labels not supported"},
        {"64-byte label length", cat({{64}, bytes(64, 'x'), {0}}), 66, wire_result::malformed, "unsupported label type"},
        {"label type 0x80", {0x80, 0}, 2, wire_result::malformed, "unsupported label type"},
        {"label type 0xBF", {0xBF, 0}, 2, wire_result::malformed, "unsupported label type"},
        {"too long after a pointer", cat({{0xC0, 14}, long_name(257)}), 2, wire_result::malformed, "larger than 256 bytes"},
    };
    for (const hostile &h : cases) {
        SCOPED_TRACE(h.what);
        long before = std::ftell(debug_stream);
        EXPECT_EQ(run(cat({header(), h.body}), 12, h.left), h.rc);
        std::string text = debug_text().substr(size_t(before));
        EXPECT_NE(text.find(h.text), std::string::npos) << text;
    }
}

TEST_F(DecompressTest, PositionOutsideTheMessage)
{
    bytes msg = cat({header(), {0}});
    EXPECT_EQ(run(msg, msg.size(), 5), wire_result::malformed);
    EXPECT_NE(debug_text().find("decompress_name: compressed name extends outside message.\n"), std::string::npos);
}

TEST_F(DecompressTest, PointerChainLimitIs255)
{
    // A chain of k pointers, each pointing at the next, ending at a root name.
    auto chain = [](int k) {
        bytes msg = header();
        for (int i = 0; i < k; i++) {
            unsigned next = unsigned(msg.size()) + 2;
            msg.push_back(uint8_t(0xC0 | next >> 8));
            msg.push_back(uint8_t(next & 0xFF));
        }
        msg.push_back(0);
        return msg;
    };
    EXPECT_EQ(run(chain(255), 12, 2), wire_result::ok);
    EXPECT_EQ(result(), bytes{0});
    EXPECT_EQ(consumed, 2u);
    EXPECT_EQ(run(chain(256), 12, 2), wire_result::malformed);
    EXPECT_NE(debug_text().find("decompress_name: too many offsets in compressed name.\n"), std::string::npos);
}

TEST_F(DecompressTest, NameOf256BytesIsTheLongest)
{
    bytes n256 = long_name(256), n257 = long_name(257);
    ASSERT_EQ(n256.size(), 256u);
    ASSERT_EQ(n257.size(), 257u);
    bytes msg = cat({header(), n256});
    ASSERT_EQ(run(msg, 12, n256.size()), wire_result::ok);
    EXPECT_EQ(result(), n256);
    EXPECT_EQ(out_len, 256u);
    EXPECT_EQ(run(cat({header(), n257}), 12, n257.size()), wire_result::malformed);
    EXPECT_NE(debug_text().find("decompress_name: decompressed name larger than 256 bytes.\n"),
              std::string::npos);

    // The same limit across a pointer: 2 labels in the field, the rest behind it.
    bytes tail = long_name(256 - 64);
    bytes split = cat({header(), {63}, bytes(63, 'y'), {0xC0, 12 + 66}, tail});
    ASSERT_EQ(run(split, 12, 66), wire_result::ok);
    EXPECT_EQ(out_len, 256u);
    bytes tail_long = long_name(257 - 64);
    EXPECT_EQ(run(cat({header(), {63}, bytes(63, 'y'), {0xC0, 12 + 66}, tail_long}), 12, 66), wire_result::malformed);
}

TEST_F(DecompressTest, NoDebugTextWhenDebugIsOff)
{
    debug_on = 0;
    EXPECT_EQ(run(cat({header(), {0xC0, 12}}), 12, 2), wire_result::malformed);
    EXPECT_EQ(debug_text(), "");
}

TEST(DomainMatch, SharedSuffixAndRests)
{
    struct match_case {
        const char *a, *b; // the names
        int count;         // shared trailing labels
        unsigned rest1, rest2;
    };
    const match_case cases[] = {
        {"ftp.Example.COM.", "example.com.", 2, 4, 0},
        {"ftp.Example.COM.", ".", 0, 16, 0},
        {".", ".", 0, 0, 0},
        {"www.example.com.", "www.EXAMPLE.com.", 3, 0, 0},
        {"xample.com.", "example.com.", 1, 7, 8},
        {"a.b.c.", "x.y.", 0, 6, 4},
        {"a.c.b.", "c.a.b.", 1, 4, 4},
    };
    for (const match_case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        bytes a = rhn(c.a), b = rhn(c.b);
        unsigned r1 = 999, r2 = 999;
        EXPECT_EQ(domain_match(a.data(), b.data(), &r1, &r2), c.count);
        EXPECT_EQ(r1, c.rest1);
        EXPECT_EQ(r2, c.rest2);
        EXPECT_EQ(domain_match(b.data(), a.data(), nullptr, nullptr), c.count);
    }
}

// Walks the table into (offset, name) pairs.
std::vector<std::pair<int32_t, bytes>> table_entries(entry_list *t)
{
    std::vector<std::pair<int32_t, bytes>> out;
    entry_list_each(t, [&](unsigned char *p) {
        int32_t off;
        std::memcpy(&off, p, 4);
        out.emplace_back(off, bytes(p + 4, p + 4 + rhn_length(p + 4)));
    });
    return out;
}

TEST(CompressName, PointersIntoEarlierNames)
{
    entry_list *table = nullptr;
    unsigned char buf[256];
    bytes www = rhn("www.example.com.");

    ASSERT_EQ(compress_name(www.data(), buf, 12, &table), www.size());
    EXPECT_EQ(bytes(buf, buf + www.size()), www);

    // Identical name (any case): only the pointer, no new entry.
    bytes upper = rhn("WWW.EXAMPLE.COM.");
    ASSERT_EQ(compress_name(upper.data(), buf, 100, &table), 2u);
    EXPECT_EQ(bytes(buf, buf + 2), (bytes{0xC0, 12}));
    EXPECT_EQ(table_entries(table).size(), 1u);

    // Shared suffix: the new labels as they are, then a pointer to example.com at 16.
    bytes ftp = rhn("ftp.example.com.");
    ASSERT_EQ(compress_name(ftp.data(), buf, 102, &table), 6u);
    EXPECT_EQ(bytes(buf, buf + 6), (bytes{3, 'f', 't', 'p', 0xC0, 16}));
    auto entries = table_entries(table);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].first, 102);
    EXPECT_EQ(entries[1].second, ftp);

    // The longest match wins over an earlier shorter one.
    bytes deeper = rhn("a.ftp.example.com.");
    ASSERT_EQ(compress_name(deeper.data(), buf, 200, &table), 4u);
    EXPECT_EQ(bytes(buf, buf + 4), (bytes{1, 'a', 0xC0, 102}));

    // Ties keep the earlier entry: com. matches www..., ftp... and a.ftp... with one label.
    bytes org = rhn("x.com.");
    ASSERT_EQ(compress_name(org.data(), buf, 300, &table), 4u);
    EXPECT_EQ(bytes(buf, buf + 4), (bytes{1, 'x', 0xC0, 24}));

    // Nothing in common: written whole and recorded.
    bytes other = rhn("example.net.");
    ASSERT_EQ(compress_name(other.data(), buf, 400, &table), other.size());
    EXPECT_EQ(bytes(buf, buf + other.size()), other);
    EXPECT_EQ(table_entries(table).size(), 5u);
    entry_list_free(table);
}

TEST(CompressName, PointerTargetsEndAt0x3FFF)
{
    bytes www = rhn("www.example.com."), ftp = rhn("ftp.example.com.");
    unsigned char buf[256];
    struct bound_case {
        int entry_offset; // where www.example.com was written
        unsigned result;  // bytes written for ftp.example.com
    };
    // example.com starts 4 bytes into the earlier name.
    for (bound_case c : {bound_case{0x3FFB, 6}, bound_case{0x3FFC, 17}, bound_case{0x7000, 17}}) {
        SCOPED_TRACE(c.entry_offset);
        entry_list *table = nullptr;
        ASSERT_EQ(compress_name(www.data(), buf, c.entry_offset, &table), www.size());
        ASSERT_EQ(compress_name(ftp.data(), buf, 20, &table), c.result);
        if (c.result == 6)
            EXPECT_EQ(bytes(buf + 4, buf + 6), (bytes{0xFF, 0xFF}));
        else
            EXPECT_EQ(bytes(buf, buf + 17), ftp);
        entry_list_free(table);
    }
}

TEST(CompressName, RoundTripThroughAMessage)
{
    const char *names[] = {"example.com.", "www.example.com.", "WWW.example.com.", "mail.example.com.",
                           "a.b.c.d.example.com.", "c.d.example.com.", ".", "example.org.", "x.example.org."};
    bytes msg = header();
    entry_list *table = nullptr;
    std::vector<size_t> starts;
    for (const char *n : names) {
        bytes name = rhn(n);
        unsigned char buf[256];
        unsigned w = compress_name(name.data(), buf, int(msg.size()), &table);
        ASSERT_GT(w, 0u);
        starts.push_back(msg.size());
        msg.insert(msg.end(), buf, buf + w);
    }
    entry_list_free(table);
    const unsigned char *pos = msg.data() + starts[0];
    size_t left = msg.size() - starts[0];
    for (const char *n : names) {
        SCOPED_TRACE(n);
        unsigned char out[256];
        unsigned len;
        ASSERT_EQ(decompress_name(msg.data(), msg.size(), &pos, &left, out, &len), wire_result::ok);
        ASSERT_TRUE(rhn_equal(out, rhn(n).data()));
        EXPECT_EQ(len, rhn(n).size());
    }
    EXPECT_EQ(left, 0u);
}

TEST(NameDeath, OversizedInternalNamesAreFatal)
{
    bytes too_long = long_name(300);
    bytes many_labels;
    for (int i = 0; i < 129; i++)
        many_labels.insert(many_labels.end(), {1, 'a'});
    many_labels.push_back(0);
    unsigned char buf[512];
    entry_list *table = nullptr;
    auto fatal = [](auto &&fn) {
        main_thread_id = pthread_self();
        fn();
    };
    EXPECT_EXIT(fatal([&] { rhncpy(buf, too_long.data()); }), ::testing::ExitedWithCode(FATAL_EXIT_STATUS),
                "helpers:[0-9]+: rhncpy: src too long!");
    EXPECT_EXIT(fatal([&] { compress_name(too_long.data(), buf, 12, &table); }),
                ::testing::ExitedWithCode(FATAL_EXIT_STATUS), "dns:[0-9]+: compress_name: name too long");
    bytes root = rhn(".");
    EXPECT_EXIT(fatal([&] { domain_match(many_labels.data(), root.data(), nullptr, nullptr); }),
                ::testing::ExitedWithCode(FATAL_EXIT_STATUS), "dns:[0-9]+: domain_match: too many name segments");
}

} // namespace
