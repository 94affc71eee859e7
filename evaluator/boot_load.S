/* The boot definitions' source texts, each followed by a NUL (boot/CMakeLists.txt names them
   as dependencies of this file: the assembler does not report them). */
    .section .rodata
    .global zem_boot_actions
    .type zem_boot_actions, @object
zem_boot_actions:
    .incbin "boot/actions.zem"
    .byte 0
    .global zem_boot_natives
    .type zem_boot_natives, @object
zem_boot_natives:
    .incbin "boot/natives.zem"
    .byte 0
    .global zem_boot_typesets
    .type zem_boot_typesets, @object
zem_boot_typesets:
    .incbin "boot/typesets.zem"
    .byte 0
    .section .note.GNU-stack, "", @progbits
