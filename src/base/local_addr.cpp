// Local-address test over the interfaces known to the kernel.
#include "base/local_addr.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "base/log.h"
#include "base/owned.h"

std::atomic<int> servers_socket_warnings{0};

namespace {

// IPv4 address of the interface with this index; false when it has none.
bool interface_address(int fd, int index, in_addr *address)
{
    ifreq req{};
    req.ifr_ifindex = index;
    if (ioctl(fd, SIOCGIFNAME, &req) < 0)
        return false;
    // The name found above sits outside the union that holds both the index and the address, so
    // overwriting the index here is harmless: SIOCGIFADDR looks the interface up by name.
    req.ifr_addr.sa_family = AF_INET;
    if (ioctl(fd, SIOCGIFADDR, &req) < 0)
        return false;
    sockaddr_in sin;
    memcpy(&sin, &req.ifr_addr, sizeof sin);
    *address = sin.sin_addr;
    return true;
}

} // namespace

bool is_local_addr(in_addr address)
{
    // The socket only serves as a handle for the ioctl calls; nothing is sent on it, and unique_fd
    // closes it on return.
    unique_fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    if (!fd) {
        int e = errno;
        if (log_cap_allows(servers_socket_warnings))
            log_at(LOG_WARNING, "Could not open socket in is_local_addr(): %s", strerror(e));
        return false;
    }
    bool found = false;
    // Indexes can have gaps, so a failed lookup counts as no match and the scan goes on.
    for (int index = 1; index <= 254 && !found; index++) {
        in_addr a;
        // The && keeps a from being read unless the lookup filled it; both addresses are compared
        // in network byte order.
        found = interface_address(fd.get(), index, &a) && a.s_addr == address.s_addr;
    }
    return found;
}
