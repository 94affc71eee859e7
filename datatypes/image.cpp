/*
 * Implements image! as a series of pixels whose bitmap lives in an external table instead of the
 * managed heap. A value carries a head index, a node whose buffer records which bitmap it owns,
 * and a packed size; bitmap() follows that node, and a value with no node behaves as an empty
 * image. make_at is the one place here that creates bitmaps, so making, copying, decoding,
 * resizing and transforming go through it. Reads and writes share one pixel layout, with alpha in
 * the top byte, while tuples and alpha binaries carry transparency, its complement. init must run
 * first, because it readies the table and gives the collector its marking hook.
 */
#include "datatypes/image.hpp"

#include <algorithm>
#include <new>
#include <cstring>
#include <string>
#include <vector>

#include "datatypes/binary.hpp"
#include "datatypes/block.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/none.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/tuple.hpp"
#include "datatypes/word.hpp"
#include "evaluator/host/file_io.hpp"
#include "imaging/bitmap.hpp"
#include "imaging/os_image.hpp"
#include "imaging/pixel_transform.hpp"
#include "runtime/collector.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/heap.hpp"
#include "runtime/memory.hpp"
#include "runtime/ownership.hpp"
#include "runtime/stack.hpp"
#include "runtime/words.hpp"

namespace zem::image {

namespace {

using imaging::Bitmap;
using ownership::Word;

// The default fill of a new image, so pixels that a short colour binary does not reach stay white
// and opaque.
constexpr uint32_t OPAQUE_WHITE = 0xFFFFFFFFu;

// The record a node holds: the bitmap's index in the external table and its generation.
struct Record {
    int32_t index;
    uint32_t generation;
};

// Copies the record out of the node's buffer bytes. The result is a snapshot; writing a record
// back takes a memcpy the other way, as make_at does.
Record record_of(Off node) {
    Record r;
    std::memcpy(&r, at(buffer_of(node)->head), sizeof r);
    return r;
}

// Returns null for a value without a node, as empty_at and a zero side in make_at leave it.
// Callers either test for null or rely on count() being 0 in that case.
Bitmap* bitmap(const Cell* c) {
    if (!c->w2) return nullptr;
    const Record r = record_of(c->w2);
    return imaging::find(r.index, r.generation);
}

// The pixels an image has: none without a bitmap.
int64_t count(const Cell* c) {
    // The product is taken in 64 bits, and a missing bitmap gives 0, so a loop bounded by this
    // count needs no null test of its own.
    const Bitmap* b = bitmap(c);
    return b ? int64_t(b->width) * b->height : 0;
}

// Keeps the bitmap of every image! the collector meets.
void mark_bitmap(Off node) { imaging::mark(record_of(node).index); }

// Packs a colour as alpha, red, green, blue from the top byte down. The last argument is
// transparency, so it is turned over: red with transparency 0 becomes 0xFFFF0000, and transparency
// 255 gives an alpha of 0. Components are masked to 8 bits.
inline uint32_t pixel(int r, int g, int b, int t) {
    return uint32_t(255 - (t & 255)) << 24 | uint32_t(r & 255) << 16 | uint32_t(g & 255) << 8 |
           uint32_t(b & 255);
}

// A tuple of three components counts as fully opaque, since its missing fourth one is taken as
// transparency 0.
uint32_t pixel_of_tuple(const Cell* t) {
    const uint8_t* b = tuple::bytes(t);
    return pixel(b[0], b[1], b[2], tuple::length(t) >= 4 ? b[3] : 0);
}

// The reverse of pixel(): the alpha is turned back into transparency as a fourth component, so
// 0x80FF0000 is pushed as 255.0.0.127.
Cell* push_pixel(uint32_t px) {
    Cell* c = stack::push_reserve();
    *c = Cell{TYPE_TUPLE, 0, 0, 0};
    return tuple::make_at_rgba(c, int32_t(px >> 16 & 255), int32_t(px >> 8 & 255), int32_t(px & 255),
                               int32_t(255 - (px >> 24)));
}

// An empty image has no node and a zero size, so it costs no bitmap and leaves the collector
// nothing to mark.
Cell* empty_at(Cell* cell) {
    *cell = Cell{TYPE_IMAGE, 0, 0, 0};
    return cell;
}

// An index turned into an absolute pixel position (integer as it is, pair as column and row,
// 1-based with base 1), clamped to 0..count; *outside tells that the index fell outside.
int64_t position(const Cell* img, const Cell* index, int32_t base, bool* outside) {
    const int64_t w = width(img), h = height(img), n = count(img);
    bool out = false;
    int64_t i;
    switch (type_of(*index)) {
        case TYPE_INTEGER: i = integer::get(index); break;
        case TYPE_PAIR: {
            int64_t x = pair::x(index), y = pair::y(index);
            // Columns and rows are tested before they are flattened, because a column past the
            // edge would otherwise wrap unnoticed. On an image 4 wide, the pair 5x1 flattens to 5
            // and lands on position 4, the first pixel of the second row, with the outside flag
            // set.
            out = base == 1 ? x < 1 || x > w || y < 1 || y > h : x < 0 || x >= w || y < 0 || y >= h;
            // With base 1 the row loses its 1 here and the column loses it below with the base. On
            // an image 4 wide, 2x3 gives y = 2 and i = 10, so from head 0 the position is 9: row
            // 2, column 1, counted from zero.
            if (base == 1 && y > 0) y--;
            i = y * w + x;
            break;
        }
        default: fire(ErrorId::script_invalid_arg, index);
    }
    // There is no index 0 in base 1, so indexes below 1 count straight back from the head. With
    // the head at 5, index 1 is position 5 and index -1 is position 4.
    if (base == 1 && i < 1) base = 0;
    int64_t p = int64_t(img->w1) + i - base;
    if (p < 0) {
        p = 0;
        out = true;
    }
    // The position just past the last pixel is a valid place for a head but holds nothing to read,
    // so it is kept as n and flagged outside. With no bitmap n is 0, and this test flags every
    // index.
    if (p >= n) {
        p = n;
        out = true;
    }
    // An index of 0 names no pixel for pick and poke. skip passes through here too with a plain
    // offset of 0, but it ignores the flag and keeps the position.
    if (i == 0) out = true;
    *outside = out;
    return p;
}

// The outside flag also covers an image without a bitmap, which is why the bitmap is used below
// without a null test.
Cell* pick_at(Cell* img, Cell* index) {
    bool out;
    const int64_t p = position(img, index, 1, &out);
    if (out) return stack::push(&none_value);
    return push_pixel(bitmap(img)->pixels[p]);
}

// The range is checked before the value's type, so a bad index is reported first. The owner is
// told after the pixel has been written.
Cell* poke_at(Cell* img, Cell* index, Cell* value) {
    bool out;
    const int64_t p = position(img, index, 1, &out);
    if (out) fire(ErrorId::script_out_of_range, index);
    if (type_of(*value) != TYPE_TUPLE) fire(ErrorId::script_invalid_arg, value);
    Bitmap* b = bitmap(img);
    b->pixels[p] = pixel_of_tuple(value);
    b->modified = true;
    ownership::check(img, Word::poke, value, int32_t(p), 1);
    return value;
}

// Copies the rectangle of the source bitmap into a new image in the result cell.
Cell* copy_rect(Cell* source, Cell* result, int64_t x, int64_t y, int64_t w, int64_t h) {
    if (w <= 0 || h <= 0) return empty_at(result);
    make_at(result, int32_t(w), int32_t(h), 0, nullptr);
    const Bitmap* from = bitmap(source);
    Bitmap* to = bitmap(result);
    for (int64_t row = 0; row < h; row++)
        std::memcpy(to->pixels + row * w, from->pixels + (y + row) * from->width + x, size_t(w) * 4);
    return result;
}

// Ignores the head index: the copy holds the full bitmap and its own head is 0.
Cell* copy_whole(Cell* source, Cell* result) {
    const Bitmap* b = bitmap(source);
    if (!b || !b->width || !b->height) return empty_at(result);
    return copy_rect(source, result, 0, 0, b->width, b->height);
}

// The path may be null, in which case none stands in for it in the error.
[[noreturn]] void fire_invalid_path(Cell* path, Cell* element) {
    Cell* p = stack::push(path ? path : &none_value);
    fire(ErrorId::script_invalid_path, p, element);
}

// Gives the mode number that extract_data and set_data share: 0 for alpha, 1 for rgb, 2 for argb,
// and -1 for anything else. Both sides are resolved before comparing, so spellings that resolve to
// the same symbol match.
int32_t plane_mode(const Cell* element) {
    if (type_of(*element) != TYPE_WORD) return -1;
    const int32_t sym = symbol::resolve(int32_t(element->w2));
    if (sym == symbol::resolve(words::argb)) return 2;
    if (sym == symbol::resolve(words::rgb)) return 1;
    if (sym == symbol::resolve(words::alpha)) return 0;
    return -1;
}

bool is_size(const Cell* element) {
    return type_of(*element) == TYPE_WORD &&
           symbol::resolve(int32_t(element->w2)) == symbol::resolve(words::size);
}

// An integer or pair addresses one pixel, while the plane words address the whole image. A null
// value means the path is being read; the size can be read but not set.
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell*, Cell*, int32_t, bool,
                bool, bool, bool) {
    const uint32_t t = type_of(*element);
    if (t == TYPE_INTEGER || t == TYPE_PAIR) return value ? poke_at(parent, element, value) : pick_at(parent, element);
    if (is_size(element)) {
        if (value) fire_invalid_path(path, element);
        return pair::push(width(parent), height(parent));
    }
    const int32_t mode = plane_mode(element);
    if (mode < 0) fire_invalid_path(path, element);
    return value ? set_data(parent, value, mode) : extract_data(parent, mode);
}

Cell* pick(Cell* series, int32_t, Cell* index_cell) { return pick_at(series, index_cell); }
Cell* poke(Cell* series, int32_t, Cell* value, Cell* index_cell) {
    return poke_at(series, index_cell, value);
}

// --- positions -------------------------------------------------------------------------------

void at_() {
    bool out;
    stack::arguments->w1 = uint32_t(position(stack::arguments, stack::arguments + 1, 1, &out));
}
void skip() {
    bool out;
    stack::arguments->w1 = uint32_t(position(stack::arguments, stack::arguments + 1, 0, &out));
}
void next() {
    Cell* s = stack::arguments;
    if (int64_t(s->w1) < count(s)) s->w1++;
}
// The head is brought back to the pixel count before the step, so a head lying beyond the end
// moves to the last pixel rather than to another place past it.
void back() {
    Cell* s = stack::arguments;
    s->w1 = uint32_t(std::min<int64_t>(s->w1, count(s)));
    if (s->w1 > 0) s->w1--;
}
void tail() { stack::arguments->w1 = uint32_t(count(stack::arguments)); }
void tail_q() { logic::box(int64_t(stack::arguments->w1) >= count(stack::arguments)); }
int32_t length_q(Cell* s) { return width(s) * height(s); }

// --- copy and change -------------------------------------------------------------------------

Cell* copy(Cell* value, Cell* result, Cell* part, bool, Cell*) {
    const Bitmap* b = bitmap(value);
    if (!b || !b->width || !b->height) return empty_at(result);
    const int64_t w = b->width, h = b->height, n = w * h;
    const int64_t head = std::min<int64_t>(value->w1, n);
    // The head splits into a column and row. In a 4x3 image a head of 5 is column 1, row 1, and a
    // copy without a part takes the 3x2 rectangle from there to the bottom right corner. At the
    // tail the row equals the height, which leaves no rows and gives an empty image.
    const int64_t x = head % w, y = head / w;
    if (!part) {
        if (head == 0) return copy_whole(value, result);
        return copy_rect(value, result, x, y, w - x, h - y);
    }
    switch (type_of(*part)) {
        case TYPE_PAIR: {
            const int64_t pw = pair::x(part), ph = pair::y(part);
            // A positive size grows right and down from the head and is clipped at the edges. A
            // pair with mixed signs or a zero matches neither this case nor the next and gives an
            // empty image.
            if (pw > 0 && ph > 0 && head < n)
                return copy_rect(value, result, x, y, std::min(pw, w - x), std::min(ph, h - y));
            // In a 4x3 image at the tail (head 12), x is 0 and y is 3, so the end corner becomes
            // column 4, row 3. A part of -2x-2 then starts at column 2, row 1 and copies the
            // bottom right 2x2 block.
            if (pw < 0 && ph < 0 && head > 0) {
                // The rectangle that ends at the head: a column of 0 stands for the full width.
                const int64_t ex = x == 0 ? w : x, ey = y < h ? y + 1 : y;
                const int64_t x0 = std::max<int64_t>(0, ex + pw), y0 = std::max<int64_t>(0, ey + ph);
                return copy_rect(value, result, x0, y0, ex - x0, ey - y0);
            }
            return empty_at(result);
        }
        case TYPE_IMAGE:
            // The part must share this image's node. The two heads mark opposite corners in either
            // order, and the row and column of the later one are excluded: on an image 4 wide,
            // heads 0 and 10 give the 2x2 block at the origin. If the later head is not further
            // right and further down, the result is empty.
            if (part->w2 == value->w2) {
                const int64_t other = std::min<int64_t>(part->w1, n);
                const int64_t p1 = std::min(head, other), p2 = std::max(head, other);
                const int64_t x1 = p1 % w, y1 = p1 / w;
                return copy_rect(value, result, x1, y1, p2 % w - x1, p2 / w - y1);
            }
            break;
        case TYPE_INTEGER: fire(ErrorId::internal_not_done);
        default: break;
    }
    fire(ErrorId::script_invalid_refine_arg, words::ref_part, part);
}

// Writes at the head and leaves the head just past what was written. Repeats and a part are
// refused; a negative part stands for none given. The owner is told before the write, and again
// afterwards if the first check returned true.
void change(Cell* series, Cell* value, int32_t part, bool, int32_t dup) {
    if (dup > 1 || part >= 0) fire(ErrorId::internal_not_done);
    const uint32_t vt = type_of(*value);
    const int64_t n = count(series);
    const int64_t head = std::min<int64_t>(series->w1, n);
    if (vt == TYPE_TUPLE) {
        const bool owned = ownership::check(series, Word::change, value, int32_t(head), 1);
        // The bitmap, the count and the head are read after the ownership check, so that what it
        // may have changed is respected. At the tail nothing is written and the head stays.
        Bitmap* b = bitmap(series);
        const int64_t p = std::min<int64_t>(series->w1, count(series));
        if (b && p < count(series)) {
            b->pixels[p] = pixel_of_tuple(value);
            b->modified = true;
            series->w1 = uint32_t(p + 1);
        }
        if (owned) ownership::check(series, Word::changed, value, int32_t(p), 1);
        return;
    }
    if (vt != TYPE_IMAGE) {
        // Wraps the offending type number in a datatype cell, so that the error names the type and
        // not the value.
        const Cell type{TYPE_DATATYPE, vt, 0, 0};
        fire(ErrorId::script_invalid_type, &type);
    }
    if (head >= n || count(value) == 0) return;
    const bool owned = ownership::check(series, Word::change, value, int32_t(head), 0);
    Bitmap* to = bitmap(series);
    const Bitmap* from = bitmap(value);
    if (!to || !from) return;
    const int64_t w = to->width, x = head % w, y = head / w;
    // The source is clipped to what remains right of and below the head, so a row cannot run over
    // into the next one.
    const int64_t cw = std::min<int64_t>(from->width, w - x);
    const int64_t ch = std::min<int64_t>(from->height, to->height - y);
    // Through a copy: the source may be the target itself.
    std::vector<uint32_t> rows(size_t(cw * ch));
    for (int64_t r = 0; r < ch; r++)
        std::memcpy(rows.data() + r * cw, from->pixels + r * from->width, size_t(cw) * 4);
    for (int64_t r = 0; r < ch; r++)
        std::memcpy(to->pixels + (y + r) * w + x, rows.data() + r * cw, size_t(cw) * 4);
    to->modified = true;
    // The head ends after the last pixel of the last row written. With a target 4 wide, a head of
    // 5 and a 2x2 source, that is (1 + 2 - 1) * 4 + 1 + 2 = 11.
    series->w1 = uint32_t((y + ch - 1) * w + x + cw);
    if (owned) ownership::check(series, Word::changed, value, int32_t(head), int32_t(cw * ch));
}

// --- form and mold ---------------------------------------------------------------------------

struct Writer {
    Cell* buffer;
    int32_t budget;
    bool limited;
    bool done() const { return limited && budget < 1; }
    void put(const std::string& text) {
        string::append_cstring_part(buffer, text.data(), uint32_t(text.size()));
        budget -= int32_t(text.size());
    }
    // A level is four spaces. Negative levels count as 0, which matters because form passes an
    // indent of 0 and the closing lines ask for one level less.
    void line(int32_t indent) { put("\n" + std::string(size_t(std::max(indent, 0)) * 4, ' ')); }
};

const char HEX[] = "0123456789ABCDEF";

// Fills the digits from the right, so short values get leading zeros and bits beyond the requested
// digits are dropped: 0xFF in 6 digits is 0000FF.
std::string hex(uint32_t v, int digits) {
    std::string s(size_t(digits), '0');
    for (int i = digits - 1; i >= 0; i--, v >>= 4) s[size_t(i)] = HEX[v & 15];
    return s;
}

// Writes the size, then the colours from the head on as hex, then a second binary of
// transparencies if some pixel is not fully opaque. It returns the budget that is left, and
// returns early without closing brackets once a limited budget is used up.
int32_t write_image(Cell* v, Cell* buffer, bool only, bool flat, bool limited, int32_t budget,
                    int32_t indent) {
    Writer out{buffer, budget, limited};
    if (!only) out.put("make image! [");
    out.put(std::to_string(width(v)) + "x" + std::to_string(height(v)));
    const Bitmap* b = bitmap(v);
    if (!b) {
        out.put(" #{}");
    } else {
        const int64_t n = count(v);
        const int64_t first = std::min<int64_t>(v->w1, n);
        const int64_t k = n - first;
        // Line breaks start at 8 pixels: 8 * 4 is 32 and passes, 7 * 4 is 28 and does not.
        const bool lines = !flat && k * 4 >= 31;
        bool translucent = false;
        out.put(" #{");
        if (lines) out.line(indent);
        for (int64_t i = 0; i < k; i++) {
            if (out.done()) return out.budget;
            const uint32_t px = bitmap(v)->pixels[first + i];
            // Gathered while the colours are written, so the transparency binary can be left out
            // for an opaque image without a separate pass.
            translucent |= (px >> 24) != 255;
            out.put(hex(px & 0xFFFFFF, 6));
            if (lines && (i + 1) % 10 == 0) out.line(indent);
        }
        // After a multiple of 10 pixels the loop has already broken the line, so another break
        // here would leave an empty one.
        if (lines && k % 10 != 0) out.line(indent - 1);
        out.put("}");
        if (translucent) {
            out.put(" #{");
            out.line(indent);
            for (int64_t i = 0; i < k; i++) {
                if (out.done()) return out.budget;
                // The alpha is turned over, so an opaque pixel is written as 00. set_data in mode
                // 0 turns it over again when such a binary is loaded.
                out.put(hex(255 - (bitmap(v)->pixels[first + i] >> 24), 2));
                if ((k + i + 1) % 10 == 0) out.line(indent);
            }
            out.line(indent - 1);
            out.put("}");
        }
    }
    if (!only) out.put("]");
    return out.budget;
}

}  // namespace

