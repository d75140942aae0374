// The exec uptest: exit statuses, signals, the child's descriptors and user.
#include "test_status_env.h"

#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "status/uptest_exec.h"

// A file that can't be opened reads as an empty string, so a command that never wrote its output
// fails the comparison.
static std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(StatusExec, ExitStatusDecides)
{
    struct Case {
        const char *cmd;
        int up;
    };
    const Case cases[] = {
        {"/bin/true", 1},
        {"/bin/false", 0},
        {"exit 3", 0},
        {"kill -9 $$", 0}, // killed by a signal
        {"/nonexistent/command", 0},
    };
    // Entries such as "exit 3" and "$$" are shell syntax, so a missing command shows up as the
    // shell's nonzero status.
    for (const Case &c : cases)
        EXPECT_EQ(exec_uptest(c.cmd, ""), c.up) << c.cmd;
    EXPECT_EQ(exec_uptest(nullptr, ""), 0);
}

TEST(StatusExec, ChildInheritsNoDescriptorsButStandardOnes)
{
    std::string out = "/tmp/rilvo_exec_" + std::to_string(getpid());
    // Deliberately without close-on-exec, and above what the shell uses itself.
    int leaked = dup2(open("/dev/null", O_RDONLY), 50);
    ASSERT_EQ(leaked, 50);
    // $PPID is the shell's parent, so the first line also proves that the shell is a direct child
    // of this process. For process 4711 the file must hold 4711, closed and stdout.
    std::string cmd = "{ echo $PPID; [ -e /proc/$$/fd/" + std::to_string(leaked) +
                      " ] && echo open || echo closed; [ -e /proc/$$/fd/1 ] && echo stdout; } > " + out;
    EXPECT_EQ(exec_uptest(cmd.c_str(), ""), 1);
    std::string got = read_file(out);
    EXPECT_EQ(got, std::to_string(getpid()) + "\nclosed\nstdout\n");
    close(leaked);
    unlink(out.c_str());
}

TEST(StatusExec, RunsAsTheUptestUser)
{
    passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and a user named nobody";
    char dir[] = "/tmp/rilvo_exec_user_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // mkdtemp leaves the directory to its owner alone, but the child must create its file there as
    // nobody.
    chmod(dir, 0777);
    std::string out = std::string(dir) + "/id";
    EXPECT_EQ(exec_uptest(("id -u > " + out).c_str(), "nobody"), 1);
    EXPECT_EQ(read_file(out), std::to_string(nobody->pw_uid) + "\n");
    EXPECT_EQ(exec_uptest("true", "rilvo_no_such_user"), 0) << "unknown user: the child gives up";
    unlink(out.c_str());
    rmdir(dir);
}

using StatusExecSection = StatusEnv;

TEST_F(StatusExecSection, OneRunDecidesTheWholeSection)
{
    std::string out = "/tmp/rilvo_exec_count_" + std::to_string(getpid());
    // The command appends, so a leftover file would spoil the count of runs.
    unlink(out.c_str());
    add_section({"192.0.2.1", "192.0.2.2", "192.0.2.3"}, CW_EXEC, 900,
                [&](server_section &s) { s.uptest_cmd = "echo x >> " + out + "; exit 1"; });
    {
        // test_section works under the caller's lock; the block releases it before snapshot takes
        // the same lock.
        auto g = server_table.lock();
        test_section(g, 0, -1);
    }
    for (int k = 0; k < 3; k++) {
        EXPECT_FALSE(snapshot(0, k).is_up);
        EXPECT_NEAR(snapshot(0, k).last_test, status_now(), 1);
    }
    // Each run appends one line, so a run per address would leave three.
    EXPECT_EQ(read_file(out), "x\n");
    unlink(out.c_str());
}
