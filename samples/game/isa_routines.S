/* The instructions of the rewritable sets, one routine per kind, width and
   operand form (isa.c runs them). Every integer routine has the same
   convention:
     uint64_t routine(uint64_t x, uint64_t y, uint64_t* flags, void* memory, uint64_t index)
   x in rdi, y in rsi; *flags is loaded into the flags register right before
   the instruction and receives the flags right after it; the memory forms
   address (%rcx), 8(%rcx,%r8,4) or isa_cell(%rip). rax holds ISA_DEST_FILL
   before the instruction, so that a 16-bit destination shows the bits it
   keeps. The vector routines read eight lanes at memory and write the result
   at memory + 32, and give the registers they used their sentinels back. */
#include "game.h"

#if SAMPLE_SCENARIO == SCENARIO_ISA || SAMPLE_SCENARIO == SCENARIO_ISA_F16C

    .text

/* Routine prologue and epilogue around the site. */
.macro enter_site
    movabs $ISA_DEST_FILL, %rax
    push (%rdx)
    popfq
.endm
.macro leave_site
    pushfq
    pop (%rdx)
    ret
.endm

.macro site name
    .globl \name
    .hidden \name
    .type \name, @function
\name:
.endm

/* uint64_t isa_call(routine, x, y, flags, memory, index): loads the vector
   sentinels into ymm0-ymm15, runs the routine and counts in
   isa_vector_damage the registers whose 256 bits changed. */
site isa_call
    push %rbp
    mov %rsp, %rbp
    push %rbx
    push %r12
    mov %rdi, %r10
    mov %rsi, %rdi
    mov %rdx, %rsi
    mov %rcx, %rdx
    mov %r8, %rcx
    mov %r9, %r8
    .irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    vmovdqu isa_sentinels + 32 * \n(%rip), %ymm\n
    .endr
    call *%r10
    xor %ebx, %ebx
    .irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    vpcmpeqb isa_sentinels + 32 * \n(%rip), %ymm\n, %ymm\n
    vpmovmskb %ymm\n, %r11d
    not %r11d
    neg %r11d           /* CF = some byte differs */
    adc $0, %ebx
    .endr
    add %ebx, isa_vector_damage(%rip)
    vzeroupper
    pop %r12
    pop %rbx
    pop %rbp
    ret
    .size isa_call, . - isa_call

#if SAMPLE_SCENARIO == SCENARIO_ISA

/* movbe loads */
site isa_movbe_load16_base
    enter_site
    movbe (%rcx), %ax
    leave_site
site isa_movbe_load32_base      /* 4 bytes: carries the pushfq along */
    enter_site
    movbe (%rcx), %eax
    leave_site
site isa_movbe_load64_sib
    enter_site
    movbe 8(%rcx,%r8,4), %rax
    leave_site
site isa_movbe_load64_rip
    enter_site
    movbe isa_cell(%rip), %rax
    leave_site

/* movbe stores: the result is the memory word */
site isa_movbe_store16_base
    enter_site
    movbe %di, (%rcx)
    leave_site
site isa_movbe_store32_sib
    enter_site
    movbe %edi, 8(%rcx,%r8,4)
    leave_site
site isa_movbe_store64_base
    enter_site
    movbe %rdi, (%rcx)
    leave_site
site isa_movbe_store64_rip
    enter_site
    movbe %rdi, isa_cell(%rip)
    leave_site

/* lzcnt */
site isa_lzcnt16_reg
    enter_site
    lzcnt %di, %ax
    leave_site
site isa_lzcnt32_reg            /* 4 bytes: carries the pushfq along */
    enter_site
    lzcnt %edi, %eax
    leave_site
site isa_lzcnt64_reg
    enter_site
    lzcnt %rdi, %rax
    leave_site
site isa_lzcnt16_base
    enter_site
    lzcnt (%rcx), %ax
    leave_site
site isa_lzcnt32_rip
    enter_site
    lzcnt isa_cell(%rip), %eax
    leave_site
site isa_lzcnt64_sib
    enter_site
    lzcnt 8(%rcx,%r8,4), %rax
    leave_site
/* 4 bytes followed by a call: the carried call must still reach
   isa_add_thousand from the stub. lea keeps the flags. */
site isa_lzcnt32_call
    enter_site
    lzcnt %edi, %eax
    call isa_add_thousand
    leave_site
isa_add_thousand:
    lea 1000(%rax), %rax
    ret

/* tzcnt */
site isa_tzcnt16_reg
    enter_site
    tzcnt %di, %ax
    leave_site
/* 4 bytes whose next instruction is a branch target: no room for a jump, so
   the site becomes a one-byte trap. */
site isa_tzcnt32_trap
    enter_site
    tzcnt %edi, %eax
1:  pushfq
    pop (%rdx)
    ret
    jmp 1b                      /* never runs */
site isa_tzcnt64_reg
    enter_site
    tzcnt %rdi, %rax
    leave_site
site isa_tzcnt64_base
    enter_site
    tzcnt (%rcx), %rax
    leave_site
