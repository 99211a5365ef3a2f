// void enter_on_stack(void* entry, void* argument_block,
//                     void (*exit_function)(), void* stack_top)
//
// Calls entry(argument_block, exit_function) on the stack below stack_top and
// returns on the caller's stack. The caller's stack pointer is kept in rbp,
// which the entry preserves as a callee-saved register; rbp also chains the
// entry's frames back to the caller for backtraces.

    .intel_syntax noprefix
    .text
    .globl enter_on_stack
    .type enter_on_stack, @function
    .p2align 4
enter_on_stack:
    .cfi_startproc
    push rbp
    .cfi_def_cfa_offset 16
    .cfi_offset rbp, -16
    mov rbp, rsp
    .cfi_def_cfa_register rbp
    and rcx, -16            // 16-byte aligned at the call: rsp % 16 == 8 in the entry
    mov rsp, rcx
    mov rax, rdi
    mov rdi, rsi
    mov rsi, rdx
    call rax
    mov rsp, rbp
    pop rbp
    .cfi_def_cfa rsp, 8
    ret
    .cfi_endproc
    .size enter_on_stack, . - enter_on_stack

    .section .note.GNU-stack, "", @progbits
