// The keyword tables of the configuration language and their look-up. Every
// table is sorted by byte value; the checks at the end of this file keep it so.
#include "config/config_keywords.h"

#include "config/config.h"

namespace {

// Compares text, which needs no terminating 0, with a 0-terminated keyword and gives -1, 0 or 1.
// Bytes are compared as unsigned so that the order is the same whether or not plain char is
// signed. The loop cannot run past the keyword as long as text holds no 0 byte, because the
// keyword's final 0 then differs from the text byte there. For "tcp" against "tcp_udp" the three
// bytes are equal and the next one is '_', so the result is -1.
constexpr int compare_keyword(const char *text, size_t length, const char *keyword)
{
    for (size_t i = 0; i < length; i++) {
        unsigned char t = static_cast<unsigned char>(text[i]);
        unsigned char k = static_cast<unsigned char>(keyword[i]);
        if (t != k)
            return t < k ? -1 : 1; // a shorter keyword ends in 0 and sorts first
    }
    // Equal over length bytes: only an equally long keyword matches; a longer
    // one sorts after the text.
    return keyword[length] == '\0' ? 0 : -1;
}

// Binary search over the half-open range from low to high. Looking up "ns" in source_keywords
// tries "owner" at 3, moves high to 3, tries "file" at 1, moves low to 2 and finds "ns" there,
// giving 78.
constexpr int search_keyword(const char *text, size_t length, const config_keyword *table, size_t count)
{
    size_t low = 0, high = count;
    while (low < high) {
        size_t middle = (low + high) / 2;
        int c = compare_keyword(text, length, table[middle].text);
        if (c == 0)
            return table[middle].number;
        if (c > 0)
            low = middle + 1;
        else
            high = middle;
    }
    // A miss gives 0, so no section or option may be numbered 0; the shown numbers start at 1 and
    // 7.
    return 0;
}

// Written out because the standard does not make strlen constexpr, and the static_asserts need a
// length at compile time.
constexpr size_t text_length(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

// The order must be strict: two equal neighbours compare as 0 and fail too, so a keyword cannot be
// listed twice. A keyword that is a prefix of another comes first, as "shared_cache" does before
// "shared_cache_password".
template <size_t N> constexpr bool is_sorted_table(const std::array<config_keyword, N> &table)
{
    for (size_t i = 1; i < N; i++)
        if (compare_keyword(table[i - 1].text, text_length(table[i - 1].text), table[i].text) >= 0)
            return false;
    return true;
}

// Every entry must be found again through the search.
template <size_t N> constexpr bool all_found(const std::array<config_keyword, N> &table)
{
    for (const config_keyword &k : table)
        if (search_keyword(k.text, text_length(k.text), table.data(), N) != k.number)
            return false;
    return true;
}

// The index is the value-word number, so this list follows the CW_ numbers and is not sorted. The
// static_asserts do not cover it: a new number needs its name at exactly that index. With fewer
// names than the array size, the last elements would be null pointers.
constexpr std::array<const char *, 26> config_word_names = {
    "error",     "on",      "off",      "default",  "discover", "none",        "if",
    "exec",      "ping",    "query",    "onquery",  "ontimeout", "udp_only",   "tcp_only",
    "tcp_udp",   "udp_tcp", "dev",      "diald",    "included", "excluded",    "simple_only",
    "fqdn_only", "auth",    "domain",   "fail",     "negate",
};

} // namespace

// Several spellings share a number: "on", "true" and "yes" give CW_ON, while "off", "false" and
// "no" give CW_OFF. The extern declarations in the header give this and the following tables
// external linkage, which constexpr alone would not. The header repeats each array size, so adding
// an entry means changing the size in both places.
constexpr std::array<config_keyword, 29> value_words = {{
    {"auth", CW_AUTH},
    {"default", CW_DEFAULT},
    {"dev", CW_DEV},
    {"diald", CW_DIALD},
    {"discover", CW_DISCOVER},
    {"domain", CW_DOMAIN},
    {"excluded", CW_EXCLUDED},
    {"exec", CW_EXEC},
    {"fail", CW_FAIL},
    {"false", CW_OFF},
    {"fqdn_only", CW_FQDN_ONLY},
    {"if", CW_IF},
    {"included", CW_INCLUDED},
    {"negate", CW_NEGATE},
    {"no", CW_OFF},
    {"none", CW_NONE},
    {"off", CW_OFF},
    {"on", CW_ON},
    {"onquery", CW_ONQUERY},
    {"ontimeout", CW_ONTIMEOUT},
    {"ping", CW_PING},
    {"query", CW_QUERY},
    {"simple_only", CW_SIMPLE_ONLY},
    {"tcp_only", CW_TCP_ONLY},
    {"tcp_udp", CW_TCP_UDP},
    {"true", CW_ON},
    {"udp_only", CW_UDP_ONLY},
    {"udp_tcp", CW_UDP_TCP},
    {"yes", CW_ON},
}};

// Ordered by keyword and not by number: "include" stands second but has number 6.
constexpr std::array<config_keyword, 6> section_keywords = {{
    {"global", SECTION_GLOBAL},
    {"include", SECTION_INCLUDE},
    {"neg", SECTION_NEG},
    {"rr", SECTION_RR},
    {"server", SECTION_SERVER},
    {"source", SECTION_SOURCE},
}};

// The underscore sorts after digits and capitals but before small letters, hence "proc_limit"
// before "procq_limit" and "min_ttl" before "minimal_responses". In this table "interface" is a
// synonym of "server_ip", and "outside_interface" one of "outgoing_ip".
constexpr std::array<config_keyword, 59> global_keywords = {{
    {"allow_query", OPT_ALLOW_QUERY},
    {"cache_dir", OPT_CACHE_DIR},
    {"ctl_perms", OPT_CTL_PERMS},
    {"daemon", OPT_DAEMON},
    {"debug", OPT_DEBUG},
    {"delegation_only", OPT_DELEGATION_ONLY},
    {"deny_query", OPT_DENY_QUERY},
    {"ignore_cd", OPT_IGNORE_CD},
    {"interface", OPT_SERVER_IP},
    {"ipv4_6_prefix", OPT_IPV4_6_PREFIX},
    {"linkdown_kluge", OPT_LINKDOWN_KLUGE},
    {"max_ttl", OPT_MAX_TTL},
    {"metrics_listen", OPT_METRICS_LISTEN},
    {"min_ttl", OPT_MIN_TTL},
    {"minimal_responses", OPT_MINIMAL_RESPONSES},
    {"neg_domain_pol", OPT_NEG_DOMAIN_POL},
    {"neg_rrs_pol", OPT_NEG_RRS_POL},
    {"neg_ttl", OPT_NEG_TTL},
    {"net_limit_prefix", OPT_NET_LIMIT_PREFIX},
    {"outgoing_ip", OPT_OUTGOING_IP},
    {"outside_interface", OPT_OUTGOING_IP},
    {"par_queries", OPT_PAR_QUERIES},
    {"paranoid", OPT_PARANOID},
    {"perm_cache", OPT_PERM_CACHE},
    {"pid_file", OPT_PID_FILE},
    {"prefetch", OPT_PREFETCH},
    {"proc_idle_time", OPT_PROC_IDLE_TIME},
    {"proc_limit", OPT_PROC_LIMIT},
    {"proc_net_share", OPT_PROC_NET_SHARE},
    {"procq_limit", OPT_PROCQ_LIMIT},
    {"qname_case_random", OPT_QNAME_CASE_RANDOM},
    {"query_deadline", OPT_QUERY_DEADLINE},
    {"query_method", OPT_QUERY_METHOD},
    {"query_port_end", OPT_QUERY_PORT_END},
    {"query_port_start", OPT_QUERY_PORT_START},
    {"randomize_recs", OPT_RANDOMIZE_RECS},
    {"rate_limit", OPT_RATE_LIMIT},
    {"run_as", OPT_RUN_AS},
    {"run_ipv4", OPT_RUN_IPV4},
    {"scheme_file", OPT_SCHEME_FILE},
    {"serve_stale_max", OPT_SERVE_STALE_MAX},
    {"server_backoff_max", OPT_SERVER_BACKOFF_MAX},
    {"server_ip", OPT_SERVER_IP},
    {"server_port", OPT_SERVER_PORT},
    {"shared_cache", OPT_SHARED_CACHE},
    {"shared_cache_password", OPT_SHARED_CACHE_PASSWORD},
    {"shared_cache_prefix", OPT_SHARED_CACHE_PREFIX},
    {"shared_cache_timeout", OPT_SHARED_CACHE_TIMEOUT},
    {"stale_answer_timeout", OPT_STALE_ANSWER_TIMEOUT},
    {"status_ctl", OPT_STATUS_CTL},
    {"strict_setuid", OPT_STRICT_SETUID},
    {"tcp_conn_limit", OPT_TCP_CONN_LIMIT},
    {"tcp_net_conn_limit", OPT_TCP_NET_CONN_LIMIT},
    {"tcp_qtimeout", OPT_TCP_QTIMEOUT},
    {"tcp_server", OPT_TCP_SERVER},
    {"timeout", OPT_TIMEOUT},
    {"udpbufsize", OPT_UDPBUFSIZE},
    {"use_nss", OPT_USE_NSS},
    {"verbosity", OPT_VERBOSITY},
}};

// A word's meaning depends on the table searched: "interface" is OPT_INTERFACE here but
// OPT_SERVER_IP in global_keywords, while "timeout" has the same number in both.
constexpr std::array<config_keyword, 28> server_keywords = {{
    {"caching", OPT_CACHING},
    {"device", OPT_DEVICE},
    {"edns_query", OPT_EDNS_QUERY},
    {"exclude", OPT_EXCLUDE},
    {"file", OPT_FILE},
    {"include", OPT_INCLUDE},
    {"interface", OPT_INTERFACE},
    {"interval", OPT_INTERVAL},
    {"ip", OPT_IP},
    {"label", OPT_LABEL},
    {"lean_query", OPT_LEAN_QUERY},
    {"ping_ip", OPT_PING_IP},
    {"ping_timeout", OPT_PING_TIMEOUT},
    {"policy", OPT_POLICY},
    {"port", OPT_PORT},
    {"preset", OPT_PRESET},
    {"proxy_only", OPT_PROXY_ONLY},
    {"purge_cache", OPT_PURGE_CACHE},
    {"query_test_name", OPT_QUERY_TEST_NAME},
    {"randomize_servers", OPT_RANDOMIZE_SERVERS},
    {"reject", OPT_REJECT},
    {"reject_policy", OPT_REJECT_POLICY},
    {"reject_recursively", OPT_REJECT_RECURSIVELY},
    {"root_server", OPT_ROOT_SERVER},
    {"scheme", OPT_SCHEME},
    {"timeout", OPT_TIMEOUT},
    {"uptest", OPT_UPTEST},
    {"uptest_cmd", OPT_UPTEST_CMD},
}};

// "ns" and "owner" both give OPT_OWNER, so code that sees just the number cannot tell which one
// was written.
constexpr std::array<config_keyword, 14> rr_keywords = {{
    {"a", OPT_A},
    {"authrec", OPT_AUTHREC},
    {"cname", OPT_CNAME},
    {"generic", OPT_GENERIC},
    {"mx", OPT_MX},
    {"name", OPT_NAME},
    {"ns", OPT_OWNER},
    {"owner", OPT_OWNER},
    {"ptr", OPT_PTR},
    {"reverse", OPT_REVERSE},
    {"soa", OPT_SOA},
    {"spf", OPT_SPF},
    {"ttl", OPT_TTL},
    {"txt", OPT_TXT},
}};

// "name" and "ttl" reuse the numbers from rr_keywords.
constexpr std::array<config_keyword, 3> neg_keywords = {{
    {"name", OPT_NAME},
    {"ttl", OPT_TTL},
    {"types", OPT_TYPES},
}};

constexpr std::array<config_keyword, 6> source_keywords = {{
    {"authrec", OPT_AUTHREC},
    {"file", OPT_FILE},
    {"ns", OPT_OWNER},
    {"owner", OPT_OWNER},
    {"serve_aliases", OPT_SERVE_ALIASES},
    {"ttl", OPT_TTL},
}};

constexpr std::array<config_keyword, 1> include_keywords = {{
    {"file", OPT_FILE},
}};

// The search relies on sorted input, so a misplaced entry stops the build here instead of making a
// keyword unfindable at run time. A new table needs its own line.
static_assert(is_sorted_table(value_words) && all_found(value_words));
static_assert(is_sorted_table(section_keywords) && all_found(section_keywords));
static_assert(is_sorted_table(global_keywords) && all_found(global_keywords));
static_assert(is_sorted_table(server_keywords) && all_found(server_keywords));
static_assert(is_sorted_table(rr_keywords) && all_found(rr_keywords));
static_assert(is_sorted_table(neg_keywords) && all_found(neg_keywords));
static_assert(is_sorted_table(source_keywords) && all_found(source_keywords));
static_assert(is_sorted_table(include_keywords) && all_found(include_keywords));

// Matching is exact and case-sensitive: "Server" does not find "server". The search itself stays
// constexpr so that the checks above run the same code as this call.
int lookup_keyword(const char *text, size_t length, const config_keyword *table, size_t count)
{
    return search_keyword(text, length, table, count);
}

int lookup_value_word(const char *text, int length)
{
    // Tested before the cast, which would turn a negative length into a huge size_t.
    if (length <= 0)
        return CW_ERROR;
    return lookup_keyword(text, static_cast<size_t>(length), value_words);
}

// Returns a string literal that must not be freed or changed. A number reached through a synonym
// prints under its one listed name. The 0 that a failed look-up returns prints as "error".
const char *config_word_name(int number)
{
    // Valid numbers are 0 to 25; the negative test must come before the cast to size_t.
    if (number < 0 || number >= static_cast<int>(config_word_names.size()))
        return "ILLEGAL!";
    return config_word_names[static_cast<size_t>(number)];
}

// Leading space is not skipped, and the character after the word is left for the caller to judge:
// "server-ip" gives 6, the length of "server". Capitals are accepted here although the tables
// contain none, so such a word scans but is not found.
size_t scan_keyword(const char *pos, const char *end)
{
    // The bounds test comes first so that *pos is not read when the input is empty.
    if (pos >= end || !cfg_is_letter(*pos))
        return 0;
    const char *p = pos + 1;
    while (p < end && (cfg_is_letter(*p) || cfg_is_digit(*p) || *p == '_'))
        p++;
    return static_cast<size_t>(p - pos);
}
