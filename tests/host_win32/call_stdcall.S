/*
 * uint32_t orvanta_call_stdcall(const void *function, const void *arguments,
 *                               uint32_t argument_bytes, uint32_t stack_offset,
 *                               uint32_t *bytes_removed);   (cdecl)
 *
 * Calls `function` as a 32-bit Windows host would: copies `argument_bytes`
 * bytes from `arguments` into the argument area, first argument at the
 * lowest address, with the stack pointer at the call instruction equal to
 * `stack_offset` modulo 16 (0 for a 16-byte aligned caller, 4, 8 or 12 for
 * one that keeps only the 4-byte alignment Windows guarantees). Returns the
 * callee's EAX and stores in *bytes_removed how far the callee moved the stack
 * pointer on return, or 0xFFFFFFFF if it failed to preserve EBX or ESI.
 */
    .text
    .globl _orvanta_call_stdcall
    .def _orvanta_call_stdcall; .scl 2; .type 32; .endef
_orvanta_call_stdcall:
    pushl %ebp
    movl  %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi

    /* Room for the arguments, 64 bytes spare, then the requested alignment. */
    movl  16(%ebp), %ecx
    movl  %esp, %eax
    subl  %ecx, %eax
    subl  $64, %eax
    andl  $-16, %eax
    movl  20(%ebp), %edx
    andl  $15, %edx
    addl  %edx, %eax
    movl  %eax, %esp

    movl  12(%ebp), %esi
    movl  %esp, %edi
    cld
    rep movsb

    movl  %esp, %edi                /* the stack pointer at the call */
    movl  $0x13579bdf, %ebx         /* callee-saved: must come back unchanged */
    movl  $0x2468ace0, %esi
    call  *8(%ebp)

    movl  %esp, %ecx
    subl  %edi, %ecx                /* bytes the callee removed */
    cmpl  $0x13579bdf, %ebx
    jne   1f
    cmpl  $0x2468ace0, %esi
    je    2f
1:  movl  $0xffffffff, %ecx
2:  movl  24(%ebp), %edx
    movl  %ecx, (%edx)

    leal  -12(%ebp), %esp
    popl  %edi
    popl  %esi
    popl  %ebx
    popl  %ebp
    ret
