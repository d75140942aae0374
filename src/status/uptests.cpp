// The uptests of a server section: the dispatch with its shared-access and
// interrupt bookkeeping, the scheme check, and the interface and dial-up
// device tests. The exec uptest is in uptest_exec.cpp, ping in icmp.cpp; the
// query uptest and root-server discovery come from the upstream transport
// through status_probes.
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "base/local_addr.h"
#include "base/log.h"
#include "base/owned.h"
#include "dns/helpers.h"
#include "status/icmp.h"
#include "status/servers.h"
#include "status/servers_internal.h"
#include "status/uptest_exec.h"

namespace {

uptest_result no_query_test(in_addr, int, const unsigned char *, int, int) { return uptest_result::down; }
grow_array<in_addr> *no_root_servers(const grow_array<upstream_addr> *, int, int, int) { return nullptr; }

} // namespace

status_probes_t status_probes = {no_query_test, no_root_servers};

bool scheme_matches(server_guard &g, const server_section &s)
{
    if (!s.scheme[0])
        return true;
    std::array<char, 32> &scheme_text = g->scheme_text;
    if (!scheme_text[0]) {
        if (!cfg().scheme_file)
            return false;
        unique_fd fd(open(cfg().scheme_file->c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
            return false;
        ssize_t n = read(fd.get(), scheme_text.data(), scheme_text.size() - 1);
        if (n < 0) {
            scheme_text[0] = 0;
            return false;
        }
        scheme_text[size_t(n)] = 0;
        if (char *nl = strchr(scheme_text.data(), '\n'))
            *nl = 0;
    }
    return fnmatch(s.scheme.data(), scheme_text.data(), 0) == 0;
}

// Runs the test itself; the table's lock is not held, the section is kept in
// place by the shared access of the caller.
static bool perform_uptest(const server_section &s, in_addr address, bool current)
{
    switch (s.uptest) {
    case CW_NONE:
        return current;
    case CW_IF:
        return if_up(s.interface.data());
    case CW_DEV:
        return if_up(s.interface.data()) && device_connected(s.interface.data(), s.device.data());
    case CW_DIALD:
        return if_up(s.interface.data()) && device_connected("diald", s.device.data());
    case CW_EXEC:
        return exec_uptest(s.uptest_cmd ? s.uptest_cmd->c_str() : nullptr, s.uptest_user.data());
    case CW_PING:
        return ping_server(s.ping_ip.s_addr ? s.ping_ip : address, s.ping_timeout, 2) != -1;
    case CW_QUERY:
        return status_probes.query_test(address, s.port, s.query_test_name ? s.query_test_name->data() : nullptr,
                                        std::max(cfg().timeout, s.timeout), 2) == uptest_result::up;
    default:
        return false;
    }
}

bool run_uptest(server_guard &g, int j, int k)
{
    const server_section &s = server_list[j];
    const upstream_addr &a = ga_at(s.addresses, k);
    std::array<char, INET_ADDRSTRLEN> text;
    ipv4_to_text(a.address, text.data(), text.size());
    DEBUG_MSG("performing uptest (type=%s) for %s\n", config_word_name(s.uptest), text.data());
    in_addr address = a.address;
    bool current = a.is_up != 0;
    // Held while the table's lock is let go for the test.
    std::optional<server_read_guard> reading = servers_read_locked(g);
    if (!reading)
        return current; // a writer is at work: the caller stops its tests
    bool net = (s.uptest == CW_PING || s.uptest == CW_QUERY) && in_status_thread() && sighup_handler_installed;
    if (net)
        g->net_tests++;
    bool r = g.unlocked([&] {
        bool result = perform_uptest(s, address, current);
        if (net)
            status_flush_interrupt();
        return result;
    });
    if (net)
        g->net_tests--;
    DEBUG_MSG("result of uptest for %s: %s\n", text.data(), r ? "OK" : "failed");
    return r;
}

bool if_up(const char *name)
{
    size_t len = strlen(name);
    static std::atomic<bool> isdn_warned{false};
    if ((len == 5 || len == 6) && strncmp(name, "ippp", 4) == 0 && !isdn_warned.exchange(true)) {
        log_at(LOG_WARNING, "An ippp? device was specified for uptest, but rilvo was compiled without ISDN support.");
        log_at(LOG_WARNING, "The uptest result will be wrong.");
    }
    unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        if (log_cap_allows(servers_socket_warnings))
            log_at(LOG_WARNING, "Could not open socket in if_up(): %s", strerror(errno));
        return false;
    }
    ifreq req{};
    strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    return ioctl(sock.get(), SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) && (req.ifr_flags & IFF_RUNNING);
}

// The pid in a pid or lock file; -1 when the file or the number is missing.
static int read_pid_file(const char *path)
{
    unique_file f(fopen(path, "re"));
    if (!f)
        return -1;
    int pid;
    return fscanf(f.get(), "%d", &pid) == 1 ? pid : -1;
}

bool pid_files_alive(const char *pid_path, const char *lock_path)
{
    int pid = read_pid_file(pid_path);
    // kill() of 0 or a negative number would ask about process groups.
    if (pid <= 0 || read_pid_file(lock_path) != pid)
        return false;
    return kill(pid, 0) == 0 || errno != ESRCH;
}

bool device_connected(const char *name, const char *device)
{
    std::array<char, 64> pid_path;
    std::array<char, 64> lock_path;
    snprintf(pid_path.data(), pid_path.size(), "/var/run/%s.pid", name);
    snprintf(lock_path.data(), lock_path.size(), "/var/lock/LCK..%s", device);
    return pid_files_alive(pid_path.data(), lock_path.data());
}
