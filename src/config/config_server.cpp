// The server section: every option of server_section with its value rule and
// message, resolver files read for name-server addresses, and the checks made
// when the section ends, including dropping the daemon's own addresses.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include "base/local_addr.h"
#include "base/log.h"
#include "base/owned.h"
#include "config/config_parse.h"
#include "config/config_server.h"
#include "config/text_file.h"
#include "dns/dns.h"

namespace {

// Stops at the terminating zero as well, so a line of nothing but blanks yields an empty rest and
// not a position beyond the buffer.
char *skip_blanks(char *p)
{
    while (*p && cfg_is_space(*p))
        p++;
    return p;
}

char *skip_word(char *p)
{
    while (*p && !cfg_is_space(*p))
        p++;
    return p;
}

// One line of a resolver file: "nameserver ADDRESS" adds the address. The
// daemon asks upstream over IPv4 only, so an IPv6 name server is left out with
// a warning rather than making the whole file unusable.
const char *resolver_line(char *line, unsigned number, const char *file, server_section *s)
{
    char *word = skip_blanks(line);
    char *after = skip_word(word);
    // The length is compared first, so memcmp stays within the word and a longer word such as
    // "nameservers" (11 characters) does not match. Lines with other keywords are ignored, not
    // reported: null means no error.
    if (after - word != 10 || memcmp(word, "nameserver", 10) != 0)
        return nullptr;
    char *address = skip_blanks(after);
    char *end = skip_word(address);
    // A keyword without an address is ignored like an unrelated line.
    if (end == address)
        return nullptr;
    *end = '\0';
    // By now the address has been cut off in place, so text after it on the line is ignored. A
    // colon cannot occur in a dotted IPv4 address and is enough to recognise the IPv6 form.
    if (strchr(address, ':')) {
        log_at(LOG_WARNING, "Skipping IPv6 name server %s in line %u of file %s.", address, number, file);
        return nullptr;
    }
    return add_upstream_addr(s->addresses, address);
}

// Appends to the section's address list line by line and stops at the first failure. Addresses
// added before that stay in s, but a failed section is not appended to the server list.
bool read_resolver_file(config_parse *p, server_section *s, const char *file)
{
    const char *why;
    unique_file f(open_text_file(file, &why));
    if (!f)
        return cfg_fail(p, "Failed to open %s: %s", file, why);
    line_buffer buf;
    unsigned line = 0;
    bool ok = true;
    for (;;) {
        size_t len;
        line_read r = read_line(buf, f.get(), &len);
        if (r == line_read::end)
            break;
        // If errno is zero, EIO takes its place, so that the message names an error and not
        // success.
        if (r == line_read::failed)
            ok = cfg_fail(p, "Failed to read %s: %s", file, strerror(errno ? errno : EIO));
        else if (r == line_read::too_long)
            ok = cfg_fail(p, "%s in line %u of file %s", TEXT_LINE_TOO_LONG, line + 1, file);
        else if (r == line_read::no_memory)
            ok = cfg_out_of_memory(p);
        if (r != line_read::line)
            break;
        line++;
        if (const char *error = resolver_line(buf.text.get(), line, file, s)) {
            ok = cfg_fail(p, "%s in line %u of file %s", error, line, file);
            break;
        }
    }
    return ok;
}

// The addresses found join the same list that the ip option fills, so both options may be used in
// one section and add up.
bool file_option(config_parse *p, server_section *s)
{
    std::array<char, CONFIG_VALUE_SIZE> value;
    size_t n;
    return cfg_string(p, value.data(), &n) && read_resolver_file(p, s, value.data());
}

const char *add_address(const char *value, size_t, server_section *s)
{
    return add_upstream_addr(s->addresses, value);
}

// Included and excluded names share one list, in the order they were written; only the rule stored
// with the entry tells them apart.
const char *add_include(const char *value, size_t length, server_section *s)
{
    return add_name_policy(s->name_policies, value, length, CW_INCLUDED);
}

const char *add_exclude(const char *value, size_t length, server_section *s)
{
    return add_name_policy(s->name_policies, value, length, CW_EXCLUDED);
}

const char *add_reject(const char *value, size_t, server_section *s) { return add_reject_spec(s, value); }

// A value word mapped through pairs {word, stored value}.
bool mapped_word(config_parse *p, int *field, std::initializer_list<std::pair<int, int>> map, const char *bad_message)
{
    // A token that is no value word arrives as CW_ERROR, matches no pair in the map and so ends in
    // bad_message. The field is written only on a match.
    int word;
    if (!cfg_value_word(p, &word))
        return false;
    for (const auto &[w, v] : map)
        if (word == w) {
            *field = v;
            return true;
        }
    return cfg_fail(p, "%s", bad_message);
}

bool port_option(config_parse *p, server_section *s)
{
    long v = 0;
    if (!cfg_number(p, &v, "expected unsigned integer value for port option"))
        return false;
    // The range is checked while the value is still a long; narrowed first, 65536 would turn into
    // port 0 and be accepted.
    if (v > 65535)
        return cfg_fail(p, "value for port out of range.");
    s->port = static_cast<uint16_t>(v);
    return true;
}

bool ping_ip_option(config_parse *p, server_section *s)
{
    std::array<char, CONFIG_VALUE_SIZE> value;
    size_t n;
    if (!cfg_string(p, value.data(), &n))
        return false;
    // The word "any" is accepted too and stores address 0.
    if (const char *error = parse_ip_or_any(value.data(), &s->ping_ip))
        return cfg_fail(p, "%s for the ping_ip= option.", error);
    return true;
}

bool uptest_cmd_option(config_parse *p, server_section *s)
{
    bool more;
    if (!cfg_owned_string(p, &s->uptest_cmd) || !cfg_list_more(p, &more))
        return false;
    // The user argument is optional. Without a comma nothing more is consumed, so the semicolon is
    // left for the check that follows every option.
    if (!more)
        return true;
    return cfg_fixed_string(p, s->uptest_user.data(), s->uptest_user.size(),
                            "second argument of uptest_cmd: string too long");
}

// "none" clears the name; any other word, or a word continued by "-" or ".",
// is a domain name.
bool query_test_name_option(config_parse *p, server_section *s)
{
    const char *t = cfg_token(p);
    if (!t)
        return false;
    // The token is only inspected here, not consumed, because it may turn out to be a domain name
    // that cfg_string must read from its first character.
    size_t n = scan_keyword(t, p->lex.end);
    // The bound is tested before t[n] is read. In "none.example" the character after the four
    // letters is a dot, so the whole value is taken as a name and the stored one is not cleared.
    bool continued = t + n < p->lex.end && (t[n] == '-' || t[n] == '.');
    if (n > 0 && !continued && lookup_value_word(t, static_cast<int>(n)) == CW_NONE) {
        // Looking up the word did not move the position, so it is moved past the word by hand
        // before the semicolon is checked.
        p->lex.pos = t + n;
        s->query_test_name.reset();
        return true;
    }
    std::array<char, CONFIG_VALUE_SIZE> value;
    size_t len;
    if (!cfg_string(p, value.data(), &len))
        return false;
    rhn_name name;
    // An empty error text means memory ran out and produces no message. The section's previous
    // name is replaced only after the conversion succeeded.
    if (const char *error = cfg_name_copy(value.data(), len, &name))
        return *error ? cfg_fail(p, "%s", error) : cfg_out_of_memory(p);
    s->query_test_name = std::move(name);
    return true;
}

// One field holds both forms: seconds are zero or more, while the words are stored as negative
// codes, onquery as -1 and ontimeout as -2. The checks at the end of the section rely on these
// signs.
bool interval_option(config_parse *p, server_section *s)
{
    bool digit;
    if (!cfg_digit_next(p, &digit))
        return false;
    if (!digit)
        return mapped_word(p, &s->interval, {{CW_ONQUERY, -1}, {CW_ONTIMEOUT, -2}},
                           "bad qualifier in interval= option.");
    // cfg_digit_next has already moved the position to the first digit, so the time can be parsed
    // from there. For example, "1w2d" gives 604800 + 172800 = 777600 seconds.
    const char *after, *error;
    long v = parse_time_spec(p->lex.pos, &after, &error);
    p->lex.pos = after;
    if (error)
        return cfg_fail(p, "bad time specification in interval= option: %s", error);
    // The parser's sum saturates at INT32_MAX, so narrowing keeps the value and cannot produce one
    // of the negative codes.
    s->interval = static_cast<int32_t>(v);
    return true;
}

bool root_server_option(config_parse *p, server_section *s)
{
    // Mapped through a local int because the field is narrower than what mapped_word writes. The
    // end checks compare with 0, so discover (2) counts as a root server just as on (1) does.
    int v = 0;
    if (!mapped_word(p, &v, {{CW_ON, 1}, {CW_OFF, 0}, {CW_DISCOVER, 2}}, "bad qualifier in root_server= option."))
        return false;
    s->root_server = static_cast<uint8_t>(v);
    return true;
}

bool caching_option(config_parse *p, server_section *s)
{
    uint8_t on;
    if (!cfg_bool(p, &on, "bad qualifier in caching= option."))
        return false;
    // The field has the opposite sense of the option: caching=off stores 1.
    s->no_cache = !on;
    return true;
}

// Called by cfg_parse_options once per option, after the equals sign; the semicolon is checked
// there, so a handler must leave it unread. Repeating a single-valued option overwrites the
// earlier value, while ip, file, include, exclude and reject append to their lists.
bool server_option(config_parse *p, int id, server_section *s)
{
    switch (id) {
    case OPT_IP: return cfg_string_list(p, add_address, s);
    case OPT_FILE: return file_option(p, s);
    case OPT_PORT: return port_option(p, s);
    case OPT_SCHEME: return cfg_fixed_string(p, s->scheme.data(), s->scheme.size(), "scheme: string too long");
    case OPT_UPTEST:
        // The keyword code itself is stored, which is why the end checks compare this field with
        // CW_EXEC. The two policy options work the same way.
        return cfg_word16_in(p, &s->uptest, {CW_NONE, CW_PING, CW_IF, CW_EXEC, CW_DEV, CW_DIALD, CW_QUERY},
                             "bad qualifier in uptest= option.");
    case OPT_TIMEOUT: return cfg_time(p, &s->timeout, "timeout option");
    case OPT_PING_TIMEOUT:
        return cfg_number32(p, &s->ping_timeout, "expected unsigned integer value for ping_timeout option");
    case OPT_PING_IP: return ping_ip_option(p, s);
    case OPT_UPTEST_CMD: return uptest_cmd_option(p, s);
    case OPT_QUERY_TEST_NAME: return query_test_name_option(p, s);
    case OPT_INTERVAL: return interval_option(p, s);
    case OPT_INTERFACE:
        return cfg_fixed_string(p, s->interface.data(), s->interface.size(), "interface: string too long");
    case OPT_DEVICE: return cfg_fixed_string(p, s->device.data(), s->device.size(), "device: string too long");
    case OPT_PURGE_CACHE: return cfg_bool(p, &s->purge_cache, "bad qualifier in purge_cache= option.");
    case OPT_CACHING: return caching_option(p, s);
    case OPT_LEAN_QUERY: return cfg_bool(p, &s->lean_query, "bad qualifier in lean_query= option.");
    case OPT_EDNS_QUERY: return cfg_bool(p, &s->edns_query, "bad qualifier in edns_query= option.");
    case OPT_PRESET: return cfg_bool(p, &s->preset, "bad qualifier in preset= option.");
    case OPT_PROXY_ONLY: return cfg_bool(p, &s->proxy_only, "bad qualifier in proxy_only= option.");
    case OPT_ROOT_SERVER: return root_server_option(p, s);
    case OPT_RANDOMIZE_SERVERS:
        return cfg_bool(p, &s->randomize_servers, "bad qualifier in randomize_servers= option.");
    case OPT_INCLUDE: return cfg_string_list(p, add_include, s);
    case OPT_EXCLUDE: return cfg_string_list(p, add_exclude, s);
    case OPT_POLICY:
        return cfg_word16_in(p, &s->policy, {CW_INCLUDED, CW_EXCLUDED, CW_SIMPLE_ONLY, CW_FQDN_ONLY},
                             "bad qualifier in policy= option.");
    case OPT_REJECT: return cfg_string_list(p, add_reject, s);
    case OPT_REJECT_POLICY:
        return cfg_word16_in(p, &s->reject_policy, {CW_FAIL, CW_NEGATE}, "bad qualifier in reject_policy= option.");
    case OPT_REJECT_RECURSIVELY:
        return cfg_bool(p, &s->reject_recursively, "bad qualifier in reject_recursively= option.");
    case OPT_LABEL: return cfg_owned_string(p, &s->label);
    // Reached when the section's keyword table knows an option that has no case here, so a new
    // keyword needs an entry in both places.
    default: return cfg_internal_error(p);
    }
}

// Whether the daemon itself listens on the address, with the notice.
bool own_address(in_addr address, const global_config_t *g)
{
    std::array<char, INET_ADDRSTRLEN> text;
    // With server_ip 0 no single address is configured, so any address of this machine counts as
    // the daemon's own. Otherwise only the configured address does, and other local addresses are
    // kept.
    if (g->server_ip.s_addr == 0) {
        if (!is_local_addr(address))
            return false;
        fprintf(stderr, "Local name-server address \"%s\" ignored in config file.\n",
                ipv4_to_text(address, text.data(), text.size()));
        return true;
    }
    if (address.s_addr != g->server_ip.s_addr)
        return false;
    fprintf(stderr, "Ignoring name-server address \"%s\" in config file (identical to server_ip address).\n",
            ipv4_to_text(address, text.data(), text.size()));
    return true;
}

// Drops the addresses that would make the daemon query itself.
bool drop_own_addresses(config_parse *p, server_section *s, const global_config_t *g)
{
    // On a different port the address leads to another service, so nothing is dropped: with
    // server_port 53, a section with port 5353 keeps even local addresses.
    if (s->port != static_cast<uint16_t>(g->server_port))
        return true;
    // Compacts the list in place. The write index never passes the read index, so no unread entry
    // is overwritten: if the second of three addresses is dropped, the third moves to index 1 and
    // kept ends at 2.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < ga_count(s->addresses); i++) {
        upstream_addr a = ga_at(s->addresses, i);
        if (!own_address(a.address, g))
            ga_at(s->addresses, kept++) = a;
    }
    if (!ga_resize(s->addresses, kept))
        return cfg_out_of_memory(p);
    // The caller passes only a list that had entries, so zero here means that all of them were
    // dropped, not that none were given.
    if (kept == 0)
        return cfg_fail(p, "Server section contains only local IP addresses.\n"
                           "Bind rilvo to a different local IP address or specify different port numbers in global "
                           "section and server section if you want rilvo to query servers on the same machine.");
    return true;
}

