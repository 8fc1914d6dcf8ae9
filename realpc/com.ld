/* SPDX-License-Identifier: MIT */
/* The layout of a .COM image: DOS loads the file at offset 0x100 of one
   segment that code, data, heap and stack share. The stack starts at the top
   of the segment (where DOS leaves SP); the heap lies between the end of
   .bss and the stack's reserve. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)
SECTIONS
{
  . = 0x100;
  .text : { KEEP(*(.text.entry)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  /* Kept to be looked at: nothing runs static constructors, so the build
     fails when this is not empty. */
  .init_array : { KEEP(*(.init_array .init_array.*)) KEEP(*(.ctors .ctors.*)) }
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*) *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  }
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.debug*) }
}
