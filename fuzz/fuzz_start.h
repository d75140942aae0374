// Start-up shared by the fuzz targets: debug output is produced (its code
// runs) but goes nowhere, and the targets that fill the cache run with a
// small permanent cache and a fatal stop that ends the process.
#pragma once

#include <cstdio>
#include <pthread.h>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/process.h"
#include "config/config.h"

// Debug output on, written to /dev/null.
inline void fuzz_quiet_debug()
{
    debug_stream = fopen("/dev/null", "w");
    debug_on = debug_stream != nullptr;
}

// The start of a target that fills the cache: quiet debug output, this
// thread as the main one (a fatal stop exits, and the fuzzer tells), a
// 64 KiB permanent cache in cache_dir (unchanged when empty). False when the
// configuration was refused.
[[nodiscard]] inline bool fuzz_start_cache_target(const std::string &cache_dir)
{
    main_thread_id = pthread_self();
    fuzz_quiet_debug();
    global_config_t conf = cfg();
    if (!cache_dir.empty())
        conf.cache_dir = cache_dir;
    conf.perm_cache = 64;
    return config_publish(std::move(conf));
}
