// runtime_wait_label_preserving(label, value): saves the extended state with
// XSAVE (FXSAVE where the OS has not enabled XSAVE), calls
// runtime_wait_label, restores the state. The save area is on the stack, its
// size set at start-up in runtime_label_wait_xsave_bytes (0: no XSAVE).
    .intel_syntax noprefix
    .text
    .globl runtime_wait_label_preserving
    .type runtime_wait_label_preserving, @function
runtime_wait_label_preserving:
    .cfi_startproc
    push rbp
    .cfi_def_cfa_offset 16
    .cfi_offset rbp, -16
    mov rbp, rsp
    .cfi_def_cfa_register rbp
    push r12
    push r13
    push rbx
    push rbx
    mov r12, rdi
    mov r13d, esi
    mov rbx, qword ptr [rip + runtime_label_wait_xsave_bytes]
    test rbx, rbx
    jz 1f
    sub rsp, rbx
    and rsp, -64
    // XRSTOR refuses a save area whose header is not zero.
    xor eax, eax
    mov qword ptr [rsp + 512], rax
    mov qword ptr [rsp + 520], rax
    mov qword ptr [rsp + 528], rax
    mov qword ptr [rsp + 536], rax
    mov qword ptr [rsp + 544], rax
    mov qword ptr [rsp + 552], rax
    mov qword ptr [rsp + 560], rax
    mov qword ptr [rsp + 568], rax
    // x87, SSE, AVX and the AVX-512 parts; not the tile data, whose use the
    // kernel grants per process.
    mov eax, 0xE7
    xor edx, edx
    xsave64 [rsp]
    mov rdi, r12
    mov esi, r13d
    call runtime_wait_label
    mov r12, rax
    mov eax, 0xE7
    xor edx, edx
    xrstor64 [rsp]
    jmp 2f
1:
    sub rsp, 512
    and rsp, -16
    fxsave64 [rsp]
    mov rdi, r12
    mov esi, r13d
    call runtime_wait_label
    mov r12, rax
    fxrstor64 [rsp]
2:
    mov rax, r12
    lea rsp, [rbp - 32]
    pop rbx
    pop rbx
    pop r13
    pop r12
    pop rbp
    .cfi_def_cfa rsp, 8
    ret
    .cfi_endproc
    .size runtime_wait_label_preserving, .-runtime_wait_label_preserving
    .section .note.GNU-stack,"",@progbits
