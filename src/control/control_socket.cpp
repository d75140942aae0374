// Set-up of the control socket, the thread that accepts its connections and
// the threads that serve them, several at once: a client that is slow to
// send its request delays nobody else. Commands run one at a time.
#include "control/control.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/guarded.h"
#include "base/log.h"
#include "base/owned.h"
#include "base/process.h"
#include "config/config.h"
#include "control/control_wire.h"

char *ctl_socket_path = nullptr;
static std::atomic<int> ctl_listen_fd{-1}; // the listening socket, -1 when none

static guarded<int> ctl_serving{0};           // connections being served
static std::condition_variable ctl_slot_free; // notified when a connection's thread ends

void control_socket_setup()
{
    std::string path = *cfg().cache_dir + "/rilvo.status";
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        log_at(LOG_WARNING, "Failed to unlink %s: %s.\nStatus readback will be disabled", path.c_str(),
               strerror(errno));
        status_ctl_on = 0;
        return;
    }
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        log_at(LOG_WARNING, "Failed to open socket: %s. Status readback will be impossible", strerror(errno));
        status_ctl_on = 0;
        return;
    }
    sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    bool fits = path.size() < sizeof sa.sun_path;
    if (fits)
        memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    mode_t old = umask(mode_t(~cfg().ctl_perms & 0777));
    int rc = fits ? bind(fd.get(), reinterpret_cast<sockaddr *>(&sa),
                         socklen_t(offsetof(sockaddr_un, sun_path) + path.size()))
                  : (errno = ENAMETOOLONG, -1);
    int bind_errno = errno;
    umask(old);
    if (rc != 0) {
        log_at(LOG_WARNING, "Error: could not bind socket: %s.\nStatus readback will be impossible",
               strerror(bind_errno));
        status_ctl_on = 0;
        return;
    }
    ctl_listen_fd = fd.release();
    ctl_socket_path = strdup(path.c_str());
}

static void ctl_thread_end()
{
    status_ctl_on = 0;
    int fd = ctl_listen_fd.exchange(-1);
    if (fd >= 0)
        close(fd);
    thread_slot_write(control_thread_id, main_thread_id);
}

// Reads the command code and runs the command.
static void ctl_answer_request(int fd)
{
    timeval tv{CTL_READ_TIMEOUT_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (debug_on)
        log_debug("Status socket query pending.\n");
    uint16_t code;
    if (ctl_read_u16(fd, &code) != CTL_READ_OK) {
        if (debug_on)
            log_debug("short status-socket query\n");
        ctl_reply_error(fd, "Command code missing or too short.");
        return;
    }
    if ((code >> 8) != CTL_MAGIC) {
        if (debug_on)
            log_debug("Incorrect magic number in status-socket command code: %02x\n", code >> 8);
        ctl_reply_error(fd, "Command code contains incompatible version number.");
        return;
    }
    ctl_command_run(fd, code & 0xff, ctl_run_command);
}

// Discards request bytes a command did not read: closing a unix socket with
// unread data resets the connection, and the client would lose its reply.
static void ctl_drain(int fd)
{
    std::array<char, 4096> junk;
    for (int i = 0; i < 256 && recv(fd, junk.data(), junk.size(), MSG_DONTWAIT) > 0; i++) {
    }
}

void ctl_serve_connection(int fd)
{
    ctl_answer_request(fd);
    ctl_drain(fd);
}

// Serves one connection (arg: its descriptor) and frees its slot.
static void *ctl_connection_thread(void *arg)
{
    unique_fd fd(int(reinterpret_cast<intptr_t>(arg)));
    ctl_set_request_deadline(ctl_now_ms() + CTL_READ_TIMEOUT_SECONDS * 1000);
    ctl_serve_connection(fd.get());
    fd.reset(); // closed before the slot is free
    auto serving = ctl_serving.lock();
    --*serving;
    ctl_slot_free.notify_one();
    return nullptr;
}

// Waits for a free slot (connections end within their deadline) and starts
// the connection's thread; serves it here when no thread can be started.
static void ctl_dispatch(int fd)
{
    {
        auto serving = ctl_serving.lock();
        while (*serving >= CTL_MAX_CONNECTIONS)
            serving.wait(ctl_slot_free);
        ++*serving;
    }
    pthread_t tid;
    void *arg = reinterpret_cast<void *>(intptr_t(fd));
    if (pthread_create(&tid, &detached_attr, ctl_connection_thread, arg) != 0)
        ctl_connection_thread(arg);
}

static void *ctl_thread(void *)
{
    thread_name("control");
    if (!cfg().strict_setuid && !drop_privileges(cfg().run_as.data(), cfg().use_nss))
        fatal_stop();
    if (listen(ctl_listen_fd, 16) != 0) {
        log_at(LOG_WARNING, "Error: could not listen on socket: %s.\nStatus readback will be impossible",
               strerror(errno));
        ctl_thread_end();
        return nullptr;
    }
    for (;;) {
        int fd = accept4(ctl_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            log_at(LOG_WARNING, "Failed to accept connection on status socket: %s. Status readback will be impossible",
                   strerror(errno));
            ctl_thread_end();
            return nullptr;
        }
        config_refresh();
        ctl_dispatch(fd);
    }
}

bool control_thread_start()
{
    if (ctl_listen_fd < 0)
        return false;
    pthread_t tid;
    int err = pthread_create(&tid, &detached_attr, ctl_thread, nullptr);
    if (err != 0) {
        log_at(LOG_WARNING, "Failed to start status thread. The status socket will be unuseable");
        return false;
    }
    thread_slot_write(control_thread_id, tid);
    if (cfg().verbosity > 1)
        log_at(LOG_INFO, "Status thread started.");
    return true;
}

// While the control thread runs it may be inside accept on the socket or
// about to reach it: closing the descriptor under it would let the number be
// reused by another one that the thread then accepts on. The process exit that
// follows the shutdown closes it instead.
void control_socket_close()
{
    if (pthread_equal(thread_slot_read(control_thread_id), thread_slot_read(main_thread_id))) {
        int fd = ctl_listen_fd.exchange(-1);
        if (fd >= 0)
            close(fd);
    }
    if (ctl_socket_path && unlink(ctl_socket_path) != 0)
        log_at(LOG_WARNING, "Failed to unlink %s: %s", ctl_socket_path, strerror(errno));
}
