// The daemon's entry point: command line, start-up sequence, signal wait and
// shutdown.
#pragma once

int rilvo_main(int argc, char **argv);
