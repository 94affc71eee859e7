/* The boot image written by zem-bootgen at build time (tools/CMakeLists.txt), read at start-up. */
    .section .rodata
    .balign 16
    .global zem_boot_image
    .type zem_boot_image, @object
zem_boot_image:
    .incbin "boot.zembin"
    .global zem_boot_image_end
zem_boot_image_end:
    .section .note.GNU-stack, "", @progbits
