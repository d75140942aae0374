// Entry points of the configuration parser: a configuration or include file
// by name, or any stream or eval string, into a global record and a server
// list that the caller chooses (the running ones at start-up, fresh copies at
// reload, none for include files and eval strings).
#pragma once

#include <cstdio>

#include "config/config.h"

// Parses the stream (when given, line by line) or else the text. conf and
// servers may be null: then a global or server section is an error. depth is
// the include depth (0 for a configuration file or an eval string). On
// failure returns false with the message in *errmsg (null when memory ran
// out); settings stored before the error stay stored and
// sections already appended stay in *servers.
bool parse_config(FILE *stream, const char *text, global_config_t *conf, server_sections *servers,
                  int depth, config_message *errmsg);

// Opens the file (null: config_file_name) and parses it. With a server list,
// a file that defines no server section fails. Errors as for parse_config.
bool read_config_file(const char *file_name, global_config_t *conf, server_sections *servers,
                      int depth, config_message *errmsg);
