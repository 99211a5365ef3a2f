// Replacing the running game with the launcher, for the in-game menu's
// restart.
#pragma once

extern "C" {
// Flushes every stream, closes every descriptor above 2 and executes
// `/bin/sh -c "$KW_RESTART_COMMAND"`, or `bash run.sh` (searched on the path)
// when the variable is unset or empty. When the exec fails: a perror line and
// exit status 1.
[[noreturn]] void runtime_restart();
}
