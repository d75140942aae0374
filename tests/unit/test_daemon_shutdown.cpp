// The daemon's end as the main thread runs it: a signal from outside and the
// fatal stops of another thread, each in a daemon of its own (a death test),
// with the exit status and what became of the disk cache file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "base/process.h"
#include "cache/cache_file.h"
#include "daemon/daemon.h"
#include "test_cache_util.h"
#include "test_config_change.h"

namespace {

// How the end comes, its exit status and whether the cache is written.
struct end_case {
    const char *name;     // the case
    void (*trigger)();    // run by a thread other than the main thread
    int status;           // exit status of the daemon
    bool saved;           // the disk cache file is rewritten
    const char *message;  // expected on standard error
};

void PrintTo(const end_case &c, std::ostream *os) { *os << c.name; }

void signal_from_outside() { kill(getpid(), SIGTERM); }
void thread_cannot_go_on() { fatal_stop(); }
void data_inconsistent() { fatal_inconsistency("test", 7, "forced inconsistency"); }

const end_case END_CASES[] = {
    {"signal", signal_from_outside, 0, true, "Caught signal 15"},
    {"fatal_stop", thread_cannot_go_on, FATAL_EXIT_STATUS, true, "Caught signal 15"},
    {"inconsistency", data_inconsistent, FATAL_EXIT_STATUS, false,
     "test:7: forced inconsistency(.|\n)*Disk cache not written"},
};

const std::string OLD_FILE = std::string("rv13") + std::string(4, '\0');

void *run_trigger(void *arg)
{
    reinterpret_cast<void (*)()>(arg)();
    return nullptr;
}

// The daemon from the point where its threads run: one cached name, the
// awaited signals blocked, the trigger in a thread, the main thread waiting.
[[noreturn]] void daemon_ends(const std::string &dir, void (*trigger)())
{
    config_change()->cache_dir = dir;
    config_change()->perm_cache = 2048;
    test_cent e("saved.example.");
    e.a(3600, cache_now());
    EXPECT_TRUE(cache_merge(process_cache(), e));
    main_thread_id = pthread_self();
    daemon_block_signals();
    // Detached, as the daemon's threads are.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    pthread_create(&t, &attr, run_trigger, reinterpret_cast<void *>(trigger));
    daemon_wait_for_signals();
}

class DaemonShutdown : public ::testing::TestWithParam<end_case> {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/rilvo-shutdown-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream(dir + CACHE_FILE_NAME, std::ios::binary) << OLD_FILE;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string file() const
    {
        std::ifstream in(dir + CACHE_FILE_NAME, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::string dir; // the cache directory
};

TEST_P(DaemonShutdown, ExitStatusAndDiskCache)
{
    // The child must see this test's directory: a forked copy, not a new run.
    std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "fast");
    const end_case &c = GetParam();
    EXPECT_EXIT(daemon_ends(dir, c.trigger), testing::ExitedWithCode(c.status), c.message);
    GTEST_FLAG_SET(death_test_style, style);
    if (c.saved)
        EXPECT_NE(file().find("\5saved\7example"), std::string::npos);
    else
        EXPECT_EQ(file(), OLD_FILE);
}

INSTANTIATE_TEST_SUITE_P(Ends, DaemonShutdown, testing::ValuesIn(END_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
