// Changing the running configuration in a test: config_change()->field = value
// publishes a copy of the calling thread's snapshot with the change at the end
// of the statement. The calling thread reads it at once, other threads from
// their next loop pass.
#pragma once

#include <gtest/gtest.h>

#include "config/config.h"

struct config_change {
    global_config_t next = cfg(); // the snapshot being changed
    config_change() = default;
    config_change(const config_change &) = delete;
    config_change &operator=(const config_change &) = delete;
    ~config_change() { EXPECT_TRUE(config_publish(std::move(next))); }
    global_config_t *operator->() { return &next; }
};

// Publishes conf as the running configuration (a saved one, or the defaults).
inline void config_restore(const global_config_t &conf) { EXPECT_TRUE(config_publish(conf)); }