// Runs after the closing brace, so the checks that combine options see their final values whatever
// order they were written in.
bool server_section_end(config_parse *p, server_section *s)
{
    if (s->uptest == CW_EXEC && !s->uptest_cmd)
        return cfg_fail(p, "you must specify uptest_cmd if you specify uptest=exec!");
    if (s->proxy_only && s->root_server != 0)
        return cfg_fail(p, "A server may not be specified as both a proxy and a root-server.");
    if (s->root_server != 0 && (s->policy == CW_SIMPLE_ONLY || s->policy == CW_FQDN_ONLY))
        fprintf(stderr, "Warning: using policy=%s with a root-server usually makes no sense.\n",
                config_word_name(s->policy));
    // Without a record being filled, the running configuration supplies the port and address to
    // compare with. With one, the values stored so far count, so a global section further down has
    // no effect on this check.
    const global_config_t *g = p->conf ? p->conf : &cfg();
    if (ga_count(s->addresses) > 0) {
        if (!drop_own_addresses(p, s, g))
            return false;
        int32_t now = static_cast<int32_t>(time(nullptr));
        for (uint32_t i = 0; i < ga_count(s->addresses); i++) {
            upstream_addr &a = ga_at(s->addresses, i);
            // Presetting waits until here because the preset option may follow the addresses in
            // the section. Only the two negative interval codes stamp last_test with the current
            // time; otherwise it stays at the 0 set when the address was added.
            a.is_up = s->preset;
            if (s->interval < 0)
                a.last_test = now;
        }
    }
    // Recorded only in the record being filled; the running configuration is merely read through
    // g.
    if (s->interval == -1 && p->conf)
        p->conf->onquery_servers = 1;
    return true;
}

} // namespace

bool parse_server_section(config_parse *p)
{
    // A null list means the caller does not accept servers; whether a stream is being read decides
    // which of the two messages fits.
    if (!p->servers)
        return cfg_fail(p, "%s", p->lex.stream ? "server section not allowed in include file"
                                               : "server section not allowed in eval string");
    // Built as a local value and moved into the list only after all options and end checks passed,
    // so a failed section leaves the list as it was.
    server_section s = server_section_defaults();
    if (!cfg_parse_options(p, SECTION_SERVER, server_option, &s) || !server_section_end(p, &s))
        return false;
    // Growing the list reports exhausted memory by an exception, which is turned into the parser's
    // failure without a message.
    try {
        p->servers->push_back(std::move(s));
    } catch (const std::bad_alloc &) {
        return cfg_out_of_memory(p);
    }
    return true;
}
