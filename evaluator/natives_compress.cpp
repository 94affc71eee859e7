#include "evaluator/natives_compress.hpp"

#include <algorithm>
#include <string>

#include "compression/coder.hpp"
#include "compression/deflate.hpp"
#include "compression/zstd_decode.hpp"
#include "compression/zstd_encode.hpp"
#include "datatypes/binary.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/word.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"

namespace zem::natives {

namespace {

constexpr int64_t SIZE_LIMIT = 0x7FFFFFFF;

inline Cell* arg(int32_t n) { return stack::arguments + n; }

int32_t method_of(const Cell* word) {
    return word::any_word_type(type_of(*word)) ? coder::method_of_symbol(int32_t(word->w2)) : -1;
}

// The input bytes: a binary!'s from its head, re-read after every allocation, or a string's
// UTF-8 text, kept here.
struct Input {
    const Cell* value;
    std::string text;
    bool is_text;
    const uint8_t* bytes() const {
        return is_text ? reinterpret_cast<const uint8_t*>(text.data()) : binary::zs_head(value);
    }
    int64_t length() const { return is_text ? int64_t(text.size()) : int64_t(binary::zs_length(value)); }
};

// Calls the coder at most twice: with the first capacity, then once more with the size a status
// 1 asked for. The binary! is the result; any other outcome raises invalid-data.
template <class Call>
void run(int64_t capacity, Call call) {
    Cell* slot = stack::top;
    for (int32_t attempt = 0; attempt < 2; ++attempt) {
        stack::top = slot;
        if (capacity < 0 || capacity > SIZE_LIMIT) break;
        Cell* out = binary::make_at(stack::push_reserve(), uint32_t(capacity));
        int32_t size = int32_t(capacity);
        const int32_t status = call(binary::zs_head(out), size);
        if (status == coder::DONE && size >= 0 && size <= capacity) {
            series::reserve_tail(*at<Off>(out->w2), size);
            stack::set_result(out);
            return;
        }
        if (status != coder::TOO_SMALL) break;
        capacity = size;
    }
    fire(ErrorId::script_invalid_data);
}

}  // namespace

void compress_(bool, const int32_t* refs) {
    Cell* level_arg = refs[0] == -1 ? nullptr : arg(refs[0]);
    stack::top = arg(refs[0] == -1 ? 2 : refs[0] + 1);
    const int32_t method = method_of(arg(1));
    int32_t level = -1;  // the coder's default
    if (level_arg) {
        level = integer::get(level_arg);
        if (level < 1 || level > (method == coder::M_ZSTD ? 19 : 9)) fire(ErrorId::script_out_of_range, level_arg);
    }
    coder::Encoder encoder = method == coder::M_ZLIB      ? zlib::compress
                             : method == coder::M_DEFLATE ? deflate::compress
                             : method == coder::M_GZIP    ? gzip::compress
                             : method == coder::M_ZSTD    ? zstd::compress
                                                          : nullptr;
    if (method < 0) fire(ErrorId::script_invalid_arg, arg(1));

    Input input{arg(0), {}, type_of(*arg(0)) != TYPE_BINARY};
    if (input.is_text) input.text = string::to_utf8(arg(0));
    const int64_t n = input.length();
    if (n > SIZE_LIMIT) fire(ErrorId::script_invalid_data);
    run(std::min(n + n / 2048 + 32, SIZE_LIMIT), [&](uint8_t* out, int32_t& size) {
        return encoder(out, size, input.bytes(), int32_t(n), level);
    });
}

void decompress_(bool, const int32_t* refs) {
    Cell* size_arg = refs[0] == -1 ? nullptr : arg(refs[0]);
    stack::top = arg(refs[0] == -1 ? 2 : refs[0] + 1);
    const int32_t method = method_of(arg(1));
    // Raw deflate must be a whole stream here: a cut-off one is bad data, not a shorter result.
    coder::Decoder decoder = method == coder::M_ZLIB      ? zlib::decompress
                             : method == coder::M_DEFLATE ? deflate::decompress_whole
                             : method == coder::M_GZIP    ? gzip::decompress
                             : method == coder::M_ZSTD    ? zstd::decompress
                                                          : nullptr;
    if (!decoder) fire(ErrorId::script_invalid_arg, arg(1));

    Input input{arg(0), {}, false};
    const int64_t n = input.length();
    const int64_t given = size_arg ? integer::get(size_arg) : 0;
    // The size is measured unless a size larger than the input is given (never for gzip, whose
    // measure is its ISIZE field); a bad stream fails the measuring already.
    const bool measure = method == coder::M_GZIP || (method == coder::M_ZSTD ? given <= 0 : given <= n);
    int64_t capacity = given;
    if (measure) {
        int32_t size = 0;
        const int32_t status = decoder(nullptr, size, input.bytes(), int32_t(n));
        if (status != coder::DONE && status != coder::TOO_SMALL) fire(ErrorId::script_invalid_data);
        capacity = size;
    }
    run(capacity, [&](uint8_t* out, int32_t& size) { return decoder(out, size, input.bytes(), int32_t(n)); });
}

}  // namespace zem::natives
