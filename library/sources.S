/* The standard library's source texts, each followed by a NUL (boot/CMakeLists.txt names them
   as dependencies of this file: the assembler does not report them). */
    .section .rodata
    .global zem_library_base
    .type zem_library_base, @object
zem_library_base:
    .incbin "library/base.zem"
    .byte 0
    .section .note.GNU-stack, "", @progbits
