// Keyword vocabulary of the configuration language: section names, the option
// names of every section mapped onto one shared option-number space, the value
// words, and the binary search that looks a scanned word up in these tables.
#pragma once

#include <array>
#include <cstddef>
#include <span>

// Section numbers of section_keywords.
enum config_section_id : int {
    SECTION_GLOBAL = 1,
    SECTION_SERVER = 2,
    SECTION_RR = 3,
    SECTION_NEG = 4,
    SECTION_SOURCE = 5,
    SECTION_INCLUDE = 6,
};
inline constexpr int SECTION_COUNT = 6;

// Option numbers, one space for all sections; synonyms share a number.
enum option_id : int {
    OPT_PERM_CACHE = 7,
    OPT_CACHE_DIR = 8,
    OPT_SERVER_PORT = 9,
    OPT_SERVER_IP = 10,
    OPT_OUTGOING_IP = 11,
    OPT_SCHEME_FILE = 12,
    OPT_LINKDOWN_KLUGE = 13,
    OPT_MAX_TTL = 14,
    OPT_MIN_TTL = 15,
    OPT_RUN_AS = 16,
    OPT_STRICT_SETUID = 17,
    OPT_USE_NSS = 18,
    OPT_PARANOID = 19,
    OPT_IGNORE_CD = 20,
    OPT_STATUS_CTL = 21,
    OPT_DAEMON = 22,
    OPT_TCP_SERVER = 23,
    OPT_PID_FILE = 24,
    OPT_VERBOSITY = 25,
    OPT_QUERY_METHOD = 26,
    OPT_RUN_IPV4 = 27,
    OPT_IPV4_6_PREFIX = 28,
    OPT_DEBUG = 29,
    OPT_CTL_PERMS = 30,
    OPT_PROC_LIMIT = 31,
    OPT_PROCQ_LIMIT = 32,
    OPT_TCP_QTIMEOUT = 33,
    OPT_PAR_QUERIES = 34,
    OPT_RANDOMIZE_RECS = 35,
    OPT_NEG_TTL = 36,
    OPT_NEG_RRS_POL = 37,
    OPT_NEG_DOMAIN_POL = 38,
    OPT_QUERY_PORT_START = 39,
    OPT_QUERY_PORT_END = 40,
    OPT_UDPBUFSIZE = 41,
    OPT_DELEGATION_ONLY = 42,
    OPT_IP = 43,
    OPT_PORT = 44,
    OPT_SCHEME = 45,
    OPT_UPTEST = 46,
    OPT_TIMEOUT = 47,
    OPT_PING_TIMEOUT = 48,
    OPT_PING_IP = 49,
    OPT_UPTEST_CMD = 50,
    OPT_QUERY_TEST_NAME = 51,
    OPT_INTERVAL = 52,
    OPT_INTERFACE = 53,
    OPT_DEVICE = 54,
    OPT_PURGE_CACHE = 55,
    OPT_CACHING = 56,
    OPT_LEAN_QUERY = 57,
    OPT_EDNS_QUERY = 58,
    OPT_PRESET = 59,
    OPT_PROXY_ONLY = 60,
    OPT_ROOT_SERVER = 61,
    OPT_RANDOMIZE_SERVERS = 62,
    OPT_INCLUDE = 63,
    OPT_EXCLUDE = 64,
    OPT_POLICY = 65,
    OPT_REJECT = 66,
    OPT_REJECT_POLICY = 67,
    OPT_REJECT_RECURSIVELY = 68,
    OPT_LABEL = 69,
    OPT_A = 70,
    OPT_PTR = 71,
    OPT_MX = 72,
    OPT_SOA = 73,
    OPT_CNAME = 74,
    OPT_TXT = 75,
    OPT_SPF = 76,
    OPT_NAME = 77,
    OPT_OWNER = 78, // also "ns"
    OPT_TTL = 79,
    OPT_TYPES = 80,
    OPT_FILE = 81,
    OPT_SERVE_ALIASES = 82,
    OPT_AUTHREC = 83,
    OPT_REVERSE = 84,
    OPT_QUERY_DEADLINE = 85,
    OPT_SERVER_BACKOFF_MAX = 86,
    OPT_SERVE_STALE_MAX = 87,
    OPT_STALE_ANSWER_TIMEOUT = 88,
    OPT_PREFETCH = 89,
    OPT_ALLOW_QUERY = 90,
    OPT_DENY_QUERY = 91,
    OPT_RATE_LIMIT = 92,
    OPT_SHARED_CACHE = 121,
    OPT_SHARED_CACHE_TIMEOUT = 122,
    OPT_SHARED_CACHE_PREFIX = 123,
    OPT_SHARED_CACHE_PASSWORD = 124,
    OPT_GENERIC = 93,
    OPT_METRICS_LISTEN = 120,
    OPT_QNAME_CASE_RANDOM = 94,
    OPT_MINIMAL_RESPONSES = 95,
    OPT_TCP_CONN_LIMIT = 96,
    OPT_PROC_IDLE_TIME = 125,
    OPT_TCP_NET_CONN_LIMIT = 126,
    OPT_PROC_NET_SHARE = 127,
    OPT_NET_LIMIT_PREFIX = 128,
};

struct config_keyword {
    const char *text; // keyword as written in the file
    int number;       // section, option or value-word number
};

using keyword_table = std::span<const config_keyword>;

extern const std::array<config_keyword, 29> value_words;
extern const std::array<config_keyword, 6> section_keywords;
extern const std::array<config_keyword, 59> global_keywords;
extern const std::array<config_keyword, 28> server_keywords;
extern const std::array<config_keyword, 14> rr_keywords;
extern const std::array<config_keyword, 3> neg_keywords;
extern const std::array<config_keyword, 6> source_keywords;
extern const std::array<config_keyword, 1> include_keywords;

// Number of the entry whose keyword is exactly the length characters at text,
// or 0. The table must be sorted by byte value.
int lookup_keyword(const char *text, size_t length, const config_keyword *table, size_t count);

inline int lookup_keyword(const char *text, size_t length, keyword_table table)
{
    return lookup_keyword(text, length, table.data(), table.size());
}

// ASCII character classes of the language (no locale dependence).
inline bool cfg_is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool cfg_is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the keyword at pos (a letter, then letters, digits and
// underscores), 0 when pos does not start with a letter.
size_t scan_keyword(const char *pos, const char *end);