// Sets n words to the n pixels from the head on, and to none for those past the end. The image's
// head does not move here, so advancing it is left to the caller.
void foreach_next(const Cell* words, const Cell* image, int32_t n) {
    for (int32_t j = 0; j < n; j++) {
        Cell* w = stack::push(block::zs_abs_at(words, words->w1 + uint32_t(j)));
        const int64_t p = int64_t(image->w1) + j;
        // The bitmap is looked up each time: setting a word may run the collector.
        Cell* v = p < count(image) ? push_pixel(bitmap(image)->pixels[p]) : stack::push(&none_value);
        word::set(w, v);
        // Drops the word and its value together, so the stack does not grow with the number of
        // words.
        stack::top = w;
    }
}

// --- values ----------------------------------------------------------------------------------

Cell* make_at(Cell* cell, int32_t w, int32_t h, uint32_t fill, const Cell* spec) {
    if (w >= imaging::MAX_SIDE || h >= imaging::MAX_SIDE) fire(ErrorId::script_invalid_arg, spec);
    w = std::max(w, 0);
    h = std::max(h, 0);
    if (w == 0 || h == 0) {
        *cell = Cell{TYPE_IMAGE, 0, 0, uint32_t(h) << 16 | uint32_t(w)};
        return cell;
    }
    // A pixel takes four bytes, and the product is formed in 64 bits so that it cannot wrap before
    // it is compared with the 2^31 - 1 byte limit.
    if (uint64_t(w) * uint64_t(h) * 4 > 0x7FFFFFFFu) fire(ErrorId::internal_no_memory);
    // Bitmaps are not series: give the collector its chance as a big buffer would.
    collector::collect_if_due();
    // The record node first: its allocation may collect, and a bitmap not yet reachable from a
    // value would be released by that collection.
    const Record none{-1, 0};
    // The node starts with a placeholder record and gets the real index and generation once the
    // bitmap exists. Its stack cell keeps it alive until the image cell refers to it, so the stack
    // is cut back last.
    Cell* rec = binary::load(&none, sizeof none);
    Record r;
    r.index = imaging::make(w, h, fill, &r.generation);
    std::memcpy(at(buffer_of(rec->w2)->head), &r, sizeof r);
    *cell = Cell{TYPE_IMAGE, 0, rec->w2, uint32_t(h) << 16 | uint32_t(w)};
    stack::top = rec;
    return cell;
}

