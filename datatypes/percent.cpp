/*
 * Writes percent! values as text and registers the type under float!, which supplies the other
 * slots named in the row. The cell keeps the fraction; it is scaled by 100 only on the way to
 * text, so inherited arithmetic works on the unscaled number.
 */
#include "datatypes/percent.hpp"

#include "datatypes/float.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "runtime/datatype_registry.hpp"

namespace zem::percent {

Cell* make_in(const Cell* block, double fraction) {
    Cell* c = series::alloc_tail(block);
    *c = Cell{TYPE_PERCENT, 0, 0, 0};
    // Must follow the assignment above, which clears words 2 and 3, where the double is stored.
    float_::set_double(c, fraction);
    return c;
}

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t budget) {
    // A stored 0.5 is passed on as 50 and the cell is left unchanged. Nothing is appended after
    // this text, so any sign has to come from the percent kind.
    const float_::KindText t = float_::form_by_kind(float_::get(value) * 100, float_::KIND_PERCENT);
    string::append_cstring_part(buffer, t.chars, t.length);
    // The text is not cut to the budget: 3 characters against a budget of 2 answer -1.
    return budget - int32_t(t.length);
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t budget, int32_t) {
    // Molded and formed text are the same, so only, all, flat and the indent are ignored.
    return form(value, buffer, part, budget);
}

void init() {
    datatype::register_(TYPE_PERCENT, TYPE_FLOAT, "percent!",
                        Actions{.make = INHERIT,
                                .random = INHERIT,
                                .to = INHERIT,
                                .form = form,
                                .mold = mold,
                                .compare = INHERIT,
                                .absolute = INHERIT,
                                .add = INHERIT,
                                .divide = INHERIT,
                                .multiply = INHERIT,
                                .negate = INHERIT,
                                .power = INHERIT,
                                .remainder = INHERIT,
                                .round = INHERIT,
                                .subtract = INHERIT,
                                .even_q = INHERIT,
                                .odd_q = INHERIT});
}

}  // namespace zem::percent
