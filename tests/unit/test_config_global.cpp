// The global section: what each option stores, every option error with its
// wrapping, the command line's fixed settings, section grammar errors and the
// file reader.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config_parser.h"
#include "dns/dns.h"
#include "test_config_support.h"

namespace {

long ip_of(const char *text) { return static_cast<long>(inet_addr(text)); }

std::string name_text(const unsigned char *name)
{
    char buf[300];
    return rhn_to_text(name, buf, sizeof buf);
}

using global_field = std::function<long(const global_config_t &)>;

// Parses "global { OPTION }" and returns the field read by get.
struct stored_case {
    const char *option; // one option with its semicolon
    global_field get;   // the field it sets
    long expected;      // the value it must hold afterwards
};

} // namespace

TEST(ConfigGlobal, OptionsStoreTheirValues)
{
    auto str_is = [](const char *want) {
        return [want](const std::optional<std::string> &got) { return got == want; };
    };
    const stored_case cases[] = {
        {"perm_cache=off;", [](auto &c) { return c.perm_cache; }, 0},
        {"perm_cache=no;", [](auto &c) { return c.perm_cache; }, 0},
        {"perm_cache=4096;", [](auto &c) { return c.perm_cache; }, 4096},
        {"cache_dir=\"/var/cache/x y\";", [=](auto &c) { return (long)str_is("/var/cache/x y")(c.cache_dir); }, 1},
        {"pid_file=/run/r.pid;", [=](auto &c) { return (long)str_is("/run/r.pid")(c.pid_file); }, 1},
        {"scheme_file=s;", [=](auto &c) { return (long)str_is("s")(c.scheme_file); }, 1},
        {"server_port=0x35;", [](auto &c) { return c.server_port; }, 53},
        {"server_port=5353;", [](auto &c) { return c.server_port; }, 5353},
        {"server_port=65535;", [](auto &c) { return c.server_port; }, 65535},
        {"server_ip=127.0.0.2;", [](auto &c) { return (long)c.server_ip.s_addr; }, ip_of("127.0.0.2")},
        {"server_ip=any;", [](auto &c) { return (long)c.server_ip.s_addr; }, 0},
        {"interface=lo;", [](auto &c) { return (long)c.server_ip.s_addr; }, ip_of("127.0.0.1")},
        {"outgoing_ip=127.0.0.3;", [](auto &c) { return (long)c.outgoing_ip.s_addr; }, ip_of("127.0.0.3")},
        {"outside_interface=lo;", [](auto &c) { return (long)c.outgoing_ip.s_addr; }, ip_of("127.0.0.1")},
        {"linkdown_kluge=yes;", [](auto &c) { return c.linkdown_kluge; }, 1},
        {"max_ttl=1w;", [](auto &c) { return c.max_ttl; }, 604800},
        {"min_ttl=90m;", [](auto &c) { return c.min_ttl; }, 5400},
        {"neg_ttl=1w2d;", [](auto &c) { return c.neg_ttl; }, 777600},
        {"tcp_qtimeout=1h30;", [](auto &c) { return c.tcp_qtimeout; }, 3630},
        {"timeout=45;", [](auto &c) { return c.timeout; }, 45},
        {"run_as=\"abcdefghijklmnopqrst\";", [](auto &c) { return (long)strlen(c.run_as.data()); }, 20},
        {"strict_setuid=off;", [](auto &c) { return c.strict_setuid; }, 0},
        {"use_nss=false;", [](auto &c) { return c.use_nss; }, 0},
        {"paranoid=true;", [](auto &c) { return c.paranoid; }, 1},
        {"status_ctl=on;", [](auto &c) { return c.status_ctl; }, 1},
        {"daemon=yes;", [](auto &c) { return c.daemon; }, 1},
        {"debug=on;", [](auto &c) { return c.debug; }, 1},
        {"tcp_server=off;", [](auto &c) { return c.no_tcp_server; }, 1},
        {"verbosity=3;", [](auto &c) { return c.verbosity; }, 3},
        {"query_method=udp_tcp;", [](auto &c) { return c.query_method; }, CW_UDP_TCP},
        {"query_method=udp_only;", [](auto &c) { return c.query_method; }, CW_UDP_ONLY},
        {"run_ipv4=on;", [](auto &c) { return c.query_method; }, CW_TCP_ONLY},
        {"ctl_perms=0640;", [](auto &c) { return c.ctl_perms; }, 0640},
        {"proc_limit=10;", [](auto &c) { return c.proc_limit; }, 10},
        {"proc_limit=1;", [](auto &c) { return c.proc_limit; }, 1},
        {"procq_limit=0;", [](auto &c) { return c.procq_limit; }, 0},
        {"procq_limit=20;", [](auto &c) { return c.procq_limit; }, 20},
        {"par_queries=4;", [](auto &c) { return c.par_queries; }, 4},
        {"par_queries=99999999999;", [](auto &c) { return c.par_queries; }, 2147483647},
        {"randomize_recs=off;", [](auto &c) { return c.randomize_recs; }, 0},
        {"neg_rrs_pol=auth;", [](auto &c) { return c.neg_rrs_pol; }, CW_AUTH},
        {"neg_rrs_pol=default;", [](auto &c) { return c.neg_rrs_pol; }, CW_DEFAULT},
        {"neg_domain_pol=on;", [](auto &c) { return c.neg_domain_pol; }, CW_ON},
        {"query_port_start=none;", [](auto &c) { return c.query_port_start; }, -1},
        {"query_port_start=2000;", [](auto &c) { return c.query_port_start; }, 2000},
        {"query_port_end=5000;", [](auto &c) { return c.query_port_end; }, 5000},
        {"udpbufsize=512;", [](auto &c) { return c.udpbufsize; }, 512},
        {"udpbufsize=65507;", [](auto &c) { return c.udpbufsize; }, 65507},
        {"delegation_only=com;", [](auto &c) { return (long)c.delegation_only.size(); }, 1},
        {"rate_limit=50;", [](auto &c) { return c.rate_limit; }, 50},
        {"qname_case_random=on;", [](auto &c) { return c.qname_case_random; }, 1},
        {"query_deadline=0;", [](auto &c) { return c.query_deadline; }, 0},
        {"query_deadline=1m;", [](auto &c) { return c.query_deadline; }, 60},
        {"server_backoff_max=10m;", [](auto &c) { return c.server_backoff_max; }, 600},
        {"serve_stale_max=0;", [](auto &c) { return c.serve_stale_max; }, 0},
        {"serve_stale_max=2d;", [](auto &c) { return c.serve_stale_max; }, 172800},
        {"stale_answer_timeout=250;", [](auto &c) { return c.stale_answer_timeout; }, 250},
        {"prefetch=on;", [](auto &c) { return c.prefetch; }, 1},
        {"minimal_responses=on;", [](auto &c) { return c.minimal_responses; }, 1},
    };
    for (const auto &c : cases) {
        parsed_config pc;
        std::string text = std::string("global { ") + c.option + " }";
        ASSERT_TRUE(pc.string(text.c_str())) << c.option << ": " << pc.error;
        EXPECT_EQ(c.get(pc.conf), c.expected) << c.option;
    }
}

