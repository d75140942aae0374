// Process-wide state that every test must leave as it found it, so that the
// tests pass in one process in any order: after each test the thread must be
// back in the network namespace it started in. A test that leaves it behind
// is named at the end of the run, which then fails, and the state is
// cleared so that the tests after it are not affected. Every test also
// starts with a fresh process cache, the configuration the daemon starts
// with and an empty upstream health table.
#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "cache/cache_local.h"
#include "cache/cache_object.h"
#include "config/config.h"
#include "upstream/server_health.h"
#include "test_config_change.h"

namespace {

// The network namespace of the calling thread, as the kernel names it.
std::string current_netns()
{
    std::string link(PATH_MAX, '\0');
    ssize_t n = readlink("/proc/thread-self/ns/net", link.data(), link.size());
    link.resize(n > 0 ? size_t(n) : 0);
    return link;
}

std::vector<std::string> leaks; // "test: what it left"

struct state_check : ::testing::EmptyTestEventListener {
    std::string netns = current_netns();                        // the namespace the tests start in
    int netns_fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); // to go back to it

    void OnTestStart(const ::testing::TestInfo &) override { cache_renew(process_cache()); }

    void OnTestEnd(const ::testing::TestInfo &test) override
    {
        config_restore(global_config_defaults);
        health_clear(); // what one test's servers did says nothing of the next test's
        std::string name = std::string(test.test_suite_name()) + "." + test.name();
        if (current_netns() != netns) {
            leaks.push_back(name + ": left its network namespace");
            if (netns_fd >= 0 && setns(netns_fd, CLONE_NEWNET) != 0)
                leaks.push_back(name + ": cannot return to the first network namespace");
        }
    }
};

struct leak_report : ::testing::Environment {
    void TearDown() override
    {
        for (const std::string &leak : leaks)
            ADD_FAILURE() << leak;
    }
};

const bool registered = [] {
    local_entry_sink = cache_merge_local; // as the daemon's start-up sets it
    ::testing::UnitTest::GetInstance()->listeners().Append(new state_check);
    ::testing::AddGlobalTestEnvironment(new leak_report);
    return true;
}();

} // namespace
