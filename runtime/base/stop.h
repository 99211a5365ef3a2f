// The one way the runtime ends the process on its own account. Game threads
// may be running once the first module initialiser has been called, so no
// exit handler or static destructor may run: every stop flushes the streams
// and ends with _exit.
#pragma once

// The exit statuses the runtime gives (a fatal signal ends with 128 + its
// number).
enum class exit_status : int {
    ok = 0,
    load_error = 1,          // the boot file, a patch file or the host refused what loading needs
    unsupported = 20,        // this CPU or the game asks for what the runtime does not offer
    stop = 21,               // the game called a function in a way the runtime does not support
    stack_corrupt = 22,      // the guest stack protector fired
    gpu = 23,                // a GPU library assertion, or a guest exception the runtime cannot deliver
};

// Flushes every stream and ends the process with the status.
[[noreturn]] void runtime_stop(exit_status status);

// Writes the line to standard error first.
[[noreturn]] void runtime_stop(exit_status status, const char* line);

// Ends with a status the game chose (its exit or _exit).
[[noreturn]] void runtime_stop_game(int status);

// What every stop runs first, before the streams are flushed: the thread
// service joins the host threads of ended detached threads there, so that
// none is left unjoined at the end. It must not wait on a running thread.
void runtime_set_stop_hook(void (*hook)());
