// Output of every online area: status lines written whole, the debug switch
// (KW_ONLINE_DEBUG) and the debug-line budget the online areas share.
#pragma once

#include <atomic>

// KW_ONLINE_DEBUG begins with '1'; read once.
bool runtime_online_debug();

// Prints one formatted line (the format carries its newline) to standard
// output in one write, so that lines of different threads never interleave.
void online_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Takes one of the 60 debug lines the online areas share: true while any
// remain (and debugging is on).
bool online_debug_budget();

// Takes one line of a budget of its own: true while any remain.
bool online_take_line(std::atomic<int>& left);

// Names the calling thread for the runtime's registry (the role) and for the
// system ("kilnward:" and the role, cut to 15 characters).
void online_thread_attach(const char* role);