// Compares leading bytes with a set of signatures. The length is tested first, so data shorter
// than a signature does not match it and is not read past its end.
bool known_format(const uint8_t* p, uint32_t n) {
    auto starts = [&](const char* sig, uint32_t len) { return n >= len && std::memcmp(p, sig, len) == 0; };
    return starts("\x89PNG", 4) || starts("\xFF\xD8\xFF", 3) || starts("BM", 2) ||
           starts("GIF87a", 6) || starts("GIF89a", 6) || starts("II*\0", 4) || starts("MM\0*", 4);
}

namespace {

// Does not return. Running out of memory is kept apart; other statuses are reported as bad media.
[[noreturn]] void fire_status(os_image::Status s) {
    if (s == os_image::Status::no_memory) fire(ErrorId::internal_no_memory);
    fire(ErrorId::access_bad_media);
}

// The cell becomes an image over a copy of decoded pixels (the decoders keep sides in range).
Cell* from_decoded(Cell* cell, const os_image::Image& img) {
    make_at(cell, img.width, img.height, 0, nullptr);
    // An image decoded with a zero side gets no bitmap from make_at, hence the test.
    if (Bitmap* b = bitmap(cell)) std::memcpy(b->pixels, img.pixels.data(), img.pixels.size() * 4);
    return cell;
}

}  // namespace

