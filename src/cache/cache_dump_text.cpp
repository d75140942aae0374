// Texts of the cache dump: the age stamp of a line and the record data
// rendered per type. Record data may come from the disk cache file, so every
// name and length inside it is checked against the data's end before use; a
// record that does not fit its type's layout is shown as hex bytes.
#include <arpa/inet.h>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cache/cache_dump.h"
#include "dns/dns.h"

namespace {

// Records whose age is below this many seconds (half a year) get the short
// time text without the year.
constexpr int64_t SHORT_TIME_SPAN = 15768000;
constexpr char BLANK_TIME[] = "                  "; // 18 spaces

// Text being built into a fixed buffer.
struct text_out {
    char *buf;   // destination, always terminated
    size_t size; // its size in bytes
    size_t used; // characters written
    bool ok;     // everything so far fitted
};

// Unread rest of a record's data.
struct rdata_cursor {
    const unsigned char *p; // next byte
    size_t left;            // bytes left
    bool ok;                // no item ran past the end
};

__attribute__((format(printf, 2, 3))) void out_printf(text_out *o, const char *format, ...)
{
    if (!o->ok)
        return;
    va_list ap;
    va_start(ap, format);
    size_t room = o->size - o->used;
    int n = vsnprintf(o->buf + o->used, room, format, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= room) {
        o->ok = false;
        o->buf[o->used] = '\0';
        return;
    }
    o->used += size_t(n);
}

const unsigned char *take_bytes(rdata_cursor *c, size_t n)
{
    if (!c->ok || c->left < n) {
        c->ok = false;
        return nullptr;
    }
    const unsigned char *at = c->p;
    c->p += n;
    c->left -= n;
    return at;
}

unsigned take_u16(rdata_cursor *c)
{
    const unsigned char *p = take_bytes(c, 2);
    return p ? get_u16(p) : 0;
}

unsigned long take_u32(rdata_cursor *c)
{
    const unsigned char *p = take_bytes(c, 4);
    return p ? get_u32(p) : 0;
}

// An rhn that ends within the data (labels of 1..63 bytes, at most 256 bytes).
const unsigned char *take_name(rdata_cursor *c)
{
    if (!c->ok)
        return nullptr;
    size_t off = 0;
    for (;;) {
        if (off >= c->left || off >= size_t(RHN_BUF_SIZE)) {
            c->ok = false;
            return nullptr;
        }
        unsigned len = c->p[off];
        if (len == 0)
            break;
        if (len > unsigned(RHN_MAX_LABEL)) {
            c->ok = false;
            return nullptr;
        }
        off += 1 + len;
    }
    return take_bytes(c, off + 1);
}

void out_name(text_out *o, rdata_cursor *c)
{
    const unsigned char *name = take_name(c);
    if (!name)
        return;
    std::array<char, RR_TEXT_SIZE> text;
    out_printf(o, "%s", rhn_to_text(name, text.data(), text.size()));
}

// One character-string in double quotes.
void out_char_string(text_out *o, rdata_cursor *c)
{
    const unsigned char *len = take_bytes(c, 1);
    const unsigned char *bytes = len ? take_bytes(c, *len) : nullptr;
    if (!bytes || !o->ok)
        return;
    out_printf(o, "\"");
    int n = o->ok ? string_escape_text(bytes, *len, o->buf + o->used, o->size - o->used) : -1;
    if (n < 0) {
        o->ok = false;
        return;
    }
    o->used += size_t(n);
    out_printf(o, "\"");
}

void out_address(text_out *o, rdata_cursor *c, int family, size_t len)
{
    const unsigned char *addr = take_bytes(c, len);
    std::array<char, INET6_ADDRSTRLEN> text;
    if (!addr || !inet_ntop(family, addr, text.data(), text.size())) {
        o->ok = false;
        return;
    }
    out_printf(o, "%s", text.data());
}

void out_loc(text_out *o, rdata_cursor *c)
{
    std::array<char, RR_TEXT_SIZE> text;
    const unsigned char *data = c->left == 16 ? take_bytes(c, 16) : nullptr;
    if (!data || !loc_to_text(data, text.data(), text.size())) {
        o->ok = false;
        return;
    }
    out_printf(o, "%s", text.data());
}

// The rest of the data as hex, only when all of it fits.
void out_hex_rest(text_out *o, rdata_cursor *c)
{
    size_t need = c->left ? 3 * c->left - 1 : 0;
    if (!o->ok || need >= o->size - o->used) {
        o->ok = false;
        return;
    }
    hex_dump_text(c->p, c->left, o->buf + o->used, o->size - o->used);
    o->used += need;
    take_bytes(c, c->left);
}

// Renders the data by its type's layout; false for types shown as hex.
bool render_typed(int type, rdata_cursor *c, text_out *o)
{
    switch (type) {
    case T_A:
        out_address(o, c, AF_INET, 4);
        return true;
    case T_AAAA:
        out_address(o, c, AF_INET6, 16);
        return true;
    case T_NS: case T_MD: case T_MF: case T_CNAME: case T_MB: case T_MG: case T_MR: case T_PTR:
        out_name(o, c);
        return true;
    case T_SOA: {
        out_name(o, c);
        out_printf(o, " ");
        out_name(o, c);
        std::array<unsigned long, 5> v;
        for (unsigned long &x : v)
            x = take_u32(c);
        out_printf(o, " %lu %lu %lu %lu %lu", v[0], v[1], v[2], v[3], v[4]);
        return true;
    }
    case T_MINFO: case T_RP:
        out_name(o, c);
        out_printf(o, " ");
        out_name(o, c);
        return true;
    case T_MX: case T_AFSDB: case T_RT: case T_KX:
        out_printf(o, "%u ", take_u16(c));
        out_name(o, c);
        return true;
    case T_PX:
        out_printf(o, "%u ", take_u16(c));
        out_name(o, c);
        out_printf(o, " ");
        out_name(o, c);
        return true;
    case T_SRV: {
        unsigned prio = take_u16(c), weight = take_u16(c), port = take_u16(c);
        out_printf(o, "%u %u %u ", prio, weight, port);
        out_name(o, c);
        return true;
    }
    case T_HINFO: case T_TXT:
        for (bool first = true; c->ok && c->left > 0; first = false) {
            if (!first)
                out_printf(o, " ");
            out_char_string(o, c);
        }
        return true;
    case T_NAPTR: {
        unsigned order = take_u16(c), pref = take_u16(c);
        out_printf(o, "%u %u ", order, pref);
        for (int i = 0; i < 3; i++) {
            out_char_string(o, c);
            out_printf(o, " ");
        }
        out_name(o, c);
        return true;
    }
    case T_LOC:
        out_loc(o, c);
        return true;
    case T_NXT:
        out_name(o, c);
        out_printf(o, " ");
        out_hex_rest(o, c);
        return true;
    default:
        return false;
    }
}

} // namespace

