// Command-line options of the daemon. Each option a user gave fixes its
// setting against the configuration file through cmdline_flags.
#include "daemon/cmdline.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "build_settings.h"
#include "config/config.h"

// Walks argv once and turns each argument into a setting, a message or a stop. cmdline_one tries
// whole-word options first, then the on/off table, then the -v and -m prefixes, and last the
// name=value forms. Apart from the table lookup, which answers with a bool, the handlers return -1
// to go on or an exit status that cmdline_parse passes straight up. Values land in the caller's
// configuration or in config_file_name, and most of the options that change a setting also mark
// their cmdline_flags member.
static const char *const usage_lines[] = {
    "",
    "",
    "Usage: rilvo [-h] [-V] [-s] [-d] [-g] [-t] [-p file] [-vn] [-mxx] [-c file] [-4]",
    "",
    "Options:",
    "-h\t\t--or--",
    "--help\t\tprint this help page and exit.",
    "-V\t\t--or--",
    "--version\tprint version and license information and exit.",
    "--rilvo-user\tprint the user rilvo will run as and exit.",
    "-s\t\t--or--",
    "--status\tEnable status control socket in the cache directory.",
    "-d\t\t--or--",
    "--daemon\tStart rilvo in daemon mode (as background process.)",
    "-g\t\t--or--",
    "--debug\t\tPrint some debug messages on the console or to the",
    "\t\tfile rilvo.debug in your cache directory (in daemon mode).",
    "-t\t\t--or--",
    "--tcp\t\tEnables the TCP server thread. rilvo will then serve",
    "\t\tTCP and UDP queries.",
    "-p\t\tWrites the pid the server runs as to a specified filename.",
    "\t\tWorks only in daemon mode.",
    "-vn\t\tsets the verbosity of rilvo. n is a numeric argument from 0",
    "\t\t(normal operation) to 9 (many messages for debugging).",
    "\t\tUse like -v2",
    "-mxx\t\tsets the query method rilvo uses. Possible values for xx are:",
    "\t\tuo (UDP only), to (TCP only), tu (TCP or, if the server",
    "\t\tdoes not support this, UDP) and ut (UDP and, if the reply was",
    "\t\ttruncated, TCP). Use like -muo. Preset: -muo",
    "-c\t\t--or--",
    "--config-file\tspecifies the file the configuration is read from.",
    "\t\tDefault is rilvo.conf",
    "-4\t\tswitches to IPv4 mode.",
    "\t\tOn by default.",
    "",
    "",
    "\"no\" can be prepended to the --status, --daemon, --debug and --tcp",
    "options (e.g. --notcp) to reverse their effect.",
};
// Adjacent string literals join silently when a comma is missing, which would merge two help
// lines; the fixed count turns that into a build error. Change it whenever a line is added or
// removed.
static_assert(sizeof usage_lines / sizeof usage_lines[0] == 38);

void print_version(FILE *out)
{
    fprintf(out, "rilvo - dns proxy daemon, version %s\n\n", RILVO_VERSION);
    fprintf(out, "%s\n%s\n", RILVO_BUILD_AUTHORS, RILVO_BUILD_LICENSE);
}

void print_usage(FILE *out)
{
    for (const char *line : usage_lines)
        fprintf(out, "%s\n", line);
}

// An on/off option: the setting it changes and the value it stores.
struct cmdline_switch {
    const char *arg;  // argument text
    // A pointer to member lets one loop write different fields; it only fits fields of type
    // uint8_t.
    uint8_t global_config_t::*setting; // the field changed
    uint8_t value;    // value stored
    // Set to 1 by the "no" forms too: --nodebug stores 0 in debug but still marks it as given.
    uint8_t *flag;    // cmdline_flags member
};

