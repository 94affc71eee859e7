/* The console's source texts in the order their top-level code runs (after the library's), each
   followed by a NUL, and a table of (name, text) pairs ending with a null name. */
#include "library/zem_text.inc"

    zem_text console_text_console, "console/console.zem"
    zem_text console_text_help, "console/help.zem"

    .section .data.rel.ro
    .balign 8
    .global zem_console_sources
    .type zem_console_sources, @object
zem_console_sources:
    .quad console_text_console_name, console_text_console
    .quad console_text_help_name, console_text_help
    .quad 0, 0
    .section .note.GNU-stack, "", @progbits
