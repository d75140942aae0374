// Unit helpers: conversions of domain names between the rhn form and dotted
// text, reverse-lookup names, and IPv4 address texts.
#include "dns/helpers.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.h"

// Works on names stored as length-prefixed labels, with rhn_length finding where each one ends:
// copying, comparing and key building measure first, then handle a counted run of bytes.
// rhn_length has no error result, so a value above 256 is the sign of a damaged name, which rhncpy
// and rhn_equal test for. No state is kept between calls; converted names and texts go to buffers
// the caller provides.
int rhn_length(const unsigned char *name)
{
    // The walk stops once it has passed the longest valid name, so a damaged
    // name yields a length above 256 instead of a read far past the buffer.
    int len = 0;
    while (len < RHN_BUF_SIZE) {
        unsigned c = name[len];
        if (c == 0)
            return len + 1;
        len += int(c) + 1;
    }
    return len + 1;
}

int rhncpy(unsigned char *dst, const unsigned char *src)
{
    int len = rhn_length(src);
    if (len > RHN_BUF_SIZE)
        fatal_inconsistency("helpers", __LINE__, "rhncpy: src too long!");
    std::memcpy(dst, src, size_t(len));
    return len;
}

static unsigned char fold_case(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool rhn_equal(const unsigned char *a, const unsigned char *b)
{
    // Equal lengths of at most 256 keep the loop inside both names; a damaged name equals nothing,
    // not even itself. Folding leaves valid length bytes alone, since they stop at 63 and 'A' is
    // 65.
    int len = rhn_length(a);
    if (len > RHN_BUF_SIZE || len != rhn_length(b))
        return false;
    for (int i = 0; i < len; i++)
        if (fold_case(a[i]) != fold_case(b[i]))
            return false;
    return true;
}

bool text_to_rhn(const char *text, unsigned char *dst)
{
    if (std::strcmp(text, ".") == 0) {
        dst[0] = 0;
        return true;
    }
    if (text[0] == '\0')
        return false;
    size_t i = 0;
    int j = 0; // next output index
    while (text[i] != '\0') {
        if (text[i] == '.')
            return false; // empty label
        // The length byte's place is skipped here and filled once the label has ended: "a.bc."
        // becomes 1 a 2 b c 0.
        int len_at = j++;
        int n = 0;
        for (; text[i] != '\0' && text[i] != '.'; i++, n++) {
            // Label bytes stop at index 254, which leaves index 255 for the closing zero.
            if (n >= RHN_MAX_LABEL || j > RHN_BUF_SIZE - 2)
                return false;
            dst[j++] = static_cast<unsigned char>(text[i]);
        }
        if (text[i] != '.')
            return false; // last label not closed by a dot
        i++;
        dst[len_at] = static_cast<unsigned char>(n);
    }
    dst[j] = 0;
    return true;
}

const char *parse_text_name(const char *text, size_t len, unsigned char *dst)
{
    // A lone dot is the root, whether len or a terminator ends the text; ".." goes on to the empty
    // element error.
    if (len > 0 && text[0] == '.' && (len == 1 || text[1] == '\0')) {
        dst[0] = 0;
        return nullptr;
    }
    size_t i = 0;
    int j = 0; // next output index
    while (i < len && text[i] != '\0') {
        if (text[i] == '.')
            return "Empty name element in domain name";
        int len_at = j++;
        int n = 0;
        for (; i < len && text[i] != '\0' && text[i] != '.'; i++, n++) {
            if (n >= RHN_MAX_LABEL || j > RHN_BUF_SIZE - 2)
                return "Domain name element too long";
            dst[j++] = static_cast<unsigned char>(text[i]);
        }
        dst[len_at] = static_cast<unsigned char>(n);
        // The dot is skipped only when present, so "a.b" and "a.b." give the same name.
        if (i < len && text[i] == '.')
            i++;
    }
    dst[j] = 0;
    if (j == 0)
        return "Empty domain name not allowed";
    return nullptr;
}

// Ends a text cut at output index j: at most three dots mark the cut and the
// text ends no later than index size - 1 (it never leaves unwritten bytes).
static char *cut_text(char *buf, size_t size, size_t j)
{
    // With size 10 and j 8 the end is index 9 and the dots overwrite 6 to 8; with j 2 they take 2
    // to 4.
    size_t end = j + 3 < size - 1 ? j + 3 : size - 1;
    buf[end] = '\0';
    for (size_t k = end; k > 0 && end - k < 3; k--)
        buf[k - 1] = '.';
    return buf;
}

char *rhn_to_text(const unsigned char *name, char *buf, size_t size)
{
    if (size == 0)
        return nullptr;
    if (name[0] == 0) {
        std::snprintf(buf, size, "%s", ".");
        return buf;
    }
    size_t j = 0; // next output index
    for (size_t i = 0; name[i] != 0;) {
        unsigned len = name[i++];
        for (unsigned k = 0; k < len; k++) {
            unsigned char c = name[i++];
            // A character is written only if the label's dot and the terminator still fit behind
            // it, so the dot below needs no check. A plain byte needs j + 2 below size, a
            // backslashed one j + 3, an octal one j + 5.
            if (j + 2 >= size)
                return cut_text(buf, size, j);
            if (c > ' ' && c < 0x7f) {
                if (c == '.' || c == '\\' || c == '"') {
                    if (j + 3 >= size)
                        return cut_text(buf, size, j);
                    buf[j++] = '\\';
                }
                buf[j++] = char(c);
            } else {
                if (j + 5 >= size)
                    return cut_text(buf, size, j);
                std::snprintf(buf + j, 5, "\\%03o", c);
                j += 4;
            }
        }
        buf[j++] = '.';
    }
    buf[j] = '\0';
    return buf;
}

// Appends formatted text at *used in the 256-byte buf; false when it does not fit.
static bool append_text(char *buf, size_t *used, const char *format, unsigned a, unsigned b)
{
    size_t room = RHN_BUF_SIZE - *used;
    int n = std::snprintf(buf + *used, room, format, a, b);
    if (n < 0 || size_t(n) >= room)
        return false;
    *used += size_t(n);
    return true;
}

bool reverse_name(const unsigned char *addr, int type, char *buf)
{
    if (type == 1) {
        int n = std::snprintf(buf, RHN_BUF_SIZE, "%u.%u.%u.%u.in-addr.arpa.", addr[3], addr[2], addr[1], addr[0]);
        return n > 0 && n < RHN_BUF_SIZE;
    }
    if (type != 28)
        return false;
    size_t used = 0;
    buf[0] = '\0';
    // Runs from the last byte, low half first: 0x2a gives "a.2.". The 32 digits and their dots
    // take 64 of the 73 characters.
    for (int i = 15; i >= 0; i--)
        if (!append_text(buf, &used, "%x.%x.", addr[i] & 0x0fu, unsigned(addr[i]) >> 4))
            return false;
    int n = std::snprintf(buf + used, RHN_BUF_SIZE - used, "%s", "ip6.arpa.");
    return n > 0 && size_t(n) < RHN_BUF_SIZE - used;
}

int parse_ipv4(const char *text, in_addr *addr) { return inet_aton(text, addr); }

const char *ipv4_to_text(in_addr addr, char *buf, size_t size)
{
    if (!inet_ntop(AF_INET, &addr, buf, socklen_t(size))) {
        std::array<char, 128> err;
        log_at(LOG_ERR, "inet_ntop: %s", strerror_r(errno, err.data(), err.size()));
        // This constant replaces buf, so callers must use the returned pointer.
        return "?.?.?.?";
    }
    return buf;
}

std::string name_type_key(const unsigned char *name, int type)
{
    // The explicit length keeps the name's final zero in the key; type 28 then adds 0x00 0x1c. For
    // one type, names that rhn_equal matches share a key.
    std::string key(reinterpret_cast<const char *>(name), size_t(rhn_length(name)));
    for (char &c : key)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    key.push_back(char(type >> 8));
    key.push_back(char(type & 0xff));
    return key;
}
