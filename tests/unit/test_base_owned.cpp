// unique_fd: the descriptor is closed exactly when its last owner lets go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <type_traits>
#include <unistd.h>

#include "base/owned.h"

static_assert(!std::is_copy_constructible_v<unique_fd> && !std::is_copy_assignable_v<unique_fd>);

static bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesAtTheEndOfItsLastOwner)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int kept;
    {
        unique_fd a(fds[0]);
        unique_fd b(fds[1]);
        unique_fd moved(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(moved.get(), fds[0]);
        b = std::move(moved); // b's pipe end is closed, it owns the other now
        EXPECT_FALSE(is_open(fds[1]));
        EXPECT_TRUE(is_open(fds[0]));
        kept = b.release();
        EXPECT_FALSE(b);
    }
    EXPECT_TRUE(is_open(kept)) << "a released descriptor stays open";
    unique_fd again(kept);
    again.reset();
    EXPECT_FALSE(is_open(kept));
}