TEST(ConfigGlobal, DefaultsWithoutGlobalSection)
{
    parsed_config pc;
    ASSERT_TRUE(pc.string("server { }"));
    EXPECT_EQ(pc.conf.query_method, CW_TCP_ONLY);
    EXPECT_EQ(pc.conf.randomize_recs, 1);
    EXPECT_EQ(pc.conf.strict_setuid, 1);
    EXPECT_EQ(pc.conf.ctl_perms, 0600);
    EXPECT_EQ(pc.conf.perm_cache, 2048);
    EXPECT_EQ(pc.conf.udpbufsize, 1024);
    EXPECT_FALSE(pc.conf.cache_dir);
    EXPECT_EQ(pc.conf.query_deadline, 5);
    EXPECT_EQ(pc.conf.server_backoff_max, 120);
    EXPECT_EQ(pc.conf.serve_stale_max, 86400);
    EXPECT_EQ(pc.conf.stale_answer_timeout, 1800);
    EXPECT_EQ(pc.conf.prefetch, 0);
    EXPECT_EQ(pc.conf.minimal_responses, 0);
}

TEST(ConfigGlobal, DelegationOnlyListKeepsOrderAndNames)
{
    parsed_config pc;
    ASSERT_TRUE(pc.string("global { delegation_only = com, \"net.\" , Example.ORG; }")) << pc.error;
    ASSERT_EQ(pc.conf.delegation_only.size(), 3u);
    EXPECT_EQ(name_text(pc.conf.delegation_only[0].data()), "com.");
    EXPECT_EQ(name_text(pc.conf.delegation_only[1].data()), "net.");
    EXPECT_EQ(name_text(pc.conf.delegation_only[2].data()), "Example.ORG.");
}

