// Lexical rules of the configuration language: lines, comments, strings,
// time specifications, error wrapping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config_lexer.h"
#include "test_config_support.h"

TEST(ConfigLexer, ReadLineGrowsAndKeepsTheLastUnterminatedLine)
{
    // 700 characters plus the line feed make 701 bytes, which forces the buffer to grow more than
    // once within a single line.
    std::string longline(700, 'x');
    std::string text = longline + "\nshort";
    FILE *f = tmpfile();
    fputs(text.c_str(), f);
    rewind(f);
    // Both lines go through the same buffer, so the second read must overwrite the long line and
    // end "short" with its own zero.
    line_buffer buf;
    size_t len = 0;
    EXPECT_EQ(read_line(buf, f, &len), line_read::line);
    EXPECT_EQ(len, 701u);
    EXPECT_EQ(buf.size, 1024u); // 256 doubled twice
    EXPECT_EQ(std::string(buf.text.get()), longline + "\n");
    EXPECT_EQ(read_line(buf, f, &len), line_read::line);
    // The last line has no line feed, so its length is 5, whereas the 701 above includes one. The
    // end is reported by the next call, not together with this line.
    EXPECT_EQ(len, 5u);
    EXPECT_STREQ(buf.text.get(), "short");
    EXPECT_EQ(read_line(buf, f, &len), line_read::end);
    fclose(f);
}

// A line may hold TEXT_LINE_MAX bytes besides its line break, no more; the
// buffer doubles, so a line of n bytes costs O(n), not O(n^2).
TEST(ConfigLexer, ReadLineRefusesLinesBeyondTheBound)
{
    struct {
        std::string text;
        line_read first;
        // The length includes the line feed when there is one, hence TEXT_LINE_MAX + 1 in the
        // first row. It is 0 when no line is delivered.
        size_t length;
    } cases[] = {
        {std::string(TEXT_LINE_MAX, 'x') + "\n", line_read::line, TEXT_LINE_MAX + 1},
        {std::string(TEXT_LINE_MAX, 'x'), line_read::line, TEXT_LINE_MAX},
        {std::string(TEXT_LINE_MAX + 1, 'x') + "\n", line_read::too_long, 0},
        {std::string(3 * TEXT_LINE_MAX, 'x'), line_read::too_long, 0},
        {"", line_read::end, 0},
    };
    for (const auto &c : cases) {
        FILE *f = tmpfile();
        fwrite(c.text.data(), 1, c.text.size(), f);
        rewind(f);
        line_buffer buf;
        // The start value 99 matches no row, so the rows that expect 0 prove that read_line stores
        // a length for end and too_long as well.
        size_t len = 99;
        EXPECT_EQ(read_line(buf, f, &len), c.first) << c.text.size();
        EXPECT_EQ(len, c.length) << c.text.size();
        // Doubling may overshoot what the longest line needs, but by less than a factor of two.
        // The bound also holds for the input of three times the limit, so reading must stop
        // growing the buffer once the line is refused.
        EXPECT_LE(buf.size, 2 * TEXT_LINE_MAX + 4) << c.text.size();
        fclose(f);
    }
}

// Only regular files are read: a device never ends and a FIFO would block.
TEST(ConfigLexer, OpenTextFileRefusesAllButRegularFiles)
{
    char dir[] = "/tmp/rilvo_open_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Nobody opens the FIFO for writing, so a plain blocking open for reading would hang the test
    // here.
    std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string plain = std::string(dir) + "/plain";
    FILE *w = fopen(plain.c_str(), "w");
    fputs("text\n", w);
    fclose(w);
    struct {
        std::string path;
        const char *why; // null: opened
    } cases[] = {
        {plain, nullptr},
        {"/dev/zero", TEXT_NOT_REGULAR},
        {fifo, TEXT_NOT_REGULAR},
        {dir, TEXT_NOT_REGULAR},
        {std::string(dir) + "/none", "No such file or directory"},
    };
    for (const auto &c : cases) {
        const char *why = nullptr;
        FILE *f = open_text_file(c.path.c_str(), &why);
        EXPECT_EQ(f != nullptr, c.why == nullptr) << c.path;
        if (f) {
            // Reading the first byte shows that the returned stream is usable and still stands at
            // the start of the file.
            EXPECT_EQ(fgetc(f), 't') << "the stream reads blocking";
            fclose(f);
        } else {
            EXPECT_STREQ(why, c.why) << c.path;
        }
    }
    // rmdir removes only empty directories, so the FIFO and the plain file have to go first.
    remove(fifo.c_str());
    remove(plain.c_str());
    rmdir(dir);
}

