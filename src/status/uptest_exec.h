// The exec uptest: a shell command run as a child process.
#pragma once

// Runs cmd with "/bin/sh -c" as user (empty: the real user) in a child with
// every descriptor above standard error closed; true when it exits with status 0.
[[nodiscard]] bool exec_uptest(const char *cmd, const char *user);
