// The exported `dlsym` of the executable.
//
// The platform's `dlsym` decides what RTLD_NEXT means from its return address: the lookup is
// made for the object that called it. So the hook must reach it as a tail call, with its own
// caller's return address still in place; a plain call would make a library that asks
// dlsym(RTLD_NEXT, "ioctl") get the executable's own `ioctl` back. The hook is therefore written
// in assembly, where the jump is a jump by construction: it asks ruvuve_dlsym_route (C++, in
// ruvuve.cc) what to do with the symbol, then either returns a capture version or jumps to the
// real `dlsym` with the caller's arguments (the symbol possibly shortened) and the caller's
// return address. (The one push of the handle also aligns the stack for the call on x86-64.)
//
// ruvuve_dlsym_route returns two pointers in registers (rax:rdx, x0:x1): a substitute to
// return (never null), or null and the symbol to look up for real (itself possibly null, which
// the real dlsym then answers as it would); it resolves ruvuve_real_dlsym before it returns.
//
// Callers reach the hook through the PLT or a function pointer, an indirect branch: with
// indirect-branch tracking (x86-64 IBT) or branch-target identification (AArch64 BTI) enforced,
// such a branch may only land on a landing pad. The compiler marks this file's object as
// compatible when it is built for either, so the hook starts with one (endbr64; `bti c`, written
// as its hint number so that it assembles for any architecture level). Both are no-ops on
// processors without the feature. Nothing else in the hook needs one: its other branches are
// direct, and its calls and returns pair up as a shadow stack requires.
//
// This file includes nothing, so that it also assembles for the other architecture without its
// system headers.

#if defined(__x86_64__)
asm(R"(
    .text
    .globl dlsym
    .type dlsym, @function
    .p2align 4
dlsym:
    .cfi_startproc
    endbr64
    pushq %rdi
    .cfi_adjust_cfa_offset 8
    movq %rsi, %rdi
    call ruvuve_dlsym_route
    popq %rdi
    .cfi_adjust_cfa_offset -8
    testq %rax, %rax
    jz 1f
    ret
1:
    movq %rdx, %rsi
    jmp *ruvuve_real_dlsym(%rip)
    .cfi_endproc
    .size dlsym, .-dlsym
    .section .note.GNU-stack,"",@progbits
    .text
)");
#elif defined(__aarch64__)
asm(R"(
    .text
    .globl dlsym
    .type dlsym, %function
    .p2align 2
dlsym:
    .cfi_startproc
    hint #34
    stp x29, x30, [sp, #-32]!
    .cfi_def_cfa_offset 32
    .cfi_offset x29, -32
    .cfi_offset x30, -24
    mov x29, sp
    str x0, [sp, #16]
    mov x0, x1
    bl ruvuve_dlsym_route
    cbz x0, 1f
    ldp x29, x30, [sp], #32
    .cfi_remember_state
    .cfi_restore x29
    .cfi_restore x30
    .cfi_def_cfa_offset 0
    ret
1:
    .cfi_restore_state
    ldr x0, [sp, #16]
    ldp x29, x30, [sp], #32
    .cfi_restore x29
    .cfi_restore x30
    .cfi_def_cfa_offset 0
    adrp x16, ruvuve_real_dlsym
    ldr x16, [x16, :lo12:ruvuve_real_dlsym]
    br x16
    .cfi_endproc
    .size dlsym, .-dlsym
    .section .note.GNU-stack,"",%progbits
    .text
)");
#else
#error "the dlsym hook has a trampoline for x86-64 and AArch64 only"
#endif
