// Lexical layer of the configuration language: line reading, white space and
// the three comment forms, string values with escapes, time specifications,
// addresses and the wrapping of error messages with their source and line.
// Input is either a stream read line by line or one string held in memory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <netinet/in.h>
#include <sys/types.h>

#include "config/text_file.h"

// Every string value must be shorter than this.
inline constexpr size_t CONFIG_VALUE_SIZE = 1024;

struct config_lexer {
    FILE *stream = nullptr;     // input read line by line, or null for a string
    line_buffer line;           // line buffer of stream input
    const char *pos = nullptr;  // current position, null before the first line
    const char *end = nullptr;  // end of the current buffer; a zero byte stands there
    unsigned line_no = 0;       // lines read from the stream so far, 0 for a string
    int read_errno = 0;         // errno of the read that failed, 0 if none failed
    bool out_of_memory = false; // the line buffer could not grow
    bool line_too_long = false; // a line held more than TEXT_LINE_MAX bytes
};

void lexer_init_stream(config_lexer *lx, FILE *stream);
void lexer_init_string(config_lexer *lx, const char *text);

// Position of the next token, reading further lines as needed; also stored in
// lx->pos. Null at end of input; then *error is null, or the text of an
// unterminated block comment.
const char *skip_space_and_comments(config_lexer *lx, const char **error);

// Scans a quoted or bare string value at *pos (not beyond end) into value,
// storing at most capacity bytes (the terminating zero only when the length
// is below capacity). Returns the full length and advances *pos past the
// value, or -1 with *error.
long scan_string(const char **pos, const char *end, char *value, size_t capacity, const char **error);

// Seconds of a time specification such as "1w2d" or "1h30" at text; *end
// receives where it stopped. *error is null or the reason it is invalid. The
// sum saturates at INT32_MAX.
long parse_time_spec(const char *text, const char **end, const char **error);

// "any" (address 0) or a dotted IPv4 address; null, or "bad IP address".
const char *parse_ip_or_any(const char *text, in_addr *addr);

// "Error in %s (line %u): %s", or "Error in %s: %s" for line 0, newly
// allocated; null when memory ran out.
char *format_config_error(const char *source_label, unsigned line, const char *message);

// A newly allocated formatted text, or null when memory ran out.
char *config_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// White space of the language: space, tab, line feed, vertical tab, form
// feed, carriage return.
inline bool cfg_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
