// The status thread: which addresses are due, how long it sleeps, the scheme
// check, its passes, its end when nothing needs periodic tests, and the
// on-query tests run by query threads.
#include "test_status_env.h"
#include "test_config_change.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <algorithm>
#include <iterator>
#include <unistd.h>

using namespace std::chrono;

using StatusThread = StatusEnv;

TEST_F(StatusThread, DueAddresses)
{
    // A fixed time keeps the ages exact: with an interval of 900, a test at 999100 is not yet due
    // and one at 999099 is.
    const int32_t now = 1000000;
    struct Case {
        int uptest;
        int interval;
        const char *scheme;
        int32_t last_test;
        bool due;
    };
    // A last_test of 0 outweighs every setting. Otherwise an address needs something to test, a
    // positive interval, and a last test that is either older than the interval or in the future.
    const Case cases[] = {
        {CW_PING, 900, "", 0, true},              // never tested
        {CW_NONE, 0, "", 0, true},                // never tested, whatever the settings
        {CW_PING, 900, "", now - 900, false},     // exactly one interval ago
        {CW_PING, 900, "", now - 901, true},      // past the interval
        {CW_PING, 900, "", now + 5, true},        // in the future: the clock went back
        {CW_NONE, 900, "", now - 5000, false},    // nothing to test
        {CW_NONE, 900, "home", now - 5000, true}, // a scheme counts as a test
        {CW_PING, -1, "", now - 5000, false},     // onquery: only test_onquery tests
        {CW_PING, -2, "", now - 5000, false},     // ontimeout: only after a retest
        {CW_PING, 0, "", now - 5000, false},      // never retested
    };
    for (const Case &c : cases) {
        server_section s = server_section_defaults();
        s.uptest = int16_t(c.uptest);
        s.interval = c.interval;
        strcpy(s.scheme.data(), c.scheme);
        upstream_addr a{c.last_test, 1, ip("192.0.2.1")};
        EXPECT_EQ(addr_due(s, a, now), c.due)
            << "uptest " << c.uptest << " interval " << c.interval << " last_test " << c.last_test;
    }
}

TEST_F(StatusThread, SleepUntilTheEarliestDueTime)
{
    int32_t now = status_now();
    EXPECT_EQ(status_sleep_seconds(now), 3600) << "no sections";
    add_section({"192.0.2.1", "192.0.2.2"}, CW_PING, 900);
    // The stamps must not be 0 here, since an untested address alone would make the sleep 0.
    addr(0, 0).last_test = now - 100;
    addr(0, 1).last_test = now - 300;
    add_section({"192.0.2.3"}, CW_NONE, 60); // no uptest: no timer
    addr(1, 0).last_test = now;
    add_section({"192.0.2.4"}, CW_PING, -2); // ontimeout: no timer
    addr(2, 0).last_test = now;
    // The first address is due in 900 - 100 = 800 seconds, the second in 900 - 300 = 600, and the
    // earlier one counts. The section without an uptest would have given 60 if its interval were a
    // timer.
    EXPECT_EQ(status_sleep_seconds(now), 600);
    addr(0, 1).last_test = now - 1000;
    // 900 - 1000 is negative, and the sleep is cut off at 0.
    EXPECT_EQ(status_sleep_seconds(now), 0) << "overdue";
    // Makes this address fresh again, so that the 0 below can come only from the untested one.
    // That one is in an ontimeout section, which has no timer of its own.
    addr(0, 1).last_test = now;
    addr(2, 0).last_test = 0;
    EXPECT_EQ(status_sleep_seconds(now), 0) << "untested address anywhere";
}

// Points the configuration at a scheme file named after the process id, so test programs running
// side by side do not share it. The file does not exist until a test calls write.
struct SchemeFile : StatusEnv {
    std::string path = "/tmp/rilvo_scheme_" + std::to_string(getpid());
    void SetUp() override
    {
        StatusEnv::SetUp();
        config_change()->scheme_file = path;
    }
    void TearDown() override
    {
        unlink(path.c_str());
        config_change()->scheme_file.reset();
        StatusEnv::TearDown();
    }
    // The temporary stream replaces the old contents and is closed at the end of the statement, so
    // the text is in the file when write returns.
    void write(const std::string &text) { std::ofstream(path) << text; }
};

