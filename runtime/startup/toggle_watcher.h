// The watcher of the toggle file: every 250 ms it reads one unsigned decimal
// number from the file into runtime_disabled_optimizations, whose set bits
// switch optimisations off in both programs.
#pragma once

#include "runtime_interface.h"
#include "types.h"

// Starts the watcher thread on path, once per process; later calls and a
// null path do nothing.
void toggle_watcher_start(const char* path);

// One look at the file: what the watcher does every 250 ms. last is the value
// seen before (all ones before the first look); on a change the mask is
// stored and the change printed.
void toggle_watcher_poll(const char* path, u64* last);
