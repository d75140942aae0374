// Console form of log messages, debug prefixes, fd_printf and the bounded lock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "base/process.h"
#include "config/config.h"

// Captures what a piece of code writes to a stdio stream's descriptor.
static std::string capture(FILE *stream, void (*fn)())
{
    // Text already buffered must reach the old descriptor first, or it would end up in the
    // captured output.
    fflush(stream);
    int fd = fileno(stream);
    int saved = dup(fd);
    FILE *tmp = tmpfile();
    dup2(fileno(tmp), fd);
    fn();
    // The stream may still buffer what fn wrote, so it is flushed while the descriptor points at
    // the temporary file; after the restore the text would go to the real output.
    fflush(stream);
    dup2(saved, fd);
    close(saved);
    std::string out;
    // After dup2 both descriptors share one file offset, which the writes left at the end, so
    // reading has to start over.
    rewind(tmp);
    int c;
    while ((c = fgetc(tmp)) != EOF)
        out += char(c);
    fclose(tmp);
    return out;
}

// The text after the time prefix "* mm/dd hh:mm:ss| ".
static std::string strip_prefix(const std::string &line)
{
    // The prefix is 2 characters of "* ", 14 of date and time and 2 of "| ", 18 in all.
    EXPECT_GE(line.size(), 18u);
    EXPECT_EQ(line.substr(0, 2), "* ");
    EXPECT_EQ(line.substr(16, 2), "| ");
    return line.substr(18);
}

TEST(Log, ConsoleFormAndNewlineRule)
{
    struct {
        // capture() takes a plain function pointer, so these lambdas cannot capture anything.
        void (*fn)();
        const char *expected;
    } cases[] = {
        {[] { log_at(LOG_ERR, "bad %d", 7); }, "rilvo: error: bad 7\n"},
        {[] { log_at(LOG_WARNING, "has newline\n"); }, "rilvo: warning: has newline\n"},
        {[] { log_at(LOG_INFO, "%s", ""); }, "rilvo: info: \n"},
        {[] { log_at(LOG_DEBUG, "dbg"); }, "rilvo: info: dbg\n"},
        {[] { log_at(LOG_CRIT, "crit"); }, "rilvo: critical: crit\n"},
    };
    // A newline is added only where the message has none, and LOG_DEBUG messages carry the "info"
    // label.
    for (auto &c : cases)
        EXPECT_EQ(strip_prefix(capture(stderr, c.fn)), c.expected);
}

TEST(Log, EmptyFormatGetsOneNewline)
{
    std::string out = capture(stderr, [] {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
        log_at(LOG_INFO, "");
#pragma GCC diagnostic pop
    });
    EXPECT_EQ(strip_prefix(out), "rilvo: info: \n");
}

TEST(Log, DebugPrefixWithoutQueryNumber)
{
    debug_stream = stdout;
    std::string out = capture(stdout, [] {
        log_debug("hello %d\n", 1);
        log_debug_cont("more\n");
    });
    // "- mm/dd hh:mm:ss| hello 1\nmore\n"
    ASSERT_GE(out.size(), 17u);
    EXPECT_EQ(out.substr(0, 2), "- ");
    // The time takes 14 characters after "- ", which puts the bar at offset 16.
    EXPECT_EQ(out.substr(16), "| hello 1\nmore\n");
}

TEST(Log, DebugPrefixWithQueryNumber)
{
    debug_stream = stdout;
    ASSERT_EQ(pthread_key_create(&query_number_key, nullptr), 0);
    query_number_key_valid = true;
    static unsigned qnum = 4711;
    // The key holds the address of the number, not the number itself.
    pthread_setspecific(query_number_key, &qnum);
    std::string out = capture(stdout, [] { log_debug("x\n"); });
    // The key goes again: later tests of the process run without a number.
    query_number_key_valid = false;
    pthread_key_delete(query_number_key);
    EXPECT_EQ(out.substr(0, 5), "4711 ");
    // "4711 " is 5 characters and the time 14, so the bar stands at offset 19.
    EXPECT_EQ(out.substr(19), "| x\n");
}

TEST(Log, FdPrintfWritesLongTexts)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string long_text(300, 'x');
    EXPECT_EQ(fd_printf(fds[1], "%s", long_text.c_str()), 300);
    EXPECT_EQ(fd_printf(fds[1], "%d\n", 42), 3);
    // With the write end closed, read() returns 0 after the last byte and the loop below ends. The
    // 400-byte buffer exceeds the 303 bytes written, so it never fills up first.
    close(fds[1]);
    std::string got(400, 0);
    ssize_t n = 0, r;
    while ((r = read(fds[0], got.data() + n, got.size() - size_t(n))) > 0)
        n += r;
    close(fds[0]);
    got.resize(size_t(n));
    EXPECT_EQ(got, long_text + "42\n");
    EXPECT_LT(fd_printf(-1, "x"), 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    // An empty text gives 0 even on a bad descriptor, where one character already gives an error.
    EXPECT_EQ(fd_printf(-1, ""), 0);
#pragma GCC diagnostic pop
}

TEST(Log, HeldLogLockDropsInfoButNotErrors)
{
    // The lock is held by this thread, so every try-lock fails for ~10 s.
    std::string out;
    {
        auto held = log_lock.lock();
        out = capture(stderr, [] {
            log_at(LOG_INFO, "lost");
            log_at(LOG_ERR, "kept");
        });
    }
    EXPECT_EQ(out.find("lost"), std::string::npos);
    EXPECT_EQ(strip_prefix(out), "rilvo: error: kept\n");
}

TEST(Log, MessageCapAllowsTen)
{
    std::atomic<int> counter{0};
    int allowed = 0;
    for (int i = 0; i < 25; i++)
        allowed += log_cap_allows(counter);
    EXPECT_EQ(allowed, 10);
}

// Debug output is capped per second; the first message of a later second
// reports how many were dropped.
TEST(Log, DebugCapPerSecond)
{
    debug_cap_t cap = {};
    struct {
        time_t now;
        unsigned messages;      // messages at that time
        unsigned admitted;      // of which written
        unsigned long reported; // drops reported by the first of them
    } steps[] = {
        {100, DEBUG_PER_SECOND + 5, DEBUG_PER_SECOND, 0},
        {101, 3, 3, 5},
        {101, DEBUG_PER_SECOND, DEBUG_PER_SECOND - 3, 0},
        {105, 1, 1, 3},
        {106, 1, 1, 0},
    };
    for (const auto &s : steps) {
        unsigned admitted = 0;
        unsigned long first_report = 0;
        for (unsigned i = 0; i < s.messages; i++) {
            // Left unset on purpose: debug_cap_admits has to fill it on each call, also when it
            // refuses the message.
            unsigned long report;
            admitted += debug_cap_admits(&cap, s.now, &report);
            if (i == 0)
                first_report = report;
            else
                EXPECT_EQ(report, 0u) << s.now;
        }
        EXPECT_EQ(admitted, s.admitted) << s.now;
        EXPECT_EQ(first_report, s.reported) << s.now;
    }
}

TEST(Random, DrawsAreNonNegative31Bit)
{
    ASSERT_TRUE(random_init());
    long seen_high = 0;
    for (int i = 0; i < 2000; i++) {
        long v = random_draw();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 0x7fffffffL);
        seen_high |= v;
    }
    // The draws are ORed together, so this needs bit 29 or 30 set in at least one of them; lower
    // bits alone reach only 2^29 - 1.
    EXPECT_GT(seen_high, 1L << 29);
}
