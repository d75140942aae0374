// The networks allowed and denied to ask, built at start-up and at reload,
// the listeners' copies of them and the check of one client address, the
// refusal counts and the refusal log capped per client network.
#include "config/client_access.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <memory>
#include <utility>

#include "base/guarded.h"
#include "base/log.h"
#include "dns/dns.h"

namespace {

// The networks in effect.
struct access_lists {
    ga_owned<v4_network> allow; // allowed networks
    ga_owned<v4_network> deny;  // denied networks
    bool local_default;         // allow is the local default, not allow_query
    bool answers_any;           // allow holds 0.0.0.0/0 (the warning was given)
};

guarded<access_lists> in_effect;            // the lists every view copies
std::atomic<uint32_t> access_generation{0}; // bumped under in_effect's lock by each rebuild

std::atomic<unsigned long> refused_udp{0}; // refused queries over UDP
std::atomic<unsigned long> refused_tcp{0}; // refused TCP connections

constexpr uint32_t LOOPBACK_NET = 0x7f000000u;  // 127.0.0.0, host order
constexpr uint32_t LOOPBACK_MASK = 0xff000000u; // /8, host order

bool contains(const ga_owned<v4_network> &list, in_addr a)
{
    for (uint32_t i = 0; i < ga_count(list); i++) {
        const v4_network &n = ga_at(list, i);
        if ((a.s_addr & n.mask.s_addr) == n.address.s_addr)
            return true;
    }
    return false;
}

// Appends net unless the list already covers it; false when memory ran out.
bool add_network(ga_owned<v4_network> &list, v4_network net)
{
    for (uint32_t i = 0; i < ga_count(list); i++) {
        const v4_network &n = ga_at(list, i);
        bool inside = (net.address.s_addr & n.mask.s_addr) == n.address.s_addr;
        if (inside && (net.mask.s_addr & n.mask.s_addr) == n.mask.s_addr)
            return true;
    }
    if (!ga_add(list))
        return false;
    ga_last(list) = net;
    return true;
}

// A copy of n networks at src (null for none); false when memory ran out.
bool copy_list(const v4_network *src, uint32_t n, ga_owned<v4_network> &dst)
{
    dst.reset();
    if (n == 0)
        return true;
    if (!ga_resize(dst, n))
        return false;
    std::memcpy(ga_elems(dst), src, n * sizeof(v4_network));
    return true;
}

bool copy_list(const std::vector<v4_network> &src, ga_owned<v4_network> &dst)
{
    return copy_list(src.data(), uint32_t(src.size()), dst);
}

bool copy_list(const ga_owned<v4_network> &src, ga_owned<v4_network> &dst)
{
    return copy_list(ga_count(src) ? ga_elems(src) : nullptr, ga_count(src), dst);
}

// Loopback, and unless server_ip is a loopback address the networks of the
// interfaces' IPv4 addresses as they are now.
bool local_default(const global_config_t &c, ga_owned<v4_network> &list)
{
    if (!add_network(list, v4_network{{htonl(LOOPBACK_NET)}, {htonl(LOOPBACK_MASK)}}))
        return false;
    if ((ntohl(c.server_ip.s_addr) & LOOPBACK_MASK) == LOOPBACK_NET)
        return true;
    ifaddrs *first;
    if (getifaddrs(&first) != 0) {
        log_at(LOG_WARNING, "Could not read the interface addresses (%s): queries are answered from loopback only.",
               strerror(errno));
        return true;
    }
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> all(first, freeifaddrs);
    bool ok = true;
    for (ifaddrs *i = all.get(); i && ok; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask)
            continue;
        sockaddr_in address, mask;
        std::memcpy(&address, i->ifa_addr, sizeof address);
        std::memcpy(&mask, i->ifa_netmask, sizeof mask);
        in_addr network{address.sin_addr.s_addr & mask.sin_addr.s_addr};
        ok = add_network(list, v4_network{network, mask.sin_addr});
    }
    return ok;
}

bool answers_any(const ga_owned<v4_network> &allow, const ga_owned<v4_network> &deny)
{
    for (uint32_t i = 0; i < ga_count(allow); i++)
        if (ga_at(allow, i).mask.s_addr == 0)
            return ga_count(deny) == 0;
    return false;
}

} // namespace

access_build access_rebuild(const global_config_t &c)
{
    access_lists fresh{{}, {}, !c.allow_query, false};
    bool ok = fresh.local_default ? local_default(c, fresh.allow) : copy_list(*c.allow_query, fresh.allow);
    ok = ok && copy_list(c.deny_query, fresh.deny);
    if (!ok) {
        log_at(LOG_ERR, "Out of memory while building the access lists: the lists before stay in effect.");
        return access_build::out_of_memory;
    }
    fresh.answers_any = answers_any(fresh.allow, fresh.deny);
    bool warn;
    {
        auto lists = in_effect.lock();
        warn = fresh.answers_any && !lists->answers_any;
        std::swap(*lists, fresh); // the lists before go with fresh, after the lock
        access_generation.fetch_add(1, std::memory_order_release);
    }
    if (warn)
        log_at(LOG_WARNING, "allow_query includes 0.0.0.0/0: rilvo answers queries from any address.");
    return access_build::ok;
}

