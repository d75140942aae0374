// The cache dump (entry blocks, name selection, write errors) and the
// statistics report, checked against their exact texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <unistd.h>

#include "cache/cache_dump.h"
#include "test_cache_util.h"
#include "test_config_change.h"

namespace {

// Runs fn on the descriptor of a temporary file; returns what was written.
std::string capture(const std::function<void(int)> &fn)
{
    FILE *f = tmpfile();
    EXPECT_NE(f, nullptr);
    fn(fileno(f));
    std::string out;
    // fn wrote through the raw descriptor, which shares its file offset with f, so the offset
    // stands behind the data; without the rewind fread would find nothing.
    rewind(f);
    char buf[4096];
    // Appended by count, so zero bytes in the output are kept; the loop ends when fread returns 0.
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    fclose(f);
    return out;
}

// Expected stamps come from cache_time_text itself, so the exact texts below hold in any time
// zone.
std::string time_text(int32_t ts)
{
    char buf[TIME_TEXT_SIZE];
    return cache_time_text(ts, cache_now(), buf);
}

// The first line of every entry block in a dump.
std::vector<std::string> dumped_names(const std::string &dump)
{
    std::vector<std::string> names;
    // A block ends with an empty line, so the first line and each line after an empty one is a
    // name: "a.\n  A 1\n\nb.\n\n" gives a. and b.
    bool block_start = true;
    size_t pos = 0;
    for (size_t nl; (nl = dump.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        std::string line = dump.substr(pos, nl - pos);
        // Two empty lines in a row do not yield an empty name.
        if (block_start && !line.empty())
            names.push_back(line);
        block_start = line.empty();
    }
    // Sorted so that callers need not know the order in which the store is walked.
    std::sort(names.begin(), names.end());
    return names;
}

using CacheDump = cache_store_test;

TEST_F(CacheDump, EntryBlocks)
{
    int32_t ts = cache_now() - 600;
    test_cent e("www.Example.com.");
    // The MX data is preference 00 0a, then the name 02 m x 00. The length 6 is passed because the
    // zero bytes would end a C string at once.
    e.a(3600, ts, 0, 7).rr(T_MX, 3600, ts, 0, std::string("\0\x0a\x02mx\0", 6)).set(T_AAAA, 900, ts, CF_NEGATIVE);
    std::string t = time_text(ts);
    EXPECT_EQ(capture([&](int fd) { EXPECT_EQ(cent_dump(fd, e), 1); }),
              "www.Example.com.\n" + t + "    A       10.0.0.7\n" + t + "    MX      10 mx.\n" + t +
                  "    AAAA    (negated)\n\n");

    // The negation has time stamp 0, which is written as 18 blanks in place of a date.
    test_cent neg("gone.example.", DF_NEGATIVE, 900, 0);
    EXPECT_EQ(capture([&](int fd) { EXPECT_EQ(cent_dump(fd, neg), 1); }),
              "gone.example.\n" + std::string(18, ' ') + "    (domain negated)\n\n");

    // Types beyond the fixed slots are listed in type order between them.
    test_cent wide("w.example.");
    // Added as SRV, A, HINFO but expected as A (1), HINFO (13), SRV (33). The last zero byte of
    // the SRV data is the root name, shown as a dot.
    wide.rr(T_SRV, 60, ts, 0, std::string("\0\1\0\2\0\3\0", 7)).a(60, ts).rr(T_HINFO, 60, ts, 0, "\1a\1b");
    EXPECT_EQ(capture([&](int fd) { cent_dump(fd, wide); }),
              "w.example.\n" + t + "    A       10.0.0.1\n" + t + "    HINFO   \"a\" \"b\"\n" + t +
                  "    SRV     1 2 3 .\n\n");

    // Types without a slot follow, by mnemonic or TYPEnnn, with their data in
    // the RFC 3597 text form, whole however long it is.
    test_cent other("o.example.");
    // The order of adding is again not the order of output: TLSA (52), HTTPS (65), CAA (257) and
    // 65280 are expected by ascending number.
    other.a(60, ts).rr(65280, 60, ts, 0, std::string("\xde\xad\0", 3)).rr(T_HTTPS, 60, ts, 0, "");
    other.rr(T_CAA, 60, ts, 0, std::string(600, '\x0f')).set(T_TLSA, 60, ts, CF_NEGATIVE);
    std::string hex600;
    for (int i = 0; i < 600; i++)
        hex600 += "0f";
    EXPECT_EQ(capture([&](int fd) { cent_dump(fd, other); }),
              "o.example.\n" + t + "    A       10.0.0.1\n" + t + "    TLSA    (negated)\n" + t +
                  "    HTTPS   \\# 0\n" + t + "    CAA     \\# 600 " + hex600 + "\n" + t +
                  "    TYPE65280 \\# 3 dead00\n\n");

    // An empty set without CF_NEGATIVE writes nothing.
    test_cent empty("e.example.");
    empty.set(T_A, 60, ts, 0);
    EXPECT_EQ(capture([&](int fd) { cent_dump(fd, empty); }), "e.example.\n\n");
}

TEST_F(CacheDump, SelectsNamesAtOrBelow)
{
    // notexample.com. ends in the same characters as example.com. but not at a label boundary, and
    // com. lies above it, so neither may be selected.
    int32_t ts = cache_now();
    for (const char *n : {"example.com.", "www.example.com.", "a.b.example.com.", "notexample.com.", "example.org.",
                          "com."}) {
        test_cent e(n);
        e.a(3600, ts);
        ASSERT_TRUE(cache_merge(cache, e));
    }
    using names = std::vector<std::string>;
    // The upper case letters check that names are compared without regard to case.
    test_name top("EXAMPLE.com.");
    std::string out;
    out = capture([&](int fd) { EXPECT_EQ(cache_dump(cache, fd, top, false), 1); });
    EXPECT_EQ(dumped_names(out), (names{"a.b.example.com.", "example.com.", "www.example.com."}));
    // With true, names below the given one are left out.
    out = capture([&](int fd) { EXPECT_EQ(cache_dump(cache, fd, top, true), 1); });
    EXPECT_EQ(dumped_names(out), (names{"example.com."}));
    out = capture([&](int fd) { EXPECT_EQ(cache_dump(cache, fd, nullptr, false), 1); });
    EXPECT_EQ(dumped_names(out).size(), 6u);
    test_name absent("example.net.");
    // 0 tells that no name matched, against 1 for a dump with entries and a negative value for a
    // failed write.
    out = capture([&](int fd) {
        EXPECT_EQ(cache_dump(cache, fd, absent, true), 0);
        EXPECT_EQ(cache_dump(cache, fd, absent, false), 0);
    });
    EXPECT_EQ(out, "");
    test_name root(".");
    out = capture([&](int fd) { EXPECT_EQ(cache_dump(cache, fd, root, false), 1); });
    EXPECT_EQ(dumped_names(out).size(), 6u);
}

TEST_F(CacheDump, WriteErrorAbortsTheDump)
{
    test_cent e("a.example.");
    e.a(3600, cache_now());
    ASSERT_TRUE(cache_merge(cache, e));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With the read end closed, a write to the pipe fails with EPIPE. SIGPIPE has to be ignored
    // first, as its default action would end the test process.
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    EXPECT_LT(cent_dump(fds[1], e), 0);
    EXPECT_LT(cache_dump(cache, fds[1], nullptr, false), 0);
    EXPECT_LT(cache_report(cache, fds[1]), 0);
    close(fds[1]);
}

TEST_F(CacheDump, Report)
{
    config_change()->perm_cache = 2048;
    // Sets the two counters without storing entries, so the report has known figures. The guard
    // lives only inside the lambda and is gone before cache_report runs.
    auto set_counters = [&](int32_t bytes, int32_t entries) {
        cache_write_guard write(cache);
        write.store().bytes = bytes;
        write.store().entries = entries;
    };
    // The limit is 2048 * 1024 + 10240 = 2107392 bytes, of which 20480 are 0.972%; 20480 / 10
    // gives the average of 2048.
    set_counters(20480, 10);
    std::string out = capture([&](int fd) { EXPECT_EQ(cache_report(cache, fd), 0); });
    // The store holds no entries, so the counters go back to zero at once. The second report then
    // shows that zero entries give an average of 0 and no division by zero.
    set_counters(0, 0);
    EXPECT_EQ(out, "\nCache status:\n=============\n2048 kB maximum disk cache size.\n"
                   "20480 of 2107392 bytes (0.972%) memory cache used in 10 entries (avg 2048 bytes/entry).\n");
    out = capture([&](int fd) { EXPECT_EQ(cache_report(cache, fd), 0); });
    EXPECT_NE(out.find("0 of 2107392 bytes (0%) memory cache used in 0 entries (avg 0 bytes/entry).\n"),
              std::string::npos)
        << out;
}

} // namespace
