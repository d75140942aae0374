// The configuration records: the global record and its running snapshot, the
// server sections with their upstream addresses, name policies and reject
// lists, the value words and the compiled-in defaults. The parser fills them;
// every subsystem reads them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <vector>

#include "base/owned.h"
#include "dns/containers.h"
#include "dns/name_policy.h"

// Value words of keyword-valued options.
enum config_word : int16_t {
    CW_ERROR = 0,
    CW_ON = 1,
    CW_OFF = 2,
    CW_DEFAULT = 3,
    CW_DISCOVER = 4,
    CW_NONE = 5,
    CW_IF = 6,
    CW_EXEC = 7,
    CW_PING = 8,
    CW_QUERY = 9,
    CW_ONQUERY = 10,
    CW_ONTIMEOUT = 11,
    CW_UDP_ONLY = 12,
    CW_TCP_ONLY = 13,
    CW_TCP_UDP = 14,
    CW_UDP_TCP = 15,
    CW_DEV = 16,
    CW_DIALD = 17,
    CW_INCLUDED = 18,
    CW_EXCLUDED = 19,
    CW_SIMPLE_ONLY = 20,
    CW_FQDN_ONLY = 21,
    CW_AUTH = 22,
    CW_DOMAIN = 23,
    CW_FAIL = 24,
    CW_NEGATE = 25,
};

struct upstream_addr {
    int32_t last_test; // time of the last uptest of this address, 0 = never
    uint8_t is_up;     // current up/down state
    in_addr address;   // server address, network order
};

struct reject_v4_entry {
    in_addr address; // network address, network order
    in_addr mask;    // network mask, network order
};

struct reject_v6_entry {
    in6_addr address; // network address
    in6_addr mask;    // network mask
};

// An IPv4 network of the access lists.
struct v4_network {
    in_addr address; // network address (host bits clear), network order
    in_addr mask;    // network mask, network order
};

// A domain name in rhn form (length-prefixed labels, the root's 0 last).
using rhn_name = std::vector<unsigned char>;

struct server_section {
    uint16_t port;                                // port of the upstream servers
    int16_t uptest;                               // uptest kind (CW_NONE, CW_PING, ...)
    int32_t timeout;                              // seconds to wait for a reply
    int32_t interval;                             // uptest interval; -1 onquery, -2 ontimeout, 0 never
    int32_t ping_timeout;                         // ping uptest timeout in tenths of a second
    std::array<char, 32> scheme;                  // PCMCIA scheme the servers are usable under
    std::optional<std::string> uptest_cmd;        // command of the exec uptest, if given
    std::array<char, 21> uptest_user;             // user the uptest command runs as, "" = own
    std::array<char, 16> interface;               // interface tested by if/dev/diald uptests
    std::array<char, 16> device;                  // ppp device tested by dev/diald uptests
    std::optional<rhn_name> query_test_name;      // name asked by the query uptest, if given
    std::optional<std::string> label;             // label for the control socket, if given
    uint8_t purge_cache;                          // off: sets from these servers are never purged
    uint8_t no_cache;                             // replies from these servers are not cached
    uint8_t lean_query;                           // lean queries
    uint8_t edns_query;                           // send an OPT record in queries
    uint8_t proxy_only;                           // use these servers only as proxies
    uint8_t root_server;                          // 0 no, 1 root servers, 2 discover root servers
    uint8_t randomize_servers;                    // query the addresses in random order
    uint8_t preset;                               // up/down state before the first uptest
    uint8_t reject_recursively;                   // apply the reject lists recursively
    int16_t reject_policy;                        // CW_FAIL or CW_NEGATE
    int16_t policy;                               // default name policy
    std::vector<name_policy_entry> name_policies; // include/exclude rules in file order
    ga_owned<upstream_addr> addresses;            // upstream addresses
    ga_owned<reject_v4_entry> reject_v4;          // IPv4 networks rejected in replies
    ga_owned<reject_v6_entry> reject_v6;          // IPv6 networks rejected in replies
    in_addr ping_ip;                              // address pinged, 0 = the server itself
};

