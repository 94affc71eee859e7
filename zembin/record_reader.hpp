// The record steps the compact and the aligned readers share once a record's fields are read:
// building contexts, objects, functions, errors and natives, and filling blocks record by record.
// `R` is the reader; it supplies decode_value (one record), reference_record (a reference path,
// resolved), count (a size, index or count) and UNIT, the fewest bytes a record can take.
#pragma once
#include <cstdint>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/error.hpp"
#include "datatypes/function.hpp"
#include "datatypes/object.hpp"
#include "datatypes/op.hpp"
#include "runtime/stack.hpp"
#include "zembin/decoder.hpp"

namespace zem::zembin {

template <class R>
struct RecordReader : Decoder {
    static constexpr Cell NONE{TYPE_NONE, 0, 0, 0};

    R& self() { return static_cast<R&>(*this); }
    static Cell* cells_of(Off node) { return at<Cell>(buffer_of(node)->head); }

    // A count of items of at least `unit` bytes each that must still lie in the buffer.
    uint32_t count_within(uint64_t unit) {
        const uint32_t n = self().count();
        if (uint64_t(n) * unit > left()) invalid();
        return n;
    }

    // Records decoded one after another into the block held at `into` (a cell that stays put).
    void records(Cell* into, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) self().decode_value(into);
    }

    void context_values(Off ctx, uint32_t n) {
        // The values block is refilled record by record, so a path into it sees only what exists.
        const Off values = context::cell_of(ctx)->w2;
        Cell* working = stack::push(&NONE);
        *working = Cell{TYPE_BLOCK, 0, values, 0};
        buffer_of(values)->tail = buffer_of(values)->head;
        records(working, n);
        stack::top = working;
    }

    // A context! record whose header and words were read.
    void context_record(Cell* target, const ContextShape& shape,
                        const std::vector<int32_t>& symbols) {
        if (shape.stack || shape.kind == context::KIND_GLOBAL) invalid();
        Cell* held = stack::push(&NONE);
        const Off ctx = make_context(shape, symbols, held);
        *held = Cell{TYPE_OBJECT, ctx, uint32_t(-1), 0};
        *context::owner_of(ctx) = *held;
        append_keep(target, held);
        if (shape.values) context_values(ctx, uint32_t(symbols.size()));
        stack::top = held;
    }

    // A block-kind or map! record of n cells at the head.
    void block_record(Cell* target, uint32_t type, uint32_t head) {
        const uint32_t n = count_within(R::UNIT);
        if (head > n) invalid();
        Cell* held = stack::push(&NONE);
        block::make_at(held, int32_t(n));
        held->header = type == TYPE_MAP ? uint32_t(TYPE_BLOCK) : type;
        held->w1 = head;
        append_keep(target, held);
        records(held, n);
        if (type == TYPE_HASH) finish_hash(target, held);
        if (type == TYPE_MAP) finish_map(target, held);
        stack::top = held;
    }

    // An error! record's code was read: its six fields follow.
    void error_record(Cell* target, uint32_t code) {
        Cell* held = push_error(code);
        append_keep(target, held);
        Cell* scratch = block::push_only(1);
        for (int32_t i = 0; i < 6; ++i) {
            buffer_of(scratch->w2)->tail = buffer_of(scratch->w2)->head;
            self().decode_value(scratch);
            Cell v = *cells_of(scratch->w2);
            // The call list is a block of names, or nothing: never a frame number that
            // would send the report through frame records that are not there.
            if (i == error::FIELD_STACK - error::FIELD_ARG1 && type_of(v) != TYPE_BLOCK) v = NONE;
            *error::field(held, error::FIELD_ARG1 + i) = v;
        }
        stack::top = held;
    }

    // A native! or action! record's index was read: its spec follows.
    void native_record(Cell* target, uint32_t type, uint32_t index) {
        if (!codec) {
            // Boot image: the spec follows the native in the target itself.
            const uint32_t at = length_of(target->w2);
            append_value(target, NONE);
            self().decode_value(target);
            Cell* spec = stack::push(&cells_of(target->w2)[at + 1]);
            if (type_of(*spec) != TYPE_BLOCK) invalid();
            const Cell made = *push_native(type, index, spec);
            cells_of(target->w2)[at] = made;
            stack::top = spec;
            return;
        }
        Cell* spec = block::push_only(1);
        self().decode_value(spec);
        *spec = *cells_of(spec->w2);
        if (type_of(*spec) != TYPE_BLOCK) invalid();
        Cell* made = push_native(type, index, spec);
        *spec = *made;
        append(target, spec);
    }