// Parts add up: "1w2d" is 604800 + 172800 = 777600, and a last number without suffix counts as
// seconds, so "1h30" is 3630. A blank ends the specification, which is why "1d 2h" yields one day.
// Values too large stop at 2147483647 instead of wrapping.
TEST(ConfigLexer, TimeSpecifications)
{
    struct {
        const char *text;
        // After an error this is the sum of the parts completed before it: "1h2x" keeps 3600 and
        // drops the 2.
        long seconds;
        // On an error the stop is the offending character, as in "1hm", where offset 2 is the m
        // that has no digits before it.
        size_t stop; // offset where parsing stopped
        const char *error;
    } cases[] = {
        {"90m", 5400, 3, nullptr},
        {"1w2d", 777600, 4, nullptr},
        {"1h30", 3630, 4, nullptr},
        {"1h30;", 3630, 4, nullptr},
        {"45", 45, 2, nullptr},
        {"1d 2h", 86400, 2, nullptr},
        {"2m;", 120, 2, nullptr},
        {"1x", 0, 1, "allowed suffixes are w,d,h,m,s."},
        {"1h2x", 3600, 3, "allowed suffixes are w,d,h,m,s."},
        {"1hm", 3600, 2, "no digits before suffix."},
        {"h", 0, 0, "no digits before suffix."},
        {"99999999999w", 2147483647, 12, nullptr},
    };
    for (const auto &c : cases) {
        // Neither pointer is initialised, so parse_time_spec must store both on success and on
        // failure, with a null error meaning success.
        const char *end, *error;
        long v = parse_time_spec(c.text, &end, &error);
        EXPECT_EQ(v, c.seconds) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.stop) << c.text;
        EXPECT_STREQ(error ? error : "", c.error ? c.error : "") << c.text;
    }
}

TEST(ConfigLexer, ScanStringFormsAndEscapes)
{
    struct {
        const char *input;
        long length;
        const char *value;
        // Quotes and backslashes count here but not in the length: the quoted "a b;c" has 5
        // characters and consumes 7. Error rows hold 0, which is not compared.
        size_t consumed;
        const char *error;
    } cases[] = {
        {"abc;", 3, "abc", 3, nullptr},
        {"abc,def", 3, "abc", 3, nullptr},
        {"a/b/*c", 3, "a/b", 3, nullptr},
        {"a//c", 1, "a", 1, nullptr},
        {"a#b", 1, "a", 1, nullptr},
        {"a b", 1, "a", 1, nullptr},
        {"a\"b\"", 1, "a", 1, nullptr},
        {"\"\";", 0, "", 2, nullptr},
        {"\"a b;c\" x", 5, "a b;c", 7, nullptr},
        {"\"t\\t\\n\\\"q\\\\\"", 6, "t\t\n\"q\\", 12, nullptr},
        {"x\\f\\r\\v\\z\\;y", 7, "x\f\r\vz;y", 12, nullptr},
        {"\"open", -1, nullptr, 0, "quoted string without closing quote"},
        {"end\\", -1, nullptr, 0, "may not use backslash to escape end-of-line"},
        {"\"end\\", -1, nullptr, 0, "may not use backslash to escape end-of-line"},
    };
    for (const auto &c : cases) {
        char value[64];
        const char *pos = c.input;
        const char *error = nullptr;
        long n = scan_string(&pos, c.input + strlen(c.input), value, sizeof value, &error);
        EXPECT_EQ(n, c.length) << c.input;
        if (c.value) {
            EXPECT_EQ(std::string(value, static_cast<size_t>(n)), c.value) << c.input;
            EXPECT_EQ(static_cast<size_t>(pos - c.input), c.consumed) << c.input;
        }
        EXPECT_STREQ(error ? error : "", c.error ? c.error : "") << c.input;
    }
}

