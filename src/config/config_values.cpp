// Value readers and error helpers shared by the section parsers.
#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/config_parse.h"
#include "dns/dns.h"

bool cfg_fail(config_parse *p, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char *text = nullptr;
    int n = vasprintf(&text, format, ap);
    va_end(ap);
    // After a failed vasprintf the content of text is undefined, so it is owned only when n is not
    // negative. Without a message p->error becomes null, which callers read as out of memory.
    unique_malloc<char> message(n >= 0 ? text : nullptr);
    p->error.reset(message ? format_config_error(p->source_label, p->lex.line_no, message.get()) : nullptr);
    return false;
}

// Drops any earlier message, because a null p->error together with the failure is the signal
// itself; include_file tests its nested message this way.
bool cfg_out_of_memory(config_parse *p)
{
    p->error.reset();
    return false;
}

bool cfg_internal_error(config_parse *p)
{
    p->error.reset(config_printf("Internal inconsistency detected while parsing line %u of %s.\n"
                                 "Please consider reporting this error to one of the maintainers.\n",
                                 p->lex.line_no, p->source_label));
    return false;
}

// The order decides which cause is reported: a lexer that stopped for lack of memory, a read error
// or an overlong line also yields no token, and would otherwise pass for a plain end of input.
bool cfg_unexpected_end(config_parse *p, const char *lexer_error)
{
    if (p->lex.out_of_memory)
        return cfg_out_of_memory(p);
    if (p->lex.read_errno) {
        // Built without cfg_fail, so this text carries neither the source label nor a line number.
        p->error.reset(config_printf("Error while reading config file: %s", strerror(p->lex.read_errno)));
        return false;
    }
    if (p->lex.line_too_long)
        return cfg_fail(p, "%s", TEXT_LINE_TOO_LONG);
    if (lexer_error)
        return cfg_fail(p, "%s", lexer_error);
    return cfg_fail(p, "%s", p->lex.stream ? "unexpected end of file" : "unexpected end of input string");
}

// Does not consume the token: the caller moves lex.pos. On null the error is already set, so
// callers must not report again.
const char *cfg_token(config_parse *p)
{
    const char *lexer_error;
    const char *t = skip_space_and_comments(&p->lex, &lexer_error);
    if (!t)
        cfg_unexpected_end(p, lexer_error);
    return t;
}

// Returns the option's id with the position after "=", 0 once the closing brace is consumed, or -1
// on error. For "ttl = 60;" it returns OPT_TTL and leaves " 60;" to be read. Since 0 means both
// the brace here and "not found" in lookup_keyword, no option may have the id 0.
int cfg_next_option(config_parse *p, int section)
{
    const char *t = cfg_token(p);
    if (!t)
        return -1;
    if (*t == '}') {
        p->lex.pos = t + 1;
        return 0;
    }
    size_t n = scan_keyword(t, p->lex.end);
    if (n == 0) {
        cfg_fail(p, "expected beginning of new option or closing brace");
        return -1;
    }
    const config_section_def &def = config_section(section);
    int id = lookup_keyword(t, n, def.options);
    if (id == 0) {
        cfg_fail(p, "invalid option for %s section: %.*s", def.name, static_cast<int>(n), t);
        return -1;
    }
    p->lex.pos = t + n;
    t = cfg_token(p);
    if (!t)
        return -1;
    if (*t != '=') {
        cfg_fail(p, "expected equals sign after option name");
        return -1;
    }
    p->lex.pos = t + 1;
    return id;
}

bool cfg_option_end(config_parse *p)
{
    const char *t = cfg_token(p);
    if (!t)
        return false;
    if (*t != ';')
        return cfg_fail(p, "too many arguments to option or missing semicolon");
    p->lex.pos = t + 1;
    return true;
}

// Consumes only a comma. Any other character stays in place, such as the ";" that cfg_option_end
// expects.
bool cfg_list_more(config_parse *p, bool *more)
{
    const char *t = cfg_token(p);
    if (!t)
        return false;
    *more = *t == ',';
    if (*more)
        p->lex.pos = t + 1;
    return true;
}

// An unknown word is no error here: the position moves past it and the caller judges the result.
bool cfg_value_word(config_parse *p, int *word)
{
    const char *t = cfg_token(p);
    if (!t)
        return false;
    size_t n = scan_keyword(t, p->lex.end);
    *word = lookup_value_word(t, static_cast<int>(n));
    p->lex.pos = t + n;
    return true;
}

// Writes *word only on a match, so a rejected value leaves the caller's variable as it was.
bool cfg_word_in(config_parse *p, int *word, std::initializer_list<int> allowed, const char *bad_message)
{
    int w;
    if (!cfg_value_word(p, &w))
        return false;
    for (int a : allowed)
        if (w == a) {
            *word = w;
            return true;
        }
    return cfg_fail(p, "%s", bad_message);
}

