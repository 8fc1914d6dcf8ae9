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
        // A foreign stack: take the next slice of the door's own.
        movl    %esp, %ecx
        movzwl  door_isr_top, %esi
        subw    $SLICE, door_isr_top
        incw    door_foreign_entries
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

// DOS's Control-C and critical-error handlers while the program runs. DOS
// would otherwise end the program from inside any of its calls, with the
// serial interrupts still hooked; DOS puts both vectors back at the exit.
        .globl  door_ignore_break
door_ignore_break:
        iret                        // go on with the call that saw Control-C
        .globl  door_fail_critical
door_fail_critical:
        movb    $3, %al             // fail the call: the program sees the error
        iret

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