char *cache_time_text(int32_t ts, int32_t now, char *buf)
{
    memcpy(buf, BLANK_TIME, sizeof BLANK_TIME);
    if (ts == 0)
        return buf;
    time_t t = ts;
    tm local;
    if (!localtime_r(&t, &local))
        return buf;
    int64_t age = int64_t(now) - int64_t(ts);
    size_t n = age < 0 || age >= SHORT_TIME_SPAN ? strftime(buf, TIME_TEXT_SIZE, "%Y/%m/%d %T", &local)
                                                  : strftime(buf, TIME_TEXT_SIZE, "    %m/%d %T", &local);
    if (n == 0)
        memcpy(buf, BLANK_TIME, sizeof BLANK_TIME);
    return buf;
}

char *hex_dump_text(const unsigned char *data, size_t len, char *buf, size_t size)
{
    if (size == 0)
        return buf;
    buf[0] = '\0';
    size_t used = 0;
    for (size_t i = 0; i < len; i++) {
        size_t item = i == 0 ? 2 : 3;
        if (used + item < size) {
            snprintf(buf + used, size - used, i == 0 ? "%02x" : " %02x", data[i]);
            used += item;
            continue;
        }
        if (used < 6) {
            size_t dots = size - 1 < 3 ? size - 1 : 3;
            memset(buf, '.', dots);
            buf[dots] = '\0';
            return buf;
        }
        // Replace the last item by " ..."; when only the terminator's byte
        // is left that takes the last two items.
        used -= 3;
        if (used + 4 >= size)
            used -= 3;
        memcpy(buf + used, " ...", 5);
        return buf;
    }
    return buf;
}

int string_escape_text(const unsigned char *bytes, size_t len, char *buf, size_t size)
{
    size_t used = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = bytes[i];
        bool printable = c >= 0x20 && c < 0x7f;
        size_t need = !printable ? 4 : c == '"' || c == '\\' ? 2 : 1;
        if (used + need >= size)
            return -1;
        if (!printable) {
            snprintf(buf + used, 5, "\\%03o", c);
        } else {
            if (need == 2)
                buf[used] = '\\';
            buf[used + need - 1] = char(c);
        }
        used += need;
    }
    if (used >= size)
        return -1;
    buf[used] = '\0';
    return int(used);
}

char *rr_data_text(int type, const unsigned char *data, size_t len, char *buf, size_t size)
{
    if (size == 0)
        return buf;
    buf[0] = '\0';
    text_out out{buf, size, 0, true};
    rdata_cursor cursor{data, len, true};
    if (render_typed(type, &cursor, &out) && out.ok && cursor.ok && cursor.left == 0)
        return buf;
    return hex_dump_text(data, len, buf, size);
}