// Data with an unknown signature gives none, so the caller can tell "not an image" from a broken
// one, which raises an error. The decoded pixels sit in img, outside the arena, by the time the
// result cell is pushed and filled.
Cell* decode_binary(Cell* data) {
    os_image::Image img;
    {
        // The decoders take nothing from the arena, so the bytes stay put until they are done.
        const uint8_t* bytes = binary::zs_head(data);
        const uint32_t n = binary::zs_length(data);
        if (!known_format(bytes, n)) return stack::push(&none_value);
        const os_image::Status s = os_image::decode_memory(bytes, n, img);
        // A known signature that the decoders do not take is broken data too.
        if (s != os_image::Status::ok) fire_status(s);
    }
    return from_decoded(stack::push(&none_value), img);
}

// Takes a file, string or url value. Apart from lack of memory, a failure is reported as a file
// that cannot be opened, with the value itself in the error.
Cell* load_file(Cell* cell, Cell* file) {
    const uint32_t t = type_of(*file);
    if (t != TYPE_FILE && t != TYPE_STRING && t != TYPE_URL) fire(ErrorId::access_cannot_open, file);
    os_image::Image img;
    const os_image::Status s = os_image::load_file(file::to_os_path(file), img);
    if (s == os_image::Status::no_memory) fire(ErrorId::internal_no_memory);
    if (s != os_image::Status::ok) fire(ErrorId::access_cannot_open, file);
    return from_decoded(cell, img);
}

