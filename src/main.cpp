// Program entry: everything lives in the daemon library.
#include "daemon/daemon.h"

int main(int argc, char **argv) { return rilvo_main(argc, argv); }
