// SPDX-License-Identifier: MIT
// The start of a .COM and the interrupt entries of the real-PC door.
//
// DOS enters at 0x100 with CS = DS = ES = SS = the program's segment. Code
// from gcc -m16 addresses the stack through ESP, so its upper half must be 0
// whenever that code runs; the start clears it and zeroes .bss.
//
// An interrupt entry saves every register the interrupted code may hold (the
// 32-bit ones included), loads the program's segments and calls the handler
// with a 32-bit near call, as gcc's code returns with a 32-bit RET. An
// interrupt can come while another program's stack is in use (inside DOS,
// the BIOS or a resident program): then the entry moves to a stack of the
// door's own, a slice of it per nested foreign entry, and back afterwards.
// With every slice taken, the entry stays on the foreign stack (the upper
// half of ESP cleared for the handler, and put back after it).
        .code16
        .section .text.entry, "ax"
        .globl _start
_start:
        cld
        movzwl  %sp, %esp
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        movw    %sp, door_stack_top
        calll   door_main
1:      jmp     1b

        .text
        .set    HANDLER_SLOTS, 8
        .set    SLICE, 512

// Entry N: remember which slot came, then the common part.
        .macro  entry n
        .globl  door_entry_\n
door_entry_\n:
        pushw   %ax
        movw    $\n, %ax
        jmp     entry_common
        .endm
        entry 0
        entry 1
        entry 2
        entry 3
        entry 4
        entry 5
        entry 6
        entry 7

entry_common:
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        pushal
        movzwl  %ax, %eax
        movw    %cs, %bx
        movw    %bx, %ds
        movw    %bx, %es
        cld
        movw    %ss, %dx
        cmpw    %bx, %dx
        je      own_stack
        // A foreign stack: take the next slice of the door's own, if one is left.
        incw    door_foreign_entries
        movl    %esp, %ecx
        movzwl  door_isr_top, %esi
        cmpw    $door_isr_stack + SLICE, %si
        jb      no_slice
        subw    $SLICE, door_isr_top
        movw    %bx, %ss            // no interrupt until after the next instruction
        movl    %esi, %esp
        pushl   %edx                // the interrupted SS
        pushl   %ecx                // and ESP
        calll   *door_handlers(,%eax,4)
        popl    %ecx
        popl    %edx
        addw    $SLICE, door_isr_top
        movw    %dx, %ss
        movl    %ecx, %esp
        jmp     entry_done
no_slice:
        movzwl  %sp, %esp
        pushl   %ecx                // the interrupted ESP
        calll   *door_handlers(,%eax,4)
        popl    %ecx
        movl    %ecx, %esp
        jmp     entry_done
own_stack:
        calll   *door_handlers(,%eax,4)
entry_done:
        popal
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popw    %ax
        iret

// DOS's Control-C handler while the program runs. While one of the
// program's vectors is hooked a break is passed over (carry clear, RETF 2:
// the DOS call goes on), so the program always puts them back, and so it is
// while a file's block and stamp are written; otherwise the break ends the
// run (carry set, RETF leaving the flags: DOS ends the program), as DOS's
// own handler would. DOS puts this vector and the
// critical-error one back at the exit.
        .globl  door_break
door_break:
        cmpw    $0, %cs:door_vectors_hooked
        jne     1f
        cmpw    $0, %cs:door_break_held
        jne     1f
        stc
        lret
1:      clc
        lret    $2

// DOS's critical-error handler: the DOS call fails where DOS allows that
// (AH bit 3), else the error is ignored where allowed (bit 5), else retried;
// never the abort that would end the program from inside DOS.
        .globl  door_critical_error
door_critical_error:
        movb    $3, %al             // fail
        testb   $0x08, %ah
        jnz     1f
        movb    $0, %al             // ignore
        testb   $0x20, %ah
        jnz     1f
        movb    $1, %al             // retry
1:      iret

        .bss
        .balign 4
        .globl  door_handlers
door_handlers:
        .space  4 * HANDLER_SLOTS
        .globl  door_foreign_entries
door_foreign_entries:
        .space  2
        .balign 4
door_isr_stack:
        .space  4 * SLICE
door_isr_stack_end:

        .data
        .balign 2
        .globl  door_isr_top
door_isr_top:
        .word   door_isr_stack_end
        .section .note.GNU-stack, "", @progbits