struct global_config_t {
    int32_t perm_cache;                          // cache size limit in kB
    std::optional<std::string> cache_dir;        // cache directory, if given
    std::optional<std::string> pid_file;         // pid file name, if given
    int32_t server_port;                         // listener port (low 16 bits meaningful)
    in_addr server_ip;                           // listener address, 0 = any
    in_addr outgoing_ip;                         // source address of upstream queries, 0 = any
    int32_t max_ttl;                             // upper bound of cached TTLs
    int32_t min_ttl;                             // lower bound of cached TTLs
    int32_t neg_ttl;                             // TTL of negative cache entries
    int16_t neg_rrs_pol;                         // negative record-set caching policy
    int16_t neg_domain_pol;                      // non-existent-domain caching policy
    int16_t verbosity;                           // logging verbosity 0..9
    std::array<char, 21> run_as;                 // user to switch to, "" = none
    uint8_t daemon;                              // detach into the background
    uint8_t debug;                               // produce debug output
    uint8_t status_ctl;                          // open the control socket
    uint8_t no_tcp_server;                       // do not run the TCP listener
    uint8_t strict_setuid;                       // all threads run as run_as
    uint8_t use_nss;                             // initialise supplementary groups on switch
    uint8_t paranoid;                            // cache pollution prevention
    uint8_t linkdown_kluge;                      // ignore the cache when the link is down
    uint8_t onquery_servers;                     // some server section has interval=onquery
    uint8_t randomize_recs;                      // shuffle records in answers
    int32_t ctl_perms;                           // permission bits of the control socket
    std::optional<std::string> scheme_file;      // PCMCIA scheme file name, if given
    int32_t proc_limit;                          // queries served in parallel
    int32_t procq_limit;                         // queries queued for serving
    int32_t proc_idle_time;                      // seconds an idle query thread beyond the reserve lives, 0 = ever
    int32_t tcp_qtimeout;                        // seconds for a query on a TCP connection
    int32_t tcp_conn_limit;                      // TCP connections open at once
    int32_t tcp_net_conn_limit;                  // TCP connections open at once from one source network, 0 = no cap
    int32_t proc_net_share;                      // percent of proc_limit one source network's queries may hold, 0 = all
    int32_t net_limit_prefix;                    // prefix length of a source network for the two caps above
    int32_t timeout;                             // global query timeout in seconds
    int32_t par_queries;                         // upstream servers queried in parallel
    int32_t query_method;                        // CW_UDP_ONLY, CW_TCP_ONLY, CW_TCP_UDP, CW_UDP_TCP
    int32_t query_port_start;                    // lowest source port, -1 = kernel's choice
    int32_t query_port_end;                      // highest source port
    int32_t udpbufsize;                          // maximum UDP message size, 512..65507
    std::vector<rhn_name> delegation_only;       // delegation-only zone names
    int32_t query_deadline;                      // seconds a client waits for its answer, 0 = no bound
    int32_t server_backoff_max;                  // longest hold-back of a failing upstream address, seconds
    int32_t serve_stale_max;                     // seconds expired data may still be answered, 0 = never
    int32_t stale_answer_timeout;                // milliseconds to wait for fresh data before a stale answer
    uint8_t prefetch;                            // refresh popular sets shortly before they expire
    std::optional<std::vector<v4_network>> allow_query; // networks allowed to ask, none: the local default
    std::vector<v4_network> deny_query;           // networks refused even when allowed
    int32_t rate_limit;                           // UDP answers per second per client /24 network, 0 = no limit
    in_addr metrics_ip;                          // address of the metrics listener
    int32_t metrics_port;                        // its port, 0 = no metrics listener
    uint8_t qname_case_random;                    // upstream questions in random letter case, echoed exactly
    uint8_t minimal_responses;                    // positive answers without authority and additional records
    std::array<char, 108> shared_cache;           // shared cache server: "host:port" or a unix socket path, "" = off
    int32_t shared_cache_timeout;                 // milliseconds a shared cache request may take
    std::array<char, 64> shared_cache_prefix;     // prefix of the shared cache's keys
    std::array<char, 128> shared_cache_password;  // password sent to the shared cache server, "" = none
};

// Compiled-in defaults of the two records (a server section owns its lists,
// so each new one is made afresh).
extern const global_config_t global_config_defaults;
server_section server_section_defaults();

// The running configuration is an immutable snapshot. A publication swaps in
// a new one under a small lock and moves a generation number on. Each thread
// pins one snapshot (a reference to it) and reads only that: cfg() returns it,
// and config_refresh(), called at the top of the thread's loop pass where no
// reference from cfg() is held any more, pins the newest one when the
// generation moved. So a thread sees one whole configuration per pass and a
// snapshot lives until its last reader moved on.
namespace config_pin {
extern thread_local constinit const global_config_t *pinned; // the calling thread's snapshot, null before the first
extern thread_local constinit uint64_t pinned_generation;    // generation of pinned
extern std::atomic<uint64_t> generation;                     // generation of the newest snapshot
const global_config_t &pin_newest();                         // pins the newest snapshot and returns it
} // namespace config_pin

// The snapshot the calling thread reads (the newest one at its first use).
inline const global_config_t &cfg()
{
    const global_config_t *c = config_pin::pinned;
    return c ? *c : config_pin::pin_newest();
}

// Pins the newest snapshot when one was published since the calling thread's
// pin. References taken from cfg() before the call may no longer be used.
inline void config_refresh()
{
    if (config_pin::pinned_generation != config_pin::generation.load(std::memory_order_acquire))
        (void)config_pin::pin_newest();
}

// Publishes conf as the newest snapshot; the calling thread pins it at once
// (its references from cfg() may no longer be used). False when memory ran
// out: the snapshot before stays.
[[nodiscard]] bool config_publish(global_config_t conf);

// Publishes the calling thread's snapshot as edit(global_config_t &) changes
// it: for programs that set a few options before they run (fuzz targets,
// benchmarks).
template <class F> [[nodiscard]] bool config_edit(F &&edit)
{
    global_config_t c = cfg();
    edit(c);
    return config_publish(std::move(c));
}

// The server sections of a configuration, in file order. Growth steps do not
// matter to anything outside (a list is read in place, replaced as a whole).
using server_sections = std::vector<server_section>;
extern server_sections &server_list; // the running server sections
extern const char *config_file_name; // configuration file, default "rilvo.conf"

// A message of the configuration code to its caller (malloc'd text); a
// failure with a null message means that memory ran out.
using config_message = unique_malloc<char>;

// The flags the command line fixed against the configuration file.
struct cmdline_flags_t {
    uint8_t pid_file;     // -p given
    uint8_t verbosity;    // -vN given
    uint8_t print_user;   // --rilvo-user: print the run_as user and exit
    uint8_t check_config; // --check-config: read the configuration, report, exit
    uint8_t daemon;       // -d / --nodaemon given
    uint8_t debug;        // -g / --nodebug given
    uint8_t status_ctl;   // -s / --nostatus given
    uint8_t tcp_server;   // -t / --notcp given
    uint8_t query_method; // -mXX given
};
extern cmdline_flags_t cmdline_flags;

const char *config_word_name(int number);
int lookup_value_word(const char *text, int length);