// Returns false with c untouched when no row matches, so that cmdline_one can go on to the other
// forms.
static bool cmdline_apply_switch(const char *arg, global_config_t &c)
{
    // The TCP rows look inverted because the field is a negative: --tcp stores 0 in no_tcp_server
    // and --notcp stores 1.
    const cmdline_switch switches[] = {
        {"-s", &global_config_t::status_ctl, 1, &cmdline_flags.status_ctl},
        {"--status", &global_config_t::status_ctl, 1, &cmdline_flags.status_ctl},
        {"--nostatus", &global_config_t::status_ctl, 0, &cmdline_flags.status_ctl},
        {"-d", &global_config_t::daemon, 1, &cmdline_flags.daemon},
        {"--daemon", &global_config_t::daemon, 1, &cmdline_flags.daemon},
        {"--nodaemon", &global_config_t::daemon, 0, &cmdline_flags.daemon},
        {"-t", &global_config_t::no_tcp_server, 0, &cmdline_flags.tcp_server},
        {"--tcp", &global_config_t::no_tcp_server, 0, &cmdline_flags.tcp_server},
        {"--notcp", &global_config_t::no_tcp_server, 1, &cmdline_flags.tcp_server},
        {"-g", &global_config_t::debug, 1, &cmdline_flags.debug},
        {"--debug", &global_config_t::debug, 1, &cmdline_flags.debug},
        {"--nodebug", &global_config_t::debug, 0, &cmdline_flags.debug},
    };
    for (const auto &s : switches) {
        // The whole argument must match, so switches cannot be bundled: -sd finds no row and ends
        // up as an unknown option.
        if (strcmp(arg, s.arg) == 0) {
            c.*s.setting = s.value;
            *s.flag = 1;
            return true;
        }
    }
    return false;
}

static int cmdline_verbosity(const char *arg, global_config_t &c)
{
    // The length test comes first, so arg[2] is read only when it exists. Both -v and -v10 are
    // rejected here.
    if (strlen(arg) != 3 || arg[2] < '0' || arg[2] > '9') {
        fprintf(stderr, "Error: one digit expected after -v option (like -v2).\n");
        return 1;
    }
    c.verbosity = int16_t(arg[2] - '0');
    cmdline_flags.verbosity = 1;
    return -1;
}

static int cmdline_method(const char *arg, global_config_t &c)
{
    // Exactly four characters guarantee that arg + 2 is a two-letter string: for -mut it is "ut",
    // which selects CW_UDP_TCP.
    if (strlen(arg) != 4) {
        fprintf(stderr, "Error: uo, to or tu expected after the  -m option (like -muo).\n");
        return 1;
    }
    static const struct {
        const char *letters; // the two letters after -m
        int32_t method;      // query_method stored
    } methods[] = {{"uo", CW_UDP_ONLY}, {"to", CW_TCP_ONLY}, {"tu", CW_TCP_UDP}, {"ut", CW_UDP_TCP}};
    for (const auto &m : methods) {
        if (strcmp(arg + 2, m.letters) == 0) {
            c.query_method = m.method;
            cmdline_flags.query_method = 1;
            return -1;
        }
    }
    fprintf(stderr, "Error: uo, to, tu or ut expected after the  -m option (like -muo).\n");
    return 1;
}

// Expects eq to point at the first '=' inside arg; the name is what precedes it, the value what
// follows.
static int cmdline_with_equals(const char *arg, const char *eq)
{
    size_t n = size_t(eq - arg);
    // Comparing n as well stops a shortened name from matching as a prefix. With
    // --config-file=a.conf, n is 13 and the value is a.conf; a further '=' would stay part of the
    // value.
    if (n == strlen("--config-file") && strncmp(arg, "--config-file", n) == 0) {
        config_file_name = eq + 1;
        return -1;
    }
    if (n == strlen("--ipv4_6_prefix") && strncmp(arg, "--ipv4_6_prefix", n) == 0) {
        fprintf(stderr, "rilvo was compiled without IPv6 support. --ipv4_6_prefix will be ignored.\n");
        return -1;
    }
    // The precision limits the output to the name, leaving out '=' and the value.
    fprintf(stderr, "Error: unknown option: %.*s\n", int(n), arg);
    return 1;
}