site isa_tzcnt32_sib
    enter_site
    tzcnt 8(%rcx,%r8,4), %eax
    leave_site

/* andn: rax = ~x & y, y from the memory in the memory forms */
site isa_andn32_reg
    enter_site
    andn %esi, %edi, %eax
    leave_site
site isa_andn64_reg
    enter_site
    andn %rsi, %rdi, %rax
    leave_site
site isa_andn64_sib
    enter_site
    andn 8(%rcx,%r8,4), %rdi, %rax
    leave_site
site isa_andn32_rip
    enter_site
    andn isa_cell(%rip), %edi, %eax
    leave_site

/* bextr: rax = bits of x selected by the control y */
site isa_bextr32_reg
    enter_site
    bextr %esi, %edi, %eax
    leave_site
site isa_bextr64_reg
    enter_site
    bextr %rsi, %rdi, %rax
    leave_site
site isa_bextr64_base
    enter_site
    bextr %rsi, (%rcx), %rax
    leave_site
site isa_bextr32_sib
    enter_site
    bextr %esi, 8(%rcx,%r8,4), %eax
    leave_site

/* blsi, blsmsk, blsr */
site isa_blsi32_reg
    enter_site
    blsi %edi, %eax
    leave_site
site isa_blsi64_reg
    enter_site
    blsi %rdi, %rax
    leave_site
site isa_blsi64_rip
    enter_site
    blsi isa_cell(%rip), %rax
    leave_site
site isa_blsmsk32_reg
    enter_site
    blsmsk %edi, %eax
    leave_site
site isa_blsmsk64_reg
    enter_site
    blsmsk %rdi, %rax
    leave_site
site isa_blsmsk32_base
    enter_site
    blsmsk (%rcx), %eax
    leave_site
site isa_blsr32_reg
    enter_site
    blsr %edi, %eax
    leave_site
site isa_blsr64_reg
    enter_site
    blsr %rdi, %rax
    leave_site
site isa_blsr64_sib
    enter_site
    blsr 8(%rcx,%r8,4), %rax
    leave_site

/* The reciprocal approximations: void routine(0, 0, flags, lanes, 0). */
.macro restore_vector n
    vmovdqu isa_sentinels + 32 * \n(%rip), %ymm\n
.endm
site isa_rcpps128
    vmovups (%rcx), %xmm1
    vrcpps %xmm1, %xmm0         /* 4 bytes: carries the store along */
    vmovups %xmm0, 32(%rcx)
    restore_vector 0
    restore_vector 1
    ret
site isa_rcpps256_x15           /* destination 15: the stub's scratch is 14 */
    vmovups (%rcx), %ymm1
    vrcpps %ymm1, %ymm15
    vmovups %ymm15, 32(%rcx)
    restore_vector 1
    restore_vector 15
    ret
site isa_rcpps128_x9            /* a 5-byte encoding: a plain jump */
    vmovups (%rcx), %xmm9
    vrcpps %xmm9, %xmm0
    vmovups %xmm0, 32(%rcx)
    restore_vector 0
    restore_vector 9
    ret
site isa_rsqrtps128
    vmovups (%rcx), %xmm1
    vrsqrtps %xmm1, %xmm0
    vmovups %xmm0, 32(%rcx)
    restore_vector 0
    restore_vector 1
    ret
site isa_rsqrtps256
    vmovups (%rcx), %ymm1
    vrsqrtps %ymm1, %ymm0
    vmovups %ymm0, 32(%rcx)
    restore_vector 0
    restore_vector 1
    ret

#else /* SCENARIO_ISA_F16C */

/* void routine(0, 0, flags, lanes, 0): eight halves at memory to eight
   floats at memory + 32, and eight floats at memory to eight halves at
   memory + 32. */
site isa_cvtph2ps256
    vmovdqu (%rcx), %xmm1
    vcvtph2ps %xmm1, %ymm0
    vmovups %ymm0, 32(%rcx)
    vmovdqu isa_sentinels + 0(%rip), %ymm0
    vmovdqu isa_sentinels + 32(%rip), %ymm1
    ret
site isa_cvtps2ph256
    vmovups (%rcx), %ymm0
    vcvtps2ph $0, %ymm0, %xmm1  /* round to nearest even */
    vmovdqu %xmm1, 32(%rcx)
    vmovdqu isa_sentinels + 0(%rip), %ymm0
    vmovdqu isa_sentinels + 32(%rip), %ymm1
    ret

#endif

    .data
    .balign 8
    .globl isa_cell, isa_vector_damage
    .hidden isa_cell, isa_vector_damage
isa_cell:
    .quad 0
isa_vector_damage:
    .quad 0

    .section .rodata
    .balign 32
    .globl isa_sentinels
    .hidden isa_sentinels
/* 16 registers x 32 bytes, every byte different from its neighbours'. */
isa_sentinels:
    .irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    .irp b, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
    .byte (0x5b + \n * 29 + \b * 7) & 0xff
    .endr
    .endr

#endif

    .section .note.GNU-stack, "", @progbits
