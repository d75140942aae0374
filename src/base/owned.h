// Owned resources in types: a file descriptor closed when its owner ends,
// malloc'd blocks freed and stdio streams closed when theirs does.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <utility>

// A descriptor owned by one variable: closed at its end, moved, never copied.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor on without closing it.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and owns fd instead.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1; // the owned descriptor, -1 for none
};

// Frees what malloc, calloc, realloc or strdup returned.
struct free_deleter {
    void operator()(void *block) const { std::free(block); }
};
template <class T> using unique_malloc = std::unique_ptr<T, free_deleter>;

// realloc of an owned block: the owner then holds the moved block of size
// bytes; when memory ran out (false) it keeps the old one.
template <class T> [[nodiscard]] bool realloc_owned(unique_malloc<T> &block, size_t size)
{
    void *moved = std::realloc(block.get(), size);
    if (!moved)
        return false;
    (void)block.release(); // realloc took it
    block.reset(static_cast<T *>(moved));
    return true;
}

// Closes a stream that fopen or fdopen returned. Where the result of fclose
// matters (a written file), close it by hand: release(), then fclose.
struct fclose_deleter {
    void operator()(FILE *stream) const { std::fclose(stream); }
};
using unique_file = std::unique_ptr<FILE, fclose_deleter>;