Cell* decode(Cell* data) {
    if (type_of(*data) == TYPE_BINARY) return decode_binary(data);
    return load_file(stack::push(&none_value), data);
}

Cell* encode(Cell* img, int32_t format) {
    const Bitmap* b = bitmap(img);
    if (!b || width(img) == 0 || height(img) == 0) fire(ErrorId::access_bad_media);
    os_image::Image copy;
    std::vector<uint8_t> bytes;
    // Starts as no_memory so that a bad_alloc in the block below, which leaves it unassigned, is
    // reported as that failure.
    os_image::Status s = os_image::Status::no_memory;
    try {
        copy.width = b->width;
        copy.height = b->height;
        copy.pixels.assign(b->pixels, b->pixels + size_t(b->width) * size_t(b->height));
        s = os_image::encode(copy, format, bytes);
    } catch (const std::bad_alloc&) {
    }
    if (s != os_image::Status::ok) fire_status(s);
    if (bytes.size() > 0x7FFFFFFFu) fire(ErrorId::internal_no_memory);
    return binary::load(bytes.data(), uint32_t(bytes.size()));
}

// The result cell is pushed before the bitmap is made. A source without pixels or a target side
// below 1 gives an empty image, not an error.
Cell* push_resized(Cell* img, int32_t w, int32_t h) {
    Cell* out = stack::push(&none_value);
    // Exists so that an error about the requested size has a pair to show.
    const Cell size{TYPE_PAIR, 0, uint32_t(w), uint32_t(h)};
    if (w >= imaging::MAX_SIDE || h >= imaging::MAX_SIDE) fire(ErrorId::script_invalid_arg, &size);
    if (count(img) == 0 || w < 1 || h < 1) return empty_at(out);
    make_at(out, w, h, 0, &size);
    // Bitmaps stay where they are; the source is kept alive by its cell.
    const Bitmap* from = bitmap(img);
    os_image::scale(from->pixels, from->width, from->height, bitmap(out)->pixels, w, h);
    return out;
}