namespace {

// Takes a copy of the networks in effect into v; on failure v keeps its copy
// and tries again at the next check.
void refresh_view(access_view *v)
{
    auto lists = in_effect.lock();
    uint32_t generation = access_generation.load(std::memory_order_relaxed);
    if (copy_list(lists->allow, v->allow) && copy_list(lists->deny, v->deny))
        v->generation = generation;
    else
        v->generation = 0; // partly copied: refuse until a copy succeeds
}

} // namespace

bool access_allows(access_view *v, in_addr client)
{
    if (access_generation.load(std::memory_order_acquire) != v->generation)
        refresh_view(v);
    if (v->generation == 0)
        return false;
    return !contains(v->deny, client) && contains(v->allow, client);
}

namespace {

// Seconds a client network's refusal stays unlogged after its message.
constexpr time_t REFUSAL_LOG_PERIOD = 60;

// When a client network's refusal was last logged.
struct refusal_slot {
    uint32_t network; // the /24 network, host order
    time_t logged_at; // monotonic second of the message, 0: slot free
};

// Slots of the networks lately logged; a network probes a few from its hash.
constexpr size_t REFUSAL_SLOTS = 256;
constexpr size_t REFUSAL_PROBES = 4;
guarded<std::array<refusal_slot, REFUSAL_SLOTS>> refusal_log; // the slots, all free at first

// Whether the refusal of network may be logged at now, noting it if so:
// not when it was logged within the period, nor when every slot it may take
// holds another network logged within the period.
bool refusal_log_due(uint32_t network, time_t now)
{
    size_t start = (network >> 8) * 2654435761u % REFUSAL_SLOTS;
    refusal_slot *free_slot = nullptr;
    auto slots = refusal_log.lock();
    for (size_t k = 0; k < REFUSAL_PROBES; k++) {
        refusal_slot &s = (*slots)[(start + k) % REFUSAL_SLOTS];
        bool expired = s.logged_at == 0 || now - s.logged_at >= REFUSAL_LOG_PERIOD;
        if (s.logged_at != 0 && s.network == network) {
            free_slot = expired ? &s : nullptr;
            break;
        }
        if (expired && !free_slot)
            free_slot = &s;
    }
    if (free_slot)
        *free_slot = refusal_slot{network, now};
    return free_slot != nullptr;
}

} // namespace

void access_refused(in_addr client, bool tcp)
{
    (tcp ? refused_tcp : refused_udp).fetch_add(1, std::memory_order_relaxed);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    uint32_t network = ntohl(client.s_addr) & 0xffffff00u;
    if (!refusal_log_due(network, now.tv_sec + 1))
        return;
    std::array<char, INET_ADDRSTRLEN> text;
    log_at(LOG_NOTICE, "Refused %s from %s: not allowed to ask. Refusals from its /24 network are not logged again "
                       "for a minute.",
           tcp ? "a TCP connection" : "a query", ipv4_to_text(client, text.data(), text.size()));
}

namespace {

int report_list(int fd, const char *title, const ga_owned<v4_network> &list, const char *note)
{
    int rc = fd_printf(fd, "\t%s:%s", title, ga_count(list) ? "" : " (none)");
    for (uint32_t i = 0; i < ga_count(list) && rc >= 0; i++) {
        const v4_network &n = ga_at(list, i);
        std::array<char, INET_ADDRSTRLEN> a, m;
        rc = fd_printf(fd, "%s %s/%s", i ? "," : "", ipv4_to_text(n.address, a.data(), a.size()),
                       ipv4_to_text(n.mask, m.data(), m.size()));
    }
    return rc < 0 ? rc : fd_printf(fd, "%s\n", note);
}

} // namespace

int access_report(int fd)
{
    access_lists copy{{}, {}, false, false};
    bool local, ok;
    {
        auto lists = in_effect.lock();
        local = lists->local_default;
        ok = copy_list(lists->allow, copy.allow) && copy_list(lists->deny, copy.deny);
    }
    int rc = ok ? 0 : fd_printf(fd, "\t(out of memory reading the access lists)\n");
    if (ok) {
        rc = report_list(fd, "Queries answered from", copy.allow, local ? " (local default)" : "");
        if (rc >= 0)
            rc = report_list(fd, "Queries refused from", copy.deny, "");
    }
    if (rc >= 0)
        rc = fd_printf(fd, "\tRefused: %lu queries over UDP, %lu TCP connections\n", refused_udp.load(),
                       refused_tcp.load());
    return rc;
}
