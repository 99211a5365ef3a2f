// The one handler of SIGSEGV, SIGILL, SIGBUS and SIGTRAP: it lets the GPU
// library and guarded reads resolve a fault, and otherwise prints the fault
// report with a backtrace and ends the process with 128 + the signal.
#pragma once

#include "fault_recover.h"

// Installs the handler (on an alternate stack) and gives the calling thread
// its alternate stack. Called once, on the first thread, before anything is
// loaded.
void faults_install();

// Gives the calling thread an alternate signal stack, so that a fault on a
// thread whose own stack is exhausted is still reported. Every thread that
// runs guest code calls it once; the stack is released when the thread ends.
// False when no stack could be mapped (faults are then handled on the
// thread's own stack).
bool fault_prepare_thread();
