// The exec uptest: fork, switch the child to the uptest user, make sure it
// inherits none of the daemon's descriptors, run the command through the
// shell and judge the server by its exit status.
#include "status/uptest_exec.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log.h"
#include "base/process.h"
#include "config/config.h"

// Marks every descriptor from 3 below limit close-on-exec. Standard input,
// output and error stay: a command that prints must not write into whatever
// it opened first.
static bool close_descriptors_on_exec(rlim_t limit)
{
    if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0)
        return true;
    for (rlim_t fd = 3; fd < limit; fd++) {
        int flags = fcntl(int(fd), F_GETFD);
        if (flags < 0 && errno == EBADF)
            continue;
        if (flags < 0 || fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC) < 0) {
            log_at(LOG_ERR, "fcntl(F_SETFD) failed: %s", strerror(errno));
            return false;
        }
    }
    return true;
}

[[noreturn]] static void exec_uptest_child(const char *cmd, const char *user, bool use_nss)
{
    if (setgid(getgid()) != 0 || setuid(getuid()) != 0) {
        log_at(LOG_ERR, "Could not reset uid or gid: %s", strerror(errno));
        _exit(1);
    }
    if (!drop_privileges(user, use_nss))
        _exit(1);
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
        log_at(LOG_ERR, "getrlimit() failed: %s", strerror(errno));
        _exit(1);
    }
    if (!close_descriptors_on_exec(files.rlim_max))
        _exit(1);
    // The daemon's blocked signals and its ignored SIGPIPE would carry over
    // into the command.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execl("/bin/sh", "uptest_sh", "-c", cmd, static_cast<char *>(nullptr));
    _exit(1);
}

// Judges the child's end: true for exit status 0.
static bool uptest_status(const char *cmd, pid_t pid)
{
    int status;
    pid_t got;
    do
        got = waitpid(pid, &status, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        DEBUG_MSG("Error while waiting for uptest command \"%s\" to terminate: waitpid for pid %d failed: %s\n", cmd,
                  int(pid), strerror(errno));
        return false;
    }
    if (got != pid) {
        DEBUG_MSG("Error while waiting for uptest command \"%s\" to terminate: waitpid returned %d, expected pid %d\n",
                  cmd, int(got), int(pid));
        return false;
    }
    if (WIFEXITED(status)) {
        DEBUG_MSG("uptest command \"%s\" exited with status %d\n", cmd, WEXITSTATUS(status));
        return WEXITSTATUS(status) == 0;
    }
    if (WIFSIGNALED(status))
        DEBUG_MSG("uptest command \"%s\" was terminated by signal %d\n", cmd, WTERMSIG(status));
    else
        DEBUG_MSG("status of uptest command \"%s\" is of unkown type (0x%x)\n", cmd, unsigned(status));
    return false;
}

bool exec_uptest(const char *cmd, const char *user)
{
    if (!cmd)
        return false;
    bool use_nss = cfg().use_nss; // read before the fork: the child takes no lock
    pid_t pid = fork();
    if (pid < 0) {
        DEBUG_MSG("Could not fork to perform exec uptest: %s\n", strerror(errno));
        return false;
    }
    if (pid == 0)
        exec_uptest_child(cmd, user, use_nss);
    return uptest_status(cmd, pid);
}
