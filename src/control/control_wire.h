// Reading the fields of a control request from its connection and writing
// the two-byte reply status. All numbers travel big-endian. Reads end at the
// connection's whole-request deadline.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/owned.h"

inline constexpr uint16_t CTL_MAGIC = 0x68;       // high byte of every command code
inline constexpr uint16_t CTL_ABSENT = 0xFFFF;    // string length meaning "absent"
inline constexpr size_t CTL_SHORT_STRING_MAX = 255;

enum ctl_read_result {
    CTL_READ_OK = 0,        // field read
    CTL_READ_MISSING = -1,  // fewer bytes than the field needs
    CTL_READ_MALFORMED = -2, // a short string longer than 255 bytes
};

// A string field as read.
struct ctl_string {
    unique_malloc<char> text; // the text, NUL-terminated; null when absent
    size_t length = 0;        // bytes of text
    bool absent = false;      // the 0xFFFF marker was sent
};

// The whole-request deadline of the calling thread's connection: every read
// waits at most until then (monotonic milliseconds; 0: no deadline). Each
// connection is served by a thread of its own, which sets it at the accept.
void ctl_set_request_deadline(int64_t deadline_ms);
// Monotonic milliseconds, the clock of the deadline.
int64_t ctl_now_ms();

// Commands run one at a time: ctl_command_run runs run(fd, command) holding
// the command lock. While a read of that command waits for its client, the
// lock is let go, so that a slow client holds back no other command.
void ctl_command_run(int fd, unsigned command, void (*run)(int fd, unsigned command));

int ctl_read_u16(int fd, uint16_t *value);
int ctl_read_u32(int fd, uint32_t *value);
// Reads a string (max_len 65534) or a short string (max_len 255).
int ctl_read_string(int fd, ctl_string *out, size_t max_len);
// Reads exactly n bytes, continuing partial reads; false on a short read.
bool ctl_read_exact(int fd, void *buf, size_t n);

// Replies: success is two zero bytes, an error 0x00 0x01 and the text.
bool ctl_reply_success(int fd);
bool ctl_reply_error(int fd, const char *text);
