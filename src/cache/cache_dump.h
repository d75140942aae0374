// Readable views of the cache for the control socket: the dump of all
// entries, one name, or a name and everything below it (one block per entry,
// one line per record), the record-data texts behind it, and the short
// statistics block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/cache_entry.h"
#include "cache/cache_object.h"

// Size of the buffer a record text is rendered into.
inline constexpr size_t RR_TEXT_SIZE = 1024;
// Size of the buffer of a time text (long form plus terminator).
inline constexpr size_t TIME_TEXT_SIZE = 20;

// Writes the entries selected by name (null: all) to fd: the entry of name
// only when exact, else name and every entry below it. Negative on a write
// error, else 1 when at least one entry was written, else 0.
int cache_dump(cache_t &cache, int fd, const unsigned char *name, bool exact);
// One entry's block; 1, or the negative result of the failed write.
int cent_dump(int fd, const cent_t *cent);
// The statistics block; 0, or the result (<= 0) of the failed write.
int cache_report(const cache_t &cache, int fd);

// Age stamp of a record line: 18 spaces for ts 0, "    %m/%d %T" for the
// last half year, "%Y/%m/%d %T" otherwise; buf of TIME_TEXT_SIZE bytes.
char *cache_time_text(int32_t ts, int32_t now, char *buf);
// The data of a record of that type as text into buf; falls back to the hex
// bytes whenever the data does not fit its type's layout or the buffer.
char *rr_data_text(int type, const unsigned char *data, size_t len, char *buf, size_t size);
// The bytes as space-separated hex pairs, cut with " ..." (or dots) when the
// buffer is too small.
char *hex_dump_text(const unsigned char *data, size_t len, char *buf, size_t size);
// Printable bytes as they are (with a backslash before " and \), others as
// \ooo; the number of characters written, or -1 when they and the
// terminator do not fit.
int string_escape_text(const unsigned char *bytes, size_t len, char *buf, size_t size);
