/* The entry point. The loader calls _start(args, exit_fn) on the game's
   stack; it runs the game and ends through the imported exit with the game's
   status. exit never returns. */
    .text
    .globl _start
    .type _start, @function
_start:
    push %rbp               /* the call left rsp 8 off a 16-byte boundary */
    mov %rsp, %rbp
    call game_main          /* args and exit_fn stay in rdi and rsi */
    mov %eax, %edi
    call exit@PLT
    ud2
    .size _start, . - _start

    .section .note.GNU-stack, "", @progbits
