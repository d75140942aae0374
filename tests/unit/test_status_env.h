// Shared fixture of the server status tests: a fresh server list built from
// the section template, thread-id slots as at start-up, and helpers that wait
// for the status thread with a bound.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include "base/process.h"
#include "cache/cache_object.h"
#include "config/config.h"
#include "status/servers.h"
#include "status/servers_internal.h"
#include "test_config_change.h"

inline in_addr ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

// Polls cond (evaluated under the server table's lock) until it holds or
// seconds pass.
inline bool wait_until(const std::function<bool(const server_table_t &)> &cond, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        bool ok;
        {
            auto g = server_table.lock();
            ok = cond(*g);
        }
        if (ok)
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

inline bool wait_until(const std::function<bool()> &cond, double seconds)
{
    return wait_until([&](const server_table_t &) { return cond(); }, seconds);
}

// No shared access to the server data was left behind: exclusive access
// comes within a second.
inline bool no_reader_left()
{
    auto held = servers_exclusive_begin(1);
    if (!held)
        return false;
    servers_exclusive_end(std::move(*held), false);
    return true;
}

inline bool status_running()
{
    return !pthread_equal(thread_slot_read(servstat_thread_id), thread_slot_read(main_thread_id));
}

struct StatusEnv : ::testing::Test {
    void SetUp() override
    {
        main_thread_id = pthread_self();
        servstat_thread_id = main_thread_id;
        pthread_attr_init(&detached_attr);
        pthread_attr_setdetachstate(&detached_attr, PTHREAD_CREATE_DETACHED);
        server_list.clear();
        saved = cfg();
    }

    void TearDown() override
    {
        clear_servers();
        cache_renew(process_cache()); // discovery caches the root servers
        config_restore(saved);
    }
    global_config_t saved{}; // configuration to restore

    // Empties the configuration and lets a running status thread end.
    static void clear_servers()
    {
        auto held = servers_exclusive_begin(30);
        ASSERT_TRUE(held);
        server_list.clear();
        servers_exclusive_end(std::move(*held), status_running());
        EXPECT_TRUE(wait_until([] { return !status_running(); }, 30));
    }

    // Appends a section with the given addresses (all untested, preset up);
    // returns its index.
    static int add_section(std::initializer_list<const char *> addrs, int uptest = CW_NONE, int interval = 900,
                           const std::function<void(server_section &)> &tweak = {})
    {
        server_section s = server_section_defaults();
        s.uptest = int16_t(uptest);
        s.interval = interval;
        for (const char *a : addrs) {
            EXPECT_TRUE(ga_add(s.addresses));
            ga_last(s.addresses) = upstream_addr{0, s.preset, ip(a)};
        }
        if (tweak)
            tweak(s);
        server_list.push_back(std::move(s));
        return int(server_list.size()) - 1;
    }

    static upstream_addr &addr(int j, int k) { return ga_at(server_list[j].addresses, k); }

    // Copy of one address's state taken under the lock.
    static upstream_addr snapshot(int j, int k)
    {
        auto g = server_table.lock();
        return addr(j, k);
    }
};
