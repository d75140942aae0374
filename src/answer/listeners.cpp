// The listening sockets and the two server threads: the UDP thread (its
// receiving in udp_server.cpp) and the TCP thread (its connections in
// tcp_server.cpp).
// A server thread that cannot go on closes its socket and marks itself not
// running; the daemon ends only when neither socket is left.
#include "answer/listeners.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include "answer/dns_answer.h"
#include "answer/query_threads.h"
#include "answer/server_threads.h"
#include "answer/udp_steering.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/process.h"
#include "config/config.h"

std::atomic<int> udp_listen_socket{-1};
std::atomic<int> tcp_listen_socket{-1};
std::array<int, UDP_MAX_RECEIVERS - 1> udp_extra_sockets = [] {
    std::array<int, UDP_MAX_RECEIVERS - 1> none;
    none.fill(-1);
    return none;
}();

namespace {

// Receive buffer asked for on the UDP listening socket, in bytes.
constexpr int UDP_RECEIVE_BUFFER = 1 << 20;

// The writes of the server threads' id slots: a slot is set by the thread's
// starter and reset by a thread that gives up, both under this lock, so
// that a thread giving up at once is not shown as running. Readers read the
// slots without it (thread_slot_read).
struct server_slot_writer {
    void write(pthread_t &slot, pthread_t id) { thread_slot_write(slot, id); }
};
guarded<server_slot_writer> server_slots;

sockaddr_in listen_address()
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(cfg().server_port));
    sa.sin_addr = cfg().server_ip;
    return sa;
}

// Binds sock to server_ip:server_port; on failure logs failure_format
// with the error text (unless it is null), closes sock and returns -1.
int bind_listener(int sock, const char *failure_format)
{
    sockaddr_in sa = listen_address();
    if (bind(sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
        return sock;
    if (failure_format)
        log_at(LOG_ERR, failure_format, strerror(errno));
    close(sock);
    return -1;
}

// One UDP listening socket; with shared set it joins the daemon's group of
// sockets on the address (SO_REUSEPORT), and a failure is not logged: the
// socket is one of the extra ones, which may be missing.
int open_udp_listener(bool shared)
{
    int sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock < 0) {
        log_at(LOG_ERR, "Could not open udp socket: %s", strerror(errno));
        return -1;
    }
    int on = 1;
    if (setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        (shared && setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)) {
        log_at(LOG_ERR, "Could not set options on udp socket: %s", strerror(errno));
        close(sock);
        return -1;
    }
    // Room for bursts: with the default buffer a burst of a few hundred
    // queries overflows it before the server thread's next receive. The
    // kernel caps the size at net.core.rmem_max; failing to raise it is
    // harmless.
    int size = UDP_RECEIVE_BUFFER;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return bind_listener(sock, shared ? nullptr : "Could not bind to udp socket: %s");
}

// The UDP listening sockets: one per receiver (one per CPU, see
// udp_receivers_plan), so that each receiver thread has a receive queue of
// its own, with datagrams steered to them by CPU. A plain bind comes first,
// so that an address that another program holds is refused as it is with
// one socket. Returns the first socket, or -1.
int open_udp_listeners()
{
    int count = udp_receivers_plan();
    int first = open_udp_listener(false);
    if (first < 0 || count == 1)
        return first;
    close(first);
    first = open_udp_listener(true);
    if (first < 0)
        return open_udp_listener(false); // the group could not be formed: one socket as before
    int opened = 1;
    for (int i = 0; i < count - 1; i++, opened++)
        if ((udp_extra_sockets[size_t(i)] = open_udp_listener(true)) < 0)
            break;
    udp_steer(first, opened);
    return first;
}

int open_tcp_listener()
{
    int sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock < 0) {
        log_at(LOG_ERR, "Could not open tcp socket: %s", strerror(errno));
        return -1;
    }
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        log_at(LOG_WARNING, "Could not set options on tcp socket: %s", strerror(errno));
    return bind_listener(sock, "Could not bind tcp socket: %s");
}

} // namespace

[[noreturn]] void give_up_service(std::atomic<int> &own, pthread_t &slot, std::atomic<int> &other)
{
    int sock = own.exchange(-1);
    if (sock >= 0)
        close(sock);
    server_slots.lock()->write(slot, thread_slot_read(main_thread_id));
    if (other.load() == -1)
        fatal_stop();
    pthread_exit(nullptr);
}

void out_of_memory_in_request()
{
    if (log_cap_allows(memory_error_count))
        log_at(LOG_ERR, "Out of memory in request handling.");
}

namespace {

// Posted by the TCP server thread once its socket listens (or it gave up):
// UDP service starts only then, so that a client that got a UDP answer is
// not refused on TCP.
sem_t tcp_listen_settled;

// Connections the kernel may hold for accept: bursts of clients connecting at
// once are not refused (the kernel cuts it to net.core.somaxconn).
constexpr int TCP_BACKLOG = 4096;

void *tcp_server_thread(void *)
{
    thread_drop_privileges();
    thread_name("tcp", 0);
    int sock = tcp_listen_socket.load();
    bool listening = listen(sock, TCP_BACKLOG) == 0;
    int listen_errno = errno;
    if (listening)
        tcp_serve_prepare(sock); // every connection loop runs before the first answer
    sem_post(&tcp_listen_settled);
    if (!listening) {
        if (log_cap_allows(tcp_error_count))
            log_at(LOG_ERR, "Could not listen on tcp socket: %s", strerror(listen_errno));
        give_up_service(tcp_listen_socket, tcp_server_thread_id, udp_listen_socket);
    }
    tcp_serve();
}

// Starts one server thread; false (after the message) when it could not be created.
bool start_server_thread(void *(*fn)(void *), pthread_t &slot, const char *kind)
{
    bool ok;
    {
        auto writer = server_slots.lock();
        pthread_t thread;
        ok = pthread_create(&thread, &detached_attr, fn, nullptr) == 0;
        if (ok)
            writer->write(slot, thread);
    }
    if (!ok)
        log_at(LOG_ERR, "Could not create %s server thread. Exiting.", kind);
    else if (cfg().verbosity > 1)
        log_at(LOG_INFO, "%s server thread started.", kind);
    return ok;
}

} // namespace

bool start_dns_servers()
{
    if (!cfg().no_tcp_server)
        tcp_listen_socket = open_tcp_listener();
    udp_listen_socket = open_udp_listeners();
    if (tcp_listen_socket == -1 && udp_listen_socket == -1) {
        log_at(LOG_ERR, "tcp and udp initialization failed. Exiting.");
        return false;
    }
    if (cfg().strict_setuid)
        return drop_privileges(cfg().run_as.data(), cfg().use_nss);
    return true;
}

void start_server_threads()
{
    bool ok = true;
    sem_init(&tcp_listen_settled, 0, 0);
    if (tcp_listen_socket != -1) {
        ok = start_server_thread(tcp_server_thread, tcp_server_thread_id, "TCP");
        // Bounded: a thread that stops the daemon on its way never posts.
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += 5;
        while (ok && sem_clockwait(&tcp_listen_settled, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {
        }
    }
    if (ok && udp_listen_socket != -1)
        ok = start_server_thread(udp_server_thread, udp_server_thread_id, "UDP");
    // The main thread takes SIGTERM in its signal wait and shuts down as usual.
    if (!ok)
        pthread_kill(thread_slot_read(main_thread_id), SIGTERM);
}
