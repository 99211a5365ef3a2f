#include "trace_thunks.h"

#include <xbyak/xbyak.h>

namespace {

using namespace Xbyak::util;

constexpr int kXmmArguments = 8;
constexpr int kXmmSaveBytes = kXmmArguments * 16;
// xmm0 and xmm1 (both can carry a result) plus 8 bytes that keep the call to
// leave 16-byte aligned.
constexpr int kResultXmmBytes = 40;

// Xbyak writes straight into the caller's buffer (no allocation, no change
// of protection); the rest of the slot is filled with int3.
class thunk_writer : public Xbyak::CodeGenerator {
public:
    thunk_writer(u8* at, std::size_t slot) : CodeGenerator(slot, at), slot_(slot) {}

    void pad() {
        while (getSize() < slot_) {
            int3();
        }
    }

protected:
    std::size_t slot_;
};

class return_thunk_writer : public thunk_writer {
public:
    return_thunk_writer(u8* at, trace_leave_fn leave) : thunk_writer(at, kTraceReturnThunkBytes) {
        // On entry rsp is where the traced function's return address was, so
        // 16-byte aligned for a well-behaved caller.
        sub(rsp, 8); // the real return address goes here
        push(rax);
        push(rdx);
        sub(rsp, kResultXmmBytes);
        movups(ptr[rsp], xmm0);
        movups(ptr[rsp + 16], xmm1);
        mov(rdi, rax);
        mov(r11, reinterpret_cast<u64>(leave));
        call(r11);
        mov(ptr[rsp + kResultXmmBytes + 16], rax);
        movups(xmm0, ptr[rsp]);
        movups(xmm1, ptr[rsp + 16]);
        add(rsp, kResultXmmBytes);
        pop(rdx);
        pop(rax);
        ret();
        pad();
    }
};

class entry_thunk_writer : public thunk_writer {
public:
    entry_thunk_writer(u8* at, u32 index, trace_enter_fn enter, const void* function)
        : thunk_writer(at, kTraceEntryThunkBytes) {
        // rax carries the vector-register count of variadic calls.
        push(rdi);
        push(rsi);
        push(rdx);
        push(rcx);
        push(r8);
        push(r9);
        push(rax);
        sub(rsp, kXmmSaveBytes);
        // movups: a caller that misaligned its stack still gets its
        // arguments through.
        for (int i = 0; i < kXmmArguments; ++i) {
            movups(ptr[rsp + 16 * i], Xbyak::Xmm(i));
        }
        mov(edi, index);
        lea(rsi, ptr[rsp + kXmmSaveBytes]);
        mov(r11, reinterpret_cast<u64>(enter));
        call(r11);
        for (int i = 0; i < kXmmArguments; ++i) {
            movups(Xbyak::Xmm(i), ptr[rsp + 16 * i]);
        }
        add(rsp, kXmmSaveBytes);
        pop(rax);
        pop(r9);
        pop(r8);
        pop(rcx);
        pop(rdx);
        pop(rsi);
        pop(rdi);
        mov(r11, reinterpret_cast<u64>(function));
        jmp(r11);
        pad();
    }
};

} // namespace

void write_trace_return_thunk(u8* at, trace_leave_fn leave) { const return_thunk_writer written(at, leave); }

void write_trace_entry_thunk(u8* at, u32 index, trace_enter_fn enter, const void* function) {
    const entry_thunk_writer written(at, index, enter, function);
}
