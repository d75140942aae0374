// A network namespace of the test's own for the calling thread, left again
// when the holder goes, so that later tests of the same process run in the
// namespace they started in.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

struct test_netns {
    int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); // the namespace to return to
    bool entered = false;                                               // unshare succeeded

    // Moves the calling thread into a new, empty network namespace.
    bool enter()
    {
        entered = home >= 0 && unshare(CLONE_NEWNET) == 0;
        return entered;
    }
    ~test_netns()
    {
        if (entered)
            (void)setns(home, CLONE_NEWNET);
        if (home >= 0)
            close(home);
    }
    test_netns() = default;
    test_netns(const test_netns &) = delete;
    test_netns &operator=(const test_netns &) = delete;
};
