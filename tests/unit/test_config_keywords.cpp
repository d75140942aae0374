// Keyword look-up over the sorted tables and the value-word names.
#include <gtest/gtest.h>

#include <cstring>

#include "config/config.h"
#include "config/config_keywords.h"

// The length argument ends the word, not a terminating zero: "timeout;" with length 7 matches,
// while the prefix "time" and the longer "timeouts" give 0, the result for no match. Case counts,
// so "Server" fails too. A word's meaning depends on the table: "interface" is OPT_SERVER_IP among
// the global keywords but OPT_INTERFACE among the server ones.
TEST(ConfigKeywords, LookupNeedsTheExactWord)
{
    struct {
        const char *text;
        size_t length; // characters of text to look up
        keyword_table table;
        int expected;
    } cases[] = {
        {"timeout", 7, global_keywords, OPT_TIMEOUT},
        {"time", 4, global_keywords, 0},
        {"timeouts", 8, global_keywords, 0},
        {"timeout;", 7, global_keywords, OPT_TIMEOUT},
        {"cache_dir", 9, global_keywords, OPT_CACHE_DIR},
        {"verbosity", 9, global_keywords, OPT_VERBOSITY},
        {"interface", 9, global_keywords, OPT_SERVER_IP},
        {"interface", 9, server_keywords, OPT_INTERFACE},
        {"outside_interface", 17, global_keywords, OPT_OUTGOING_IP},
        {"timeout", 7, server_keywords, OPT_TIMEOUT},
        {"ns", 2, rr_keywords, OPT_OWNER},
        {"owner", 5, source_keywords, OPT_OWNER},
        {"a", 1, rr_keywords, OPT_A},
        {"server", 6, section_keywords, SECTION_SERVER},
        {"Server", 6, section_keywords, 0},
        {"", 0, section_keywords, 0},
        {"file", 4, include_keywords, OPT_FILE},
        {"types", 5, neg_keywords, OPT_TYPES},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lookup_keyword(c.text, c.length, c.table), c.expected) << c.text << "/" << c.length;
}

// Synonyms share one number ("on", "yes" and "true" are all CW_ON), and the prefix "onq" or the
// upper-case "ON" gives CW_ERROR. The word "error" also yields CW_ERROR, so it can't be told from
// an unknown word.
TEST(ConfigKeywords, ValueWordsAndSynonyms)
{
    struct {
        const char *word;
        int expected;
    } cases[] = {
        {"on", CW_ON},         {"yes", CW_ON},        {"true", CW_ON},           {"off", CW_OFF},
        {"no", CW_OFF},        {"false", CW_OFF},     {"none", CW_NONE},         {"onquery", CW_ONQUERY},
        {"ontimeout", CW_ONTIMEOUT}, {"udp_tcp", CW_UDP_TCP}, {"fqdn_only", CW_FQDN_ONLY}, {"negate", CW_NEGATE},
        {"ON", CW_ERROR},      {"o", CW_ERROR},       {"onq", CW_ERROR},         {"error", CW_ERROR},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lookup_value_word(c.word, static_cast<int>(strlen(c.word))), c.expected) << c.word;
    // Every word maps back to its own text (synonyms to the main one).
    for (const config_keyword &k : value_words)
        EXPECT_EQ(lookup_value_word(config_word_name(k.number), static_cast<int>(strlen(config_word_name(k.number)))),
                  k.number)
            << k.text;
}

TEST(ConfigKeywords, WordNames)
{
    EXPECT_STREQ(config_word_name(CW_ERROR), "error");
    EXPECT_STREQ(config_word_name(CW_ON), "on");
    EXPECT_STREQ(config_word_name(CW_TCP_ONLY), "tcp_only");
    EXPECT_STREQ(config_word_name(CW_NEGATE), "negate");
    // Numbers past either end of the name table must give this fixed text, as error messages may
    // print whatever number they hold.
    EXPECT_STREQ(config_word_name(26), "ILLEGAL!");
    EXPECT_STREQ(config_word_name(-1), "ILLEGAL!");
}

// The result counts the leading keyword characters: "abc_9;x" gives 5 because the semicolon ends
// the word, and an end pointer after two characters caps it at 2. Digits and underscores count
// only after a first letter, so "9ab" and "_a" give 0.
TEST(ConfigKeywords, ScanKeyword)
{
    const char *t = "abc_9;x";
    EXPECT_EQ(scan_keyword(t, t + 7), 5u);
    EXPECT_EQ(scan_keyword(t, t + 2), 2u);
    const char *d = "9ab";
    EXPECT_EQ(scan_keyword(d, d + 3), 0u);
    const char *u = "_a";
    EXPECT_EQ(scan_keyword(u, u + 2), 0u);
}
