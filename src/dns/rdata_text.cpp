// The RFC 3597 text form of record data: "\# LENGTH HEX" read into bytes.
#include "dns/rdata_text.h"

namespace {

// Reads record data in one pass over a bounded text: the marker, the decimal length, then hex
// pairs checked against that length. On an error *len stays unset, though out may already hold
// some bytes.
bool blank(char c) { return c == ' ' || c == '\t'; }

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

const char *parse_rdata_text(const char *text, size_t n, unsigned char *out, size_t *len)
{
    const char *p = text, *end = text + n;
    while (p < end && blank(*p))
        p++;
    if (end - p < 2 || p[0] != '\\' || p[1] != '#')
        return "record data must start with \\#";
    p += 2;
    if (p == end || !blank(*p))
        return "expected a blank and the data length after \\#";
    while (p < end && blank(*p))
        p++;
    size_t length = 0;
    const char *digits = p;
    for (; p < end && *p >= '0' && *p <= '9'; p++) {
        length = length * 10 + size_t(*p - '0');
        // Checking after each digit keeps length small enough that the next multiplication cannot
        // overflow.
        if (length > RDATA_MAX)
            return "data length above 65535";
    }
    if (p == digits || (p < end && !blank(*p)))
        return "bad data length after \\#";
    size_t got = 0;
    for (;;) {
        while (p < end && blank(*p))
            p++;
        if (p == end)
            break;
        int high = hex_value(*p);
        // A missing second digit counts as bad, so an odd digit count or a blank inside a pair
        // fails.
        int low = p + 1 < end ? hex_value(p[1]) : -1;
        if (high < 0 || low < 0)
            return "bad hex digits in record data";
        // Tested before the store, so out never receives more than length bytes; "\# 2 0A ff"
        // stores 10 and 255.
        if (got == length)
            return "more hex data than the length says";
        out[got++] = static_cast<unsigned char>(high << 4 | low);
        p += 2;
    }
    if (got != length)
        return "less hex data than the length says";
    *len = length;
    return nullptr;
}
