/*
 * Gives paren! its text and its row in the action table. Molding is done here by putting
 * parentheses around what block::mold_each writes; the other slots named in the row are inherited
 * from block!, so those actions treat a paren! cell as a block cell with another type.
 */
#include "datatypes/paren.hpp"

#include "datatypes/block.hpp"
#include "datatypes/string.hpp"
#include "runtime/cycle_guard.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/stack.hpp"

namespace zem::paren {

Cell* push(Cell* value) {
    cell::set_type(value, TYPE_PAREN);
    return stack::push(value);
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent) {
    // The budget goes in by address, so the cycle check can charge for what it writes itself.
    // Leaving here, before the "(", means a detected cycle does not produce an unmatched
    // parenthesis.
    if (cycles::detect(value, buffer, &budget, true)) return budget;
    // With only set, both parentheses are dropped and uncharged. Otherwise, if the elements cost
    // 3, a budget of 10 goes to 9, then 6, then 5.
    if (!only) {
        string::append_cstring(buffer, "(");
        budget--;
    }
    budget = block::mold_each(value, buffer, only, all, flat, part, budget, indent);
    // The closing parenthesis is written whatever is left of the budget, so the pair stays
    // balanced and the answer can be below zero.
    if (!only) {
        string::append_cstring(buffer, ")");
        budget--;
    }
    return budget;
}

void init() {
    // Everything but mold comes from block!; trim is not supported.
    datatype::register_(TYPE_PAREN, TYPE_BLOCK, "paren!",
                        Actions{.make = INHERIT,
                                .random = INHERIT,
                                .reflect = INHERIT,
                                .to = INHERIT,
                                .form = INHERIT,
                                .mold = mold,
                                .eval_path = INHERIT,
                                .compare = INHERIT,
                                .append = INHERIT,
                                .at = INHERIT,
                                .back = INHERIT,
                                .change = INHERIT,
                                .clear = INHERIT,
                                .copy = INHERIT,
                                .find = INHERIT,
                                .head = INHERIT,
                                .head_q = INHERIT,
                                .index_q = INHERIT,
                                .insert = INHERIT,
                                .length_q = INHERIT,
                                .move = INHERIT,
                                .next = INHERIT,
                                .pick = INHERIT,
                                .poke = INHERIT,
                                .put = INHERIT,
                                .remove = INHERIT,
                                .reverse = INHERIT,
                                .select = INHERIT,
                                .sort = INHERIT,
                                .skip = INHERIT,
                                .swap = INHERIT,
                                .tail = INHERIT,
                                .tail_q = INHERIT,
                                .take = INHERIT,
                                .modify = INHERIT});
}

}  // namespace zem::paren
