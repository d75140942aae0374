// The include section: nested files, their nested error messages and the
// depth limit.
#include "test_local_util.h"

namespace {

using LocalInclude = local_test;

TEST_F(LocalInclude, ReadsNestedFiles)
{
    // The outer file includes this one twice in a single section: reading a file again is no
    // error, and file= may be repeated.
    std::string inner = file("inner.conf", "rr { name = inner.; a = 192.0.2.2; }\n");
    std::string outer = file("outer.conf", "rr { name = outer.; a = 192.0.2.1; }\ninclude { file = \"" + inner +
                                               "\"; file = \"" + inner + "\"; }\n");
    parse_outcome r = parse_eval("include { file = \"" + outer + "\"; }");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_NE(stored("outer."), nullptr);
    EXPECT_NE(stored("inner."), nullptr);
}

TEST_F(LocalInclude, NestedErrorMessages)
{
    std::string bad = file("bad.conf", "\nglobal { }\n");
    std::string mid = file("mid.conf", "# a comment\n\ninclude {\n file = \"" + bad + "\";\n}\n");
    EXPECT_EQ(parse_eval("include { file = \"" + mid + "\"; }").error,
              "In file " + mid + ":\nIn file " + bad +
                  " included at line 4:\nError in include file (line 2): global section not allowed in include file");
    EXPECT_EQ(parse_stream("\ninclude { file = \"" + bad + "\"; }").error,
              "In file " + bad + " included at line 2:\nError in include file (line 2): global section not "
                                 "allowed in include file");
    std::string none = dir + "/none.conf";
    EXPECT_EQ(parse_eval("include { file = \"" + none + "\"; }").error,
              "In file " + none + ":\nError: Could not open include file " + none + ": No such file or directory");
    EXPECT_EQ(parse_eval("include { name = x; }").error, "Error in config string: invalid option for include section: name");
}

TEST_F(LocalInclude, DepthLimit)
{
    // f0 includes f1 ... includes f100: f100 is read at depth 100.
    for (int i = 0; i < 100; i++)
        file("f" + std::to_string(i), "include { file = \"" + dir + "/f" + std::to_string(i + 1) + "\"; }\n");
    file("f100", "rr { name = deepest.; a = 192.0.2.100; }\n");
    config_message err;
    EXPECT_TRUE(read_config_file((dir + "/f0").c_str(), nullptr, nullptr, 0, &err)) << err.get();
    EXPECT_NE(stored("deepest."), nullptr);

    // One more level: f100 may not include again.
    file("f100", "include { file = \"" + dir + "/f101\"; }\n");
    // f101 is never created. The depth must therefore be checked before the file is opened, or the
    // message would complain about a missing file.
    ASSERT_FALSE(read_config_file((dir + "/f0").c_str(), nullptr, nullptr, 0, &err));
    std::string message = err.get();
    size_t nested = 0;
    // Stepping pos past each hit keeps find from returning the same one again.
    for (size_t pos = 0; (pos = message.find("In file ", pos)) != std::string::npos; pos++)
        nested++;
    // One line for each of f1 to f100. f0 is missing from the chain because it was handed over
    // directly and not included.
    EXPECT_EQ(nested, 100u);
    EXPECT_EQ(message.substr(0, message.find('\n')), "In file " + dir + "/f1 included at line 1:");
    // The innermost error stands at the end of the message, after the chain from the outermost
    // include inwards.
    const std::string last = "In file " + dir + "/f100 included at line 1:\n"
                             "Error in include file (line 1): maximum include depth (100) exceeded.";
    EXPECT_EQ(message.substr(message.size() - last.size()), last);
}

} // namespace
