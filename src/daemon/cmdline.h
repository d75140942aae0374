// The command line: options, usage and version texts.
#pragma once

#include <cstdio>

#define RILVO_VERSION "1.2.9a-qel"

// Parses the arguments into config_file_name, cmdline_flags and global_config.
// Returns -1 to go on with start-up, or the exit status to end with.
int cmdline_parse(int argc, char **argv);

void print_version(FILE *out);
void print_usage(FILE *out);