    // An op! record: the function!, native! or action! it wraps follows (of type `wrapped`
    // unless that is ANY_WRAPPED).
    static constexpr uint32_t ANY_WRAPPED = ~uint32_t{0};
    void op_record(Cell* target, uint32_t wrapped) {
        self().decode_value(target);
        Cell* inner = last(target);
        const uint32_t t = type_of(*inner);
        if (t != TYPE_FUNCTION && t != TYPE_NATIVE && t != TYPE_ACTION) invalid();
        if (wrapped != ANY_WRAPPED && t != wrapped) invalid();
        const Cell op{TYPE_OP | (t << op::WRAPPED_SHIFT), inner->w1, inner->w2, inner->w3};
        *inner = op;
        if (t == TYPE_FUNCTION) *function::extension(&op, 4) = op;
    }

    // An object! or function! record met before: its reference path follows.
    void shared_object(Cell* target) {
        const Cell owner = *context::owner_of(context_of_reference(self().reference_record()));
        if (type_of(owner) != TYPE_OBJECT) invalid();
        append_value(target, owner);
    }
    void shared_function(Cell* target) {
        Cell r = self().reference_record();
        if (type_of(r) == TYPE_OP && op::wrapped_type(&r) == TYPE_FUNCTION) {
            r.header = TYPE_FUNCTION;
        } else if (type_of(r) != TYPE_FUNCTION) {
            r = *context::owner_of(context_of_reference(r));
            if (type_of(r) != TYPE_FUNCTION) invalid();
        }
        r.header = TYPE_FUNCTION;
        append_value(target, r);
    }

    // An object! whose class, handler flag and context header were read; its values follow.
    Cell* object_owner_from(Cell* target, const ContextShape& shape,
                            const std::vector<int32_t>& symbols, int32_t class_id, bool handlers) {
        if (shape.stack || shape.kind != context::KIND_OBJECT) invalid();
        Cell* held = stack::push(&NONE);
        const Off ctx = make_context(shape, symbols, held);
        *held = Cell{TYPE_OBJECT, ctx, uint32_t(codec ? -1 : class_id), 0};
        *context::owner_of(ctx) = *held;
        if (target) append_keep(target, held);
        if (shape.values) context_values(ctx, uint32_t(symbols.size()));
        if (handlers) {
            const Off info = object::make_on_set_info(ctx);
            if (info) {
                held->w3 = info;
                object::set_on_set_info(held);
                if (target) {
                    Cell* in_target = last(target);
                    *in_target = Cell{(in_target->header & CELL_NEW_LINE) | TYPE_OBJECT, held->w1,
                                      held->w2, held->w3};
                }
            }
        }
        stack::top = held + 1;
        return held;
    }

    // A function! whose sizes and context header were read; its spec and body records follow.
    Cell* function_owner_from(Cell* target, const ContextShape& shape,
                              const std::vector<int32_t>& symbols, uint32_t spec_size,
                              uint32_t body_size) {
        if (!shape.stack || shape.kind != context::KIND_FUNCTION) invalid();
        Cell* held = stack::push(&NONE);
        const Off ctx = make_context(shape, symbols, held);
        Cell* spec = stack::push(&NONE);
        block::make_at(spec, int32_t(spec_size));
        Cell* body = stack::push(&NONE);
        block::make_at(body, int32_t(body_size));
        Cell* extension = stack::push(&NONE);
        block::make_at(extension, int32_t(function::EXTENSION_CELLS));
        for (uint32_t i = 0; i < function::EXTENSION_CELLS; ++i)
            block::append_copy(extension, i ? &NONE : body);
        for (uint32_t i = 1; i < function::EXTENSION_CELLS; ++i)
            cells_of(extension->w2)[i] = Cell{TYPE_UNSET, 0, 0, 0};
        *held = Cell{TYPE_FUNCTION, ctx, spec->w2, extension->w2};
        *context::owner_of(ctx) = *held;
        stack::top = held + 1;
        if (target) append_keep(target, held);
        self().function_part(target, held, false);
        self().function_part(target, held, true);
        check_function(held);
        return held;
    }

    // A function's spec or body block, whose header and head were read.
    void function_block(Cell* target, Cell* function, bool body, bool shared, uint32_t head) {
        // The spec is always used from its start; the body keeps its position.
        if (!body) head = 0;
        Off node;
        if (shared) {
            const Cell r = self().reference_record();
            if (type_of(r) != TYPE_BLOCK) invalid();
            node = r.w2;
            if (head > length_of(node)) invalid();
        } else {
            node = body ? function::extension(function, 1)->w2 : function->w2;
            const uint32_t n = count_within(R::UNIT);
            Cell* working = stack::push(&NONE);
            *working = Cell{TYPE_BLOCK, 0, node, 0};
            records(working, n);
            stack::top = working;
            if (head > n) invalid();
        }
        if (body) {
            *function::extension(function, 1) = Cell{TYPE_BLOCK, head, node, 0};
            return;
        }
        // A shared spec replaces the node in every copy of the function made so far.
        function->w2 = node;
        *context::owner_of(function->w1) = *function;
        if (target) last(target)->w2 = node;
    }
};

}  // namespace zem::zembin
