// Server sections: defaults, what each option stores, every option error, the
// checks at the closing brace, resolver files, reject networks, name policies
// and the removal of the daemon's own addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/local_addr.h"
#include "config/config_server.h"
#include "dns/dns.h"
#include "test_config_support.h"

namespace {

// Callers pass valid dotted quads only, as the result of inet_pton is not examined. The address is
// in network byte order, like the parsed ones it is compared with.
in_addr v4(const char *text)
{
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a;
}

// Comparing text lets the tables state masks in short form; inet_ntop writes the longest run of
// zero groups as "::", so the expected strings must use that form too.
std::string v6_text(const in6_addr &a)
{
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &a, buf, sizeof buf);
}

// The name carries its own end, so no length is passed. A null name gives "(null)", which lets the
// tables expect a missing name as ordinary text.
std::string name_text(const unsigned char *name)
{
    char buf[300];
    return name ? rhn_to_text(name, buf, sizeof buf) : "(null)";
}
std::string name_text(const std::vector<unsigned char> &name) { return name_text(name.data()); }
// An absent optional gives the same "(null)" as a null pointer, so both forms of a name can be
// compared alike.
std::string name_text(const std::optional<std::vector<unsigned char>> &name)
{
    return name ? name_text(name->data()) : "(null)";
}

// Parses one server section with the options and returns it.
struct one_section : parsed_config {
    explicit one_section(const std::string &options)
    {
        string(("server {\n" + options + "\n}").c_str());
    }
    // A failed section is not appended, so this may be called only once the parse has succeeded.
    const server_section &s() const { return section(0); }
};

} // namespace

TEST(ConfigServer, EmptySectionHasTheDefaults)
{
    one_section pc("");
    ASSERT_TRUE(pc.ok) << pc.error;
    ASSERT_EQ(pc.servers.size(), 1u);
    const server_section &s = pc.s();
    // Times are in seconds, so an untouched section has a timeout of two minutes and an interval
    // of fifteen.
    EXPECT_EQ(s.port, 53);
    EXPECT_EQ(s.uptest, CW_NONE);
    EXPECT_EQ(s.timeout, 120);
    EXPECT_EQ(s.interval, 900);
    EXPECT_EQ(s.ping_timeout, 600);
    EXPECT_EQ(s.lean_query, 1);
    EXPECT_EQ(s.preset, 1);
    EXPECT_EQ(s.policy, CW_INCLUDED);
    EXPECT_EQ(s.reject_policy, CW_FAIL);
    // A list without entries is a null pointer, not an allocated array of length zero.
    EXPECT_EQ(s.addresses, nullptr);
    EXPECT_EQ(s.label, std::nullopt);
}