TEST(ConfigGlobal, LaterValuesReplaceEarlierOnes)
{
    parsed_config pc;
    ASSERT_TRUE(pc.string("global { cache_dir=a; cache_dir=b; } global { server_port=1; server_port=2; }"));
    EXPECT_EQ(pc.conf.cache_dir, "b");
    EXPECT_EQ(pc.conf.server_port, 2);
}

// Every option error, wrapped with the line of the option (line 2).
TEST(ConfigGlobal, OptionErrors)
{
    struct {
        const char *option;
        const char *message;
    } cases[] = {
        {"perm_cache=on;", "bad qualifier in perm_cache= option."},
        {"perm_cache=-1;", "bad qualifier in perm_cache= option."},
        {"server_port=x;", "expected unsigned integer value for server_port option"},
        {"server_port=53x;", "too many arguments to option or missing semicolon"},
        {"server_port=65536;", "value for server_port out of range."},
        {"server_port=99999999999;", "value for server_port out of range."},
        {"server_ip=a_very_long_name0;", "bad IP address for the server_ip= option."},
        {"interface=a_very_long_name0;", "bad IP address for the server_ip= option."},
        {"outside_interface=a_very_long_name0;", "bad IP address for the outgoing_ip= option."},
        {"server_ip=nosuchif0;", "Failed to get IP address of nosuchif0: No such device"},
        {"outgoing_ip=nosuchif0;", "Failed to get IP address of nosuchif0: No such device"},
        {"max_ttl=x;", "expected a time specification for max_ttl option"},
        {"max_ttl=1x;", "invalid time specification for max_ttl option: allowed suffixes are w,d,h,m,s."},
        {"min_ttl=m;", "expected a time specification for min_ttl option"},
        {"min_ttl=2hm;", "invalid time specification for min_ttl option: no digits before suffix."},
        {"neg_ttl=x;", "expected a time specification for neg_ttl option"},
        {"tcp_qtimeout=x;", "expected a time specification for tcp_qtimeout option"},
        {"timeout=x;", "expected a time specification for global timeout option"},
        {"timeout=3y;", "invalid time specification for global timeout option: allowed suffixes are w,d,h,m,s."},
        {"run_as=abcdefghijklmnopqrstu;", "run_as: string too long"},
        {"run_ipv4=off;", "You can only set run_ipv4=off when rilvo is compiled with IPv6 support."},
        {"run_ipv4=1;", "bad qualifier in run_ipv4= option."},
        {"verbosity=x;", "expected unsigned integer value for verbosity option"},
        {"query_method=tcp;", "bad qualifier in query_method= option."},
        {"ctl_perms=rw;", "expected unsigned integer value for ctl_perms option"},
        {"proc_limit=x;", "expected unsigned integer value for proc_limit option"},
        {"procq_limit=x;", "expected unsigned integer value for procq_limit option"},
        {"proc_limit=0;", "bad value for proc_limit."},
        {"proc_limit=2147483648;", "bad value for proc_limit."},
        {"par_queries=x;", "expected unsigned integer value for par_queries option"},
        {"par_queries=0;", "bad value for par_queries."},
        {"query_deadline=x;", "bad value for query_deadline."},
        {"query_deadline=5y;", "bad value for query_deadline."},
        {"query_deadline=2h;", "bad value for query_deadline."},
        {"server_backoff_max=0;", "bad value for server_backoff_max."},
        {"serve_stale_max=5w;", "bad value for serve_stale_max."},
        {"stale_answer_timeout=1.8;", "too many arguments to option or missing semicolon"},
        {"stale_answer_timeout=60001;", "bad value for stale_answer_timeout."},
        {"stale_answer_timeout=x;", "bad value for stale_answer_timeout."},
        {"minimal_responses=some;", "bad value for minimal_responses."},
        {"neg_rrs_pol=none;", "bad qualifier in neg_rrs_pol= option."},
        {"neg_domain_pol=default;", "bad qualifier in neg_domain_pol= option."},
        {"query_port_start=65536;", "value for query_port_start out of range."},
        {"query_port_start=any;", "bad qualifier in query_port_start= option."},
        {"query_port_end=x;", "expected unsigned integer value for query_port_end option"},
        {"query_port_end=65536;", "value for query_port_end out of range."},
        {"udpbufsize=511;", "value for udpbufsize out of range."},
        {"udpbufsize=65508;", "value for udpbufsize out of range."},
        {"udpbufsize=big;", "expected unsigned integer value for udpbufsize"},
        {"delegation_only=a..b;", "Empty name element in domain name"},
        {"delegation_only=com,;", "Empty domain name not allowed"},
        {"rate_limit=fast;", "expected unsigned integer value for rate_limit option"},
        {"rate_limit=1000001;", "bad value for rate_limit."},
        {"qname_case_random=maybe;", "bad qualifier in qname_case_random= option."},
        {"shared_cache=\"redis\";", "bad value for shared_cache."},
        {"shared_cache=\"127.0.0.1:0\";", "bad value for shared_cache."},
        {"shared_cache=\":6379\";", "bad value for shared_cache."},
        {"shared_cache=\"127.0.0.1:6379x\";", "bad value for shared_cache."},
        {"shared_cache_timeout=0;", "bad value for shared_cache_timeout."},
        {"shared_cache_timeout=soon;", "expected unsigned integer value for shared_cache_timeout option"},
        {"cache_dir=\"x;", "quoted string without closing quote"},
        {"daemon=on on;", "too many arguments to option or missing semicolon"},
        {"daemon=on, off;", "too many arguments to option or missing semicolon"},
        {"daemon on;", "expected equals sign after option name"},
        {"nosuchoption=1;", "invalid option for global section: nosuchoption"},
        {"time=1;", "invalid option for global section: time"},
        {"ip=1.2.3.4;", "invalid option for global section: ip"},
        {"=1;", "expected beginning of new option or closing brace"},
    };
    for (const auto &c : cases) {
        parsed_config pc;
        EXPECT_FALSE(pc.file(std::string("global {\n") + c.option + "\n}\n")) << c.option;
        EXPECT_EQ(pc.error, std::string("Error in config file (line 2): ") + c.message) << c.option;
    }
}

