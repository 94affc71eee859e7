/* The view engine's source texts in the order their top-level code runs (after the library's,
   before the console's), each followed by a NUL, and a table of (name, text) pairs ending with a
   null name. */
#include "library/zem_text.inc"

    zem_text view_text_face, "view/face.zem"
    zem_text view_text_tui_helpers, "view/tui_helpers.zem"
    zem_text view_text_view, "view/view.zem"
    zem_text view_text_utils, "view/utils.zem"
    zem_text view_text_show, "view/show.zem"
    zem_text view_text_events, "view/events.zem"

    .section .data.rel.ro
    .balign 8
    .global zem_view_sources
    .type zem_view_sources, @object
zem_view_sources:
    .quad view_text_face_name, view_text_face
    .quad view_text_tui_helpers_name, view_text_tui_helpers
    .quad view_text_view_name, view_text_view
    .quad view_text_utils_name, view_text_utils
    .quad view_text_show_name, view_text_show
    .quad view_text_events_name, view_text_events
    .quad 0, 0
    .section .note.GNU-stack, "", @progbits