namespace {

// A tracked-heap pixel buffer given back on every path, errors included.
struct HeapPixels {
    uint32_t* p = nullptr;
    ~HeapPixels() { runtime::free(p); }
};

void point_of(const Cell* c, float& x, float& y) {
    if (type_of(*c) == TYPE_PAIR) {
        x = float(pair::x(c)), y = float(pair::y(c));
    } else if (type_of(*c) == TYPE_POINT2D) {
        x = point::get(c, 0), y = point::get(c, 1);
    } else {
        fire(ErrorId::script_invalid_arg, c);
    }
}

}  // namespace

// Fits the image, or a crop of it, onto a quadrilateral and puts the resampled picture in result.
// The result stays none and both sizes 0 if there is nothing to draw. A negative size tells the
// caller that the picture is mirrored on that axis, while the pixels themselves are made
// unmirrored.
Cell* transform(Cell* img, Cell* result, const Cell* crop, const Cell* points, int32_t n,
                int32_t* width_out, int32_t* height_out) {
    *width_out = *height_out = 0;
    *result = none_value;
    const Bitmap* b = bitmap(img);
    if (!b || count(img) == 0) return result;
    int64_t x0 = 0, y0 = 0, w = b->width, h = b->height;
    if (crop) {
        if (type_of(crop[0]) != TYPE_PAIR) fire(ErrorId::script_invalid_arg, &crop[0]);
        if (type_of(crop[1]) != TYPE_PAIR) fire(ErrorId::script_invalid_arg, &crop[1]);
        x0 = pair::x(&crop[0]), y0 = pair::y(&crop[0]);
        // The crop is two pairs, offset and size. An offset of -10 with a width of 50 becomes
        // offset 0 and width 40, and the size is then clipped to the image. An offset beyond the
        // image leaves no width or height, and the result stays none.
        int64_t cw = pair::x(&crop[1]), ch = pair::y(&crop[1]);
        // A negative offset takes its distance off the size.
        if (x0 < 0) cw += x0, x0 = 0;
        if (y0 < 0) ch += y0, y0 = 0;
        w = std::min(cw, w - x0), h = std::min(ch, h - y0);
        if (w <= 0 || h <= 0) return result;
    }
    if (n > 4) return result;
    float px[4] = {0, 0, 0, 0}, py[4] = {0, 0, 0, 0};
    for (int32_t i = 0; i < n; i++) point_of(&points[i], px[i], py[i]);
    const float fw = float(w), fh = float(h);
    // Corners run top left, top right, bottom right, bottom left. No point places the picture at
    // the origin and one point moves it, both at its own size; two are opposite corners.
    image::Quad q;
    switch (n) {
        case 0:
        case 1: q = {{px[0], px[0] + fw, px[0] + fw, px[0]}, {py[0], py[0], py[0] + fh, py[0] + fh}}; break;
        case 2: q = {{px[0], px[1], px[1], px[0]}, {py[0], py[0], py[1], py[1]}}; break;
        // Three points are the top left, top right and bottom left corners, and the fourth
        // completes a parallelogram: (0,0), (10,0) and (2,8) give a bottom right of (12,8).
        case 3: q = {{px[0], px[1], px[1] + px[2] - px[0], px[2]}, {py[0], py[1], py[1] + py[2] - py[0], py[2]}}; break;
        default: q = {{px[0], px[1], px[2], px[3]}, {py[0], py[1], py[2], py[3]}}; break;
    }
    // Mirroring about the middle of the corners keeps the quad where it was.
    const bool mirror_x = q.x[1] < q.x[0], mirror_y = q.y[2] < q.y[1];
    const auto [lo_x, hi_x] = std::minmax({q.x[0], q.x[1], q.x[2], q.x[3]});
    const auto [lo_y, hi_y] = std::minmax({q.y[0], q.y[1], q.y[2], q.y[3]});
    if (mirror_x) image::mirror_x(q, (lo_x + hi_x) / 2);
    if (mirror_y) image::mirror_y(q, (lo_y + hi_y) / 2);

    HeapPixels cut, warped;
    const uint32_t* source = b->pixels;
    // Cuts out a separate buffer when the crop is smaller than the image; otherwise the bitmap's
    // own pixels serve as the source.
    if (w != b->width || h != b->height) {
        cut.p = static_cast<uint32_t*>(runtime::alloc(size_t(w) * size_t(h) * 4));
        image::copy_pixel_rect(b->pixels, b->width, b->height, int32_t(x0), int32_t(y0), int32_t(w), int32_t(h), cut.p);
        source = cut.p;
    }
    int32_t ox, oy, ow, oh;
    warped.p = image::resample_quad(source, int32_t(w), int32_t(h), q, &ox, &oy, &ow, &oh);
    if (!warped.p) return result;
    // The warped pixels lie outside the image until this call has made room for them; HeapPixels
    // releases them even if it raises an error.
    make_at(result, ow, oh, 0, nullptr);
    std::memcpy(bitmap(result)->pixels, warped.p, size_t(ow) * size_t(oh) * 4);
    *width_out = mirror_x ? -ow : ow;
    *height_out = mirror_y ? -oh : oh;
    return result;
}

