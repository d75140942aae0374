// The daemon's entry point: command line, start-up sequence, signal wait and
// shutdown.
#pragma once

int rilvo_main(int argc, char **argv);

// Blocks the signals that end the daemon in the calling thread; threads it
// creates afterwards inherit the block, so only the main thread takes them.
void daemon_block_signals();
// The main thread's last step: waits for one of those signals, then shuts
// down (disk cache, sockets) and exits, with status 0 unless a thread
// stopped the daemon through fatal_stop or fatal_inconsistency.
[[noreturn]] void daemon_wait_for_signals();