bool cfg_word16_in(config_parse *p, int16_t *field, std::initializer_list<int> allowed, const char *bad_message)
{
    int w = 0;
    if (!cfg_word_in(p, &w, allowed, bad_message))
        return false;
    *field = static_cast<int16_t>(w);
    return true;
}

// Stores 1 for CW_ON and 0 for CW_OFF; a word valid for other options, such as CW_DOMAIN, is
// refused.
bool cfg_bool(config_parse *p, uint8_t *value, const char *bad_message)
{
    int word;
    if (!cfg_value_word(p, &word))
        return false;
    if (word != CW_ON && word != CW_OFF)
        return cfg_fail(p, "%s", bad_message);
    *value = word == CW_ON;
    return true;
}

bool cfg_digit_next(config_parse *p, bool *digit)
{
    const char *t = cfg_token(p);
    if (!t)
        return false;
    *digit = cfg_is_digit(*t);
    return true;
}

// Base 0 lets strtol choose by prefix: "10" gives 10, "0x10" gives 16 and "010" gives 8. The
// leading digit check rules out signs, so the value is never negative; too large a number becomes
// LONG_MAX.
bool cfg_number(config_parse *p, long *value, const char *missing_message)
{
    const char *t = cfg_token(p);
    if (!t)
        return false;
    if (!cfg_is_digit(*t))
        return cfg_fail(p, "%s", missing_message);
    char *after;
    *value = strtol(t, &after, 0); // the buffer is zero-terminated at lex.end
    p->lex.pos = after;
    return true;
}

bool cfg_number32(config_parse *p, int32_t *field, const char *missing_message)
{
    long v = 0;
    if (!cfg_number(p, &v, missing_message))
        return false;
    *field = cfg_clamp32(v);
    return true;
}

bool cfg_time(config_parse *p, int32_t *seconds, const char *description)
{
    const char *t = cfg_token(p);
    if (!t)
        return false;
    if (!cfg_is_digit(*t))
        return cfg_fail(p, "expected a time specification for %s", description);
    const char *after, *error;
    long v = parse_time_spec(t, &after, &error);
    p->lex.pos = after;
    if (error)
        return cfg_fail(p, "invalid time specification for %s: %s", description, error);
    *seconds = static_cast<int32_t>(v);
    return true;
}

// The buffer at value must hold CONFIG_VALUE_SIZE bytes. A length equal to that size is refused
// too, since the terminating zero needs the last byte.
bool cfg_string(config_parse *p, char *value, size_t *length)
{
    const char *t = cfg_token(p);
    if (!t)
        return false;
    const char *error;
    long n = scan_string(&p->lex.pos, p->lex.end, value, CONFIG_VALUE_SIZE, &error);
    if (n < 0)
        return cfg_fail(p, "%s", error);
    if (static_cast<size_t>(n) >= CONFIG_VALUE_SIZE)
        return cfg_fail(p, "string length exceeds buffer size");
    *length = static_cast<size_t>(n);
    return true;
}

bool cfg_fixed_string(config_parse *p, char *field, size_t size, const char *too_long_message)
{
    std::array<char, CONFIG_VALUE_SIZE> value;
    size_t n = 0;
    if (!cfg_string(p, value.data(), &n))
        return false;
    // size counts the terminating zero: a field of 8 bytes takes at most 7 characters. On failure
    // the field keeps its old content.
    if (n >= size)
        return cfg_fail(p, "%s", too_long_message);
    memcpy(field, value.data(), n + 1);
    return true;
}

bool cfg_owned_string(config_parse *p, std::optional<std::string> *field)
{
    std::array<char, CONFIG_VALUE_SIZE> value;
    size_t n = 0;
    if (!cfg_string(p, value.data(), &n))
        return false;
    try {
        // An empty string still sets the optional, so it differs from an option that was not
        // given. If the allocation throws, the optional is left without a value.
        field->emplace(value.data(), n);
    } catch (const std::bad_alloc &) {
        return cfg_out_of_memory(p);
    }
    return true;
}

// With a 64-bit long, 3000000000 becomes 2147483647. Only the upper side is limited, which suits
// cfg_number's non-negative results.
int32_t cfg_clamp32(long value) { return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value); }

// Returns null on success, the parser's message for a bad name, and an empty string when memory
// ran out; callers must check for the empty string before showing the result as a message.
const char *cfg_name_copy(const char *text, size_t length, rhn_name *name)
{
    std::array<unsigned char, RHN_BUF_SIZE> buf;
    if (const char *error = parse_text_name(text, length, buf.data()))
        return error;
    try {
        name->assign(buf.data(), buf.data() + rhn_length(buf.data()));
    } catch (const std::bad_alloc &) {
        return "";
    }
    return nullptr;
}
