#include "library/routines_codec.hpp"

#include "datatypes/routine.hpp"
#include "runtime/stack.hpp"
#include "zembin/zembin.hpp"

namespace zem::library::routines {

namespace {

Cell* arg(int32_t n) { return stack::arguments + n; }

// encode* [data [any-type!] compact? [logic!]]: the compact or the aligned stream.
void zembin_encode() {
    const bool compact = arg(1)->w1 != 0;
    Cell* made = compact ? zembin::encode_cp(arg(0)) : zembin::encode(arg(0));
    stack::set_result(made);
}

// decode [payload [any-type!] settings [object!]]: the settings hold nothing the reader uses.
void zembin_decode() {
    Cell* made = zembin::decode_binary(arg(0));
    stack::set_result(made);
}

}  // namespace

void init_codecs() {
    if (routine::find("Zembin/decode")) return;
    routine::register_("Zembin/encode*", zembin_encode);
    routine::register_("Zembin/decode", zembin_decode);
}

}  // namespace zem::library::routines
