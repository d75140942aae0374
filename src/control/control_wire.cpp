// Control request fields and reply status on the connection descriptor.
#include "control/control_wire.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>
#include <utility>

#include "base/guarded.h"
#include "base/log.h"
#include "base/owned.h"

namespace {

// The turn of one command: it holds no data; its lock is what runs the
// commands one at a time.
struct command_turn {};
guarded<command_turn> command_lock;
using turn_guard = guarded<command_turn>::exclusive_guard;

} // namespace

// The deadline of the connection this thread serves (0: none).
static thread_local int64_t request_deadline_ms = 0;
// The command lock while this thread's command runs (null otherwise).
static thread_local turn_guard *turn_here = nullptr;

void ctl_command_run(int fd, unsigned command, void (*run)(int fd, unsigned command))
{
    turn_guard turn = command_lock.lock();
    turn_here = &turn;
    run(fd, command);
    turn_here = nullptr;
}

void ctl_set_request_deadline(int64_t deadline_ms) { request_deadline_ms = deadline_ms; }

int64_t ctl_now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ctl_wait_readable without regard to the command lock.
static bool ctl_wait_until_deadline(int fd)
{
    for (;;) {
        int wait = -1;
        if (request_deadline_ms != 0) {
            int64_t left = request_deadline_ms - ctl_now_ms();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return false;
            }
            wait = int(left);
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r > 0)
            return true;
        if (r == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR)
            return false;
    }
}

// Waits until fd is readable, at most until the request deadline; false
// (errno ETIMEDOUT) when it passed. A command lock held is let go while it
// waits.
static bool ctl_wait_readable(int fd)
{
    pollfd now{fd, POLLIN, 0};
    if (poll(&now, 1, 0) > 0)
        return true;
    if (!turn_here)
        return ctl_wait_until_deadline(fd);
    return turn_here->unlocked([fd] { return ctl_wait_until_deadline(fd); });
}

// One read of exactly the field's size: a number sent in pieces is missing.
static ssize_t ctl_read_once(int fd, void *buf, size_t n)
{
    if (!ctl_wait_readable(fd))
        return -1;
    ssize_t r;
    do
        r = read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

int ctl_read_u16(int fd, uint16_t *value)
{
    std::array<unsigned char, 2> b;
    if (ctl_read_once(fd, b.data(), b.size()) != 2)
        return CTL_READ_MISSING;
    *value = uint16_t(b[0] << 8 | b[1]);
    return CTL_READ_OK;
}

int ctl_read_u32(int fd, uint32_t *value)
{
    std::array<unsigned char, 4> b;
    if (ctl_read_once(fd, b.data(), b.size()) != 4)
        return CTL_READ_MISSING;
    *value = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    return CTL_READ_OK;
}

bool ctl_read_exact(int fd, void *buf, size_t n)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (n > 0) {
        ssize_t r = ctl_read_once(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

int ctl_read_string(int fd, ctl_string *out, size_t max_len)
{
    *out = ctl_string{};
    uint16_t len;
    if (ctl_read_u16(fd, &len) != CTL_READ_OK)
        return CTL_READ_MISSING;
    if (len == CTL_ABSENT) {
        out->absent = true;
        return CTL_READ_OK;
    }
    if (len > max_len)
        return CTL_READ_MALFORMED;
    unique_malloc<char> text(static_cast<char *>(malloc(size_t(len) + 1)));
    if (!text || !ctl_read_exact(fd, text.get(), len))
        return CTL_READ_MISSING;
    text.get()[len] = 0;
    out->text = std::move(text);
    out->length = len;
    return CTL_READ_OK;
}

static bool ctl_write_all(int fd, const void *buf, size_t n)
{
    auto *p = static_cast<const unsigned char *>(buf);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool ctl_reply_success(int fd)
{
    static const std::array<unsigned char, 2> ok = {0, 0};
    if (ctl_write_all(fd, ok.data(), ok.size()))
        return true;
    if (debug_on)
        log_debug("Error writing to control socket: %s\nFailed to send success code.\n", strerror(errno));
    return false;
}

bool ctl_reply_error(int fd, const char *text)
{
    if (debug_on)
        log_debug("Sending error message to control socket: '%s'\n", text);
    static const std::array<unsigned char, 2> err = {0, 1};
    if (ctl_write_all(fd, err.data(), err.size()) && ctl_write_all(fd, text, strlen(text)))
        return true;
    if (debug_on)
        log_debug("Error writing to control socket: %s\n", strerror(errno));
    return false;
}
