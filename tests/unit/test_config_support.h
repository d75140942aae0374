// Fixture of the configuration tests: a fresh global record and server list,
// parsed from text given as a configuration file (a stream, with line
// numbers), as an include file or as an eval string.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "config/config_parser.h"

struct parsed_config {
    global_config_t conf = global_config_defaults;  // record being filled
    server_sections servers;                        // sections appended
    std::string error;                              // message of a failed parse
    bool ok = false;                                // result of the parse

    parsed_config() = default;
    parsed_config(const parsed_config &) = delete;
    parsed_config &operator=(const parsed_config &) = delete;

    void take(bool result, const config_message &message)
    {
        ok = result;
        error = message ? message.get() : "";
    }

    // The text as the contents of a stream; conf and servers are passed only
    // when with_records is set (otherwise it is an include file).
    bool file(const std::string &text, bool with_records = true)
    {
        FILE *f = tmpfile();
        fwrite(text.data(), 1, text.size(), f);
        rewind(f);
        config_message message;
        bool result = parse_config(f, nullptr, with_records ? &conf : nullptr, with_records ? &servers : nullptr,
                                   0, &message);
        fclose(f);
        take(result, message);
        return ok;
    }

    // The text as an eval string, with or without the records.
    bool string(const char *text, bool with_records = true)
    {
        config_message message;
        bool result = parse_config(nullptr, text, with_records ? &conf : nullptr,
                                   with_records ? &servers : nullptr, 0, &message);
        take(result, message);
        return ok;
    }

    const server_section &section(uint32_t i) const { return servers[i]; }
};

// A file in the test's temporary directory holding text; removed with it.
struct temp_file {
    std::string path; // name of the file

    explicit temp_file(const std::string &text)
    {
        char name[] = "/tmp/rilvo_config_XXXXXX";
        int fd = mkstemp(name);
        path = name;
        FILE *f = fdopen(fd, "w");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;
    ~temp_file() { remove(path.c_str()); }
};
