// The watchdog that ends a run lasting longer than its timeout, and the
// thread dump that every thread prints on SIGUSR2 (also on request, e.g.
// `kill -USR2`).
#pragma once

#include <ucontext.h>

// Records the executable's load base, installs the thread dump (SIGUSR2) and
// the watchdog (SIGALRM) and arms the alarm once; timeout 0 arms none. The
// alarm is never re-armed or cancelled.
void watchdog_install(unsigned timeout_seconds);

// Writes the calling thread's frames on standard error, walking the frame
// pointers from the interrupted context; safe inside a signal handler.
void dump_frames(const ucontext_t* context);
