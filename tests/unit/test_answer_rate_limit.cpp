// Response rate limiting: answers within the limit per second and per /24
// network, dropped and truncated in turn beyond it, a new second starting
// afresh, and the bounded table giving way to new networks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

#include "answer/rate_limit.h"

namespace {

in_addr ip(const std::string &text)
{
    in_addr a{};
    inet_pton(AF_INET, text.c_str(), &a);
    return a;
}

// Verdicts as letters: a answer, d drop, t truncate.
std::string verdicts(const char *client, int32_t limit, int64_t second, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) {
        rrl_verdict v = rrl_check(ip(client), limit, second);
        out += v == rrl_verdict::answer ? 'a' : v == rrl_verdict::drop ? 'd' : 't';
    }
    return out;
}

} // namespace

TEST(RateLimit, OverTheLimitDropsAndTruncatesInTurnPerNetworkAndSecond)
{
    // Seconds far from the other tests' so that no entry of theirs counts.
    struct {
        const char *client;
        int32_t limit;
        int64_t second;
        int queries;
        const char *expected;
    } steps[] = {
        {"10.61.1.1", 3, 1000, 8, "aaadtdtd"},
        {"10.61.1.200", 3, 1000, 2, "td"}, // the same /24 network
        {"10.61.2.1", 3, 1000, 4, "aaad"}, // another network counts on its own
        {"10.61.1.1", 3, 1001, 5, "aaatd"}, // a new second; the turn goes on
        {"10.61.3.1", 1, 1001, 3, "adt"},
    };
    for (const auto &s : steps)
        EXPECT_EQ(verdicts(s.client, s.limit, s.second, s.queries), s.expected) << s.client << " at " << s.second;
}

TEST(RateLimit, FullTableGivesWayToNewNetworks)
{
    EXPECT_EQ(verdicts("10.62.0.1", 2, 5000, 3), "aad");
    // Far more networks than the table holds, in the same second.
    for (int i = 0; i < 20000; i++) {
        std::string client = "10." + std::to_string(100 + i / 256 % 100) + "." + std::to_string(i % 256) + ".1";
        ASSERT_EQ(verdicts(client.c_str(), 1, 5000, 1), "a") << client;
    }
    // The network's count went with its entry.
    EXPECT_EQ(verdicts("10.62.0.1", 2, 5000, 1), "a");
}
