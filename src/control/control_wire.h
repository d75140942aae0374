// Reading the fields of a control request from its connection and writing
// the two-byte reply status. All numbers travel big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t CTL_MAGIC = 0x68;       // high byte of every command code
inline constexpr uint16_t CTL_ABSENT = 0xFFFF;    // string length meaning "absent"
inline constexpr size_t CTL_SHORT_STRING_MAX = 255;

enum ctl_read_result {
    CTL_READ_OK = 0,        // field read
    CTL_READ_MISSING = -1,  // fewer bytes than the field needs
    CTL_READ_MALFORMED = -2, // a short string longer than 255 bytes
};

// A string field: text is malloc'd and NUL-terminated (null when absent).
struct ctl_string {
    char *text;    // owned text, null when absent
    size_t length; // bytes of text
    bool absent;   // the 0xFFFF marker was sent
};

int ctl_read_u16(int fd, uint16_t *value);
int ctl_read_u32(int fd, uint32_t *value);
// Reads a string (max_len 65534) or a short string (max_len 255).
int ctl_read_string(int fd, ctl_string *out, size_t max_len);
void ctl_string_free(ctl_string *s);
// Reads exactly n bytes, continuing partial reads; false on a short read.
bool ctl_read_exact(int fd, void *buf, size_t n);

// Replies: success is two zero bytes, an error 0x00 0x01 and the text.
bool ctl_reply_success(int fd);
bool ctl_reply_error(int fd, const char *text);
