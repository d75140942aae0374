// Start-up sequence, daemonising, the signal-wait loop and shutdown.
#include "frame/daemon.h"

int rilvo_main(int, char **) { return 0; }