// One argument (and the next, for options taking a value). Returns -1 to go
// on, or an exit status.
static int cmdline_one(int argc, char **argv, int &i, global_config_t &c)
{
    const char *arg = argv[i];
    // Taken before i moves, so each argv[++i] below stays under argc.
    bool has_next = i + 1 < argc;
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
        print_version(stdout);
        print_usage(stdout);
        return 1;
    }
    if (strcmp(arg, "-V") == 0 || strcmp(arg, "--version") == 0) {
        print_version(stdout);
        return 1;
    }
    if (strcmp(arg, "-c") == 0 || strcmp(arg, "--config-file") == 0) {
        if (!has_next) {
            fprintf(stderr, "Error: file name expected after %s option.\n", arg);
            return 1;
        }
        // i is the caller's loop index, so advancing it here keeps cmdline_parse from treating the
        // file name as an option.
        config_file_name = argv[++i];
        return -1;
    }
    if (strcmp(arg, "-4") == 0)
        return -1;
    if (strcmp(arg, "-6") == 0) {
        fprintf(stderr, "Error: -6: rilvo was compiled without IPv6 support.\n");
        return 1;
    }
    if (strcmp(arg, "-a") == 0) {
        fprintf(stderr, "Warning: -a option does nothing unless rilvo is compiled with both IPv4 AND IPv6 "
                        "support.\n");
        return -1;
    }
    if (strcmp(arg, "-i") == 0 || strcmp(arg, "--ipv4_6_prefix") == 0) {
        if (!has_next) {
            fprintf(stderr, "Error: IPv6 address expected after %s option.\n", arg);
            return 1;
        }
        // The address is skipped although it is not used; otherwise it would be parsed as the next
        // option.
        i++;
        fprintf(stderr, "rilvo was compiled without IPv6 support. %s will be ignored.\n", arg);
        return -1;
    }
    if (cmdline_apply_switch(arg, c))
        return -1;
    if (strcmp(arg, "-p") == 0) {
        if (!has_next) {
            fprintf(stderr, "Error: file name expected after -p option.\n");
            return 1;
        }
        // Assigning the name may allocate, and running out of memory has to become an exit status
        // like the other failures.
        try {
            c.pid_file = argv[++i];
        } catch (const std::bad_alloc &) {
            fprintf(stderr, "Out of memory.\n");
            return 1;
        }
        cmdline_flags.pid_file = 1;
        return -1;
    }
    // Prefix tests, so -version gets the message about a digit, not the one about an unknown
    // option; --version was already handled above.
    if (strncmp(arg, "-v", 2) == 0)
        return cmdline_verbosity(arg, c);
    if (strncmp(arg, "-m", 2) == 0)
        return cmdline_method(arg, c);
    // Only recorded here: startup_prepare prints the user after the configuration file has been
    // read, since run_as may be set there.
    if (strcmp(arg, "--rilvo-user") == 0) {
        cmdline_flags.print_user = 1;
        return -1;
    }
    if (strcmp(arg, "--check-config") == 0) {
        cmdline_flags.check_config = 1;
        return -1;
    }
    if (const char *eq = strchr(arg, '='))
        return cmdline_with_equals(arg, eq);
    fprintf(stderr, "Error: unknown option: %s\n", arg);
    return 1;
}

int cmdline_parse(int argc, char **argv, global_config_t *conf)
{
    // Starts at 1 to skip the program name. Arguments apply from left to right, so -d --nodaemon
    // leaves daemon at 0; without arguments the result is -1.
    for (int i = 1; i < argc; i++) {
        int rc = cmdline_one(argc, argv, i, *conf);
        if (rc >= 0)
            return rc;
    }
    return -1;
}
