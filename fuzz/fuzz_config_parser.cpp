// Fuzz target: the configuration parser over an eval string that may hold
// global and server sections. Inputs naming a file option are skipped so that
// the parser never opens files chosen by the fuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache/cache_object.h"
#include "config/config.h"
#include "config/config_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find("file") != std::string::npos)
        return 0;
    global_config_t conf = global_config_defaults;
    server_sections servers;
    config_message error;
    bool ok = parse_config(nullptr, text.c_str(), &conf, &servers, 0, &error);
    if (ok && error)
        abort(); // success never carries a message
    // The same text without records must be refused or accepted cleanly too.
    ok = parse_config(nullptr, text.c_str(), nullptr, nullptr, 0, &error);
    // Local records of rr and neg sections went into the cache: start afresh.
    cache_renew(process_cache());
    return 0;
}
