// The command line: options, usage and version texts.
#pragma once

#include <cstdio>

#include "base/version.h"

struct global_config_t;

// Parses the arguments into config_file_name, cmdline_flags and the start-up
// configuration *conf. Returns -1 to go on with start-up, or the exit status
// to end with.
int cmdline_parse(int argc, char **argv, global_config_t *conf);

void print_version(FILE *out);
void print_usage(FILE *out);
