// The global section: every option of the global record with its value rule and
// message, the settings the command line fixed, addresses given as interface
// names, the access networks, and the port-range and query-budget checks at
// the end of the section.
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/owned.h"
#include "build_settings.h"
#include "config/config_parse.h"
#include "dns/dns.h"

namespace {

// IPv4 address of a network interface; 0 or the errno of the failure.
int interface_address(const char *name, in_addr *addr)
{
    unique_fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    if (!fd)
        return errno;
    ifreq req{};
    size_t n = strnlen(name, IFNAMSIZ - 1); // callers pass at most 15 characters
    memcpy(req.ifr_name, name, n);
    req.ifr_addr.sa_family = AF_INET;
    int result = 0;
    if (ioctl(fd.get(), SIOCGIFADDR, &req) < 0) {
        result = errno;
    } else {
        sockaddr_in sin;
        memcpy(&sin, &req.ifr_addr, sizeof sin);
        *addr = sin.sin_addr;
    }
    return result;
}

// server_ip / outgoing_ip: "any", a dotted address or an interface name.
bool listen_address(config_parse *p, in_addr *field, const char *option)
{
    std::array<char, CONFIG_VALUE_SIZE> value;
    size_t n;
    if (!cfg_string(p, value.data(), &n))
        return false;
    const char *error = parse_ip_or_any(value.data(), field);
    if (!error)
        return true;
    if (n > IFNAMSIZ - 1)
        return cfg_fail(p, "%s for the %s= option.", error, option);
    int e = interface_address(value.data(), field);
    if (e != 0)
        return cfg_fail(p, "Failed to get IP address of %s: %s", value.data(), strerror(e));
    return true;
}

// Boolean stored only when the command line did not fix the setting.
bool fixable_bool(config_parse *p, uint8_t *field, uint8_t fixed, const char *bad_message)
{
    uint8_t v;
    if (!cfg_bool(p, &v, bad_message))
        return false;
    if (!fixed)
        *field = v;
    return true;
}

bool perm_cache_option(config_parse *p, global_config_t *c)
{
    bool digit;
    if (!cfg_digit_next(p, &digit))
        return false;
    if (digit)
        return cfg_number32(p, &c->perm_cache, "");
    int word;
    if (!cfg_value_word(p, &word))
        return false;
    if (word != CW_OFF)
        return cfg_fail(p, "bad qualifier in perm_cache= option.");
    c->perm_cache = 0;
    return true;
}

// "ADDRESS:PORT" of the metrics listener (an IPv4 address, a port 1-65535).
bool metrics_listen_option(config_parse *p, global_config_t *c)
{
    std::array<char, CONFIG_VALUE_SIZE> value;
    size_t n;
    if (!cfg_string(p, value.data(), &n))
        return false;
    char *colon = strrchr(value.data(), ':');
    char *end = nullptr;
    long port = colon ? strtol(colon + 1, &end, 10) : 0;
    if (colon)
        *colon = '\0';
    if (!colon || end == colon + 1 || *end || port < 1 || port > 65535 ||
        inet_pton(AF_INET, value.data(), &c->metrics_ip) != 1)
        return cfg_fail(p, "bad value for metrics_listen.");
    c->metrics_port = int32_t(port);
    return true;
}

bool pid_file_option(config_parse *p, global_config_t *c)
{
    if (!cmdline_flags.pid_file)
        return cfg_owned_string(p, &c->pid_file);
    std::array<char, CONFIG_VALUE_SIZE> value;
    size_t n;
    return cfg_string(p, value.data(), &n);
}

bool verbosity_option(config_parse *p, global_config_t *c)
{
    long v = 0;
    if (!cfg_number(p, &v, "expected unsigned integer value for verbosity option"))
        return false;
    if (!cmdline_flags.verbosity)
        c->verbosity = static_cast<int16_t>(v);
    return true;
}

bool query_method_option(config_parse *p, global_config_t *c)
{
    int method = c->query_method;
    if (!cfg_word_in(p, &method, {CW_UDP_ONLY, CW_TCP_ONLY, CW_TCP_UDP, CW_UDP_TCP},
                     "bad qualifier in query_method= option."))
        return false;
    if (!cmdline_flags.query_method)
        c->query_method = method;
    return true;
}

bool tcp_server_option(config_parse *p, global_config_t *c)
{
    uint8_t on;
    if (!cfg_bool(p, &on, "bad qualifier in tcp_server= option."))
        return false;
    if (!cmdline_flags.tcp_server)
        c->no_tcp_server = !on;
    return true;
}

bool ignore_cd_option(config_parse *p)
{
    uint8_t v;
    if (!cfg_bool(p, &v, "bad qualifier in ignore_cd= option."))
        return false;
    fputs("Warning: ignore_cd option in configuration file is obsolete and currently has no effect.\n", stderr);
    return true;
}

bool run_ipv4_option(config_parse *p)
{
    uint8_t on;
    if (!cfg_bool(p, &on, "bad qualifier in run_ipv4= option."))
        return false;
    if (!on)
        return cfg_fail(p, "You can only set run_ipv4=off when rilvo is compiled with IPv6 support.");
    return true;
}

bool ipv4_6_prefix_option(config_parse *p)
{
    std::array<char, CONFIG_VALUE_SIZE> value;
    size_t n;
    if (!cfg_string(p, value.data(), &n))
        return false;
    fputs("rilvo was compiled without IPv6 support. ipv4_6_prefix option in config file will be ignored.\n", stderr);
    return true;
}

bool par_queries_option(config_parse *p, global_config_t *c)
{
    long v = 0;
    if (!cfg_number(p, &v, "expected unsigned integer value for par_queries option"))
        return false;
    if (v <= 0)
        return cfg_fail(p, "bad value for par_queries.");
    c->par_queries = cfg_clamp32(v);
    return true;
}

bool query_port_start_option(config_parse *p, global_config_t *c)
{
    bool digit;
    if (!cfg_digit_next(p, &digit))
        return false;
    if (!digit) {
        int word;
        if (!cfg_value_word(p, &word))
            return false;
        if (word != CW_NONE)
            return cfg_fail(p, "bad qualifier in query_port_start= option.");
        c->query_port_start = -1;
        return true;
    }
    long v = 0;
    if (!cfg_number(p, &v, ""))
        return false;
    if (v > 65535)
        return cfg_fail(p, "value for query_port_start out of range.");
    if (v <= 1023)
        fprintf(stderr, "Warning: query_port_start=%i but source ports <1204 can only be used as root.\n",
                static_cast<int>(v));
    c->query_port_start = static_cast<int32_t>(v);
    return true;
}

// shared_cache: "host:port" or an absolute unix socket path; refused by a
// build without the client library.
bool shared_cache_option(config_parse *p, global_config_t *c)
{
    std::array<char, sizeof c->shared_cache> value{};
    if (!cfg_fixed_string(p, value.data(), value.size(), "bad value for shared_cache."))
        return false;
    if (!RILVO_HAVE_HIREDIS)
        return cfg_fail(p, "bad value for shared_cache: rilvo was built without the Redis client library.");
    const char *colon = strrchr(value.data(), ':');
    bool path = value[0] == '/';
    if (!path && value[0] != 0) {
        char *end = nullptr;
        long port = colon && colon != value.data() ? strtol(colon + 1, &end, 10) : 0;
        if (!end || *end != 0 || end == colon + 1 || port < 1 || port > 65535)
            return cfg_fail(p, "bad value for shared_cache.");
    }
    c->shared_cache = value;
    return true;
}

bool ranged_option(config_parse *p, int32_t *field, long low, long high, const char *missing_message,
                   const char *range_message)
{
    long v = 0;
    if (!cfg_number(p, &v, missing_message))
        return false;
    if (v < low || v > high)
        return cfg_fail(p, "%s", range_message);
    *field = static_cast<int32_t>(v);
    return true;
}

// A time specification between low and high seconds; anything else is
// "bad value for NAME.".
bool bounded_time_option(config_parse *p, int32_t *field, long low, long high, const char *name)
{
    const char *t = cfg_token(p);
    if (!t)
        return false;
    if (!cfg_is_digit(*t))
        return cfg_fail(p, "bad value for %s.", name);
    const char *after, *error;
    long v = parse_time_spec(t, &after, &error);
    p->lex.pos = after;
    if (error || v < low || v > high)
        return cfg_fail(p, "bad value for %s.", name);
    *field = static_cast<int32_t>(v);
    return true;
}

// Appends the name to the delegation-only list.
const char *add_delegation_zone(const char *value, size_t length, global_config_t *c)
{
    std::array<unsigned char, RHN_BUF_SIZE> name;
    if (const char *error = parse_text_name(value, length, name.data()))
        return error;
    try {
        c->delegation_only.emplace_back(name.data(), name.data() + rhn_length(name.data()));
    } catch (const std::bad_alloc &) {
        return "";
    }
    return nullptr;
}

// An access network "address", "address/prefix" or "address/mask" into *net,
// host bits cleared; false when the text is none.
bool parse_v4_network(const char *text, v4_network *net)
{
    const char *slash = strchr(text, '/');
    std::array<char, INET_ADDRSTRLEN> address;
    size_t n = slash ? size_t(slash - text) : strlen(text);
    if (n >= address.size())
        return false;
    memcpy(address.data(), text, n);
    address[n] = '\0';
    // Dotted quads only: the short forms inet_aton takes ("10/8") would mean another network.
    if (inet_pton(AF_INET, address.data(), &net->address) != 1)
        return false;
    net->mask.s_addr = 0xffffffffu;
    if (slash && cfg_is_digit(slash[1]) && !strchr(slash + 1, '.')) {
        char *end;
        long prefix = strtol(slash + 1, &end, 10);
        if (*end != '\0' || prefix > 32)
            return false;
        net->mask.s_addr = prefix == 0 ? 0 : htonl(0xffffffffu << (32 - prefix));
    } else if (slash && inet_pton(AF_INET, slash + 1, &net->mask) != 1) {
        return false;
    }
    net->address.s_addr &= net->mask.s_addr;
    return true;
}

// Appends one network to an access list; message names the option.
const char *add_access_network(const char *value, std::vector<v4_network> *list, const char *message)
{
    v4_network net;
    if (!parse_v4_network(value, &net))
        return message;
    try {
        list->push_back(net);
    } catch (const std::bad_alloc &) {
        return "";
    }
    return nullptr;
}

const char *add_allowed(const char *value, size_t, global_config_t *c)
{
    try {
        if (!c->allow_query)
            c->allow_query.emplace();
    } catch (const std::bad_alloc &) {
        return "";
    }
    return add_access_network(value, &*c->allow_query, "bad value for allow_query.");
}

const char *add_denied(const char *value, size_t, global_config_t *c)
{
    return add_access_network(value, &c->deny_query, "bad value for deny_query.");
}

bool global_option(config_parse *p, int id, global_config_t *c)
{
    switch (id) {
    case OPT_PERM_CACHE: return perm_cache_option(p, c);
    case OPT_CACHE_DIR: return cfg_owned_string(p, &c->cache_dir);
    case OPT_PID_FILE: return pid_file_option(p, c);
    case OPT_SERVER_PORT:
        return ranged_option(p, &c->server_port, 0, 65535, "expected unsigned integer value for server_port option",
                             "value for server_port out of range.");
    case OPT_SERVER_IP: return listen_address(p, &c->server_ip, "server_ip");
    case OPT_OUTGOING_IP: return listen_address(p, &c->outgoing_ip, "outgoing_ip");
    case OPT_SCHEME_FILE: return cfg_owned_string(p, &c->scheme_file);
    case OPT_LINKDOWN_KLUGE:
        return cfg_bool(p, &c->linkdown_kluge, "bad qualifier in linkdown_kluge= option.");
    case OPT_MAX_TTL: return cfg_time(p, &c->max_ttl, "max_ttl option");
    case OPT_MIN_TTL: return cfg_time(p, &c->min_ttl, "min_ttl option");
    case OPT_RUN_AS: return cfg_fixed_string(p, c->run_as.data(), c->run_as.size(), "run_as: string too long");
    case OPT_STRICT_SETUID: return cfg_bool(p, &c->strict_setuid, "bad qualifier in strict_setuid= option.");
    case OPT_USE_NSS: return cfg_bool(p, &c->use_nss, "bad qualifier in use_nss= option.");
    case OPT_PARANOID: return cfg_bool(p, &c->paranoid, "bad qualifier in paranoid= option.");
    case OPT_IGNORE_CD: return ignore_cd_option(p);
    case OPT_STATUS_CTL:
        return fixable_bool(p, &c->status_ctl, cmdline_flags.status_ctl, "bad qualifier in status_pipe= option.");
    case OPT_DAEMON: return fixable_bool(p, &c->daemon, cmdline_flags.daemon, "bad qualifier in daemon= option.");
    case OPT_TCP_SERVER: return tcp_server_option(p, c);
    case OPT_VERBOSITY: return verbosity_option(p, c);
    case OPT_QUERY_METHOD: return query_method_option(p, c);
    case OPT_RUN_IPV4: return run_ipv4_option(p);
    case OPT_IPV4_6_PREFIX: return ipv4_6_prefix_option(p);
    case OPT_DEBUG: return fixable_bool(p, &c->debug, cmdline_flags.debug, "bad qualifier in debug= option.");
    case OPT_CTL_PERMS: return cfg_number32(p, &c->ctl_perms, "expected unsigned integer value for ctl_perms option");
    case OPT_PROC_LIMIT:
        return ranged_option(p, &c->proc_limit, 1, INT32_MAX, "expected unsigned integer value for proc_limit option",
                             "bad value for proc_limit.");
    case OPT_PROCQ_LIMIT:
        return cfg_number32(p, &c->procq_limit, "expected unsigned integer value for procq_limit option");
    case OPT_TCP_QTIMEOUT: return cfg_time(p, &c->tcp_qtimeout, "tcp_qtimeout option");
    case OPT_TCP_NET_CONN_LIMIT:
        return ranged_option(p, &c->tcp_net_conn_limit, 0, 100000,
                             "expected unsigned integer value for tcp_net_conn_limit option",
                             "bad value for tcp_net_conn_limit.");
    case OPT_PROC_NET_SHARE:
        return ranged_option(p, &c->proc_net_share, 0, 100, "expected unsigned integer value for proc_net_share option",
                             "bad value for proc_net_share.");
    case OPT_NET_LIMIT_PREFIX:
        return ranged_option(p, &c->net_limit_prefix, 0, 32,
                             "expected unsigned integer value for net_limit_prefix option",
                             "bad value for net_limit_prefix.");
    case OPT_PROC_IDLE_TIME: return bounded_time_option(p, &c->proc_idle_time, 0, 86400, "proc_idle_time");
    case OPT_TCP_CONN_LIMIT:
        return ranged_option(p, &c->tcp_conn_limit, 1, 100000, "expected unsigned integer value for tcp_conn_limit option",
                             "bad value for tcp_conn_limit.");
    case OPT_PAR_QUERIES: return par_queries_option(p, c);
    case OPT_RANDOMIZE_RECS: return cfg_bool(p, &c->randomize_recs, "bad qualifier in randomize_recs= option.");
    case OPT_NEG_TTL: return cfg_time(p, &c->neg_ttl, "neg_ttl option");
    case OPT_NEG_RRS_POL:
        return cfg_word16_in(p, &c->neg_rrs_pol, {CW_ON, CW_OFF, CW_DEFAULT, CW_AUTH},
                             "bad qualifier in neg_rrs_pol= option.");
    case OPT_NEG_DOMAIN_POL:
        return cfg_word16_in(p, &c->neg_domain_pol, {CW_ON, CW_OFF, CW_AUTH}, "bad qualifier in neg_domain_pol= option.");
    case OPT_QUERY_PORT_START: return query_port_start_option(p, c);
    case OPT_QUERY_PORT_END:
        return ranged_option(p, &c->query_port_end, 0, 65535, "expected unsigned integer value for query_port_end option",
                             "value for query_port_end out of range.");
    case OPT_UDPBUFSIZE:
        return ranged_option(p, &c->udpbufsize, 512, 65507, "expected unsigned integer value for udpbufsize",
                             "value for udpbufsize out of range.");
    case OPT_DELEGATION_ONLY: return cfg_string_list(p, add_delegation_zone, c);
    case OPT_ALLOW_QUERY: return cfg_string_list(p, add_allowed, c);
    case OPT_DENY_QUERY: return cfg_string_list(p, add_denied, c);
    case OPT_QNAME_CASE_RANDOM:
        return cfg_bool(p, &c->qname_case_random, "bad qualifier in qname_case_random= option.");
    case OPT_SHARED_CACHE: return shared_cache_option(p, c);
    case OPT_SHARED_CACHE_TIMEOUT:
        return ranged_option(p, &c->shared_cache_timeout, 1, 10000,
                             "expected unsigned integer value for shared_cache_timeout option",
                             "bad value for shared_cache_timeout.");
    case OPT_SHARED_CACHE_PREFIX:
        return cfg_fixed_string(p, c->shared_cache_prefix.data(), c->shared_cache_prefix.size(),
                                "bad value for shared_cache_prefix.");
    case OPT_SHARED_CACHE_PASSWORD:
        return cfg_fixed_string(p, c->shared_cache_password.data(), c->shared_cache_password.size(),
                                "bad value for shared_cache_password.");
    case OPT_RATE_LIMIT:
        return ranged_option(p, &c->rate_limit, 0, 1000000, "expected unsigned integer value for rate_limit option",
                             "bad value for rate_limit.");
    case OPT_TIMEOUT: return cfg_time(p, &c->timeout, "global timeout option");
    case OPT_QUERY_DEADLINE: return bounded_time_option(p, &c->query_deadline, 0, 3600, "query_deadline");
    case OPT_SERVER_BACKOFF_MAX:
        return bounded_time_option(p, &c->server_backoff_max, 1, 86400, "server_backoff_max");
    case OPT_SERVE_STALE_MAX: return bounded_time_option(p, &c->serve_stale_max, 0, 604800 * 4, "serve_stale_max");
    case OPT_STALE_ANSWER_TIMEOUT:
        return ranged_option(p, &c->stale_answer_timeout, 0, 60000,
                             "bad value for stale_answer_timeout.",
                             "bad value for stale_answer_timeout.");
    case OPT_PREFETCH: return cfg_bool(p, &c->prefetch, "bad qualifier in prefetch= option.");
    case OPT_METRICS_LISTEN: return metrics_listen_option(p, c);
    case OPT_MINIMAL_RESPONSES: return cfg_bool(p, &c->minimal_responses, "bad value for minimal_responses.");
    default: return cfg_internal_error(p);
    }
}

} // namespace

bool parse_global_section(config_parse *p)
{
    if (!p->conf)
        return cfg_fail(p, "%s", p->lex.stream ? "global section not allowed in include file"
                                               : "global section not allowed in eval string");
    if (!cfg_parse_options(p, SECTION_GLOBAL, global_option, p->conf))
        return false;
    if (p->conf->query_port_end < p->conf->query_port_start)
        return cfg_fail(p, "query_port_end may not be smaller than query_port_start.");
    // The query budget is their sum; it must stay an int32.
    if (int64_t{p->conf->proc_limit} + p->conf->procq_limit > INT32_MAX)
        return cfg_fail(p, "bad value for procq_limit: proc_limit + procq_limit exceeds %d.", INT32_MAX);
    return true;
}