// Some options don't store the word they are given: "caching=off" sets no_cache to 1,
// "root_server=discover" gives 2 beside 0 and 1 for off and on, and the intervals "onquery" and
// "ontimeout" become -1 and -2, which no time in seconds can be. An interval of 0 stays an
// ordinary value.
TEST(ConfigServer, OptionsStoreTheirValues)
{
    using check = std::function<long(const server_section &)>;
    struct {
        const char *option;
        // Each getter turns its field into a long, so numbers, flags, string lengths and
        // comparison results fit one table. The lengths 31 for scheme, 15 for interface and 20 for
        // the uptest_cmd user are the longest accepted; OptionErrors tries one character more.
        check get;
        long expected;
    } cases[] = {
        {"port=5353;", [](auto &s) { return s.port; }, 5353},
        {"port=0x35;", [](auto &s) { return s.port; }, 53},
        {"scheme=\"abcdefghijklmnopqrstuvwxyz01234\";", [](auto &s) { return (long)strlen(s.scheme.data()); }, 31},
        {"uptest=ping;", [](auto &s) { return s.uptest; }, CW_PING},
        {"uptest=if;", [](auto &s) { return s.uptest; }, CW_IF},
        {"uptest=dev;", [](auto &s) { return s.uptest; }, CW_DEV},
        {"uptest=diald;", [](auto &s) { return s.uptest; }, CW_DIALD},
        {"uptest=query;", [](auto &s) { return s.uptest; }, CW_QUERY},
        {"uptest=none;", [](auto &s) { return s.uptest; }, CW_NONE},
        {"timeout=30;", [](auto &s) { return s.timeout; }, 30},
        {"timeout=2m;", [](auto &s) { return s.timeout; }, 120},
        {"ping_timeout=50;", [](auto &s) { return s.ping_timeout; }, 50},
        {"ping_ip=192.0.2.9;", [](auto &s) { return (long)s.ping_ip.s_addr; }, (long)v4("192.0.2.9").s_addr},
        {"ping_ip=any;", [](auto &s) { return (long)s.ping_ip.s_addr; }, 0},
        {"interval=onquery;", [](auto &s) { return s.interval; }, -1},
        {"interval=ontimeout;", [](auto &s) { return s.interval; }, -2},
        {"interval=10m;", [](auto &s) { return s.interval; }, 600},
        {"interval=0;", [](auto &s) { return s.interval; }, 0},
        {"interface=\"eth0\";", [](auto &s) { return (long)!strcmp(s.interface.data(), "eth0"); }, 1},
        {"interface=abcdefghijklmno;", [](auto &s) { return (long)strlen(s.interface.data()); }, 15},
        {"device=ppp0;", [](auto &s) { return (long)!strcmp(s.device.data(), "ppp0"); }, 1},
        {"purge_cache=on;", [](auto &s) { return s.purge_cache; }, 1},
        {"caching=off;", [](auto &s) { return s.no_cache; }, 1},
        {"caching=on;", [](auto &s) { return s.no_cache; }, 0},
        {"lean_query=off;", [](auto &s) { return s.lean_query; }, 0},
        {"edns_query=yes;", [](auto &s) { return s.edns_query; }, 1},
        {"preset=off;", [](auto &s) { return s.preset; }, 0},
        {"proxy_only=true;", [](auto &s) { return s.proxy_only; }, 1},
        {"root_server=on;", [](auto &s) { return s.root_server; }, 1},
        {"root_server=discover;", [](auto &s) { return s.root_server; }, 2},
        {"root_server=no;", [](auto &s) { return s.root_server; }, 0},
        {"randomize_servers=yes;", [](auto &s) { return s.randomize_servers; }, 1},
        {"policy=excluded;", [](auto &s) { return s.policy; }, CW_EXCLUDED},
        {"policy=simple_only;", [](auto &s) { return s.policy; }, CW_SIMPLE_ONLY},
        {"policy=fqdn_only;", [](auto &s) { return s.policy; }, CW_FQDN_ONLY},
        {"reject_policy=negate;", [](auto &s) { return s.reject_policy; }, CW_NEGATE},
        {"reject_recursively=on;", [](auto &s) { return s.reject_recursively; }, 1},
        {"label=\"my servers\";", [](auto &s) { return (long)(s.label == "my servers"); }, 1},
        {"label=a; label=b;", [](auto &s) { return (long)(s.label == "b"); }, 1},
        {"uptest=exec; uptest_cmd=\"ping -c1 x\";", [](auto &s) { return (long)(s.uptest_cmd == "ping -c1 x"); },
         1},
        {"uptest_cmd=c, \"abcdefghijklmnopqrst\";", [](auto &s) { return (long)strlen(s.uptest_user.data()); }, 20},
        {"uptest_cmd=c;", [](auto &s) { return (long)strlen(s.uptest_user.data()); }, 0},
    };
    for (const auto &c : cases) {
        // A new parse for each row keeps an option from leaking into the next one. The ASSERT that
        // follows must come before s(), which needs a parsed section.
        one_section pc(c.option);
        ASSERT_TRUE(pc.ok) << c.option << ": " << pc.error;
        EXPECT_EQ(c.get(pc.s()), c.expected) << c.option;
    }
}

