// rilvo-ctl: the control program. It connects to the control socket of a
// running rilvo, sends one command, prints the reply and exits 0 on success,
// 1 with the daemon's error text on standard error otherwise, and 2 for bad
// arguments (nothing is sent then).
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "build_settings.h"
#include "config/config.h"
#include "config/config_parser.h"
#include "base/version.h"

namespace {

// Turns one command line into one binary request and shows the daemon's answer. main finds the
// socket directory, and build_request hands the arguments to a function that checks them and
// appends fields to a request. Only then is the socket opened, the request written and the reply
// read to its end. Bad arguments leave through usage_error, which does not return, so the builders
// have no error results to pass on. The order of the put_ calls is the wire format and must agree
// with what the daemon reads.
constexpr unsigned char CTL_MAGIC = 0x68;
constexpr uint16_t DF_LOCAL = 0x02;
// One day in seconds, sent when source, add or neg is given no TTL.
constexpr uint32_t DEFAULT_TTL = 86400;

// The build settings must be string literals, as they are joined with their neighbours at compile
// time.
const char *const usage_text =
    "Usage: rilvo-ctl [-c DIR | -f FILE] COMMAND [ARGUMENTS]\n"
    "       rilvo-ctl --version\n"
    "\n"
    "Controls a running rilvo through the control socket DIR/rilvo.status\n"
    "(DIR: the cache directory; with -f, the cache_dir of the daemon's\n"
    "configuration FILE; by default that of " RILVO_BUILD_CONFIG_FILE "\n"
    "when it exists, else " RILVO_BUILD_CACHE_DIR ").\n"
    "\n"
    "Commands:\n"
    "  status                               daemon, cache, thread and configuration report\n"
    "  server LABEL|INDEX|all up|down|retest [ADDR[,ADDR...]]\n"
    "                                       mark servers, or replace a section's addresses\n"
    "  record NAME delete|invalidate        delete a cached name or mark its data timed out\n"
    "  source FILE OWNER [TTL] [noauth] [aliases]\n"
    "                                       read a hosts file into the cache\n"
    "  add a|aaaa|ptr|cname|mx|ns NAME VALUE... [TTL] [noauth]\n"
    "                                       add local records (mx: NAME PREF HOST)\n"
    "  add TYPE NAME '\\# LENGTH HEX' [TTL] [noauth]\n"
    "                                       add a record of another type (https, caa, TYPE65280, ...)\n"
    "  neg NAME [TYPE] [TTL]                declare a name (or one type of it) non-existent\n"
    "  config [FILE]                        reload the configuration (default: the file in use)\n"
    "  include FILE                         read FILE as an include file\n"
    "  eval TEXT                            parse TEXT as configuration\n"
    "  empty-cache [[+|-]NAME...]           remove names (all without arguments) from the cache\n"
    "  dump [NAME|.NAME]                    dump the cache, one name, or a name and all below\n"
    "  stats [reset]                        counters as name value lines (reset: then zero them)\n"
    "  help                                 this text\n"
    "\n"
    "TTL: seconds, or a time like 90m, 1w2d, 1h30. noauth: the records are not\n"
    "authoritative local data.\n";

// The request being built, in wire encoding.
struct request {
    std::vector<unsigned char> bytes; // command code and fields
};

// High byte first: 300 becomes 0x01 0x2C. Bits above the low 16 are dropped, so callers check the
// range where a user supplies the number.
void put_u16(request &r, unsigned v)
{
    r.bytes.push_back(uint8_t(v >> 8));
    r.bytes.push_back(uint8_t(v));
}

// The high half goes first as well: 86400 is sent as 00 01 51 80.
void put_u32(request &r, uint32_t v)
{
    put_u16(r, v >> 16);
    put_u16(r, v & 0xffff);
}

// Stands where a string's length would be and says that the optional string was not given, which
// differs from an empty string of length 0. This is why cmd_one_string and cmd_empty stop at 65534
// bytes: a length of 65535 would read as absent.
void put_absent(request &r) { put_u16(r, 0xFFFF); }

// Two length bytes, then the characters without a terminator, so a string may contain zero bytes;
// cmd_empty relies on that.
void put_string(request &r, std::string_view s)
{
    put_u16(r, unsigned(s.size()));
    r.bytes.insert(r.bytes.end(), s.begin(), s.end());
}

// Has to be the first call on a request, since the magic byte and command number lead the message.
void put_command(request &r, unsigned number)
{
    r.bytes.push_back(CTL_MAGIC);
    r.bytes.push_back(uint8_t(number));
}

// fmt is a printf format that must contain one %s for arg. Messages with nothing to show end in %s
// and take the empty default.
[[noreturn]] void usage_error(const char *fmt, const char *arg = "")
{
    fprintf(stderr, "rilvo-ctl: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\nTry 'rilvo-ctl help'.\n");
    exit(2);
}

// A domain name argument: must fit a short string.
std::string_view name_arg(const char *s)
{
    // 255 characters pass and 256 do not. The result is a view of the argument itself, not a copy.
    if (strlen(s) > 255)
        usage_error("name too long: %s", s);
    return s;
}

// A time in seconds: digits with optional w/d/h/m/s suffixes.
bool parse_ttl(const char *s, uint32_t *out)
{
    // On failure *out is left alone; parse_trailing and cmd_neg depend on this to keep the default
    // TTL after trying a word that is not a time.
    if (!*s || *s < '0' || *s > '9')
        return false;
    uint64_t total = 0;
    while (*s) {
        if (*s < '0' || *s > '9')
            return false;
        uint64_t n = 0;
        while (*s >= '0' && *s <= '9') {
            n = n * 10 + uint64_t(*s++ - '0');
            // Checked after each digit, so n stays small enough that neither the next n * 10 nor n
            // * unit can overflow 64 bits.
            if (n > UINT32_MAX)
                return false;
        }
        uint64_t unit = 1;
        // Parts add up in whatever order they come: 1w2d is 604800 + 172800 = 777600, and 1h30 is
        // 3600 + 30 = 3630. A number without a suffix can only be the last part, since another
        // character after the digits is refused.
        switch (*s) {
        case 'w': unit = 604800; s++; break;
        case 'd': unit = 86400; s++; break;
        case 'h': unit = 3600; s++; break;
        case 'm': unit = 60; s++; break;
        case 's': unit = 1; s++; break;
        // The terminator is not stepped over, so the outer loop sees it and ends.
        case 0: break;
        default: return false;
        }
        total += n * unit;
        // The largest TTL accepted is 2147483647. Testing after each part also keeps the sum from
        // growing without bound.
        if (total > INT32_MAX)
            return false;
    }
    *out = uint32_t(total);
    return true;
}

// Trailing options of source/add: [TTL] [noauth] [aliases].
struct trailing_opts {
    uint32_t ttl = DEFAULT_TTL; // record TTL
    uint16_t dflags = DF_LOCAL; // DF_LOCAL unless noauth
    bool aliases = false;       // serve_aliases (source only)
};

// The options may come in any order, and with nothing left from index from the defaults stand. A
// second TTL is an error, because parse_ttl is not tried again once one was read.
trailing_opts parse_trailing(int argc, char **argv, int from, bool allow_aliases)
{
    trailing_opts t;
    bool have_ttl = false;
    for (int i = from; i < argc; i++) {
        if (strcmp(argv[i], "noauth") == 0)
            t.dflags = 0;
        else if (allow_aliases && strcmp(argv[i], "aliases") == 0)
            t.aliases = true;
        else if (!have_ttl && parse_ttl(argv[i], &t.ttl))
            have_ttl = true;
        else
            usage_error("unexpected argument: %s", argv[i]);
    }
    return t;
}

// Here and in the other builders argv[0] is the first word after the command.
request cmd_server(int argc, char **argv)
{
    if (argc < 2 || argc > 3)
        usage_error("server needs LABEL|INDEX|all and up|down|retest%s");
    static const char *const actions[] = {"up", "down", "retest"};
    // The wire value is the position in the list plus one, so 0 is free to mean that no word
    // matched.
    unsigned action = 0;
    for (unsigned i = 0; i < 3; i++)
        if (strcmp(argv[1], actions[i]) == 0)
            action = i + 1;
    if (!action)
        usage_error("bad server action (up, down or retest): %s", argv[1]);
    request r;
    put_command(r, 2);
    put_string(r, argv[0]);
    put_u16(r, action);
    if (argc == 3)
        put_string(r, argv[2]);
    else
        put_absent(r);
    return r;
}

request cmd_record(int argc, char **argv)
{
    if (argc != 2)
        usage_error("record needs NAME and delete|invalidate%s");
    // 1 for delete, 2 for invalidate, 0 for a word that is neither. On the wire the action comes
    // before the name, the reverse of cmd_server.
    unsigned action = strcmp(argv[1], "delete") == 0 ? 1 : strcmp(argv[1], "invalidate") == 0 ? 2 : 0;
    if (!action)
        usage_error("bad record action (delete or invalidate): %s", argv[1]);
    request r;
    put_command(r, 3);
    put_u16(r, action);
    put_string(r, name_arg(argv[0]));
    return r;
}

request cmd_source(int argc, char **argv)
{
    if (argc < 2)
        usage_error("source needs FILE and OWNER%s");
    // The file is not opened here; its name is sent just as typed.
    trailing_opts t = parse_trailing(argc, argv, 2, true);
    request r;
    put_command(r, 4);
    put_string(r, argv[0]);
    put_string(r, name_arg(argv[1]));
    put_u32(r, t.ttl);
    put_u16(r, t.aliases);
    put_u16(r, t.dflags);
    return r;
}

// Record types that ADD carries, with the number of value arguments.
struct add_type {
    const char *name; // subcommand word
    unsigned type;    // record type number
};
// These types have a value syntax of their own in cmd_add. The words are matched by case, so "MX"
// is not found here: type_arg still turns it into 15, but its data must then be in the generic
// form.
constexpr add_type add_types[] = {{"a", 1}, {"ns", 2}, {"cname", 5}, {"ptr", 12}, {"mx", 15}, {"aaaa", 28}};

// Values of an a/aaaa record: addresses up to the first trailing option.
int add_addresses(request &r, int argc, char **argv, int family)
{
    // Gathered apart from the request because the count goes in front of the addresses and is
    // known only at the end.
    std::vector<unsigned char> data;
    int i = 0;
    for (; i < argc; i++) {
        std::array<unsigned char, 16> buf;
        // The first word that is not an address ends the list. A bare TTL such as 3600 is not
        // mistaken for one, since inet_pton wants the full dotted form for IPv4.
        if (inet_pton(family, argv[i], buf.data()) != 1)
            break;
        data.insert(data.end(), buf.begin(), buf.begin() + (family == AF_INET ? 4 : 16));
    }
    if (i == 0)
        usage_error("expected an address, got: %s", argc ? argv[0] : "nothing");
    // The count is of addresses, not bytes: two IPv6 addresses are sent as 2 and 32 bytes. The
    // return value tells cmd_add where the trailing options start.
    put_u16(r, unsigned(i));
    r.bytes.insert(r.bytes.end(), data.begin(), data.end());
    return i;
}

// Declared early because cmd_add calls it and it is defined further down.
unsigned type_arg(const char *s);

request cmd_add(int argc, char **argv)
{
    if (argc < 3)
        usage_error("add needs a type, NAME and VALUE%s");
    const add_type *t = nullptr;
    for (const auto &a : add_types)
        if (strcmp(argv[0], a.name) == 0)
            t = &a;
    // Any other type takes its data in the RFC 3597 text form, one argument.
    unsigned type = t ? t->type : type_arg(argv[0]);
    // On the command line the value comes before TTL and flags, on the wire after them. The value
    // is therefore built in data and appended to head last.
    request head;
    put_command(head, 5);
    put_u16(head, type);
    put_string(head, name_arg(argv[1]));
    request data;
    int used;
    if (!t) {
        // Leading blanks are skipped for this test only; the argument is sent whole.
        const char *text = argv[2] + strspn(argv[2], " \t");
        if (strncmp(text, "\\#", 2) != 0)
            usage_error("record data of %s must be given as '\\# LENGTH HEX'", argv[0]);
        put_string(data, argv[2]);
        used = 1;
    } else if (t->type == 1 || t->type == 28) {
        used = add_addresses(data, argc - 2, argv + 2, t->type == 1 ? AF_INET : AF_INET6);
    } else if (t->type == 15) {
        char *end;
        long pref = argc >= 4 ? strtol(argv[2], &end, 10) : -1;
        // argc is tested first because end is set only when strtol ran. *end refuses trailing
        // characters, as in "10x".
        if (argc < 4 || *end || pref < 0 || pref > 65535)
            usage_error("mx needs NAME PREFERENCE HOST%s");
        put_u16(data, unsigned(pref));
        put_string(data, name_arg(argv[3]));
        used = 2;
    } else {
        put_string(data, name_arg(argv[2]));
        used = 1;
    }
    // used counts the value's words, which start at index 2. In "mx NAME 10 HOST 90m" it is 2, so
    // the options start at index 4, the TTL.
    trailing_opts o = parse_trailing(argc, argv, 2 + used, false);
    put_u32(head, o.ttl);
    put_u16(head, o.dflags);
    head.bytes.insert(head.bytes.end(), data.bytes.begin(), data.bytes.end());
    return head;
}

// A record type given by name or number; 255 (or "domain"/"any") for the whole name.
unsigned type_arg(const char *s)
{
    static const struct {
        const char *name; // mnemonic
        unsigned type;    // number
    } types[] = {{"a", 1},    {"ns", 2},     {"cname", 5}, {"soa", 6},    {"ptr", 12},    {"hinfo", 13},
                 {"mx", 15},  {"txt", 16},   {"aaaa", 28}, {"srv", 33},   {"naptr", 35},  {"ds", 43},
                 {"rrsig", 46}, {"nsec", 47}, {"dnskey", 48}, {"dname", 39}, {"tlsa", 52}, {"cds", 59},
                 {"cdnskey", 60}, {"openpgpkey", 61}, {"svcb", 64}, {"https", 65}, {"uri", 256},
                 {"caa", 257}, {"domain", 255}, {"any", 255}};
    for (const auto &t : types)
        if (strcasecmp(s, t.name) == 0)
            return t.type;
    // Both TYPE65280 and plain 65280 are accepted.
    const char *digits = strncasecmp(s, "type", 4) == 0 ? s + 4 : s;
    char *end;
    long n = strtol(digits, &end, 10);
    // The first character is tested because strtol would also take blanks, a sign or no digits at
    // all. A number too large for long comes back as the largest long and fails the range test.
    if (*digits >= '0' && *digits <= '9' && !*end && n >= 0 && n <= 65535)
        return unsigned(n);
    usage_error("unknown record type: %s", s);
}

request cmd_neg(int argc, char **argv)
{
    if (argc < 1 || argc > 3)
        usage_error("neg needs NAME [TYPE] [TTL]%s");
    // With two arguments after NAME they are TYPE and TTL; a single one is a
    // TTL when it reads as one, else a TYPE.
    unsigned type = 255;
    uint32_t ttl = DEFAULT_TTL;
    if (argc == 3) {
        type = type_arg(argv[1]);
        if (!parse_ttl(argv[2], &ttl))
            usage_error("bad TTL: %s", argv[2]);
    } else if (argc == 2 && !parse_ttl(argv[1], &ttl)) {
        type = type_arg(argv[1]);
    }
    request r;
    put_command(r, 6);
    put_string(r, name_arg(argv[0]));
    put_u16(r, type);
    put_u32(r, ttl);
    return r;
}

// Shared by config, include and eval. what completes both error messages, so it has to read well
// after "expected" and before "too long".
request cmd_one_string(unsigned number, int argc, char **argv, bool optional, const char *what)
{
    if (argc > 1 || (!optional && argc == 0))
        usage_error("expected %s", what);
    if (argc && strlen(argv[0]) > 65534)
        usage_error("%s too long", what);
    request r;
    put_command(r, number);
    if (argc)
        put_string(r, argv[0]);
    else
        put_absent(r);
    return r;
}

request cmd_empty(int argc, char **argv)
{
    request r;
    put_command(r, 10);
    if (argc == 0) {
        // No arguments means the whole cache, so this is sent as absent and not as an empty list.
        put_absent(r);
        return r;
    }
    std::string filters;
    for (int i = 0; i < argc; i++) {
        // Zero bytes separate the filters, as an argument cannot contain one. "+a" and "-b" make
        // one string of 5 bytes.
        if (i)
            filters.push_back('\0');
        filters += argv[i];
    }
    if (filters.size() > 65534)
        usage_error("filter list too long%s");
    put_string(r, filters);
    return r;
}

request cmd_dump(int argc, char **argv)
{
    if (argc > 1)
        usage_error("dump takes at most one NAME%s");
    request r;
    put_command(r, 11);
    // A leading dot, which asks for the names below as well, is sent as part of the name and
    // counts towards its limit.
    if (argc)
        put_string(r, name_arg(argv[0]));
    else
        put_absent(r);
    return r;
}

// argc and argv exclude the command word. The numbers 1 to 12 given to put_command are part of the
// protocol, so a new command needs a new number rather than a reused one.
request build_request(const char *cmd, int argc, char **argv)
{
    if (strcmp(cmd, "status") == 0) {
        if (argc)
            usage_error("status takes no arguments%s");
        request r;
        put_command(r, 1);
        return r;
    }
    if (strcmp(cmd, "server") == 0)
        return cmd_server(argc, argv);
    if (strcmp(cmd, "record") == 0)
        return cmd_record(argc, argv);
    if (strcmp(cmd, "source") == 0)
        return cmd_source(argc, argv);
    if (strcmp(cmd, "add") == 0)
        return cmd_add(argc, argv);
    if (strcmp(cmd, "neg") == 0)
        return cmd_neg(argc, argv);
    if (strcmp(cmd, "config") == 0)
        return cmd_one_string(7, argc, argv, true, "at most one FILE");
    if (strcmp(cmd, "include") == 0)
        return cmd_one_string(8, argc, argv, false, "one FILE");
    if (strcmp(cmd, "eval") == 0)
        return cmd_one_string(9, argc, argv, false, "one TEXT (quote it)");
    if (strcmp(cmd, "empty-cache") == 0)
        return cmd_empty(argc, argv);
    if (strcmp(cmd, "dump") == 0)
        return cmd_dump(argc, argv);
    if (strcmp(cmd, "stats") == 0) {
        if (argc > 1 || (argc == 1 && strcmp(argv[0], "reset") != 0))
            usage_error("stats takes only the word reset%s");
        request r;
        put_command(r, 12);
        // Sent for plain stats too, as 0.
        put_u16(r, argc == 1 ? 1 : 0);
        return r;
    }
    usage_error("unknown command: %s", cmd);
}

int connect_socket(const std::string &dir)
{
    std::string path = dir + "/rilvo.status";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path of exactly that size is refused as well, since the terminator copied below needs a
    // byte.
    if (path.size() >= sizeof sa.sun_path) {
        fprintf(stderr, "rilvo-ctl: socket path too long: %s\n", path.c_str());
        exit(1);
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    // A daemon that has just started may not listen yet: retry refusals briefly.
    for (int attempt = 0;; attempt++) {
        // Each attempt uses a new socket; one whose connect failed is closed and not tried again.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
            return fd;
        // Saved before close, which may change errno.
        int err = errno;
        if (fd >= 0)
            close(fd);
        // Attempts run from 0 to 20 with a tenth of a second between them, so a refusing socket is
        // given up after about two seconds. Other errors, such as a missing socket file, end the
        // program at once.
        if (err != ECONNREFUSED || attempt >= 20) {
            fprintf(stderr,
                    "rilvo-ctl: cannot connect to %s: %s\n"
                    "rilvo-ctl: name the daemon's cache directory with -c DIR or its configuration with -f FILE\n",
                    path.c_str(), strerror(err));
            exit(1);
        }
        usleep(100000);
    }
}

// write may take only part of the data or be interrupted by a signal, so it is repeated until
// nothing is left.
bool write_all(int fd, const unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

std::string read_all(int fd)
{
    std::string out;
    std::array<char, 8192> buf;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream and a read error both end the loop, and what has arrived is returned; main
        // judges the reply by its length and first bytes.
        if (n <= 0)
            break;
        out.append(buf.data(), size_t(n));
    }
    return out;
}

// The cache directory named by a configuration file, read with the daemon's
// own parser; false with the parser's message when the file is not usable.
bool cache_dir_of(const char *file, std::string *dir, std::string *why)
{
    // The parser fills in a copy of the defaults. Of the result only cache_dir is used; the server
    // sections are read and thrown away.
    global_config_t conf = global_config_defaults;
    server_sections servers;
    config_message errmsg;
    bool ok = read_config_file(file, &conf, &servers, 0, &errmsg);
    // *dir is set only on success and *why only on failure. A missing message is taken to mean
    // that memory ran out.
    if (ok)
        *dir = conf.cache_dir.value_or(RILVO_BUILD_CACHE_DIR);
    else
        *why = errmsg ? errmsg.get() : "out of memory";
    return ok;
}

// The directory of the control socket from -c DIR, -f FILE or the defaults;
// i moves past the option.
std::string socket_dir(int argc, char **argv, int &i)
{
    // Without an option i stays put, so main finds the command there. Only one option is taken; a
    // second would be read as the command.
    std::string dir = RILVO_BUILD_CACHE_DIR, why;
    bool dir_given = i < argc && strcmp(argv[i], "-c") == 0;
    if (dir_given || (i < argc && strcmp(argv[i], "-f") == 0)) {
        if (i + 1 >= argc)
            usage_error(dir_given ? "-c needs a directory%s" : "-f needs a file%s");
        const char *value = argv[i + 1];
        i += 2;
        if (dir_given)
            return value;
        // A file named with -f must be usable, or the program ends. The installed configuration
        // used further down is optional, and a failure to read it falls back to the built-in
        // directory without a message.
        if (!cache_dir_of(value, &dir, &why)) {
            fprintf(stderr, "rilvo-ctl: %s\n", why.c_str());
            exit(1);
        }
        return dir;
    }
    // The installed configuration, when there is one, names the directory.
    if (access(RILVO_BUILD_CONFIG_FILE, R_OK) == 0 && !cache_dir_of(RILVO_BUILD_CONFIG_FILE, &dir, &why))
        dir = RILVO_BUILD_CACHE_DIR;
    return dir;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0)) {
        printf("rilvo-ctl version %s\n", RILVO_VERSION);
        return 0;
    }
    int i = 1;
    std::string dir = socket_dir(argc, argv, i);
    if (i >= argc)
        usage_error("no command given%s");
    // Answered before a request is built, so help needs no running daemon.
    if (strcmp(argv[i], "help") == 0 || strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
        fputs(usage_text, stdout);
        return 0;
    }
    request r = build_request(argv[i], argc - i - 1, argv + i + 1);
    int fd = connect_socket(dir);
    if (!write_all(fd, r.bytes.data(), r.bytes.size())) {
        fprintf(stderr, "rilvo-ctl: cannot send the command: %s\n", strerror(errno));
        return 1;
    }
    // Closes only the sending side: the daemon sees the end of the request, while the reply can
    // still be read.
    shutdown(fd, SHUT_WR);
    std::string reply = read_all(fd);
    close(fd);
    // A reply starts with two status bytes; anything shorter carries no result.
    if (reply.size() < 2) {
        fprintf(stderr, "rilvo-ctl: no reply from the daemon\n");
        return 1;
    }
    std::string_view text(reply.data() + 2, reply.size() - 2);
    // Both bytes zero mean success and the text goes to standard output; any other value makes it
    // an error text. fwrite goes by length, so a zero byte in a report would not cut it short.
    if (reply[0] == 0 && reply[1] == 0) {
        fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    fprintf(stderr, "%.*s\n", int(text.size()), text.data());
    return 1;
}