TEST_F(SchemeFile, SchemeMatchesTheFirstLine)
{
    struct Case {
        const char *scheme;
        const char *file; // null: no file
        bool match;
    };
    // The section's scheme is a pattern for the whole first line: h*e takes home, but home does
    // not take homeoffice. An empty scheme matches even without a file. In the last row 26 letters
    // and 5 digits make up the 31 bytes read, so the rest of the line plays no part.
    const Case cases[] = {
        {"", nullptr, true},
        {"home", nullptr, false},
        {"home", "home\nwork\n", true},
        {"work", "home\nwork\n", false},
        {"h*e", "home", true},
        {"home", "homeoffice", false},
        {"*", "", true},
        // Only the first 31 bytes are read.
        {"abcdefghijklmnopqrstuvwxyz01234", "abcdefghijklmnopqrstuvwxyz0123456789", true},
    };
    for (const Case &c : cases) {
        // Removes the previous row's file, which the rows without a file depend on.
        unlink(path.c_str());
        if (c.file)
            write(c.file);
        server_section s = server_section_defaults();
        strcpy(s.scheme.data(), c.scheme);
        {
            auto g = server_table.lock();
            // This text lives in the shared server table, so it is emptied to keep one row from
            // influencing the next.
            g->scheme_text[0] = 0;
            EXPECT_EQ(scheme_matches(g, s), c.match) << "scheme " << c.scheme << " file " << (c.file ? c.file : "(none)");
        }
    }
}

TEST_F(SchemeFile, WrongSchemeMarksDownWithoutTesting)
{
    write("work\n");
    std::string ran = path + ".ran";
    add_section({"192.0.2.1", "192.0.2.2"}, CW_EXEC, 900, [&](server_section &s) {
        strcpy(s.scheme.data(), "home");
        // The command leaves a marker file behind, whose absence at the end proves that it never
        // ran.
        s.uptest_cmd = "touch " + ran;
    });
    {
        auto g = server_table.lock();
        test_section(g, 0, -1);
    }
    EXPECT_FALSE(snapshot(0, 0).is_up);
    EXPECT_FALSE(snapshot(0, 1).is_up);
    // The second address is stamped as well. Left at 0, it would count as never tested and be due
    // again at once.
    EXPECT_NE(snapshot(0, 1).last_test, 0);
    EXPECT_NE(access(ran.c_str(), F_OK), 0) << "the uptest must not run";
}