// The scan goes on after the buffer is full and returns the full length 6, so a caller can detect
// an overlong string by comparing the result with its capacity. The position still ends at the
// semicolon.
TEST(ConfigLexer, ScanStringCountsBeyondCapacity)
{
    char value[4] = {'?', '?', '?', '?'};
    const char *text = "abcdef;";
    const char *pos = text;
    const char *error;
    EXPECT_EQ(scan_string(&pos, text + 7, value, 4, &error), 6);
    EXPECT_EQ(std::string(value, 4), "abcd"); // no zero stored when full
    EXPECT_EQ(pos, text + 6);
}

// Line number 0 leaves out the "(line N)" part, which is how errors in strings are worded. The
// caller owns the returned text and releases it with free().
TEST(ConfigLexer, ErrorWrapping)
{
    char *a = format_config_error("config file", 7, "oops");
    char *b = format_config_error("config string", 0, "oops");
    EXPECT_STREQ(a, "Error in config file (line 7): oops");
    EXPECT_STREQ(b, "Error in config string: oops");
    free(a);
    free(b);
}

// Comments, white space and line counting as seen through whole parses.
TEST(ConfigLexer, CommentsAndLineNumbers)
{
    // Comments nest, so each inner opening needs its own closing mark. An unclosed one is reported
    // at the last line read, not where it began. In a string without line feeds, a hash comment
    // swallows the closing brace as well, which gives the unexpected end.
    struct {
        const char *text;
        bool as_file;
        const char *error; // "" = success
    } cases[] = {
        {"", true, ""},
        {"# only a comment\n// another\n/* and\n a block */\n", true, ""},
        {"/* a /* nested */ still comment */ global { daemon = on; }", true, ""},
        {"/* a /* nested\n */ still\n comment */ global { daemon = on; }", true, ""},
        {"global { /* open /* twice */ once\n still open\n", true, "Error in config file (line 2): comment without closing */"},
        {"global { daemon /* c */ = // line\n on # hash\n ; }", true, ""},
        {"global { # up to the line feed\n daemon = on; }", false, ""},
        {"global { daemon = on; # no line feed follows }", false,
         "Error in config string: unexpected end of input string"},
        {"\n\nglobal {\n daemon = \"on\n", true, "Error in config file (line 4): bad qualifier in daemon= option."},
        {"\n\nglobal {\n cache_dir = \"open\n", true,
         "Error in config file (line 4): quoted string without closing quote"},
        {"global {\n daemon = on;\n", true, "Error in config file (line 2): unexpected end of file"},
        {"global { \xff }", false, "Error in config string: expected beginning of new option or closing brace"},
        {"global {\tdaemon\v=\fon\r;\n}", false, ""},
    };
    for (const auto &c : cases) {
        parsed_config pc;
        bool ok = c.as_file ? pc.file(c.text) : pc.string(c.text);
        EXPECT_EQ(ok, *c.error == '\0') << c.text;
        EXPECT_EQ(pc.error, c.error) << c.text;
    }
}

TEST(ConfigLexer, StringLengthLimit)
{
    // 1023 characters are the most a string value may have, and one more is refused rather than
    // cut off.
    for (size_t len : {1023u, 1024u}) {
        std::string text = "global { cache_dir = \"" + std::string(len, 'd') + "\"; }";
        parsed_config pc;
        bool ok = pc.string(text.c_str());
        if (len == 1023) {
            ASSERT_TRUE(ok) << pc.error;
            EXPECT_EQ(pc.conf.cache_dir->size(), 1023u);
        } else {
            EXPECT_EQ(pc.error, "Error in config string: string length exceeds buffer size");
        }
    }
}
