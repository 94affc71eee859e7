#include "evaluator/natives_lexer.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "datatypes/binary.hpp"
#include "datatypes/block.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/series.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"
#include "scanner/transcode.hpp"

namespace zem::natives {

namespace {

enum Refinement { R_NEXT, R_ONE, R_PRESCAN, R_SCAN, R_PART, R_INTO, R_TRACE };

inline bool given(const int32_t* refs, int k) { return refs[k] != -1; }
inline Cell* ref_arg(const int32_t* refs, int k) { return given(refs, k) ? stack::arguments + refs[k] : nullptr; }

// The units a /part argument takes: an integer! as it is, a position of the source's own series
// up to it; never more than the source holds, never below 0. A position of another series would
// make the lexer read past the source.
uint32_t part_length(Cell* source, const Cell* part, uint32_t available) {
    int64_t n = 0;
    const uint32_t t = type_of(*part);
    if (t == TYPE_INTEGER) {
        n = integer::get(part);
    } else if (t == TYPE_BINARY || t == TYPE_STRING) {
        if (t != type_of(*source)) fire(ErrorId::script_not_same_type);
        if (part->w2 != source->w2) fire(ErrorId::script_invalid_arg, part);
        n = int64_t(part->w1) - int64_t(source->w1);
    }
    return uint32_t(std::clamp<int64_t>(n, 0, available));
}

}  // namespace

void transcode_(bool, const int32_t* refs) {
    Cell* source = stack::arguments;
    const bool next = given(refs, R_NEXT), one = given(refs, R_ONE);
    const bool prescan = given(refs, R_PRESCAN), scan = given(refs, R_SCAN);
    const bool typed = prescan || scan;
    // /next answers [value rest], except /one without /scan, which answers the value alone.
    const bool pair = next && !(one && !scan);
    Cell* into = ref_arg(refs, R_INTO);
    const Cell* callback = ref_arg(refs, R_TRACE);
    const Cell* part = ref_arg(refs, R_PART);

    const Cell unset{TYPE_UNSET, 0, 0, 0};
    Cell* slot = stack::push(&unset);  // the lexer's target: stays put on the data stack

    const bool is_binary = type_of(*source) == TYPE_BINARY;
    // Bytes of a binary!, characters of a string!; a head index past the tail comes back to it.
    const uint32_t available = series::length_from_head(source);
    uint32_t length = part ? part_length(source, part, available) : available;

    lexer::Modes modes;
    modes.one = next || one || scan;
    modes.prescan = prescan;
    modes.scan = scan;

    int32_t consumed = 0, type = 0;
    if (is_binary && length >= 3) {
        const uint8_t* head = binary::zs_head(source);
        if (head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
            source->w1 += 3;
            length -= 3;
        }
    }
    if (!(typed && length == 0)) {
        if (is_binary) {
            // Loading allocates and may move the binary's buffer: the lexer reads a copy.
            const uint8_t* head = binary::zs_head(source);
            std::vector<uint8_t> text(head, head + length);
            type = lexer::transcode(slot, text.data(), length, modes, &consumed, callback, source, into);
        } else {
            type = lexer::transcode_string(slot, source, int32_t(length), modes, &consumed, callback, into);
        }
    }
    if (typed) {
        if (length == 0 || type == 0)
            *slot = Cell{TYPE_NONE, 0, 0, 0};
        else
            *slot = Cell{TYPE_DATATYPE, uint32_t(type < 0 ? TYPE_ERROR : type), 0, 0};
    }

    Cell* result = slot;
    if (pair) {
        Cell* rest = stack::push(source);
        rest->w1 += uint32_t(consumed);
        result = block::push_only(2);
        block::append_copy(result, slot);
        block::append_copy(result, rest);
    }
    stack::set_result(into ? into : result);
}

}  // namespace zem::natives
