// The "Configuration:" report of the STATUS command.
#include <arpa/inet.h>
#include <array>
#include <cstdint>

#include "base/log.h"
#include "config/client_access.h"
#include "config/config.h"
#include "control/config_reload.h"
#include "dns/dns.h"
#include "status/servers.h"

namespace {

// Any nonzero value counts as on, so callers pass flags and option values as they are and negate
// those stored the other way round, such as no_tcp_server.
const char *on_off(int v) { return v ? "on" : "off"; }
const char *yes_no(int v) { return v ? "yes" : "no"; }

// Dotted text of an IPv4 address in a buffer of the caller's.
struct ip_text {
    std::array<char, INET_ADDRSTRLEN> buf; // the text
    // Used as a temporary in an OUT argument, the object lives until the fd_printf call has
    // returned. The pointer from buf.data() must not be kept beyond that statement.
    explicit ip_text(in_addr a) { ipv4_to_text(a, buf.data(), buf.size()); }
};

// Writes are chained: the first failure is kept and later ones are skipped.
struct report_out {
    int fd;     // connection
    // Only a negative result is stored here; a successful write leaves the 0 in place.
    int rc = 0; // 0, or the first failed write's result
};

// The arguments stand inside the rc test, so after a failure they are not even evaluated and must
// not have side effects the caller relies on. The do-while wrapper makes the macro one statement,
// usable without braces between if and else.
#define OUT(o, ...)                                                                                      \
    do {                                                                                                 \
        if ((o).rc >= 0) {                                                                               \
            int n_ = fd_printf((o).fd, __VA_ARGS__);                                                     \
            if (n_ < 0)                                                                                  \
                (o).rc = n_;                                                                             \
        }                                                                                                \
    } while (0)

// A file name as the report shows it; one that is not set reads "(null)".
static const char *file_text(const std::optional<std::string> &name) { return name ? name->c_str() : "(null)"; }

// A line "\tLABEL: N" with the suffix after the number, or "\tLABEL: (no cap)"
// for a cap that is off (0).
void cap_line(report_out &o, const char *label, int cap, const char *suffix)
{
    // Negative caps read as "(no cap)" too. The suffix is passed as an argument, not as part of
    // the format, so a plain "%" works: a cap of 25 with "%" prints "25%".
    if (cap > 0)
        OUT(o, "\t%s: %i%s\n", label, cap, suffix);
    else
        OUT(o, "\t%s: (no cap)\n", label);
}

void report_globals(report_out &o)
{
    const global_config_t &c = cfg();
    OUT(o, "\nConfiguration:\n==============\nGlobal:\n-------\n");
    OUT(o, "\tCache size: %li kB\n", long(c.perm_cache));
    OUT(o, "\tServer directory: %s\n", file_text(c.cache_dir));
    OUT(o, "\tScheme file (for Linux pcmcia support): %s\n", file_text(c.scheme_file));
    OUT(o, "\tServer port: %i\n", int(c.server_port));
    OUT(o, "\tServer IP (%s=any available one): %s\n", "0.0.0.0", ip_text(c.server_ip).buf.data());
    // An all-zero address means that none is set, and the line is then left out.
    if (c.outgoing_ip.s_addr)
        OUT(o, "\tIP bound to interface used for querying remote servers: %s\n", ip_text(c.outgoing_ip).buf.data());
    OUT(o, "\tIgnore cache when link is down: %s\n", on_off(c.linkdown_kluge));
    OUT(o, "\tMaximum ttl: %li\n", long(c.max_ttl));
    OUT(o, "\tMinimum ttl: %li\n", long(c.min_ttl));
    OUT(o, "\tNegative ttl: %li\n", long(c.neg_ttl));
    OUT(o, "\tNegative RRS policy: %s\n", config_word_name(c.neg_rrs_pol));
    OUT(o, "\tNegative domain policy: %s\n", config_word_name(c.neg_domain_pol));
    OUT(o, "\tRun as: %s\n", c.run_as.data());
    OUT(o, "\tStrict run as: %s\n", on_off(c.strict_setuid));
    OUT(o, "\tUse NSS: %s\n", on_off(c.use_nss));
    OUT(o, "\tParanoid mode (cache pollution prevention): %s\n", on_off(c.paranoid));
    // Printed in octal, the usual notation of file modes: the value 384 reads "600".
    OUT(o, "\tControl socket permissions (mode): %o\n", unsigned(c.ctl_perms));
    OUT(o, "\tMaximum parallel queries served: %i\n", int(c.proc_limit));
    OUT(o, "\tMaximum queries queued for serving: %i\n", int(c.procq_limit));
    cap_line(o, "Share of parallel queries per source network", int(c.proc_net_share), "%");
    OUT(o, "\tSource network prefix length: /%i\n", int(c.net_limit_prefix));
    // Zero is a setting of its own here: the line reads "0 (never)", while 120 reads just "120".
    OUT(o, "\tIdle query threads end after: %li%s\n", long(c.proc_idle_time), c.proc_idle_time ? "" : " (never)");
    OUT(o, "\tGlobal timeout setting: %li\n", long(c.timeout));
    OUT(o, "\tParallel queries increment: %i\n", int(c.par_queries));
    OUT(o, "\tRandomize records in answer: %s\n", on_off(c.randomize_recs));
    OUT(o, "\tMinimal responses: %s\n", on_off(c.minimal_responses));
    OUT(o, "\tQuery method: %s\n", config_word_name(c.query_method));
    // -1 stands for no fixed start port. The end port below is printed in both cases.
    if (c.query_port_start == -1)
        OUT(o, "\tQuery port start: (let kernel choose)\n");
    else
        OUT(o, "\tQuery port start: %i\n", int(c.query_port_start));
    OUT(o, "\tQuery port end: %i\n", int(c.query_port_end));
    OUT(o, "\tTCP server thread: %s\n", on_off(!c.no_tcp_server));
    // The TCP limits are listed only when the TCP server is enabled.
    if (!c.no_tcp_server) {
        OUT(o, "\tTCP query timeout: %li\n", long(c.tcp_qtimeout));
        OUT(o, "\tMaximum TCP connections: %i\n", int(c.tcp_conn_limit));
        cap_line(o, "Maximum TCP connections per source network", int(c.tcp_net_conn_limit), "");
    }
    OUT(o, "\tMaximum udp buffer size: %i\n", int(c.udpbufsize));
    OUT(o, "\tQuery deadline: %li%s\n", long(c.query_deadline), c.query_deadline ? "" : " (off)");
    OUT(o, "\tLongest hold-back of a failing server: %li\n", long(c.server_backoff_max));
    OUT(o, "\tServe stale data up to: %li%s\n", long(c.serve_stale_max), c.serve_stale_max ? "" : " (off)");
    OUT(o, "\tStale answer timeout (ms): %li\n", long(c.stale_answer_timeout));
    OUT(o, "\tPrefetch: %s\n", on_off(c.prefetch));
    OUT(o, "\tRandom letter case in upstream questions: %s\n", on_off(c.qname_case_random));
    if (c.rate_limit > 0)
        OUT(o, "\tRate limit: %li answers per second per client /24 network\n", long(c.rate_limit));
    else
        OUT(o, "\tRate limit: off\n");
    if (c.metrics_port) {
        std::array<char, INET_ADDRSTRLEN> ip;
        OUT(o, "\tMetrics listener: %s:%i\n", ipv4_to_text(c.metrics_ip, ip.data(), ip.size()), int(c.metrics_port));
    } else {
        OUT(o, "\tMetrics listener: off\n");
    }
    // An empty first character means no shared cache is configured. For the password only its
    // presence is reported, so its text never reaches the control client.
    if (c.shared_cache[0])
        OUT(o, "\tShared cache: %s (timeout %li ms, key prefix \"%s\"%s)\n", c.shared_cache.data(),
            long(c.shared_cache_timeout), c.shared_cache_prefix.data(),
            c.shared_cache_password[0] ? ", with a password" : "");
    else
        OUT(o, "\tShared cache: off\n");
    // access_report writes to the descriptor itself, outside OUT, so the chaining is done by hand:
    // it is skipped after an earlier failure, and its own negative result becomes rc.
    if (int n = o.rc >= 0 ? access_report(o.fd) : 0; n < 0)
        o.rc = n;
}

// Builds one output line from several writes: the label, then either "(none)" or the names joined
// by ", ", then the line break. Two zones A and B give "Delegation-only zones: A, B".
void report_delegation_only(report_out &o)
{
    OUT(o, "\tDelegation-only zones: ");
    const std::vector<rhn_name> &zones = cfg().delegation_only;
    size_t n = zones.size();
    if (n == 0)
        OUT(o, "(none)\n");
    for (size_t i = 0; i < n; i++) {
        // A DNS name has at most 255 bytes. Even with each written as a four-character escape that
        // is 1020 characters, which leaves room for the zero.
        std::array<char, 1024> text;
        rhn_to_text(zones[i].data(), text.data(), text.size());
        OUT(o, i == 0 ? "%s" : ", %s", text.data());
    }
    if (n)
        OUT(o, "\n");
}

// Writes nothing at all for a section without reject addresses; the policy and recursion lines
// have a meaning only together with such addresses.
void report_rejects(report_out &o, const server_section &s)
{
    uint32_t n4 = ga_count(s.reject_v4), n6 = ga_count(s.reject_v6);
    if (n4 + n6 == 0)
        return;
    OUT(o, "\tAddresses which should be rejected in replies:\n");
    // The loops need no test of rc: after a failed write they run to their end with OUT doing
    // nothing.
    for (uint32_t i = 0; i < n4; i++) {
        const reject_v4_entry &e = ga_at(s.reject_v4, i);
        OUT(o, "\t\t%s/%s\n", ip_text(e.address).buf.data(), ip_text(e.mask).buf.data());
    }
    for (uint32_t i = 0; i < n6; i++) {
        const reject_v6_entry &e = ga_at(s.reject_v6, i);
        // INET6_ADDRSTRLEN covers the longest IPv6 text with its zero, so inet_ntop cannot run out
        // of room and its result is not checked.
        std::array<char, INET6_ADDRSTRLEN> a;
        std::array<char, INET6_ADDRSTRLEN> m;
        inet_ntop(AF_INET6, &e.address, a.data(), a.size());
        inet_ntop(AF_INET6, &e.mask, m.data(), m.size());
        OUT(o, "\t\t%s/%s\n", a.data(), m.data());
    }
    OUT(o, "\tReject policy: %s\n", config_word_name(s.reject_policy));
    OUT(o, "\tReject recursively: %s\n", yes_no(s.reject_recursively));
}

void report_policies(report_out &o, const server_section &s)
{
    // An empty list is finished on the heading line itself; otherwise one indented line per rule
    // follows, in stored order.
    OUT(o, "\tPolicies:%s\n", s.name_policies.empty() ? " (none)" : "");
    for (const name_policy_entry &p : s.name_policies) {
        std::array<char, 1024> text;
        rhn_to_text(p.domain.data(), text.data(), text.size());
        // Rules other than CW_INCLUDED are shown as exclude. A leading dot marks a rule that is
        // not exact, so the same domain can appear with and without it.
        OUT(o, "\t\t%s: %s%s\n", p.rule == CW_INCLUDED ? "include" : "exclude", p.exact ? "" : ".", text.data());
    }
}

void report_uptest_details(report_out &o, const server_section &s)
{
    OUT(o, "\tport: %hu\n", s.port);
    OUT(o, "\tuptest: %s\n", config_word_name(s.uptest));
    OUT(o, "\ttimeout: %li\n", long(s.timeout));
    // Positive values are a real interval. -1 and -2 are the onquery and ontimeout modes, and what
    // remains, zero included, reads "(never retest)".
    if (s.interval > 0)
        OUT(o, "\tuptest interval: %li\n", long(s.interval));
    else
        OUT(o, "\tuptest interval: %s\n",
            s.interval == -1 ? "onquery" : s.interval == -2 ? "ontimeout" : "(never retest)");
    OUT(o, "\tping timeout: %li\n", long(s.ping_timeout));
    // The temporary ip_text is created only when an address is set, yet it still lives to the end
    // of the whole call, so both branches yield a valid string.
    OUT(o, "\tping ip: %s\n", s.ping_ip.s_addr ? ip_text(s.ping_ip).buf.data() : "(using server ip)");
    if (s.interface[0])
        OUT(o, "\tinterface: %s\n", s.interface.data());
    if (s.device[0])
        OUT(o, "\tdevice (for special Linux ppp device support): %s\n", s.device.data());
    // The user belongs to the command and is shown only with it; an empty user name reads
    // "(process owner)".
    if (s.uptest_cmd) {
        OUT(o, "\tuptest command: %s\n", s.uptest_cmd->c_str());
        OUT(o, "\tuptest user: %s\n", s.uptest_user[0] ? s.uptest_user.data() : "(process owner)");
    }
    if (s.query_test_name) {
        std::array<char, 1024> text;
        rhn_to_text(s.query_test_name->data(), text.data(), text.size());
        OUT(o, "\tname used in query uptest: %s\n", text.data());
    }
    if (s.scheme[0])
        OUT(o, "\tscheme: %s\n", s.scheme.data());
}

void report_section(report_out &o, int index, const server_section &s)
{
    OUT(o, "Server %i:\n------\n", index);
    OUT(o, "\tlabel: %s\n", s.label ? s.label->c_str() : "(none)");
    uint32_t naddr = ga_count(s.addresses);
    // The heading is left out when the section has no addresses, as no ip lines would follow it.
    // The value 2 is the one printed as "discover" further down.
    if (s.root_server == 2 && naddr)
        OUT(o, "\tThe following name servers will be used for discovery of rootservers only:\n");
    for (uint32_t i = 0; i < naddr; i++) {
        const upstream_addr &a = ga_at(s.addresses, i);
        OUT(o, "\tip: %s\n", ip_text(a.address).buf.data());
        // This is the state at the moment of the report, not a configured value.
        OUT(o, "\tserver assumed available: %s\n", yes_no(addr_is_up(a)));
    }
    report_uptest_details(o, s);
    OUT(o, "\tforce cache purging: %s\n", on_off(s.purge_cache));
    // The field is stored negated, hence the "!": no_cache set reads "off".
    OUT(o, "\tserver is cached: %s\n", on_off(!s.no_cache));
    OUT(o, "\tlean query: %s\n", on_off(s.lean_query));
    OUT(o, "\tUse EDNS in outgoing queries: %s\n", on_off(s.edns_query));
    OUT(o, "\tUse only proxy?: %s\n", on_off(s.proxy_only));
    OUT(o, "\tAssumed root server: %s\n", s.root_server == 0 ? "no" : s.root_server == 1 ? "yes" : "discover");
    OUT(o, "\tRandomize server query order: %s\n", yes_no(s.randomize_servers));
    OUT(o, "\tDefault policy: %s\n", config_word_name(s.policy));
    report_policies(o, s);
    report_rejects(o, s);
}

} // namespace

// Global settings come first, then the delegation-only zones and the server sections under the
// read guard. The first negative write result ends the report and is returned.
int report_config(int fd)
{
    report_out o{fd};
    report_globals(o);
    // A connection that has already failed returns here, before the server data is locked.
    if (o.rc < 0)
        return o.rc;
    // Held until the return, because reload_config swaps server_list under exclusive access and
    // the loop below uses references into the sections.
    server_read_guard reading = servers_read();
    report_delegation_only(o);
    const server_sections &sections = reading.list();
    // Sections are numbered from 0, as in the reload message about uptest=ping. The rc test spares
    // the remaining sections once a write has failed.
    for (uint32_t i = 0; i < sections.size() && o.rc >= 0; i++)
        report_section(o, int(i), sections[i]);
    return o.rc;
}
