// Text files the configuration reads (configuration and include files, hosts
// files, resolver files): opening that refuses anything but a regular file,
// and reading line by line into a buffer that grows geometrically up to a
// bound, so that a device or an endless line cannot exhaust memory or time.
#pragma once

#include <cstddef>
#include <cstdio>

#include "base/owned.h"

// Longest line accepted, its line break not counted.
inline constexpr size_t TEXT_LINE_MAX = 65536;
// What a line beyond TEXT_LINE_MAX is reported as.
inline constexpr const char *TEXT_LINE_TOO_LONG = "line longer than 65536 bytes";
// Reason reported for a path that names a device, a FIFO or a directory.
inline constexpr const char *TEXT_NOT_REGULAR = "not a regular file";

// Opens path for reading when it names a regular file. Returns the stream,
// or null with *why set to the system error text or TEXT_NOT_REGULAR. Never
// blocks on a FIFO.
[[nodiscard]] FILE *open_text_file(const char *path, const char **why);

enum class line_read {
    line,      // a line is in the buffer
    end,       // no character was left
    failed,    // the stream reported a read error (errno tells which)
    too_long,  // the line holds more than TEXT_LINE_MAX bytes
    no_memory, // the buffer could not grow
};

// The buffer read_line reads into, kept from line to line.
struct line_buffer {
    unique_malloc<char> text; // the last line read, zero-terminated; null before the first
    size_t size = 0;          // allocated bytes of text
};

// Reads one line with its line break into buffer (at least 256 bytes,
// doubled as needed), zero-terminated, its length in *length. A last line
// without a line break counts as a line.
[[nodiscard]] line_read read_line(line_buffer &buffer, FILE *stream, size_t *length);
