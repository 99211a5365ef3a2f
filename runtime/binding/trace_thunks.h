// Machine code of the import-tracing thunks, written into a code area that the
// caller owns (readable, writable and executable).
#pragma once

#include <cstddef>

#include "types.h"

inline constexpr std::size_t kTraceReturnThunkBytes = 64;
inline constexpr std::size_t kTraceEntryThunkBytes = 160;

// saved points at the pushed rax, then r9, r8, rcx, rdx, rsi, rdi and the
// caller's return address (8 bytes each).
using trace_enter_fn = const void* (*)(u32 index, u64* saved);
// Gives the address to return to.
using trace_leave_fn = u64 (*)(u64 result);

// The shared return thunk (kTraceReturnThunkBytes at `at`): calls leave(rax)
// and returns to the address it gives, with rax, rdx, xmm0 and xmm1 as the
// traced function left them.
void write_trace_return_thunk(u8* at, trace_leave_fn leave);

// One entry thunk (kTraceEntryThunkBytes at `at`): calls enter(index, saved)
// with the integer argument registers and rax saved, then jumps to function
// with those registers, xmm0 to xmm7 and the stack as the caller left them
// (except for the return address, which enter may replace).
void write_trace_entry_thunk(u8* at, u32 index, trace_enter_fn enter, const void* function);
