/* The standard library's source texts in the order their top-level code runs, each followed by
   a NUL, and a table of (name, text) pairs ending with a null name. boot/CMakeLists.txt names
   the texts as dependencies of this file: the assembler does not report them. */
#include "library/zem_text.inc"

    zem_text text_constants, "library/constants.zem"
    zem_text text_routines, "library/routines.zem"
    zem_text text_values, "library/values.zem"
    zem_text text_typesets, "library/typesets.zem"
    zem_text text_base, "library/base.zem"
    zem_text text_system, "library/system.zem"
    zem_text text_codecs, "library/codecs.zem"
    zem_text text_files, "library/files.zem"
    zem_text text_load, "library/load.zem"
    zem_text text_reactivity, "library/reactivity.zem"
    zem_text text_preprocessor, "library/preprocessor.zem"
    zem_text text_url, "library/url.zem"
    zem_text text_cache, "library/cache.zem"
    zem_text text_json, "library/json.zem"
    zem_text text_csv, "library/csv.zem"
    zem_text text_operators, "library/operators.zem"
    zem_text text_lexer, "library/lexer.zem"
    zem_text text_reports, "library/reports.zem"
    zem_text text_codecs_late, "library/codecs_late.zem"
    zem_text text_tools, "library/tools.zem"
    zem_text text_final, "library/final.zem"

    .section .data.rel.ro
    .balign 8
    .global zem_library_sources
    .type zem_library_sources, @object
zem_library_sources:
    .quad text_constants_name, text_constants
    .quad text_routines_name, text_routines
    .quad text_values_name, text_values
    .quad text_typesets_name, text_typesets
    .quad text_base_name, text_base
    .quad text_system_name, text_system
    .quad text_codecs_name, text_codecs
    .quad text_files_name, text_files
    .quad text_load_name, text_load
    .quad text_reactivity_name, text_reactivity
    .quad text_preprocessor_name, text_preprocessor
    .quad text_url_name, text_url
    .quad text_cache_name, text_cache
    .quad text_json_name, text_json
    .quad text_csv_name, text_csv
    .quad text_operators_name, text_operators
    .quad text_lexer_name, text_lexer
    .quad text_reports_name, text_reports
    .quad text_codecs_late_name, text_codecs_late
    .quad text_tools_name, text_tools
    .quad text_final_name, text_final
    .quad 0, 0
    .section .note.GNU-stack, "", @progbits
