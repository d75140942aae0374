// The receivers' CPUs, the steering program on their sockets' group and
// their datagram counts. The program, for receivers of CPUs c0 .. cn-1:
//   A = the CPU that received the datagram
//   A == c0 ? socket 0 : ... A == cn-1 ? socket n-1 : random % n
// A datagram taken in on a receiver's CPU goes to that receiver, which the
// scheduler then mostly runs there (no wake-up of another core, the data
// still in that core's cache); one taken in elsewhere (a client on another
// core of this machine, a network card queue on a CPU the daemon does not
// use) goes to any socket alike, whatever its flow. The receivers are not
// pinned: a busy client on the same machine sends from one CPU, and a
// receiver pinned there would share that CPU with it while the others idle.
// Measured and left: for a client on one of the daemon's CPUs, the receiver
// of the next CPU (not better with one client port, a little worse with
// many), or a hash of the source port (the kernel's flow hash is not set on
// loopback; one port then behaves as one socket, but a few ports land
// unevenly, 20-25 % fewer answers with 64 ports on 4 shared cores).
#include "answer/udp_steering.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/filter.h>
#include <sched.h>
#include <sys/socket.h>

#include "base/log.h"

namespace {

// Instructions of the program: a load, a test per receiver, the random
// draw (load, modulo, return), a return per receiver.
constexpr size_t STEER_MAX_PROGRAM = 2 * UDP_MAX_RECEIVERS + 4;

// How datagrams reach the receivers.
enum class steering : int {
    single,  // one receiver: nothing to steer
    by_cpu,  // the program is attached
    by_hash, // attaching it failed: the kernel's hash of address and port
};

// One receiver: its CPU and what it received. Aligned apart so that the
// receivers' counts do not share a cache line.
struct alignas(64) receiver_slot {
    int cpu = -1;                         // CPU whose datagrams it takes; written before the threads start
    std::atomic<uint64_t> datagrams{0};   // datagrams received
};

std::array<receiver_slot, UDP_MAX_RECEIVERS> receivers;
std::atomic<int> receiver_count{1};                          // receivers steered to
std::atomic<steering> steering_state{steering::single};     // how they are

sock_filter statement(uint16_t code, uint32_t k)
{
    return sock_filter{code, 0, 0, k};
}

sock_filter jump_if_equal(uint32_t k, uint8_t taken)
{
    return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, taken, 0, k};
}

// The program for receivers 0 .. n-1 (2 <= n <= UDP_MAX_RECEIVERS) into
// program; returns its length.
size_t steering_program(int n, std::array<sock_filter, STEER_MAX_PROGRAM> &program)
{
    size_t len = 0;
    program[len++] = statement(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_CPU));
    // From test i the return of socket i lies n + 2 instructions ahead:
    // the n - 1 - i tests after it, the draw's three, the i returns before.
    for (int i = 0; i < n; i++)
        program[len++] = jump_if_equal(uint32_t(receivers[size_t(i)].cpu), uint8_t(n + 2));
    program[len++] = statement(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_RANDOM));
    program[len++] = statement(BPF_ALU | BPF_MOD | BPF_K, uint32_t(n));
    program[len++] = statement(BPF_RET | BPF_A, 0);
    for (int i = 0; i < n; i++)
        program[len++] = statement(BPF_RET | BPF_K, uint32_t(i));
    return len;
}

} // namespace

int udp_receivers_plan()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE && n < UDP_MAX_RECEIVERS; cpu++)
            if (CPU_ISSET(cpu, &set))
                receivers[size_t(n++)].cpu = cpu;
    return n > 0 ? n : 1;
}

void udp_steer(int sock, int count)
{
    receiver_count = count;
    if (count < 2) {
        steering_state = steering::single;
        return;
    }
    std::array<sock_filter, STEER_MAX_PROGRAM> program;
    sock_fprog fprog{uint16_t(steering_program(count, program)), program.data()};
    if (setsockopt(sock, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &fprog, sizeof fprog) == 0) {
        steering_state = steering::by_cpu;
        return;
    }
    if (steering_state != steering::by_hash)
        log_at(LOG_WARNING, "Could not steer udp queries to the receiver on their CPU: %s; the kernel spreads them "
                            "by address and port.", strerror(errno));
    steering_state = steering::by_hash;
}

void udp_receiver_count(int index, int n)
{
    receivers[size_t(index)].datagrams.fetch_add(uint64_t(n), std::memory_order_relaxed);
}

int udp_receivers_report(int fd)
{
    int n = receiver_count.load();
    if (n < 2)
        return fd_printf(fd, "1 udp receiver: %lu datagrams.\n",
                         static_cast<unsigned long>(receivers[0].datagrams.load(std::memory_order_relaxed)));
    bool by_cpu = steering_state.load() == steering::by_cpu;
    int rc = fd_printf(fd, "%i udp receivers (%s), datagrams per receiver:", n,
                       by_cpu ? "steered by CPU" : "spread by address hash");
    for (int i = 0; i < n && rc >= 0; i++)
        rc = fd_printf(fd, " cpu %i %lu%s", receivers[size_t(i)].cpu,
                       static_cast<unsigned long>(receivers[size_t(i)].datagrams.load(std::memory_order_relaxed)),
                       i + 1 < n ? "," : ".\n");
    return rc;
}