// "none" clears the name only when it is the whole value: "none.example" and "none-1" start with
// the same letters but are names. Other value words, such as "on", are names here too. Stored
// names print with a closing dot whether or not the option had one.
TEST(ConfigServer, QueryTestNameWordOrName)
{
    struct {
        const char *option;
        const char *expected;
    } cases[] = {
        {"query_test_name=localhost;", "localhost."},
        {"query_test_name=none;", "(null)"},
        {"query_test_name=x.; query_test_name=none;", "(null)"},
        {"query_test_name=none.example;", "none.example."},
        {"query_test_name=none-1;", "none-1."},
        {"query_test_name=on;", "on."},
        {"query_test_name=\"www.example.com.\";", "www.example.com."},
    };
    for (const auto &c : cases) {
        one_section pc(c.option);
        ASSERT_TRUE(pc.ok) << c.option << ": " << pc.error;
        EXPECT_EQ(name_text(pc.s().query_test_name), c.expected) << c.option;
    }
}

TEST(ConfigServer, AddressesAndTheirStartState)
{
    // Quoted and bare addresses mix in one list, blanks around the commas don't matter, and a
    // second ip option appends to the first instead of replacing it.
    one_section pc("ip = 198.51.100.1, \"198.51.100.2\" ,198.51.100.3; ip = 198.51.100.4;");
    ASSERT_TRUE(pc.ok) << pc.error;
    // The count has to be right before the loop reads entries 0 to 3.
    ASSERT_EQ(ga_count(pc.s().addresses), 4u);
    const char *want[] = {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4"};
    for (uint32_t i = 0; i < 4; i++) {
        const upstream_addr &a = ga_at(pc.s().addresses, i);
        EXPECT_EQ(a.address.s_addr, v4(want[i]).s_addr);
        EXPECT_EQ(a.is_up, 1); // preset on
        EXPECT_EQ(a.last_test, 0);
    }
    EXPECT_EQ(pc.conf.onquery_servers, 0);

    // With preset off an address starts as down, the reverse of the default checked above.
    one_section down("preset = off; ip = 198.51.100.1;");
    EXPECT_EQ(ga_at(down.s().addresses, 0).is_up, 0);

    // The parser takes the time itself, so the test reads the clock before and after and expects
    // last_test to lie between the two, both ends included.
    int32_t before = static_cast<int32_t>(time(nullptr));
    one_section onquery("interval = onquery; ip = 198.51.100.1;");
    int32_t after = static_cast<int32_t>(time(nullptr));
    ASSERT_TRUE(onquery.ok);
    EXPECT_GE(ga_at(onquery.s().addresses, 0).last_test, before);
    EXPECT_LE(ga_at(onquery.s().addresses, 0).last_test, after);
    // onquery_servers counts sections with this interval; the earlier section with the default
    // interval left it at 0.
    EXPECT_EQ(onquery.conf.onquery_servers, 1);

    // "ontimeout" also starts last_test at the current time, unlike the default, where it is 0,
    // but such a section does not add to onquery_servers.
    one_section ontimeout("interval = ontimeout; ip = 198.51.100.1;");
    EXPECT_GE(ga_at(ontimeout.s().addresses, 0).last_test, before);
    EXPECT_EQ(ontimeout.conf.onquery_servers, 0);
}

// Both options fill one list in the order written, so an entry's rule tells whether it came from
// include or exclude. A leading dot is dropped from the name and clears exact, as in
// ".example.org". A lone "." is the root name itself and stays exact.
TEST(ConfigServer, NamePolicies)
{
    one_section pc("include = .example.org, a.example.; exclude = example.com, \".\";");
    ASSERT_TRUE(pc.ok) << pc.error;
    ASSERT_EQ(pc.s().name_policies.size(), 4u);
    struct {
        const char *name;
        int exact;
        int rule;
    } want[] = {
        {"example.org.", 0, CW_INCLUDED},
        {"a.example.", 1, CW_INCLUDED},
        {"example.com.", 1, CW_EXCLUDED},
        {".", 1, CW_EXCLUDED},
    };
    for (uint32_t i = 0; i < 4; i++) {
        const name_policy_entry &e = pc.s().name_policies[i];
        EXPECT_EQ(name_text(e.domain), want[i].name) << i;
        EXPECT_EQ(e.exact, want[i].exact) << i;
        EXPECT_EQ(e.rule, want[i].rule) << i;
    }
}

TEST(ConfigServer, RejectNetworksAndMasks)
{
    struct {
        const char *spec;
        const char *address;
        const char *mask;
    } v4_cases[] = {
        {"10.0.0.0/8", "10.0.0.0", "255.0.0.0"},
        {"10.1.2.3", "10.1.2.3", "255.255.255.255"},
        {"10.1.2.3/8", "10.1.2.3", "255.0.0.0"},
        {"192.168.0.0/255.255.0.0", "192.168.0.0", "255.255.0.0"},
        {"192.168.0.0/0", "192.168.0.0", "0.0.0.0"},
        {"192.168.0.0/32", "192.168.0.0", "255.255.255.255"},
        {"192.168.0.0/40", "192.168.0.0", "255.255.255.255"},
        {"172.16.0.0/12", "172.16.0.0", "255.240.0.0"},
    };
    for (const auto &c : v4_cases) {
        one_section pc(std::string("reject = ") + c.spec + ";");
        ASSERT_TRUE(pc.ok) << c.spec << ": " << pc.error;
        ASSERT_EQ(ga_count(pc.s().reject_v4), 1u);
        EXPECT_EQ(ga_at(pc.s().reject_v4, 0).address.s_addr, v4(c.address).s_addr) << c.spec;
        EXPECT_EQ(ga_at(pc.s().reject_v4, 0).mask.s_addr, v4(c.mask).s_addr) << c.spec;
    }
    // IPv6 follows the same rules with 128 bits: /36 fills two groups of 16 and the top four bits
    // of the third, hence ffff:ffff:f000::, and /200 is held at 128.
    struct {
        const char *spec;
        const char *address;
        const char *mask;
    } v6_cases[] = {
        {"2001:db8::/64", "2001:db8::", "ffff:ffff:ffff:ffff::"},
        {"2001:db8::1", "2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"2001:db8::/36", "2001:db8::", "ffff:ffff:f000::"},
        {"2001:db8::/0", "2001:db8::", "::"},
        {"2001:db8::/200", "2001:db8::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"fe80::1/ffff:ffff::", "fe80::1", "ffff:ffff::"},
    };
    for (const auto &c : v6_cases) {
        one_section pc(std::string("reject = ") + c.spec + ";");
        ASSERT_TRUE(pc.ok) << c.spec << ": " << pc.error;
        ASSERT_EQ(ga_count(pc.s().reject_v6), 1u);
        EXPECT_EQ(v6_text(ga_at(pc.s().reject_v6, 0).address), c.address) << c.spec;
        EXPECT_EQ(v6_text(ga_at(pc.s().reject_v6, 0).mask), c.mask) << c.spec;
    }
    // One reject option may mix both families; the entries are sorted into separate lists, here
    // two for IPv4 and one for IPv6.
    one_section both("reject = 10.0.0.0/8, ::1, 127.0.0.0/8;");
    ASSERT_TRUE(both.ok) << both.error;
    EXPECT_EQ(ga_count(both.s().reject_v4), 2u);
    EXPECT_EQ(ga_count(both.s().reject_v6), 1u);
}

// Every option error, wrapped with the line of the option (line 2).
TEST(ConfigServer, OptionErrors)
{
    struct {
        const char *option;
        const char *message;
    } cases[] = {
        {"ip=198.51.100.300;", "bad IP address"},
        {"ip=198.51.100.1, host;", "bad IP address"},
        {"ip=198.51.100.1,;", "bad IP address"},
        {"port=x;", "expected unsigned integer value for port option"},
        {"port=65536;", "value for port out of range."},
        {"file=/dev/zero;", "Failed to open /dev/zero: not a regular file"},
        {"scheme=abcdefghijklmnopqrstuvwxyz012345;", "scheme: string too long"},
        {"uptest=exe;", "bad qualifier in uptest= option."},
        {"uptest=on;", "bad qualifier in uptest= option."},
        {"timeout=x;", "expected a time specification for timeout option"},
        {"timeout=1q;", "invalid time specification for timeout option: allowed suffixes are w,d,h,m,s."},
        {"ping_timeout=x;", "expected unsigned integer value for ping_timeout option"},
        {"ping_ip=host;", "bad IP address for the ping_ip= option."},
        {"uptest_cmd=c, abcdefghijklmnopqrstu;", "second argument of uptest_cmd: string too long"},
        {"uptest_cmd=c, u, v;", "too many arguments to option or missing semicolon"},
        {"query_test_name=a..b;", "Empty name element in domain name"},
        {"query_test_name=\"\";", "Empty domain name not allowed"},
        {"interval=fast;", "bad qualifier in interval= option."},
        {"interval=1x;", "bad time specification in interval= option: allowed suffixes are w,d,h,m,s."},
        {"interface=abcdefghijklmnop;", "interface: string too long"},
        {"device=abcdefghijklmnop;", "device: string too long"},
        {"root_server=maybe;", "bad qualifier in root_server= option."},
        {"include=a..b;", "Empty name element in domain name"},
        {"exclude=. x;", "too many arguments to option or missing semicolon"},
        {"exclude=a..;", "Empty name element in domain name"},
        {"policy=included_only;", "bad qualifier in policy= option."},
        {"reject=host;", "bad IP address"},
        {"reject=10.0.0.0/;", "bad IP address"},
        {"reject=10.0.0.0/8x;", "bad IP address"},
        {"reject=10.0.0.0/ffff::;", "bad IP address"},
        {"reject=2001:db8::/255.0.0.0;", "bad IP address"},
        {"reject_policy=on;", "bad qualifier in reject_policy= option."},
        {"label=\"x;", "quoted string without closing quote"},
        {"server_port=53;", "invalid option for server section: server_port"},
        {"file=/nonexistent/resolv.conf;", "Failed to open /nonexistent/resolv.conf: No such file or directory"},
    };
    for (const auto &c : cases) {
        parsed_config pc;
        // The text is parsed as a file because messages for strings carry no line number.
        EXPECT_FALSE(pc.file(std::string("server {\n") + c.option + "\n}\n")) << c.option;
        EXPECT_EQ(pc.error, std::string("Error in config file (line 2): ") + c.message) << c.option;
        // The error drops the whole section, including what was stored before it.
        EXPECT_EQ(pc.servers.size(), 0u) << c.option;
    }
}

TEST(ConfigServer, BooleanOptionsRejectOtherWords)
{
    // The message names the option as written in the configuration, so "caching" appears in it
    // although the field behind it is no_cache.
    for (const char *option : {"purge_cache", "caching", "lean_query", "edns_query", "preset", "proxy_only",
                               "randomize_servers", "reject_recursively"}) {
        parsed_config pc;
        EXPECT_FALSE(pc.string((std::string("server { ") + option + " = sometimes; }").c_str()));
        EXPECT_EQ(pc.error, std::string("Error in config string: bad qualifier in ") + option + "= option.");
    }
}

// These rules concern pairs of options that may come one after the other, so they can't be checked
// until the section is complete: in the accepted exec row the command follows uptest. "discover"
// counts as a root server just like "on".
TEST(ConfigServer, ChecksAtTheClosingBrace)
{
    struct {
        const char *options;
        const char *error; // "" = accepted
    } cases[] = {
        {"uptest = exec;", "you must specify uptest_cmd if you specify uptest=exec!"},
        {"uptest = exec; uptest_cmd = \"true\";", ""},
        {"proxy_only = on; root_server = on;", "A server may not be specified as both a proxy and a root-server."},
        {"proxy_only = on; root_server = discover;",
         "A server may not be specified as both a proxy and a root-server."},
        {"proxy_only = on; root_server = off;", ""},
    };
    for (const auto &c : cases) {
        parsed_config pc;
        bool ok = pc.file(std::string("server {\n") + c.options + "\n}\n");
        EXPECT_EQ(ok, *c.error == '\0') << c.options;
        if (*c.error) {
            EXPECT_EQ(pc.error, std::string("Error in config file (line 3): ") + c.error) << c.options;
        }
    }
    // This combination is merely warned about: the parse succeeds and the text goes to stderr, so
    // the capture has to start before the parse.
    parsed_config warned;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(warned.string("server { root_server = on; policy = simple_only; }"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: using policy=simple_only with a root-server usually makes no sense.\n");
}

TEST(ConfigServer, SectionsAppendInOrderAndAFailedOneIsNotAppended)
{
    parsed_config pc;
    // The third section fails at its port after its label was read. The two sections completed
    // before it stay in the list, so a failed parse doesn't leave the list empty.
    EXPECT_FALSE(pc.string("server { label = one; } server { label = two; } server { label = three; port = x; }"));
    ASSERT_EQ(pc.servers.size(), 2u);
    EXPECT_EQ(pc.section(0).label, "one");
    EXPECT_EQ(pc.section(1).label, "two");
}

// Only lines whose first word is exactly "nameserver" and which give an address count. Leading
// blanks, a tab as separator and a trailing comment are accepted, the longer word "nameservers"
// and a "nameserver" without address are skipped, and the last line needs no line feed.
TEST(ConfigServer, ResolverFile)
{
    temp_file resolv("# resolver\n"
                     "nameserver 198.51.100.1\n"
                     "search example.com\n"
                     "  nameserver\t198.51.100.2   # trailing\n"
                     "nameservers 198.51.100.3\n"
                     "nameserver\n"
                     "nameserver 198.51.100.4");
    // The file stands between two ip options, so the expected order below shows that its addresses
    // are inserted where the option appears.
    one_section pc("ip = 198.51.100.9; file = \"" + resolv.path + "\"; ip = 198.51.100.10;");
    ASSERT_TRUE(pc.ok) << pc.error;
    const char *want[] = {"198.51.100.9", "198.51.100.1", "198.51.100.2", "198.51.100.4", "198.51.100.10"};
    ASSERT_EQ(ga_count(pc.s().addresses), 5u);
    for (uint32_t i = 0; i < 5; i++)
        EXPECT_EQ(ga_at(pc.s().addresses, i).address.s_addr, v4(want[i]).s_addr) << i;

    temp_file bad("nameserver 198.51.100.1\n\nnameserver ns1.example.com\n");
    parsed_config fails;
    EXPECT_FALSE(fails.file("\nserver {\n file = " + bad.path + ";\n}\n"));
    EXPECT_EQ(fails.error, "Error in config file (line 3): bad IP address in line 3 of file " + bad.path);

    parsed_config dir;
    EXPECT_FALSE(dir.string("server { file = /tmp; }"));
    EXPECT_EQ(dir.error, "Error in config string: Failed to open /tmp: not a regular file");

    // The second line has 70000 blanks, over the limit of 65536. Its length alone makes the parse
    // fail, although it holds nothing but white space.
    temp_file long_line("nameserver 198.51.100.1\n" + std::string(70000, ' ') + "\n");
    parsed_config too_long;
    EXPECT_FALSE(too_long.string(("server { file = " + long_line.path + "; }").c_str()));
    EXPECT_EQ(too_long.error,
              "Error in config string: line longer than 65536 bytes in line 2 of file " + long_line.path);
}

TEST(ConfigServer, OwnAddressesAreDropped)
{
    struct {
        const char *global;
        const char *options;
        std::vector<const char *> kept;
        const char *notice;
    } cases[] = {
        {"", "ip = 127.0.0.1, 198.51.100.1;", {"198.51.100.1"},
         "Local name-server address \"127.0.0.1\" ignored in config file.\n"},
        {"", "port = 5353; ip = 127.0.0.1, 198.51.100.1;", {"127.0.0.1", "198.51.100.1"}, ""},
        {"server_port = 5353;", "port = 5353; ip = 198.51.100.1, 127.0.0.1;", {"198.51.100.1"},
         "Local name-server address \"127.0.0.1\" ignored in config file.\n"},
        {"server_ip = 127.0.0.2;", "ip = 127.0.0.1, 127.0.0.2, 198.51.100.1;", {"127.0.0.1", "198.51.100.1"},
         "Ignoring name-server address \"127.0.0.2\" in config file (identical to server_ip address).\n"},
    };
    for (const auto &c : cases) {
        parsed_config pc;
        std::string text = std::string("global { ") + c.global + " } server { " + c.options + " }";
        testing::internal::CaptureStderr();
        bool ok = pc.string(text.c_str());
        // The output is fetched before the ASSERT below, which would leave the test with the
        // capture still open, and googletest allows just one at a time.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.notice) << text;
        ASSERT_TRUE(ok) << text << ": " << pc.error;
        ASSERT_EQ(ga_count(pc.section(0).addresses), c.kept.size()) << text;
        for (uint32_t i = 0; i < c.kept.size(); i++)
            EXPECT_EQ(ga_at(pc.section(0).addresses, i).address.s_addr, v4(c.kept[i]).s_addr) << text;
    }
    parsed_config only_local;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(only_local.file("server {\n ip = 127.0.0.1, 127.0.0.1;\n}\n"));
    // This call ends the capture; the notices about the dropped addresses are discarded, as their
    // text is compared above.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(only_local.error,
              "Error in config file (line 3): Server section contains only local IP addresses.\n"
              "Bind rilvo to a different local IP address or specify different port numbers in global section and "
              "server section if you want rilvo to query servers on the same machine.");
    EXPECT_EQ(only_local.servers.size(), 0u);
}

TEST(ConfigServer, LocalAddressTest)
{
    EXPECT_TRUE(is_local_addr(v4("127.0.0.1")));
    EXPECT_FALSE(is_local_addr(v4("198.51.100.1")));
    EXPECT_FALSE(is_local_addr(v4("127.0.0.2"))); // in 127/8 but not an interface address
}

// The builders return null on success and otherwise the message that the parser puts into its
// error. A refused entry must leave the list as it was, so the counts are checked after the
// failures.
TEST(ConfigServer, ListBuildersReportTheirErrors)
{
    ga_owned<upstream_addr> addresses;
    EXPECT_EQ(add_upstream_addr(addresses, "198.51.100.1"), nullptr);
    EXPECT_STREQ(add_upstream_addr(addresses, "x"), "bad IP address");
    EXPECT_EQ(ga_count(addresses), 1u);

    std::vector<name_policy_entry> policies;
    EXPECT_STREQ(add_name_policy(policies, "", 0, CW_INCLUDED), "Empty domain name not allowed");
    EXPECT_EQ(add_name_policy(policies, ".", 1, CW_INCLUDED), nullptr);
    // A DNS label may have at most 63 bytes, so 64 is the shortest that is too long.
    std::string label(64, 'a');
    EXPECT_STREQ(add_name_policy(policies, label.c_str(), label.size(), CW_EXCLUDED), "Domain name element too long");
    // Of the three calls only the one for "." stored an entry, so entry 0 must be that one, with
    // the exact flag it was given.
    ASSERT_EQ(policies.size(), 1u);
    EXPECT_EQ(policies[0].exact, 1);
}
