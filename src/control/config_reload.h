// Re-reading the configuration while the daemon runs, and the configuration
// report of the control socket's STATUS command.
#pragma once

#include "config/config.h"

// Re-reads the file (null: the file in use) and installs the result unless a
// setting that needs a restart changed. On failure *errmsg is the message,
// or null when memory ran out.
bool reload_config(const char *file_name, config_message *errmsg);

// Writes the "Configuration:" report; 0, or the negative result of the first
// failed write.
int report_config(int fd);
