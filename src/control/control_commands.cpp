// The eleven control commands: each reads its fields from the connection,
// acts through the locked operations of the cache, the server status and the
// configuration, and replies.
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/utsname.h>
#include <vector>

#include "answer/listeners.h"
#include "base/log.h"
#include "base/owned.h"
#include "base/version.h"
#include "cache/cache.h"
#include "cache/cache_dump.h"
#include "config/config.h"
#include "config/config_parser.h"
#include "config/local_records.h"
#include "control/config_reload.h"
#include "control/control.h"
#include "control/control_wire.h"
#include "control/stats_report.h"
#include "dns/dns.h"
#include "dns/rdata_layout.h"
#include "status/servers.h"
#include "upstream/dns_query.h"
#include "upstream/server_health.h"
#include "upstream/shared_cache.h"
#include "upstream/transport_pool.h"

namespace {

// Dispatches a numbered control request to its handler and answers it on the same descriptor.
// ctl_run_command looks the number up in a table, and the handler reads its fields in the order
// the client sends them, checks them, acts and sends one status. Helpers that return false have
// already sent the error, so their callers just stop; a second reply would garble the first.
// Handlers run under the command lock, but a read that has to wait for the client lets it go, so
// other commands can run in between. STATUS, DUMP and STATS send success first and their text
// after it.
const char *const MALFORMED = "Malformed or incomplete command.";
const char *const NO_MEMORY = "Out of memory.";

// Replies the outcome of an operation that returns a message (or none for
// out of memory) on failure.
void reply_result(int fd, bool ok, const config_message &errmsg)
{
    // A failed operation that left no message is reported as out of memory, so the error reply has
    // a text in either case.
    if (ok)
        ctl_reply_success(fd);
    else
        ctl_reply_error(fd, errmsg ? errmsg.get() : NO_MEMORY);
}

// Converts a received name; on failure replies the converter's error.
bool convert_name(int fd, const ctl_string &s, unsigned char *rhn)
{
    // rhn must have room for a converted name; the callers in this code leave 256 bytes for it.
    const char *err = parse_text_name(s.text.get(), s.length, rhn);
    if (err)
        ctl_reply_error(fd, err);
    return !err;
}

// How the upstream UDP queries got their sockets since the start: one each,
// opened ahead by the socket pool or by the query itself.
int upstream_sockets_report(int fd)
{
    pool_counts c = udp_socket_pool_counts();
    return fd_printf(fd, "%lu upstream udp sockets taken ready from the pool, %lu opened on the query's path.\n",
                     c.ready, c.own);
}

// The success status goes out before the report, so a failure after that point can only be logged:
// the client has already been told that the text follows.
void cmd_status(int fd)
{
    if (!ctl_reply_success(fd))
        return;
    utsname u;
    // The contents of u are used only when uname succeeds, since a failed call leaves the struct
    // unset.
    const char *node = uname(&u) == 0 ? u.nodename : "(unknown)";
    // The parts are written in this order and the chain stops at the first one that returns a
    // negative value, so nothing more is written to a connection that has failed.
    if (fd_printf(fd, "rilvo-%s running on %s.\n", RILVO_VERSION, node) < 0 || cache_report(process_cache(), fd) < 0 ||
        thread_status_report(fd) < 0 || udp_receivers_report(fd) < 0 || tcp_loops_report(fd) < 0 ||
        upstream_sockets_report(fd) < 0 ||
        fd_printf(fd, "%lu record sets from forwarders dropped as unrelated to the question.\n",
                  reply_scrubbed_sets()) < 0 ||
        health_report(fd) < 0 || shared_cache_report(fd) < 0 || report_config(fd) < 0) {
        if (debug_on)
            log_debug("Error writing to control socket: %s\nFailed to send status report.\n", strerror(errno));
    }
}

// Section index of a label that reads wholly as a number, or -2 when it is
// not a number.
long label_index(const char *label)
{
    char *end;
    errno = 0;
    // Base 0 also takes hexadecimal and octal: "0x10" gives 16 and "010" gives 8. errno is cleared
    // beforehand because strtol reports overflow only there.
    long n = strtol(label, &end, 0);
    // Empty text, trailing characters as in "3a" and overflow all make it a name. "-1" is returned
    // as -1, which cmd_server refuses as out of range, while "-2" coincides with the marker and is
    // looked up as a name.
    if (!*label || *end || errno)
        return -2;
    return n;
}

// Counts the sections that carry exactly this label, case included. Sections without a label don't
// count. The callers need the number to tell an unknown label (0) from a shared one (more than 1).
int count_label(const char *label)
{
    int n = 0;
    for (const server_section &s : server_list)
        if (s.label && strcmp(s.label->c_str(), label) == 0)
            n++;
    return n;
}

// Gives the first section with the label, or -1. server_change_addresses calls it only after
// count_label has returned 1, so there the result is a valid and unambiguous index.
int find_label(const char *label)
{
    for (size_t i = 0; i < server_list.size(); i++) {
        const std::optional<std::string> &l = server_list[i].label;
        if (l && strcmp(l->c_str(), label) == 0)
            return int(i);
    }
    return -1;
}

// Addresses separated by commas and/or white space.
bool parse_address_list(const char *text, std::vector<in_addr> *out)
{
    const char *p = text;
    for (;;) {
        while (*p == ',' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
            p++;
        if (!*p)
            return true;
        const char *start = p;
        while (*p && *p != ',' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
            p++;
        // parse_ipv4 is given a terminated string, so the piece is copied out of the longer text
        // first.
        std::string one(start, size_t(p - start));
        in_addr a;
        // One bad address fails the whole list. Those already appended stay in out, so the caller
        // must not use it after false.
        if (!parse_ipv4(one.c_str(), &a))
            return false;
        out->push_back(a);
    }
}

// Replaces the addresses of exactly one section. index is either a position already checked by
// cmd_server or -2, in which case the label is resolved here. Each path sends one reply.
void server_change_addresses(int fd, long index, const char *label, const char *addresses, int state)
{
    if (index == -2) {
        // "all" names every section in the other form of the command; an address list needs a
        // single target.
        if (strcmp(label, "all") == 0) {
            ctl_reply_error(fd, "Can't use label \"all\" to change server addresses.");
            return;
        }
        int n = count_label(label);
        // Both wrong counts are refused before anything changes: with a label shared by two
        // sections, find_label would silently pick the first.
        if (n != 1) {
            ctl_reply_error(fd, n > 1 ? "server label must be unique to change server addresses."
                                      : "Bad server label.");
            return;
        }
        index = find_label(label);
    }
    std::vector<in_addr> addrs;
    if (!parse_address_list(addresses, &addrs)) {
        ctl_reply_error(fd, "Bad server ip");
        return;
    }
    // The error code decides the text: a timeout on the server data and lack of memory are told
    // apart, and any other nonzero code is put down to the status thread.
    int rc = change_servers(int(index), addrs, state);
    if (rc == 0)
        ctl_reply_success(fd);
    else if (rc == ETIMEDOUT)
        ctl_reply_error(fd, "Timed out while trying to gain access to server data.");
    else if (rc == ENOMEM)
        ctl_reply_error(fd, NO_MEMORY);
    else
        ctl_reply_error(fd, "Could not start up or signal server status thread.");
}

void cmd_server(int fd)
{
    // All three fields are read before server_list is looked at. A read may let the command lock
    // go while it waits, and an index or label checked before that could be out of date
    // afterwards.
    ctl_string label, addrs;
    uint16_t action;
    if (ctl_read_string(fd, &label, 65534) != CTL_READ_OK || label.absent) {
        ctl_reply_error(fd, "Error reading server label.");
        return;
    }
    if (ctl_read_u16(fd, &action) != CTL_READ_OK) {
        ctl_reply_error(fd, "Missing up|down|retest.");
        return;
    }
    // Absent addresses are valid here and select the plain state change further down; only a
    // failed read is an error.
    if (ctl_read_string(fd, &addrs, 65534) != CTL_READ_OK) {
        ctl_reply_error(fd, "Error reading DNS addresses.");
        return;
    }
    long index = label_index(label.text.get());
    // A numeric label must be a position from 0 to size - 1. The marker -2 is let through because
    // it stands for a name, which is checked later.
    if (index != -2 && (index < 0 || index >= long(server_list.size()))) {
        ctl_reply_error(fd, "Server index out of range.");
        return;
    }
    if (action < 1 || action > 3) {
        ctl_reply_error(fd, "Bad command.");
        return;
    }
    // Actions 1, 2 and 3 become the states 1, 0 and -1. The range check above must come first, as
    // any other number would also end up as -1.
    int state = action == 1 ? 1 : action == 2 ? 0 : -1;
    if (!addrs.absent) {
        server_change_addresses(fd, index, label.text.get(), addrs.text.get(), state);
        return;
    }
    // "all" is recognised only as a name, so it passes without a section having that label.
    bool all = index == -2 && strcmp(label.text.get(), "all") == 0;
    if (index == -2 && !all && count_label(label.text.get()) == 0) {
        ctl_reply_error(fd, "Bad server label.");
        return;
    }
    // A section is chosen either by index with a null label or by label with index -1; "all"
    // passes -1 and null together. A label shared by several sections is accepted here, unlike
    // when addresses change.
    int rc = index >= 0 ? mark_section(int(index), nullptr, state)
                        : mark_section(-1, all ? nullptr : label.text.get(), state);
    if (rc != 0)
        ctl_reply_error(fd, "Could not start up or signal server status thread.");
    else
        ctl_reply_success(fd);
}

void cmd_record(int fd)
{
    uint16_t action;
    ctl_string name;
    std::array<unsigned char, 256> rhn;
    // The || operators keep the reads in the client's field order and stop at the first failure,
    // so a later field is never taken from the wrong position.
    if (ctl_read_u16(fd, &action) != CTL_READ_OK || ctl_read_string(fd, &name, 255) != CTL_READ_OK ||
        name.absent) {
        ctl_reply_error(fd, MALFORMED);
        return;
    }
    // The name is converted before the action is examined, so a request with both wrong gets the
    // error about the name.
    if (!convert_name(fd, name, rhn.data()))
        return;
    if (action == 1)
        cache_delete_name(process_cache(), rhn.data());
    else if (action == 2)
        cache_invalidate_name(process_cache(), rhn.data());
    else {
        ctl_reply_error(fd, "Bad command.");
        return;
    }
    ctl_reply_success(fd);
}

void cmd_source(int fd)
{
    ctl_string file, owner;
    uint32_t ttl;
    uint16_t aliases, dflags;
    std::array<unsigned char, 256> rhn;
    if (ctl_read_string(fd, &file, 65534) != CTL_READ_OK || file.absent) {
        ctl_reply_error(fd, "Bad filename name.");
        return;
    }
    if (ctl_read_string(fd, &owner, 255) != CTL_READ_OK || owner.absent ||
        ctl_read_u32(fd, &ttl) != CTL_READ_OK || ctl_read_u16(fd, &aliases) != CTL_READ_OK ||
        ctl_read_u16(fd, &dflags) != CTL_READ_OK) {
        ctl_reply_error(fd, MALFORMED);
        return;
    }
    if (!convert_name(fd, owner, rhn.data()))
        return;
    // DF_NEGATIVE marks a whole name as having no data, as cmd_neg does, which contradicts loading
    // records for it. It is refused before the file is touched.
    if (dflags & DF_NEGATIVE) {
        ctl_reply_error(fd, "Bad cache flags.");
        return;
    }
    config_message errmsg;
    bool ok = source_hosts_file(file.text.get(), rhn.data(), int32_t(ttl), dflags, aliases != 0, &errmsg);
    reply_result(fd, ok, errmsg);
}

// Longest RFC 3597 text ADD takes (the field's limit).
constexpr size_t ADD_TEXT_MAX = 65534;

// The record of ADD for any other data type: its data in the RFC 3597 text
// form. False after replying.
bool add_read_generic(int fd, int type, cent_t *cent, int32_t ttl)
{
    ctl_string text;
    if (ctl_read_string(fd, &text, ADD_TEXT_MAX) != CTL_READ_OK || text.absent) {
        ctl_reply_error(fd, MALFORMED);
        return false;
    }
    // Held on the heap and owned by block, so each return below frees it.
    unique_malloc<unsigned char> block(static_cast<unsigned char *>(malloc(RDATA_MAX)));
    unsigned char *data = block.get();
    if (!data) {
        ctl_reply_error(fd, NO_MEMORY);
        return false;
    }
    size_t len = 0;
    bool ok = false;
    // The client chooses type and text independently, so the decoded bytes are checked against the
    // type before they enter the entry. Each failing branch sends its own reply, and only the last
    // one reports success.
    if (const char *bad = parse_rdata_text(text.text.get(), text.length, data, &len))
        ctl_reply_error(fd, bad);
    else if (!rdata_fits_type(type, data, len))
        ctl_reply_error(fd, "Record data that does not fit its type.");
    else if (!add_cent_rr(cent, type, ttl, 0, CF_LOCAL, int32_t(len), data))
        ctl_reply_error(fd, NO_MEMORY);
    else
        ok = true;
    return ok;
}

// Reads the type-specific data of ADD into the entry; false after replying.
bool add_read_records(int fd, int type, cent_t *cent, int32_t ttl)
{
    // These six types have field layouts of their own, read below; any other type arrives as text.
    if (type != T_A && type != T_AAAA && type != T_MX && type != T_NS && type != T_CNAME && type != T_PTR)
        return add_read_generic(fd, type, cent, ttl);
    if (type == T_A || type == T_AAAA) {
        uint16_t count;
        if (ctl_read_u16(fd, &count) != CTL_READ_OK || count == 0) {
            ctl_reply_error(fd, "Bad arg.");
            return false;
        }
        // The addresses follow the count as raw bytes without separators: an A request with count
        // 2 carries 8 bytes, an AAAA request 32.
        size_t size = type == T_A ? 4 : 16;
        for (unsigned i = 0; i < count; i++) {
            std::array<unsigned char, 16> addr;
            // A failure partway leaves the earlier addresses in cent. That does no harm to the
            // cache, because cmd_add merges the entry only after this function returns true.
            if (!ctl_read_exact(fd, addr.data(), size)) {
                ctl_reply_error(fd, "Bad arg.");
                return false;
            }
            if (!add_cent_rr(cent, type, ttl, 0, CF_LOCAL, int32_t(size), addr.data())) {
                ctl_reply_error(fd, NO_MEMORY);
                return false;
            }
        }
        return true;
    }
    // Room for the two leading bytes of an MX record and a converted name after them.
    std::array<unsigned char, 2 + 256> data;
    size_t prefix = 0;
    if (type == T_MX) {
        // The two bytes are stored as received, without conversion, since record data keeps the
        // network byte order in which they arrive.
        if (!ctl_read_exact(fd, data.data(), 2)) {
            ctl_reply_error(fd, "Bad arg.");
            return false;
        }
        prefix = 2;
    } else if (type != T_NS && type != T_CNAME && type != T_PTR) {
        ctl_reply_error(fd, "Bad arg.");
        return false;
    }
    ctl_string target;
    if (ctl_read_string(fd, &target, 255) != CTL_READ_OK || target.absent) {
        ctl_reply_error(fd, MALFORMED);
        return false;
    }
    if (!convert_name(fd, target, data.data() + prefix))
        return false;
    // The stored length covers the prefix and the name only, not the whole buffer: 2 plus the
    // name's length for MX, the name's length alone for the others.
    int32_t len = int32_t(prefix) + rhn_length(data.data() + prefix);
    if (!add_cent_rr(cent, type, ttl, 0, CF_LOCAL, len, data.data())) {
        ctl_reply_error(fd, NO_MEMORY);
        return false;
    }
    return true;
}

// A name whose first label is "*": its parent must already be cached and
// gets DF_WILD. False after replying.
bool add_mark_wildcard(int fd, const unsigned char *rhn)
{
    // A converted name holds each label behind its length byte, so "*.example.org" starts with 1
    // and '*', and rhn + 2 is "example.org". Other names need no parent and pass at once.
    if (!(rhn[0] == 1 && rhn[1] == '*'))
        return true;
    if (cache_add_dflags(process_cache(), rhn + 2, DF_WILD))
        return true;
    ctl_reply_error(fd, "Before defining records for a name with a wildcard you must first define some "
                        "records for the name with '*.' removed.");
    return false;
}

// Builds the entry apart from the cache and merges it in one step. Reading the records may let the
// command lock go, and this way other commands see nothing of a half-received entry.
void cmd_add(int fd)
{
    uint16_t type, dflags;
    uint32_t ttl;
    ctl_string name;
    std::array<unsigned char, 256> rhn;
    if (ctl_read_u16(fd, &type) != CTL_READ_OK || ctl_read_string(fd, &name, 255) != CTL_READ_OK ||
        name.absent || ctl_read_u32(fd, &ttl) != CTL_READ_OK || ctl_read_u16(fd, &dflags) != CTL_READ_OK) {
        ctl_reply_error(fd, MALFORMED);
        return;
    }
    if (!convert_name(fd, name, rhn.data()))
        return;
    if (dflags & DF_NEGATIVE) {
        ctl_reply_error(fd, "Bad cache flags.");
        return;
    }
    // Types the cache has no place for are refused before an entry is built.
    if (cache_index(type) < 0) {
        ctl_reply_error(fd, "Bad arg.");
        return;
    }
    cent_t cent;
    // The entry itself gets no ttl here; the client's ttl goes to each record that is added.
    if (!cent_init(&cent, rhn.data(), 0, 0, dflags)) {
        ctl_reply_error(fd, NO_MEMORY);
        return;
    }
    // The parent of a wildcard is marked after the records have been read and before the merge, so
    // a wildcard name without a cached parent never enters the cache. Either helper has already
    // replied when it returns false.
    if (add_read_records(fd, type, &cent, int32_t(ttl)) && add_mark_wildcard(fd, rhn.data())) {
        if (cache_merge(process_cache(), &cent))
            ctl_reply_success(fd);
        else
            ctl_reply_error(fd, NO_MEMORY);
    }
    // Reached on success and failure alike once cent_init has succeeded; a return added in between
    // would leak the entry.
    cent_release(&cent);
}

void cmd_neg(int fd)
{
    // The name comes before the type here, the reverse of ADD.
    ctl_string name;
    uint16_t type;
    uint32_t ttl;
    std::array<unsigned char, 256> rhn;
    if (ctl_read_string(fd, &name, 255) != CTL_READ_OK || name.absent ||
        ctl_read_u16(fd, &type) != CTL_READ_OK || ctl_read_u32(fd, &ttl) != CTL_READ_OK) {
        ctl_reply_error(fd, MALFORMED);
        return;
    }
    if (const char *err = parse_text_name(name.text.get(), name.length, rhn.data())) {
        if (debug_on)
            log_debug("NEG: received bad domain name.\n");
        ctl_reply_error(fd, err);
        return;
    }
    // T_ANY denies the whole name, so it needs no cache index; another type denies only its own
    // record set.
    bool whole = type == T_ANY;
    if (!whole && cache_index(type) < 0) {
        if (debug_on)
            log_debug("NEG: received bad record type.\n");
        ctl_reply_error(fd, "Bad record type.");
        return;
    }
    cent_t cent;
    // For a whole name the ttl and the negative flag belong to the entry. For one type the entry
    // stays plain, and the ttl and flag go on the record set added below.
    bool ok = whole ? cent_init(&cent, rhn.data(), int32_t(ttl), 0, DF_NEGATIVE | DF_LOCAL)
                    : cent_init(&cent, rhn.data(), 0, 0, 0);
    if (!ok) {
        ctl_reply_error(fd, NO_MEMORY);
        return;
    }
    // A whole-name entry gets no record set. If adding the set fails, the merge is skipped and the
    // cache stays as it was.
    ok = (whole || add_cent_rrset_by_type(&cent, type, int32_t(ttl), 0, CF_NEGATIVE | CF_LOCAL)) &&
         cache_merge(process_cache(), &cent);
    cent_release(&cent);
    if (ok)
        ctl_reply_success(fd);
    else
        ctl_reply_error(fd, NO_MEMORY);
}

void cmd_config(int fd)
{
    ctl_string file;
    if (ctl_read_string(fd, &file, 65534) != CTL_READ_OK) {
        ctl_reply_error(fd, "Bad filename name.");
        return;
    }
    config_message errmsg;
    // A missing file name is allowed and passed on as null, whereas INCLUDE insists on one.
    bool ok = reload_config(file.absent ? nullptr : file.text.get(), &errmsg);
    reply_result(fd, ok, errmsg);
}

void cmd_include(int fd)
{
    ctl_string file;
    if (ctl_read_string(fd, &file, 65534) != CTL_READ_OK || file.absent) {
        ctl_reply_error(fd, "Bad filename name.");
        return;
    }
    config_message errmsg;
    bool ok = read_config_file(file.text.get(), nullptr, nullptr, 0, &errmsg);
    reply_result(fd, ok, errmsg);
}

void cmd_eval(int fd)
{
    ctl_string text;
    if (ctl_read_string(fd, &text, 65534) != CTL_READ_OK) {
        ctl_reply_error(fd, "Bad input string.");
        return;
    }
    config_message errmsg;
    // An absent field has a null text pointer, so an empty text is parsed in its place.
    bool ok = parse_config(nullptr, text.absent ? "" : text.text.get(), nullptr, nullptr, 0, &errmsg);
    reply_result(fd, ok, errmsg);
}

// Builds the EMPTY filter from entries separated by zero bytes; false after
// replying.
bool empty_build_filter(int fd, const ctl_string &s, std::vector<name_policy_entry> *filter)
{
    size_t pos = 0;
    // The body runs before the test, so a field of length zero still goes through the name
    // conversion once, as an empty entry.
    do {
        const char *entry = s.text.get() + pos;
        size_t len = strnlen(entry, s.length - pos);
        // Steps over the entry and its zero byte. For "-a.org", a zero byte and "b.org" (12 bytes)
        // pos goes from 0 to 7 and then to 13, which ends the loop.
        pos += len + 1;
        int16_t rule = CW_INCLUDED;
        // A leading '-' excludes the name and '+' includes it, as does no sign. The sign is
        // removed because it isn't part of the name.
        if (len && (entry[0] == '-' || entry[0] == '+')) {
            rule = entry[0] == '-' ? CW_EXCLUDED : CW_INCLUDED;
            entry++, len--;
        }
        // ".org" is treated as "org", but a lone "." keeps its dot, since it is the root name and
        // would otherwise become empty.
        if (len > 1 && entry[0] == '.')
            entry++, len--;
        std::array<unsigned char, 256> rhn;
        if (const char *err = parse_text_name(entry, len, rhn.data())) {
            if (debug_on)
                log_debug("EMPTY: received bad domain name: %s\n", err);
            ctl_reply_error(fd, err);
            return false;
        }
        // Growing the list can throw. Caught here, it becomes an error reply; left to escape from
        // the connection's thread, it would end the process.
        try {
            filter->push_back({{rhn.data(), rhn.data() + rhn_length(rhn.data())}, 0, rule});
        } catch (const std::bad_alloc &) {
            ctl_reply_error(fd, NO_MEMORY);
            return false;
        }
    } while (pos < s.length);
    return true;
}

void cmd_empty(int fd)
{
    ctl_string filters;
    if (ctl_read_string(fd, &filters, 65534) != CTL_READ_OK) {
        ctl_reply_error(fd, "Bad arguments.");
        return;
    }
    std::vector<name_policy_entry> filter;
    // Entries are all converted before anything is removed, so one bad name leaves the cache
    // untouched.
    if (!filters.absent && !empty_build_filter(fd, filters, &filter))
        return;
    // An absent field is passed as a null filter, not as an empty list, so the two can be told
    // apart.
    bool ok = cache_remove_matching(process_cache(), filters.absent ? nullptr : &filter);
    if (ok)
        ctl_reply_success(fd);
    else
        ctl_reply_error(fd, "Could not lock the cache.");
}

void cmd_dump(int fd)
{
    ctl_string name;
    if (ctl_read_string(fd, &name, 255) != CTL_READ_OK) {
        ctl_reply_error(fd, "Bad domain name.");
        return;
    }
    std::array<unsigned char, 256> rhn;
    bool exact = true;
    if (!name.absent) {
        const char *text = name.text.get();
        size_t len = name.length;
        // A leading dot asks for matching entries instead of one name: ".example.org" clears exact
        // and converts "example.org". A lone "." remains an exact request for the root.
        if (len > 1 && text[0] == '.') {
            exact = false;
            text++, len--;
        }
        if (const char *err = parse_text_name(text, len, rhn.data())) {
            ctl_reply_error(fd, err);
            return;
        }
    }
    // Every error the client should see as such has to be sent before this status.
    if (!ctl_reply_success(fd))
        return;
    // rhn is filled only when a name was given, hence the null otherwise.
    int rc = cache_dump(process_cache(), fd, name.absent ? nullptr : rhn.data(), exact);
    // Zero means that nothing was found. The status is already out, so this is told as ordinary
    // text, with the name as the client typed it, leading dot included.
    if (rc == 0) {
        rc = name.absent ? fd_printf(fd, "Could not find %s%s in the cache.\n", "any entries", "")
                           : fd_printf(fd, "Could not find %s%s in the cache.\n",
                                       exact ? "" : "any entries matching ", name.text.get());
    }
    // rc holds the result of the dump or, when nothing was found, of the message that replaced it,
    // so this one test covers both.
    if (rc < 0 && debug_on)
        log_debug("Error writing to control socket: %s\n", strerror(errno));
}

// Writes the figures; with the flag set, zeroes the counters after reading them.
void cmd_stats(int fd)
{
    uint16_t reset;
    if (ctl_read_u16(fd, &reset) != CTL_READ_OK) {
        ctl_reply_error(fd, "Bad stats request.");
        return;
    }
    // The figures are copied before the reset and written from the copy, so the client gets the
    // values from before the zeroing. The reset takes effect even if the reply then fails.
    std::vector<stats_figure> figures = stats_figures();
    if (reset)
        stats_figures_reset();
    if (ctl_reply_success(fd) && stats_write(fd, figures) < 0 && debug_on)
        log_debug("Error writing to control socket: %s\n", strerror(errno));
}

// The commands by number, with the debug line naming them.
struct ctl_command {
    const char *received; // debug message on receipt
    void (*run)(int fd);  // handler
};

// The position sets the command number: the first entry is command 1. Reordering or inserting
// entries changes what existing clients' codes mean, so new commands belong at the end.
constexpr ctl_command ctl_commands[] = {
    {"Received STATUS query.\n", cmd_status},   {"Received SERVER command.\n", cmd_server},
    {"Received RECORD command.\n", cmd_record}, {"Received SOURCE command.\n", cmd_source},
    {"Received ADD command.\n", cmd_add},       {"Received NEG command.\n", cmd_neg},
    {"Received CONFIG command.\n", cmd_config}, {"Received INCLUDE command.\n", cmd_include},
    {"Received EVAL command.\n", cmd_eval},     {"Received EMPTY command.\n", cmd_empty},
    {"Received DUMP command.\n", cmd_dump},     {"Received STATS command.\n", cmd_stats},
};

} // namespace

// Called through ctl_command_run with the low byte of the command code, while the command lock is
// held.
void ctl_run_command(int fd, unsigned command)
{
    // Zero must be refused too: command is unsigned, so 0 - 1 would wrap to a huge index.
    if (command < 1 || command > std::size(ctl_commands)) {
        ctl_reply_error(fd, "Unknown command.");
        return;
    }
    const ctl_command &c = ctl_commands[command - 1];
    if (debug_on)
        log_debug("%s", c.received);
    c.run(fd);
}
