// Lexer of the configuration language (see config_lexer.h).
#include "config/config_lexer.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/config_keywords.h"
#include "dns/helpers.h"

namespace {

// Reads the next stream line into the buffer; false at end of input (the
// reason is left in the lexer).
bool next_line(config_lexer *lx)
{
    // A lexer set up on a string has no stream, so the end of its text is the end of input.
    if (!lx->stream)
        return false;
    size_t len;
    switch (read_line(lx->line, lx->stream, &len)) {
    case line_read::line: break;
    case line_read::end: lx->pos = lx->end; return false;
    case line_read::failed:
        // errno can be 0 after a failed read; EIO keeps read_errno nonzero so that the failure
        // stays visible.
        lx->read_errno = errno ? errno : EIO;
        lx->pos = lx->end;
        return false;
    case line_read::too_long:
        lx->line_too_long = true;
        lx->line_no++; // the error names the long line
        lx->pos = lx->end;
        return false;
    case line_read::no_memory:
        lx->out_of_memory = true;
        lx->pos = lx->end;
        return false;
    }
    // Only a line that was read advances the count here. The buffer now holds new text, so callers
    // must reload their own pointer from pos.
    lx->line_no++;
    lx->pos = lx->line.text.get();
    lx->end = lx->pos + len;
    return true;
}

// The length test comes first, so a lone character before end is not paired with whatever lies
// beyond it.
bool at(const char *p, const char *end, char a, char b) { return end - p >= 2 && p[0] == a && p[1] == b; }

// Skips a block comment whose "/*" ends just before p; nested comments count.
// Returns the position after the closing "*/", or null at end of input.
const char *skip_block_comment(config_lexer *lx, const char *p)
{
    int depth = 1;
    for (;;) {
        if (p >= lx->end) {
            if (!next_line(lx))
                return nullptr;
            p = lx->pos;
            continue;
        }
        if (at(p, lx->end, '/', '*')) {
            depth++;
            p += 2;
        } else if (at(p, lx->end, '*', '/')) {
            p += 2;
            if (--depth == 0)
                return p;
        } else {
            p++;
        }
    }
}

// Where a bare string stops.
bool ends_bare_string(const char *p, const char *end)
{
    // Needs p < end. A single '/' does not stop the string, so a path such as /var/cache needs no
    // quotes, while "a//b" stops after the "a".
    char c = *p;
    if (cfg_is_space(c))
        return true;
    switch (c) {
    case ',': case ';': case '{': case '}': case '"': case '#':
        return true;
    case '/':
        return at(p, end, '/', '*') || at(p, end, '/', '/');
    default:
        return false;
    }
}

// Other characters stand for themselves, which is how an escaped quote, backslash or space gets
// into a string.
char unescape(char c)
{
    switch (c) {
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return c;
    }
}

// A result of 0 means that c is no suffix; capitals are not recognised.
long time_suffix_seconds(char c)
{
    switch (c) {
    case 'w': return 604800;
    case 'd': return 86400;
    case 'h': return 3600;
    case 'm': return 60;
    case 's': return 1;
    default: return 0;
    }
}

long saturated_term(long total, long number, long factor)
{
    // Dividing first keeps the product from overflowing. For weeks the limit is 2147483647 /
    // 604800 = 3550, so 4000w gives INT32_MAX.
    if (number > INT32_MAX / factor)
        return INT32_MAX;
    long sum = total + number * factor;
    return sum > INT32_MAX ? INT32_MAX : sum;
}

} // namespace

void lexer_init_stream(config_lexer *lx, FILE *stream)
{
    *lx = config_lexer{};
    lx->stream = stream;
}

void lexer_init_string(config_lexer *lx, const char *text)
{
    *lx = config_lexer{};
    // The text is not copied and must outlive the lexer's use of it.
    lx->pos = text;
    lx->end = text + strlen(text);
}

