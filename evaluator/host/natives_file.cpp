#include "evaluator/host/natives_file.hpp"

#include "datatypes/integer.hpp"
#include "datatypes/none.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "evaluator/host/file_io.hpp"
#include "runtime/stack.hpp"

namespace zem::natives {

void size_q(bool, const int32_t*) {
    Cell* file = stack::arguments;
    stack::top = file + 1;
    // The argument type is not checked: anything but a path answers none.
    const int64_t size = series::any_string(type_of(*file)) ? file_io::size_of(file) : -1;
    if (size < 0)
        stack::set_result(&none_value);
    else
        integer::box(int32_t(size));
}

void to_local_file(bool, const int32_t* refinements) {
    Cell* path = stack::arguments;
    stack::top = path + 1;
    Cell* out = stack::push(&none_value);
    string::make_at(out, string::length_from_head(path));
    file::to_os_path_into(path, out, refinements[0] != -1);
    stack::set_result(out);
}

}  // namespace zem::natives
