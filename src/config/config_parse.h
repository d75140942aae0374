// Shared machinery of the section parsers: the state of one parse, the
// section table through which parse_config dispatches, and the value readers
// (value words, booleans, numbers, times, strings, list commas) that report
// their errors as wrapped configuration errors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>

#include "base/owned.h"
#include "config/config.h"
#include "config/config_keywords.h"
#include "config/config_lexer.h"

struct config_parse {
    config_lexer lex;                       // input and position
    global_config_t *conf;                  // record being filled, or null
    server_sections *servers;               // list being filled, or null
    int depth;                              // include depth of this input
    const char *source_label;               // "config file", "include file" or "config string"
    unique_malloc<char> error;              // message of the failure, or null
};

// Parses a section after its "{": options through "}" and the section's end
// processing. False on failure (p->error set, or null for out of memory).
using section_parser = bool (*)(config_parse *p);

struct config_section_def {
    const char *name;      // section name as used in messages
    keyword_table options; // the section's option keywords
    section_parser parse;  // handler of the section
};

// Entry of a section number (1..SECTION_COUNT).
const config_section_def &config_section(int section);

bool parse_global_section(config_parse *p);
bool parse_server_section(config_parse *p);

// Fails with the formatted message wrapped by format_config_error.
bool cfg_fail(config_parse *p, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Fails without a message: memory ran out.
bool cfg_out_of_memory(config_parse *p);
// Fails with the message for an option number that has no handler.
bool cfg_internal_error(config_parse *p);
// Ends the input inside a section: the read error, the lexer's error or the
// unexpected end. Always false.
bool cfg_unexpected_end(config_parse *p, const char *lexer_error);

// Position of the next token inside a section; null (with the error) at end.
const char *cfg_token(config_parse *p);
// Reads "option =" or "}": the option number, 0 for "}", -1 on failure.
int cfg_next_option(config_parse *p, int section);
// Requires the ";" that ends an option.
bool cfg_option_end(config_parse *p);
// After a list element: consumes a "," and sets *more, else leaves the
// token for cfg_option_end.
bool cfg_list_more(config_parse *p, bool *more);

// A value word (CW_ERROR when the token is not one).
bool cfg_value_word(config_parse *p, int *word);
// A value word that must be one of allowed; anything else fails with bad_message.
bool cfg_word_in(config_parse *p, int *word, std::initializer_list<int> allowed, const char *bad_message);
bool cfg_word16_in(config_parse *p, int16_t *field, std::initializer_list<int> allowed, const char *bad_message);
// on/yes/true -> 1, off/no/false -> 0; anything else fails with bad_message.
bool cfg_bool(config_parse *p, uint8_t *value, const char *bad_message);
// Whether the next token starts with a decimal digit (a number or a time).
bool cfg_digit_next(config_parse *p, bool *digit);
// An unsigned number in C notation (0x hex, 0 octal); a value that does not
// start with a digit fails with missing_message.
bool cfg_number(config_parse *p, long *value, const char *missing_message);
// A number stored in a 32-bit field (see cfg_clamp32).
bool cfg_number32(config_parse *p, int32_t *field, const char *missing_message);
// A time specification in seconds; description names the option in messages.
bool cfg_time(config_parse *p, int32_t *seconds, const char *description);
// A string value into value (CONFIG_VALUE_SIZE bytes); *length receives its length.
bool cfg_string(config_parse *p, char *value, size_t *length);
// A string value of at most size - 1 characters into a fixed field.
bool cfg_fixed_string(config_parse *p, char *field, size_t size, const char *too_long_message);
// A string value replacing an owned string.
bool cfg_owned_string(config_parse *p, std::optional<std::string> *field);

// One or more comma-separated strings, each handed to add(value, length,
// ctx), which returns null, an error text, or "" when memory ran out.
template <class Ctx>
bool cfg_string_list(config_parse *p, const char *(*add)(const char *, size_t, Ctx *), Ctx *ctx)
{
    for (bool more = true; more;) {
        std::array<char, CONFIG_VALUE_SIZE> value;
        size_t n;
        if (!cfg_string(p, value.data(), &n))
            return false;
        if (const char *error = add(value.data(), n, ctx))
            return *error ? cfg_fail(p, "%s", error) : cfg_out_of_memory(p);
        if (!cfg_list_more(p, &more))
            return false;
    }
    return true;
}

// The rhn of the dotted name text[0..length) into *name: null, or the name
// conversion's error text, or "" when memory ran out.
const char *cfg_name_copy(const char *text, size_t length, rhn_name *name);

// A number stored in a 32-bit field: values above INT32_MAX saturate.
int32_t cfg_clamp32(long value);

// Reads option values of a section through "}" with one handler per option.
template <class Ctx>
bool cfg_parse_options(config_parse *p, int section, bool (*option)(config_parse *, int, Ctx *), Ctx *ctx)
{
    for (;;) {
        int id = cfg_next_option(p, section);
        if (id < 0)
            return false;
        if (id == 0)
            return true;
        if (!option(p, id, ctx) || !cfg_option_end(p))
            return false;
    }
}
