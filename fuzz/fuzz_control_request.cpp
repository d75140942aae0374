// Fuzz target: a control request as it arrives on the control socket. The
// bytes go through a socketpair to the connection serving code (command
// code, fields, the command itself) against a small cache and two server
// sections, and the reply must always be a well-formed status: two zero
// bytes (perhaps followed by a report), or 0x00 0x01 and an error text.
// Commands that open files (SOURCE, CONFIG, INCLUDE, and eval strings
// naming a file) are skipped so that the fuzzer never chooses a file.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "cache/cache.h"
#include "cache/cache_hash.h"
#include "config/config.h"
#include "config/config_parser.h"
#include "control/control.h"
#include "control/control_wire.h"
#include "fuzz_start.h"

namespace {

// Two sections sharing a label and a third of its own: SERVER reaches the
// index, label and address-list paths.
constexpr const char *SERVERS = "server { label = \"fz\"; ip = 203.0.113.1, 203.0.113.2; uptest = none; }\n"
                                "server { label = \"fz\"; ip = 203.0.113.3; uptest = none; }\n"
                                "server { label = \"one\"; ip = 203.0.113.4; uptest = none; }\n"
                                "rr { name = local.fuzz.; a = 10.1.1.1; }\n";

constexpr unsigned CMD_SERVER = 2, CMD_SOURCE = 4, CMD_CONFIG = 7, CMD_INCLUDE = 8;

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void load_servers()
{
    server_list.clear();
    config_message err;
    global_config_t conf = cfg();
    check(parse_config(nullptr, SERVERS, &conf, &server_list, 0, &err));
    check(config_publish(std::move(conf)));
}

bool names_a_file(const uint8_t *data, size_t size)
{
    if (size >= 2 && data[0] == CTL_MAGIC && (data[1] == CMD_SOURCE || data[1] == CMD_CONFIG || data[1] == CMD_INCLUDE))
        return true;
    return std::string_view(reinterpret_cast<const char *>(data), size).find("file") != std::string_view::npos;
}

// Everything the serving side wrote, read after it closed its end.
std::vector<unsigned char> read_reply(int fd)
{
    std::vector<unsigned char> out;
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.insert(out.end(), buf, buf + n);
    }
}

void check_reply(const std::vector<unsigned char> &reply)
{
    check(reply.size() >= 2 && reply[0] == 0 && reply[1] <= 1);
    if (reply[1] == 1) {
        check(reply.size() > 2);
        check(std::memchr(reply.data() + 2, 0, reply.size() - 2) == nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_debug();
    // The status thread counts as running, so that a retest only signals it
    // and never starts a thread inside the fuzzer.
    thread_slot_write(servstat_thread_id, pthread_self());
    load_servers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536 || names_a_file(data, size))
        return 0;
    int sv[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    check(write(sv[0], data, size) == ssize_t(size));
    shutdown(sv[0], SHUT_WR);
    ctl_serve_connection(sv[1]);
    close(sv[1]);
    check_reply(read_reply(sv[0]));
    close(sv[0]);
    // Start every run from the same cache and sections.
    cache_renew(process_cache());
    config_message err;
    check(parse_config(nullptr, "rr { name = local.fuzz.; a = 10.1.1.1; }", nullptr, nullptr, 0, &err));
    if (size >= 2 && data[0] == CTL_MAGIC && data[1] == CMD_SERVER)
        load_servers();
    return 0;
}
