// Scores of replies and the quality words of the "Using %s reply" message.
#include <gtest/gtest.h>

#include <cstring>

#include "upstream/resolve.h"

// Puts one query's final flag, failure mark and TC bit through reply_score and checks the number,
// its quality word and the side of NOCACHE_SCORE_LIMIT it falls on. A final reply starts at 15, a
// non-final one at 7; truncation takes 1, inconsistency 2 and a reported failure 6, so the worst
// row is 7 - 1 - 6 = 0.
TEST(ReplyScore, ScoresAndWords)
{
    struct {
        bool final;
        uint8_t failure;
        uint8_t tc;
        int score;
        const char *word;
        bool cached; // above the not-to-be-cached limit
    } cases[] = {
        {true, FAIL_NONE, 0, 15, "good", true},
        {true, FAIL_NONE, 1, 14, "truncated", true},
        {true, FAIL_INCONSISTENT, 0, 13, "inconsistent", false},
        {true, FAIL_REPORTED, 0, 9, "reportedly failed", false},
        {false, FAIL_NONE, 0, 7, "non-authoritative", false},
        {false, FAIL_NONE, 1, 6, "truncated", false},
        {false, FAIL_INCONSISTENT, 1, 4, "inconsistent", false},
        {false, FAIL_REPORTED, 1, 0, "reportedly failed", false},
    };
    for (const auto &c : cases) {
        qserv_t q{};
        q.failure = c.failure;
        q.tc = c.tc;
        int score = reply_score(c.final, &q);
        EXPECT_EQ(score, c.score) << c.final << " " << int(c.failure) << " " << int(c.tc);
        EXPECT_STREQ(reply_quality_word(score), c.word) << score;
        // The limit must lie between 13 and 14: a final truncated reply may still be cached, a
        // final inconsistent one may not.
        EXPECT_EQ(score > NOCACHE_SCORE_LIMIT, c.cached) << score;
    }
}