TEST(ConfigGlobal, BooleanOptionsRejectOtherWords)
{
    struct {
        const char *option;
        const char *in_message;
    } cases[] = {
        {"linkdown_kluge", "linkdown_kluge"}, {"strict_setuid", "strict_setuid"},
        {"use_nss", "use_nss"},               {"paranoid", "paranoid"},
        {"ignore_cd", "ignore_cd"},           {"status_ctl", "status_pipe"},
        {"daemon", "daemon"},                 {"tcp_server", "tcp_server"},
        {"debug", "debug"},                   {"randomize_recs", "randomize_recs"},
        {"prefetch", "prefetch"},
    };
    for (const auto &c : cases) {
        for (const char *bad : {"maybe", "ON", "1", "default"}) {
            parsed_config pc;
            std::string text = std::string("global { ") + c.option + "=" + bad + "; }";
            EXPECT_FALSE(pc.string(text.c_str()));
            EXPECT_EQ(pc.error, std::string("Error in config string: bad qualifier in ") + c.in_message + "= option.")
                << text;
        }
    }
}

TEST(ConfigGlobal, WarningsGoToStandardError)
{
    struct {
        const char *option;
        const char *warning;
    } cases[] = {
        {"ignore_cd=on;", "Warning: ignore_cd option in configuration file is obsolete and currently has no effect.\n"},
        {"ipv4_6_prefix=\"::ffff:0:0\";",
         "rilvo was compiled without IPv6 support. ipv4_6_prefix option in config file will be ignored.\n"},
        {"query_port_start=80;", "Warning: query_port_start=80 but source ports <1204 can only be used as root.\n"},
    };
    for (const auto &c : cases) {
        parsed_config pc;
        testing::internal::CaptureStderr();
        bool ok = pc.string((std::string("global { ") + c.option + " }").c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        EXPECT_TRUE(ok) << pc.error;
    }
    parsed_config pc;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(pc.string("global { query_port_start=80; }"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(pc.conf.query_port_start, 80);
}

TEST(ConfigGlobal, PortRangeCheckedAtClosingBrace)
{
    parsed_config bad;
    EXPECT_FALSE(bad.file("global {\n query_port_end = 1000;\n}\n"));
    EXPECT_EQ(bad.error, "Error in config file (line 3): query_port_end may not be smaller than query_port_start.");
    // The check uses the values in force in each section; start "none" always passes.
    parsed_config split;
    EXPECT_TRUE(split.string("global { query_port_start=none; query_port_end=0; }")) << split.error;
    parsed_config later;
    EXPECT_FALSE(later.string("global { query_port_end=3000; } global { query_port_start=4000; }"));
    EXPECT_EQ(later.error, "Error in config string: query_port_end may not be smaller than query_port_start.");
}

// proc_limit + procq_limit is the query budget: it must fit an int32, in
// whichever order the two are given.
TEST(ConfigGlobal, QueryBudgetCheckedAtClosingBrace)
{
    const char *overflow = "bad value for procq_limit: proc_limit + procq_limit exceeds 2147483647.";
    struct {
        const char *text;
        const char *message; // null: accepted
    } cases[] = {
        {"global { proc_limit=2147483647; procq_limit=2147483647; }", overflow},
        {"global { procq_limit=2147483647; proc_limit=2; }", overflow},
        {"global { procq_limit=2147483647; }", overflow},
        {"global { procq_limit=99999999999; }", overflow},
        {"global { proc_limit=2147483647; procq_limit=0; }", nullptr},
        {"global { proc_limit=2147483600; procq_limit=47; }", nullptr},
    };
    for (const auto &c : cases) {
        parsed_config pc;
        bool ok = pc.string(c.text);
        EXPECT_EQ(ok, c.message == nullptr) << c.text;
        if (c.message) {
            EXPECT_EQ(pc.error, std::string("Error in config string: ") + c.message) << c.text;
        }
    }
}

// The command line fixes these settings: values are checked, not stored.
TEST(ConfigGlobal, CommandLineFixedSettings)
{
    struct {
        uint8_t cmdline_flags_t::*flag;
        const char *option;
        global_field get;
        const char *bad_option;
    } cases[] = {
        {&cmdline_flags_t::pid_file, "pid_file=/x;", [](auto &c) { return (long)c.pid_file.has_value(); },
         "pid_file=\"x;"},
        {&cmdline_flags_t::verbosity, "verbosity=5;", [](auto &c) { return c.verbosity; }, "verbosity=x;"},
        {&cmdline_flags_t::daemon, "daemon=on;", [](auto &c) { return c.daemon; }, "daemon=x;"},
        {&cmdline_flags_t::debug, "debug=on;", [](auto &c) { return c.debug; }, "debug=x;"},
        {&cmdline_flags_t::status_ctl, "status_ctl=on;", [](auto &c) { return c.status_ctl; }, "status_ctl=x;"},
        {&cmdline_flags_t::tcp_server, "tcp_server=off;", [](auto &c) { return c.no_tcp_server; }, "tcp_server=x;"},
        {&cmdline_flags_t::query_method, "query_method=udp_only;", [](auto &c) { return c.query_method; },
         "query_method=x;"},
    };
    for (const auto &c : cases) {
        cmdline_flags = {};
        cmdline_flags.*c.flag = 1;
        parsed_config pc;
        long before = c.get(pc.conf);
        ASSERT_TRUE(pc.string((std::string("global { ") + c.option + " }").c_str())) << c.option;
        EXPECT_EQ(c.get(pc.conf), before) << c.option;
        parsed_config bad;
        EXPECT_FALSE(bad.string((std::string("global { ") + c.bad_option + " }").c_str())) << c.bad_option;
        // Without the flag the same value is stored.
        cmdline_flags = {};
        parsed_config free_pc;
        ASSERT_TRUE(free_pc.string((std::string("global { ") + c.option + " }").c_str()));
        EXPECT_NE(c.get(free_pc.conf), before) << c.option;
    }
    cmdline_flags = {};
}

TEST(ConfigGlobal, SectionGrammarErrors)
{
    struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"123 { }", "Error in config file (line 1): expected section header"},
        {"globl { }", "Error in config file (line 1): invalid section header: globl"},
        {"global\n daemon = on;", "Error in config file (line 2): expected opening brace after section name"},
        {"global", "Error in config file (line 1): unexpected end of file"},
        {"global { daemon = ", "Error in config file (line 1): unexpected end of file"},
        {"global { } }", "Error in config file (line 1): expected section header"},
    };
    for (const auto &c : cases) {
        parsed_config pc;
        EXPECT_FALSE(pc.file(c.text)) << c.text;
        EXPECT_EQ(pc.error, c.error) << c.text;
    }
}

TEST(ConfigGlobal, SectionsRefusedWithoutRecords)
{
    struct {
        const char *text;
        bool as_file;
        const char *error;
    } cases[] = {
        {"global { }", false, "Error in config string: global section not allowed in eval string"},
        {"server { }", false, "Error in config string: server section not allowed in eval string"},
        {"\nglobal { }", true, "Error in include file (line 2): global section not allowed in include file"},
        {"server { }", true, "Error in include file (line 1): server section not allowed in include file"},
        {"server { daemon = on; }", true, "Error in include file (line 1): server section not allowed in include file"},
    };
    for (const auto &c : cases) {
        parsed_config pc;
        bool ok = c.as_file ? pc.file(c.text, false) : pc.string(c.text, false);
        EXPECT_FALSE(ok) << c.text;
        EXPECT_EQ(pc.error, c.error) << c.text;
    }
    parsed_config empty;
    EXPECT_TRUE(empty.string("/* nothing */", false));
    EXPECT_TRUE(empty.file("# nothing\n", false));
}

TEST(ConfigGlobal, SettingsBeforeAnErrorStayStored)
{
    parsed_config pc;
    EXPECT_FALSE(pc.string("global { server_port = 99; cache_dir = d; daemon = x; paranoid = on; }"));
    EXPECT_EQ(pc.conf.server_port, 99);
    EXPECT_EQ(pc.conf.cache_dir, "d");
    EXPECT_EQ(pc.conf.paranoid, 0);
}

TEST(ConfigReadFile, OpenReadAndServerSectionErrors)
{
    global_config_t conf = global_config_defaults;
    server_sections servers;
    config_message msg;

    EXPECT_FALSE(read_config_file("/nonexistent/rilvo.conf", &conf, &servers, 0, &msg));
    EXPECT_STREQ(msg.get(), "Error: Could not open config file /nonexistent/rilvo.conf: No such file or directory");
    EXPECT_FALSE(read_config_file("/nonexistent/inc.conf", nullptr, nullptr, 1, &msg));
    EXPECT_STREQ(msg.get(), "Error: Could not open include file /nonexistent/inc.conf: No such file or directory");

    temp_file no_servers("global { daemon = off; }\n");
    EXPECT_FALSE(read_config_file(no_servers.path.c_str(), &conf, &servers, 0, &msg));
    EXPECT_EQ(std::string(msg.get()), "Error: no server sections defined in config file " + no_servers.path);

    // Only regular files: a directory, a device that never ends, a FIFO that would block.
    char fifo_dir[] = "/tmp/rilvo_fifo_XXXXXX";
    ASSERT_NE(mkdtemp(fifo_dir), nullptr);
    std::string fifo = std::string(fifo_dir) + "/conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {std::string("/tmp"), std::string("/dev/zero"), fifo}) {
        EXPECT_FALSE(read_config_file(path.c_str(), &conf, &servers, 0, &msg));
        EXPECT_EQ(std::string(msg.get()), "Error: Could not open config file " + path + ": not a regular file");
        EXPECT_FALSE(read_config_file(path.c_str(), nullptr, nullptr, 1, &msg));
        EXPECT_EQ(std::string(msg.get()), "Error: Could not open include file " + path + ": not a regular file");
    }
    remove(fifo.c_str());
    rmdir(fifo_dir);

    temp_file long_line("server {\n ip = 198.51.100.1;\n}\n#" + std::string(70000, 'x') + "\n");
    EXPECT_FALSE(read_config_file(long_line.path.c_str(), &conf, &servers, 0, &msg));
    EXPECT_STREQ(msg.get(), "Error in config file (line 4): line longer than 65536 bytes");
    servers.clear();

    temp_file good("global {\n server_port = 5300;\n}\nserver {\n ip = 198.51.100.1;\n}\n");
    ASSERT_TRUE(read_config_file(good.path.c_str(), &conf, &servers, 0, &msg)) << msg.get();
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(conf.server_port, 5300);
    EXPECT_EQ(servers.size(), 1u);

    temp_file bad("server {\n ip = 198.51.100.1;\n}\nglobal {\n debug = sometimes;\n}\n");
    EXPECT_FALSE(read_config_file(bad.path.c_str(), &conf, &servers, 0, &msg));
    EXPECT_STREQ(msg.get(), "Error in config file (line 5): bad qualifier in debug= option.");
}

TEST(ConfigReadFile, DefaultNameIsConfigFileName)
{
    temp_file f("server { ip = 198.51.100.1; }\n");
    const char *saved = config_file_name;
    config_file_name = f.path.c_str();
    global_config_t conf = global_config_defaults;
    server_sections servers;
    config_message msg;
    EXPECT_TRUE(read_config_file(nullptr, &conf, &servers, 0, &msg)) << msg.get();
    EXPECT_EQ(servers.size(), 1u);
    config_file_name = saved;
}
