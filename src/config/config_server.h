// List builders of server sections, shared by the section parser and the
// control socket: upstream addresses, name policies and reject networks.
// Each returns null on success or a constant error text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/config.h"

// Appends {last_test 0, is_up 0, address} for a dotted IPv4 address;
// "bad IP address" or "out of memory!" (the list is then gone).
const char *add_upstream_addr(ga_owned<upstream_addr> &list, const char *text);

// Appends a rule for the name in text[0..length): a leading dot (with at least
// one more character) makes it cover the names below too (exact 0). Errors
// are those of parse_text_name, or "out of memory!".
const char *add_name_policy(std::vector<name_policy_entry> &list, const char *text, size_t length, int16_t rule);

// Appends an "address[/prefix-or-mask]" network, IPv4 or IPv6, to the
// section's reject lists; "bad IP address" or "out of memory!".
const char *add_reject_spec(server_section *section, const char *text);