// Asking for write access sets the modified flag at once, before the caller has stored anything.
// An image without a bitmap gives null.
uint32_t* pixels(const Cell* img, bool write) {
    Bitmap* b = bitmap(img);
    if (!b) return nullptr;
    if (write) b->modified = true;
    return b->pixels;
}

// Reads the whole image whatever its head. For a pixel 0x80FF0000, mode 0 gives the transparency
// 127, mode 1 gives FF 00 00, and mode 2 gives 00 00 FF 80: blue first, with the alpha as it is
// stored and not turned over.
Cell* extract_data(Cell* img, int32_t mode) {
    const int64_t n = count(img);
    std::vector<uint8_t> out;
    out.reserve(size_t(n) * (mode == 2 ? 4 : mode == 1 ? 3 : 1));
    for (int64_t i = 0; i < n; i++) {
        const uint32_t px = bitmap(img)->pixels[i];
        if (mode == 0) {
            out.push_back(uint8_t(255 - (px >> 24)));
        } else if (mode == 1) {
            out.insert(out.end(), {uint8_t(px >> 16), uint8_t(px >> 8), uint8_t(px)});
        } else {
            out.insert(out.end(), {uint8_t(px), uint8_t(px >> 8), uint8_t(px >> 16), uint8_t(px >> 24)});
        }
    }
    return binary::load(out.data(), uint32_t(out.size()));
}

// Writes one plane over the whole image, from a binary pixel by pixel or from a tuple or integer
// as one value for all. Modes 0 and 1 keep the other bits of a pixel; pixels past the end of a
// short binary are left alone. Without a bitmap the count is 0 and the loops do nothing.
Cell* set_data(Cell* img, Cell* value, int32_t mode) {
    Bitmap* b = bitmap(img);
    const int64_t n = count(img);
    const uint32_t vt = type_of(*value);
    if (vt == TYPE_BINARY) {
        const uint8_t* d = binary::zs_head(value);
        const int64_t len = binary::zs_length(value);
        // Every writer stops at the end of the data or of the pixels, whichever comes first.
        if (mode == 2) {
            // The bytes go in as they are, so the alpha is not turned over as it is in mode 0.
            // This branch tests for a bitmap because it has no loop that a count of 0 would skip.
            if (b) std::memcpy(b->pixels, d, size_t(std::min(len, n * 4)));
        } else if (mode == 1) {
            // Works in whole triples: 7 bytes set two pixels and the last byte is ignored.
            for (int64_t i = 0, k = std::min(n, len / 3); i < k; i++)
                b->pixels[i] = (b->pixels[i] & 0xFF000000u) | uint32_t(d[3 * i]) << 16 |
                               uint32_t(d[3 * i + 1]) << 8 | d[3 * i + 2];
        } else {
            for (int64_t i = 0, k = std::min(n, len); i < k; i++)
                b->pixels[i] = (b->pixels[i] & 0x00FFFFFFu) | uint32_t(255 - d[i]) << 24;
        }
    } else if (vt == TYPE_TUPLE || vt == TYPE_INTEGER) {
        uint8_t c[4] = {0, 0, 0, 0};
        if (vt == TYPE_TUPLE) {
            std::memcpy(c, tuple::bytes(value), tuple::length(value) >= 4 ? 4 : 3);
        } else {
            const uint32_t v = uint32_t(integer::get(value));
            // The lowest byte comes first, so the integer 255 is red 255 in modes 1 and 2 and a
            // transparency of 255, alpha 0, in mode 0.
            for (int i = 0; i < 4; i++) c[i] = uint8_t(v >> (8 * i));
        }
        const uint32_t whole = pixel(c[0], c[1], c[2], c[3]);
        for (int64_t i = 0; i < n; i++) {
            uint32_t& px = b->pixels[i];
            if (mode == 2) px = whole;
            else if (mode == 1) px = (px & 0xFF000000u) | (whole & 0x00FFFFFFu);
            else px = (px & 0x00FFFFFFu) | uint32_t(255 - c[0]) << 24;
        }
    } else {
        fire(ErrorId::script_invalid_arg, value);
    }
    if (b) b->modified = true;
    ownership::check(img, Word::poke, value, int32_t(img->w1), int32_t(n));
    return value;
}

// --- action slots ----------------------------------------------------------------------------

