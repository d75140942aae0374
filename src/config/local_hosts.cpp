// Hosts-format files and host entries: each usable line "address name
// [aliases...]" becomes a local entry with the address and an NS record of
// the owner, plus a PTR entry for the address. Unusable lines are skipped.
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/owned.h"
#include "config/config_lexer.h"
#include "config/text_file.h"
#include "config/local_records.h"
#include "dns/dns.h"

namespace {

// Merges name with one record of data and the owner's NS record.
bool merge_host_record(const unsigned char *name, int type, const void *data, int len, const unsigned char *owner,
                       int32_t ttl, unsigned dflags)
{
    try {
        auto *bytes = static_cast<const unsigned char *>(data);
        local_entry e{rhn_name(name, name + rhn_length(name)), uint16_t(dflags), 0, false, false, {}};
        e.rrs.push_back(local_rr{uint16_t(type), CF_LOCAL, ttl, std::vector<unsigned char>(bytes, bytes + len)});
        e.rrs.push_back(local_rr{T_NS, CF_LOCAL, ttl, rhn_name(owner, owner + rhn_length(owner))});
        return local_entry_done(e) == local_merge::ok;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// The next white-space separated word of the line (terminated in place), or null.
char *next_word(char **pos)
{
    char *p = *pos;
    while (*p && cfg_is_space(*p))
        p++;
    if (!*p)
        return nullptr;
    char *word = p;
    while (*p && !cfg_is_space(*p))
        p++;
    if (*p)
        *p++ = '\0';
    *pos = p;
    return word;
}

// The address of a hosts line: 4 bytes of A or 16 of AAAA; false otherwise.
bool host_address(const char *text, unsigned char *addr, int *type, int *len)
{
    in_addr v4;
    if (parse_ipv4(text, &v4)) {
        memcpy(addr, &v4, 4);
        *type = T_A;
        *len = 4;
        return true;
    }
    if (inet_pton(AF_INET6, text, addr) == 1) {
        *type = T_AAAA;
        *len = 16;
        return true;
    }
    return false;
}

// One line of the file; false only when memory ran out.
bool hosts_line(char *line, const unsigned char *owner, int32_t ttl, unsigned dflags, bool serve_aliases)
{
    if (char *comment = strchr(line, '#'))
        *comment = '\0';
    char *pos = line;
    char *address = next_word(&pos);
    char *host = address ? next_word(&pos) : nullptr;
    std::array<unsigned char, RHN_BUF_SIZE> name;
    std::array<unsigned char, 16> addr;
    int type, len;
    if (!host || parse_text_name(host, strlen(host), name.data()) || !host_address(address, addr.data(), &type, &len))
        return true;
    int r = add_host_entry(name.data(), owner, addr.data(), type, len, ttl, dflags, true);
    if (r <= 0 || !serve_aliases)
        return r != 0;
    while (char *alias = next_word(&pos)) {
        if (parse_text_name(alias, strlen(alias), name.data()))
            return true;
        if (add_host_entry(name.data(), owner, addr.data(), type, len, ttl, dflags, false) == 0)
            return false;
    }
    return true;
}

} // namespace

int add_host_entry(const unsigned char *name, const unsigned char *owner, const unsigned char *addr, int type,
                   int addr_len, int32_t ttl, unsigned dflags, bool reverse)
{
    if (!merge_host_record(name, type, addr, addr_len, owner, ttl, dflags))
        return 0;
    if (!reverse)
        return 1;
    std::array<char, RHN_BUF_SIZE> text;
    std::array<unsigned char, RHN_BUF_SIZE> rev;
    if (!reverse_name(addr, type, text.data()) || !text_to_rhn(text.data(), rev.data()))
        return -1;
    return merge_host_record(rev.data(), T_PTR, name, rhn_length(name), owner, ttl, dflags) ? 1 : 0;
}

bool source_hosts_file(const char *file_name, const unsigned char *owner, int32_t ttl, unsigned dflags,
                       bool serve_aliases, config_message *errmsg)
{
    errmsg->reset();
    const char *why;
    unique_file f(open_text_file(file_name, &why));
    if (!f) {
        errmsg->reset(config_printf("Failed to source %s: %s", file_name, why));
        return false;
    }
    line_buffer line;
    size_t len;
    unsigned line_no = 0;
    line_read r = line_read::end;
    bool ok = true;
    while (ok && (r = read_line(line, f.get(), &len)) == line_read::line) {
        line_no++;
        ok = hosts_line(line.text.get(), owner, ttl, dflags, serve_aliases);
    }
    if (ok && r == line_read::failed) {
        std::array<char, 128> err;
        const char *text = strerror_r(errno ? errno : EIO, err.data(), err.size());
        errmsg->reset(config_printf("Failed to source %s: %s", file_name, text));
        ok = false;
    } else if (ok && r == line_read::too_long) {
        errmsg->reset(
            config_printf("Failed to source %s: %s in line %u", file_name, TEXT_LINE_TOO_LONG, line_no + 1));
        ok = false;
    } else if (ok && r == line_read::no_memory) {
        ok = false; // the line buffer could not grow
    }
    return ok;
}
