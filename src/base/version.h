// The version of the daemon and of its control program.
#pragma once

#define RILVO_VERSION "1.2.9a-qel"