Cell* make(Cell* proto, Cell* spec_arg, int32_t type) {
    Cell* spec = stack::push(spec_arg);
    const uint32_t st = type_of(*spec);
    Cell* made = stack::push(&none_value);
    if (st == TYPE_PAIR) {
        make_at(made, pair::x(spec), pair::y(spec), OPAQUE_WHITE, spec);
    } else if (st == TYPE_BLOCK) {
        const SeriesBuffer* sb = buffer_of(spec->w2);
        const uint32_t total = (sb->tail - sb->head) / sizeof(Cell);
        const uint32_t first = std::min(spec->w1, total);
        const uint32_t k = total - first;
        // An empty block means "like the prototype", so the prototype must itself be an image.
        if (k == 0) {
            if (type_of(*proto) != TYPE_IMAGE) fire(ErrorId::script_invalid_arg, spec);
            copy_whole(proto, made);
        } else {
            // The elements, on the stack while the bitmap is made.
            Cell* items = stack::top;
            // Elements beyond the third are not looked at.
            for (uint32_t i = 0; i < std::min(k, 3u); i++)
                stack::push(at<Cell>(buffer_of(spec->w2)->head) + first + i);
            if (type_of(items[0]) != TYPE_PAIR) fire(ErrorId::script_invalid_arg, &items[0]);
            uint32_t fill = OPAQUE_WHITE;
            if (k >= 2) {
                const uint32_t t1 = type_of(items[1]);
                if (t1 == TYPE_TUPLE) fill = pixel_of_tuple(&items[1]);
                else if (t1 != TYPE_BINARY) fire(ErrorId::script_invalid_arg, &items[1]);
            }
            if (k >= 3 && type_of(items[2]) != TYPE_BINARY) fire(ErrorId::script_invalid_arg, &items[2]);
            make_at(made, pair::x(&items[0]), pair::y(&items[0]), fill, &items[0]);
            // A zero side leaves the new image without a node, so the data is skipped for it.
            if (k >= 2 && type_of(items[1]) == TYPE_BINARY && made->w2) set_data(made, &items[1], 1);
            if (k >= 3 && made->w2) set_data(made, &items[2], 0);
        }
    } else {
        to(proto, spec, type);
        stack::top = spec;
        return proto;
    }
    *proto = *made;
    stack::top = spec;
    return proto;
}

// Accepts nothing but an image and copies all of its pixels, dropping the head index. Source and
// copy sit on the stack while the bitmap is made, and proto is written after that.
Cell* to(Cell* proto, Cell* spec, int32_t) {
    if (type_of(*spec) != TYPE_IMAGE) {
        const Cell type{TYPE_DATATYPE, TYPE_IMAGE, 0, 0};
        fire(ErrorId::script_bad_to_arg, &type, spec);
    }
    Cell* source = stack::push(spec);
    Cell* made = stack::push(&none_value);
    copy_whole(source, made);
    *proto = *made;
    stack::top = source;
    return proto;
}

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    Cell* v = stack::push(value);
    budget = write_image(v, buffer, false, false, series::given(part), budget, 0);
    stack::top = v;
    return budget;
}

// The indent goes up by one so that the pixel lines sit inside the brackets and the closing line
// returns to the caller's level.
int32_t mold(Cell* value, Cell* buffer, bool only, bool, bool flat, Cell* part, int32_t budget,
             int32_t indent) {
    Cell* v = stack::push(value);
    budget = write_image(v, buffer, only, flat, series::given(part), budget, indent + 1);
    stack::top = v;
    return budget;
}

// Returns -2 if the values cannot be compared, else -1, 0 or 1. The same node and head count as
// equal at once; otherwise the pixel counts decide, then the raw pixel bytes from the start of
// both bitmaps.
int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    if (type_of(*value2) != TYPE_IMAGE) return -2;
    const bool same = value1->w2 == value2->w2 && value1->w1 == value2->w1;
    // This operation asks for identity: the same bitmap node and head index, without looking at
    // pixels.
    if (op == 9) return same ? 0 : -1;
    // These operations get the same answer as a value of another type.
    if (op >= 3 && op <= 6) return -2;
    if (same) return 0;
    const int64_t n1 = count(value1), n2 = count(value2);
    if (n1 != n2) return n1 < n2 ? -1 : 1;
    if (n1 == 0) return 0;
    const int r = std::memcmp(bitmap(value1)->pixels, bitmap(value2)->pixels, size_t(n1) * 4);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

void init() {
    imaging::init();
    // Set before the type is registered, so no image value can exist that the collector does not
    // know how to keep.
    collector::roots.image_bitmap = mark_bitmap;
    datatype::register_(TYPE_IMAGE, TYPE_SERIES, "image!",
                        Actions{.make = make,
                                .to = to,
                                .form = form,
                                .mold = mold,
                                .eval_path = eval_path,
                                .compare = compare,
                                .at = at_,
                                .back = back,
                                .change = change,
                                .copy = copy,
                                .head = INHERIT,
                                .head_q = INHERIT,
                                .index_q = INHERIT,
                                .length_q = length_q,
                                .next = next,
                                .pick = pick,
                                .poke = poke,
                                .skip = skip,
                                .tail = tail,
                                .tail_q = tail_q,
                                .modify = INHERIT});
}

}  // namespace zem::image
