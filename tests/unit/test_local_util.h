// Helpers of the local-record tests: parsing configuration text as an eval
// string or an include file, a scratch directory for files, and access to
// the local data the parse left in the cache.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "config/config_parser.h"
#include "test_cache_util.h"
#include "test_config_change.h"

// Outcome of a parse: success, or the message.
struct parse_outcome {
    bool ok;           // the parse succeeded
    std::string error; // its message ("" when none)
};

// Parses text as an eval string (no records, no line numbers).
inline parse_outcome parse_eval(const std::string &text)
{
    config_message err;
    bool ok = parse_config(nullptr, text.c_str(), nullptr, nullptr, 0, &err);
    return {ok, err ? err.get() : ""};
}

// Parses text as an eval string that must fail with message.
inline void expect_eval_error(const std::string &text, const std::string &message)
{
    parse_outcome r = parse_eval(text);
    EXPECT_FALSE(r.ok) << text;
    EXPECT_EQ(r.error, "Error in config string: " + message) << text;
}

// Parses text as the contents of an include file (with line numbers).
inline parse_outcome parse_stream(const std::string &text)
{
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    config_message err;
    bool ok = parse_config(f, nullptr, nullptr, nullptr, 0, &err);
    fclose(f);
    return {ok, err ? err.get() : ""};
}

// A copy of the stored entry of name as it is now, or null (a holder that
// frees it; keep it in a variable with auto to use it beyond one expression).
struct stored_copy {
    struct free_copy {
        void operator()(cent_t *c) const { cent_free(c); }
    };
    std::unique_ptr<cent_t, free_copy> c; // the copy, or null
    operator const cent_t *() const { return c.get(); }
    const cent_t *operator->() const { return c.get(); }
};
inline stored_copy stored(const char *name)
{
    cache_read_guard read(process_cache());
    return stored_copy{std::unique_ptr<cent_t, stored_copy::free_copy>(
        cache_stored_copy(read.store(), test_name(name), false))};
}

// An rhn as a byte string.
inline std::string rhn(const char *text)
{
    test_name n(text);
    return std::string(reinterpret_cast<const char *>(n.p()), size_t(rhn_length(n.p())));
}

// A store test with a scratch directory for configuration and hosts files.
class local_test : public cache_store_test {
protected:
    local_test() : cache_store_test(process_cache()) {}
    void SetUp() override
    {
        cache_store_test::SetUp();
        config_change()->min_ttl = 0; // TTLs are stored as given, not raised by the merge
        char tmpl[] = "/tmp/rilvo-local-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        cache_store_test::TearDown();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Writes a file into the scratch directory; returns its path.
    std::string file(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    std::string dir; // the scratch directory
};