TEST_F(StatusThread, PeriodicTestsSleepBetweenPasses)
{
    std::string log = "/tmp/rilvo_periodic_" + std::to_string(getpid());
    unlink(log.c_str());
    // Each run appends one line, so the number of lines is the number of runs.
    add_section({"192.0.2.1"}, CW_EXEC, 1, [&](server_section &s) { s.uptest_cmd = "echo x >> " + log; });
    auto lines = [&] {
        // Before the first run there is no log; the stream then yields no characters and the count
        // is 0.
        std::ifstream in(log);
        return int(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    };
    auto t0 = steady_clock::now();
    ASSERT_EQ(launch_status_thread(), 0);
    // Three runs have two gaps between them, about four seconds in all.
    ASSERT_TRUE(wait_until([&] { return lines() >= 3; }, 15));
    // Due only after more than one second: about two seconds per run.
    EXPECT_GE(steady_clock::now() - t0, milliseconds(2500));
    EXPECT_TRUE(status_running());
    EXPECT_TRUE(snapshot(0, 0).is_up);
    // The section goes before the log does, because another run of its command would create the
    // file again.
    clear_servers();
    unlink(log.c_str());
}

TEST_F(StatusThread, OnlyOnquerySectionsEndTheThreadAndWakersRestartIt)
{
    // The command always fails, so an address that goes down shows that a test has run.
    add_section({"192.0.2.1"}, CW_EXEC, -1, [](server_section &s) { s.uptest_cmd = "exit 1"; });
    // An address never tested is due whatever its interval, so without this stamp the thread would
    // test it.
    addr(0, 0).last_test = status_now();
    ASSERT_EQ(launch_status_thread(), 0);
    // An onquery section sets no timer, which leaves the thread nothing to wait for.
    ASSERT_TRUE(wait_until([] { return !status_running(); }, 10));
    EXPECT_TRUE(snapshot(0, 0).is_up) << "onquery addresses are not tested by the thread";

    // A query tests the section itself, in its own thread.
    test_onquery();
    EXPECT_FALSE(snapshot(0, 0).is_up);
    EXPECT_FALSE(status_running());

    // A retest restarts the thread, which tests and ends again.
    EXPECT_EQ(mark_section(0, nullptr, -1), 0);
    ASSERT_TRUE(wait_until([] { return addr(0, 0).last_test != 0; }, 10));
    EXPECT_TRUE(wait_until([] { return !status_running(); }, 10));
}

TEST_F(StatusThread, OnqueryDiscoverSectionIsHandedToTheThread)
{
    add_section({"192.0.2.1"}, CW_NONE, -1, [](server_section &s) { s.root_server = 2; });
    addr(0, 0).last_test = status_now();
    // Nothing has launched the thread so far, so the one seen running below was started by this
    // call.
    test_onquery();
    // Discovery is pending until it succeeds, so the thread stays.
    EXPECT_TRUE(wait_until([] { return status_running(); }, 5));
    EXPECT_TRUE(wait_until([] { return addr(0, 0).last_test != 0; }, 10));
}

TEST_F(StatusThread, IfUptestOnLoopback)
{
    EXPECT_EQ(if_up("lo"), 1);
    EXPECT_EQ(if_up("rilvo_nosuch0"), 0);
    add_section({"192.0.2.1"}, CW_IF, 900, [](server_section &s) { strcpy(s.interface.data(), "lo"); });
    add_section({"192.0.2.2"}, CW_IF, 900, [](server_section &s) { strcpy(s.interface.data(), "rilvo_nosuch0"); });
    {
        auto g = server_table.lock();
        // This address starts down and the one in the other section starts up, so both expected
        // results need a real change by test_section.
        addr(0, 0).is_up = 0;
        test_section(g, 0, -1);
        test_section(g, 1, -1);
    }
    EXPECT_TRUE(snapshot(0, 0).is_up);
    EXPECT_FALSE(snapshot(1, 0).is_up);
    EXPECT_TRUE(no_reader_left());
}

TEST_F(StatusThread, DeviceConnectedNeedsTheSameLivePid)
{
    std::string pid_file = "/tmp/rilvo_dev_pid_" + std::to_string(getpid());
    std::string lock_file = "/tmp/rilvo_dev_lck_" + std::to_string(getpid());
    // The child ends at once, which yields a process id that was valid but no longer belongs to a
    // live process.
    pid_t dead = fork();
    // _exit keeps the child from running the test program's exit handlers and from flushing its
    // copy of the output buffers.
    if (dead == 0)
        _exit(0);
    // The child must be reaped, since a zombie still holds its process id and would look alive to
    // a signal check.
    waitpid(dead, nullptr, 0);
    struct Case {
        std::string pid, lock; // "" = no file
        int connected;
    };
    std::string me = std::to_string(getpid());
    // Both files must name the same process and it must be running. A trailing newline does no
    // harm, while a missing file, 0 or text that is no number means not connected. 0 matters
    // because kill takes it as the caller's own process group, which exists.
    const Case cases[] = {
        {me, me + "\n", 1},
        {me, std::to_string(getpid() + 1), 0},
        {std::to_string(dead), std::to_string(dead), 0},
        {me, "", 0},
        {"0", "0", 0},
        {"junk", "junk", 0},
    };
    for (const Case &c : cases) {
        // Both files are removed first, so that an empty string in a row really means no file.
        unlink(pid_file.c_str());
        unlink(lock_file.c_str());
        if (!c.pid.empty())
            std::ofstream(pid_file) << c.pid;
        if (!c.lock.empty())
            std::ofstream(lock_file) << c.lock;
        EXPECT_EQ(pid_files_alive(pid_file.c_str(), lock_file.c_str()), c.connected) << c.pid << " / " << c.lock;
    }
    unlink(pid_file.c_str());
    unlink(lock_file.c_str());
    EXPECT_EQ(device_connected("rilvo_nosuch", "rilvo_nosuch"), 0);
}