// Null means either end of input or failure. *error is set only for an unclosed comment; a failed
// read shows in read_errno, line_too_long or out_of_memory, so callers must look at those too. On
// success pos is left at the returned character, and the caller moves it past the token.
const char *skip_space_and_comments(config_lexer *lx, const char **error)
{
    *error = nullptr;
    const char *p = lx->pos;
    for (;;) {
        if (!p || p >= lx->end) {
            if (!next_line(lx))
                return nullptr;
            p = lx->pos;
            continue;
        }
        if (cfg_is_space(*p)) {
            p++;
        } else if (*p == '#' || at(p, lx->end, '/', '/')) {
            // A stream buffer holds a single line, so the comment takes the rest of it; a string
            // may hold many lines, so the comment ends at the next newline.
            if (lx->stream) {
                p = lx->end;
            } else {
                const void *nl = memchr(p, '\n', static_cast<size_t>(lx->end - p));
                p = nl ? static_cast<const char *>(nl) + 1 : lx->end;
            }
        } else if (at(p, lx->end, '/', '*')) {
            p = skip_block_comment(lx, p + 2);
            if (!p) {
                *error = "comment without closing */";
                return nullptr;
            }
        } else {
            lx->pos = p;
            return p;
        }
    }
}

// Returns the full length even when value is too small: with capacity 4, "abcd" returns 4 and
// leaves no terminating 0, so a result of capacity or more means truncation. On failure it returns
// -1 and leaves *pos alone. *error is not cleared on success. An empty bare string returns 0
// without moving *pos.
long scan_string(const char **pos, const char *end, char *value, size_t capacity, const char **error)
{
    const char *p = *pos;
    bool quoted = p < end && *p == '"';
    if (quoted)
        p++;
    size_t n = 0;
    for (;;) {
        if (p >= end) {
            if (quoted) {
                *error = "quoted string without closing quote";
                return -1;
            }
            break;
        }
        if (quoted ? *p == '"' : ends_bare_string(p, end))
            break;
        char c = *p++;
        if (c == '\\') {
            if (p >= end) {
                *error = "may not use backslash to escape end-of-line";
                return -1;
            }
            // The escaped character is consumed here, before the stop test can see it, so \" does
            // not close a quoted string.
            c = unescape(*p++);
        }
        if (n < capacity)
            value[n] = c;
        n++;
    }
    if (quoted)
        p++; // the closing quote
    if (n < capacity)
        value[n] = '\0';
    *pos = p;
    return static_cast<long>(n);
}

// Adds up terms such as "1h30m", 3600 + 1800 = 5400; a last number without suffix counts as
// seconds, so "1h30" is 3630. The text must be 0-terminated. Success is told by *error, since the
// total may be partial on failure, and the caller must check what follows at *end.
long parse_time_spec(const char *text, const char **end, const char **error)
{
    *error = nullptr;
    long total = 0;
    const char *p = text;
    for (;;) {
        // Also keeps out the signs and leading space that strtol would accept.
        if (!cfg_is_digit(*p)) {
            *error = "no digits before suffix.";
            break;
        }
        char *after;
        long number = strtol(p, &after, 10);
        p = after;
        long factor = time_suffix_seconds(*p);
        if (factor == 0) {
            if (cfg_is_letter(*p))
                *error = "allowed suffixes are w,d,h,m,s.";
            else
                total = saturated_term(total, number, 1);
            break;
        }
        total = saturated_term(total, number, factor);
        p++;
        if (cfg_is_digit(*p))
            continue;
        if (cfg_is_letter(*p))
            *error = "no digits before suffix.";
        break;
    }
    *end = p;
    return total;
}

const char *parse_ip_or_any(const char *text, in_addr *addr)
{
    if (strcmp(text, "any") == 0) {
        // Zero is the IPv4 wildcard address and reads the same in either byte order.
        addr->s_addr = 0;
        return nullptr;
    }
    if (!parse_ipv4(text, addr))
        return "bad IP address";
    return nullptr;
}

// The caller owns the result and releases it with free.
char *config_printf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char *text = nullptr;
    int n = vasprintf(&text, format, ap);
    va_end(ap);
    // After a failure the content of text is not defined, so null is returned instead.
    return n < 0 ? nullptr : text;
}

char *format_config_error(const char *source_label, unsigned line, const char *message)
{
    if (line != 0)
        return config_printf("Error in %s (line %u): %s", source_label, line, message);
    return config_printf("Error in %s: %s", source_label, message);
}
