/*
 * Reads a block of drawing commands value by value, checks the arguments of each command and
 * paints the shapes that have a form in terminal cells. A face's block and a block drawn on an
 * image both pass through run_drawing, which brackets the canvas with begin and end, and then
 * through run_commands to a Reader; nested blocks come back to run_commands or run_shape. An
 * invalid value leaves as a thrown error that guarded turns into a code, while a silenced one
 * leaves as a C++ exception caught in attempt. The word table, the cycle record and the map of
 * reported faces are shared by all drawings. The word table must be filled before a block's cells
 * are read in place. Rich-text style lists use the same words and error path, but write straight
 * to the cells.
 */
#include "terminal-ui/draw.hpp"

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <unordered_map>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/float.hpp"
#include "datatypes/image.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/none.hpp"
#include "datatypes/object.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/series.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/tuple.hpp"
#include "datatypes/word.hpp"
#include "runtime/collector.hpp"
#include "runtime/convert.hpp"
#include "runtime/cycle_guard.hpp"
#include "runtime/fire.hpp"
#include "runtime/ownership.hpp"
#include "runtime/rooted.hpp"
#include "runtime/stack.hpp"
#include "runtime/throw.hpp"
#include "runtime/words.hpp"
#include "terminal-ui/kinds.hpp"
#include "terminal-ui/platform.hpp"
#include "terminal-ui/render.hpp"
#include "terminal-ui/widgets.hpp"

namespace zem::draw {

namespace {

// A drawing abandoned without an error (system/view/silent? is on).
struct SilentAbort {};

bool silent_q();

// In catch mode the caller reports the error: it is raised alike in both modes.
[[noreturn]] void raise(const Cell* commands, uint32_t position, bool, bool infinite) {
    // The drawing is given up at whatever nesting depth it has reached, so the whole cycle record
    // is cleared before either way out.
    cycles::reset();
    if (silent_q()) throw SilentAbort{};
    // The error carries a copy of the block cell with its index moved to the offending value. For
    // a bad value at absolute index 3 the copy stands at 3, and the caller's cell keeps its own
    // index.
    Cell at = *commands;
    at.w1 = position;
    fire(infinite ? ErrorId::script_draw_infinite : ErrorId::script_draw_invalid, &at);
}

// The dialect's words, made once: making a symbol may allocate, which would move the blocks
// being read.
struct Words {
// This one list is expanded twice, into the fields below and into the assignments of make_words,
// so a word added here gets both. The trailing underscore in union_ and xor_ is needed because
// union and xor are reserved in C++.
#define DRAW_WORDS(W)                                                                               \
    W(pen, "pen") W(fill_pen, "fill-pen") W(box, "box") W(line, "line") W(line_width, "line-width") \
    W(line_join, "line-join") W(line_cap, "line-cap") W(line_pattern, "line-pattern")               \
    W(triangle, "triangle") W(polygon, "polygon") W(circle, "circle") W(ellipse, "ellipse")         \
    W(anti_alias, "anti-alias") W(font, "font") W(text, "text") W(arc, "arc") W(curve, "curve")     \
    W(spline, "spline") W(image, "image") W(shadow, "shadow") W(clip, "clip") W(shape, "shape")     \
    W(rotate, "rotate") W(scale, "scale") W(translate, "translate") W(skew, "skew")                 \
    W(transform, "transform") W(push, "push") W(matrix, "matrix") W(reset_matrix, "reset-matrix")   \
    W(invert_matrix, "invert-matrix") W(off, "off") W(linear, "linear") W(radial, "radial")         \
    W(diamond, "diamond") W(pattern, "pattern") W(bitmap, "bitmap") W(pad, "pad")                   \
    W(repeat, "repeat") W(reflect, "reflect") W(tile, "tile") W(flip_x, "flip-x")                   \
    W(flip_y, "flip-y") W(flip_xy, "flip-xy") W(clamp, "clamp") W(closed, "closed")                 \
    W(border, "border") W(crop, "crop") W(inset, "inset") W(replace, "replace")                     \
    W(intersect, "intersect") W(union_, "union") W(xor_, "xor") W(exclude, "exclude")              \
    W(move, "move") W(hline, "hline") W(vline, "vline") W(curv, "curv") W(qcurve, "qcurve")         \
    W(qcurv, "qcurv") W(close, "close") W(sweep, "sweep") W(large, "large")                         \
    W(backdrop, "backdrop") W(bold, "bold") W(italic, "italic") W(underline, "underline")           \
    W(strike, "strike") W(system, "system") W(view, "view") W(silent, "silent?")                    \
    W(draw, "draw") W(color, "color")
#define DRAW_FIELD(name, text) int32_t name;
    DRAW_WORDS(DRAW_FIELD)
#undef DRAW_FIELD
};

Words dialect_words{};
bool words_made = false;

// Fills the table on first use. That first call may allocate, so it has to come before any pointer
// into a block is held.
const Words& words() {
    if (!words_made) make_words();
    return dialect_words;
}

// Only the cell's symbol is resolved, so the second argument must already be canonical, as the
// fields of Words are. A null cell answers false, which lets callers pass the result of peek() at
// the end of a block.
bool is_word(const Cell* c, int32_t canonical) {
    return c && word::any_word_type(type_of(*c)) && symbol::resolve(int32_t(c->w2)) == canonical;
}
// Stricter than is_word: a set-word or lit-word with the same spelling does not match.
bool is_plain_word(const Cell* c, int32_t canonical) {
    return c && type_of(*c) == TYPE_WORD && symbol::resolve(int32_t(c->w2)) == canonical;
}

// The value of a word, or null when the word is bound to no context that has values.
const Cell* word_value(const Cell* w) {
    // Both parts of the binding are needed: the context in w1 and the slot in w3. The context is
    // then checked for values before the slot is read.
    if (w->w1 == 0 || w->w3 == word::NO_INDEX) return nullptr;
    if (context::cell_of(w->w1)->w2 == 0) return nullptr;
    return context::value_cell(w->w1, int32_t(w->w3));
}

// A set-word bound to a context that has values.
bool settable(const Cell* w) { return w->w1 != 0 && context::cell_of(w->w1)->w2 != 0; }

// Searches the object's words in order and answers null both for a cell that is not an object and
// for a missing field, so lookups can be chained with a null test.
const Cell* field_of(const Cell* object, int32_t name) {
    if (type_of(*object) != TYPE_OBJECT) return nullptr;
    const int32_t n = object::word_count(object);
    for (int32_t i = 0; i < n; ++i)
        if (is_word(object::word_at(object, i), name)) return object::value_at(object, i);
    return nullptr;
}

bool silent_q() {
    const Words& k = words();
    // The word is looked for first, so that its value is fetched only when it exists.
    if (context::find_word(context::global, k.system, true) < 0) return false;
    const Cell* system = context::value_of_symbol(k.system, context::global);
    const Cell* view = field_of(system, k.view);
    const Cell* silent = view ? field_of(view, k.silent) : nullptr;
    // Only a logic value that is true silences errors; a missing field or a value of another type
    // counts as false.
    return silent && type_of(*silent) == TYPE_LOGIC && silent->w1;
}

int64_t to_coordinate(double d) {
    int32_t out;
    // A number that to_int32 refuses is pinned to the end of the range on its side: 1e12 becomes
    // INT32_MAX and -1e12 becomes INT32_MIN.
    if (!convert::to_int32(d, out)) return d > 0 ? INT32_MAX : INT32_MIN;
    return out;
}


// Runs body under a try frame. Answers the throw code it ended with: 0 when it completed,
// THROW_ERROR with the error left in `error`; every other code passes on.
template <class F>
uint32_t guarded(Rooted& error, F&& body) {
    // The stack height is remembered here and restored at the end, which also drops the cells that
    // nested blocks had pushed when an error cut them short.
    Cell* base = stack::top;
    const Cell name{TYPE_WORD, 0, uint32_t(words().draw), word::NO_INDEX};
    stack::push_native_frame(stack::push(&name));
    stack::push(&none_value);
    stack::push_try_all_frame(words::_try);
    const uint32_t code = catch_region(THROW_ERROR, [&] {
        // This none is the result of the frame when body completes, since body itself leaves no
        // value.
        stack::push(&none_value);
        body();
        stack::pop_frame_return();
    });
    // Other throw codes are passed on before the cleanup below, so thrown and the stack are still
    // untouched for whoever handles them.
    if (code != 0 && code != THROW_ERROR) re_throw();
    if (code == THROW_ERROR) {
        stack::settle_result();
        // Copied into the rooted cell before the frame is popped and the top lowered, because
        // after that the slot no longer belongs to this call.
        error = *stack::arguments;
    }
    runtime::thrown = 0;
    stack::pop_frame();
    stack::top = base;
    return code;
}

// guarded, with a silent abandon noted in `silent` instead of passing on.
template <class F>
uint32_t attempt(Rooted& error, bool& silent, F&& body) {
    silent = false;
    // The exception is caught inside the guarded body, so the frame is closed on its normal path
    // and the code is 0. A caller that must tell a finished drawing from an abandoned one has to
    // look at `silent` as well as the code.
    return guarded(error, [&] {
        try {
            body();
        } catch (const SilentAbort&) {
            silent = true;
        }
    });
}

// Ends a canvas however its drawing is left.
struct Ender {
    Canvas& c;
    ~Ender() { end(c); }
};

// The commands of one block, read by absolute index. The block lives in a data-stack cell and
// every value is fetched again after anything that may allocate.
class Reader {
public:
    // Reading starts at the block's own index, so a block cell that stands past its head is run
    // from there.
    Reader(Canvas& c, const Cell* block, bool catch_mode) : c_(c), block_(block), catch_(catch_mode), pos_(block->w1) {}

    void run();
    void run_shape();

private:
    Canvas& c_;
    // Kept as a pointer, not a copy: the cell must stay in place for as long as the reader lives.
    const Cell* block_;
    bool catch_;
    // Absolute index from the head of the series, not relative to the block's index.
    uint32_t pos_;

    // Worked out afresh at each call, so a block that changes length is followed. A block at index
    // 2 with 3 values left has its tail at 5.
    uint32_t tail() const { return block_->w1 + uint32_t(block::zs_length_q(block_)); }
    const Cell* peek() const { return pos_ < tail() ? block::zs_abs_at(block_, pos_) : nullptr; }
    // Reports the value at the current position, so it must be called before moving past a refused
    // value.
    [[noreturn]] void fail() const { raise_error(block_, pos_, catch_); }

    bool word_is(int32_t canonical) const { return is_plain_word(peek(), canonical); }
    // The take readers and the optional ones move only on a match, so alternatives can be tried in
    // turn. The need forms raise while the position is still on the refused value.
    bool take_word(int32_t canonical) {
        if (!word_is(canonical)) return false;
        ++pos_;
        return true;
    }
    bool take_any_word() {
        const Cell* v = peek();
        if (!v || type_of(*v) != TYPE_WORD) return false;
        ++pos_;
        return true;
    }
    void need_word() {
        if (!take_any_word()) fail();
    }

    bool point(int64_t& x, int64_t& y) {
        const Cell* v = peek();
        if (!v) return false;
        // Both pairs and float points are accepted. The outputs are written only when the answer
        // is true.
        if (type_of(*v) == TYPE_PAIR) {
            x = pair::x(v), y = pair::y(v);
        } else if (type_of(*v) == TYPE_POINT2D) {
            // A point keeps its two coordinates as float bits in w1 and w2.
            x = to_coordinate(std::bit_cast<float>(v->w1));
            y = to_coordinate(std::bit_cast<float>(v->w2));
        } else {
            return false;
        }
        ++pos_;
        return true;
    }
    bool point() {
        int64_t x, y;
        return point(x, y);
    }
    void need_point(int64_t& x, int64_t& y) {
        if (!point(x, y)) fail();
    }
    void need_point() {
        if (!point()) fail();
    }

    // The value, taken when its type is one of those given.
    const Cell* take(std::initializer_list<uint32_t> types) {
        const Cell* v = peek();
        if (!v || std::find(types.begin(), types.end(), type_of(*v)) == types.end()) return nullptr;
        ++pos_;
        // The position is already past the value, and the pointer still aims into the block, so it
        // must be used before anything that may allocate.
        return v;
    }
    bool number(double& d) {
        const Cell* v = take({TYPE_INTEGER, TYPE_FLOAT});
        // Without a number d keeps its old value, which lets a caller read an optional number over
        // a default.
        if (v) d = type_of(*v) == TYPE_INTEGER ? double(integer::get(v)) : float_::get(v);
        return v;
    }
    bool number() { return take({TYPE_INTEGER, TYPE_FLOAT}); }
    void need_number(double& d) {
        if (!number(d)) fail();
    }
    void need_number() {
        if (!number()) fail();
    }
    bool integer_arg(int64_t& n) {
        const Cell* v = take({TYPE_INTEGER});
        if (v) n = integer::get(v);
        return v;
    }
    bool scale() { return take({TYPE_INTEGER, TYPE_FLOAT, TYPE_PERCENT}); }
    void need_scale() {
        if (!scale()) fail();
    }
    bool float_arg() { return take({TYPE_FLOAT}); }
    bool block_arg() {
        // Only tests and does not move; nested() steps past the block.
        const Cell* v = peek();
        return v && type_of(*v) == TYPE_BLOCK;
    }

    // A word in a place that takes a colour, a font or an image stands for its value.
    const Cell* value_here() const {
        // Leaves the position where it is, so the caller moves on once it has accepted the value.
        // The end of the block gives null, while a word without a value raises.
        const Cell* v = peek();
        if (!v || type_of(*v) != TYPE_WORD) return v;
        const Cell* value = word_value(v);
        if (!value) fail();
        return value;
    }
    // The palette colour of a tuple (three bytes: alpha 0; a fourth byte of 255: the default).
    bool colour(uint32_t& colour_word) {
        // The position moves only when the value is a tuple, whether written in the block or
        // reached through a word.
        const Cell* v = value_here();
        if (!v || type_of(*v) != TYPE_TUPLE) return false;
        colour_word = gui::tuple_colour(v);
        ++pos_;
        return true;
    }
    bool colour() {
        uint32_t colour_word;
        return colour(colour_word);
    }
    bool pen_target() {
        const Cell* v = peek();
        const Words& k = words();
        // The optional target is written as a lit-word, so it cannot be taken for a pen or
        // fill-pen command, which is a plain word.
        if (!v || type_of(*v) != TYPE_LIT_WORD || !(is_word(v, k.pen) || is_word(v, k.fill_pen))) return false;
        ++pos_;
        return true;
    }

    // A nested block at the position, run by `f` on a reader of its own; the position moves
    // past it first, so that the nested reader's errors point into the nested block.
    template <class F>
    void nested(F&& f) {
        // The block's cell is copied to the data stack, where it stays put while the nested reader
        // points to it.
        Cell* held = stack::push(peek());
        ++pos_;
        f(held);
        // Drops the copy and anything left above it. When an error skips this line, guarded
        // restores the stack height instead.
        stack::top = held;
    }
    // A trailing block of a matrix command or clip, between push-state and pop-state.
    void trailing_block() {
        // The block is optional; without one no state is pushed or popped.
        if (!block_arg()) return;
        SavedState saved;
        push_state(c_, saved);
        // The state is popped by a destructor, so that it is also restored when the nested
        // commands are left by an exception.
        struct Popper {
            Canvas& c;
            const SavedState& s;
            ~Popper() { pop_state(c, s); }
        } popper{c_, saved};
        nested([&](Cell* b) { run_commands(c_, b, catch_); });
    }

    // A set-word takes the block at the value after it.
    void set_here(const Cell* v) {
        if (!settable(v)) fail();
        Cell here = *block_;
        // The index is that of the value after the set-word: for a set-word at index 4 the word
        // receives this same block at index 5.
        here.w1 = pos_ + 1;
        Cell* w = stack::push(v);
        word::set(w, &here);
        stack::top = w;
        ++pos_;
    }

    void command();
    void pen_form(bool fill);
    void shape_command();
};

void Reader::run() {
    words();  // made first: making them allocates, and the block's cells are read in place below
    while (const Cell* v = peek()) {
        const uint32_t t = type_of(*v);
        if (t == TYPE_SET_WORD) {
            set_here(v);
        } else if (t == TYPE_BLOCK) {
            // run_commands makes the same check, but would report the inner block at its own
            // index. Checking here lets the error point to the place in the outer block.
            if (cycles::find(cycles::node_of(v))) raise(block_, pos_, catch_, true);
            nested([&](Cell* b) { run_commands(c_, b, catch_); });
        } else if (t == TYPE_WORD) {
            // Each word command is bracketed by begin_shape and end_shape. A bare nested block is
            // not, since the commands inside it get their own brackets.
            begin_shape(c_);
            command();
            end_shape(c_);
        } else {
            fail();
        }
    }
}

void Reader::command() {
    const Words& k = words();
    const Cell* v = peek();
    const int32_t name = symbol::resolve(int32_t(v->w2));
    // The command's place is kept so that an unknown word can be reported where it stands, after
    // the position has moved on to the arguments.
    const uint32_t at = pos_;
    ++pos_;
    int64_t x1, y1, x2, y2;
    double d;
    if (name == k.pen || name == k.fill_pen) {
        pen_form(name == k.fill_pen);
    } else if (name == k.box) {
        need_point(x1, y1);
        need_point(x2, y2);
        // The optional number is checked and passed over; box takes only the two corners.
        number();
        box(c_, x1, y1, x2, y2);
    } else if (name == k.line) {
        std::vector<int64_t> points;
        while (point(x1, y1)) points.insert(points.end(), {x1, y1});
        // The list is flat, x then y, so two points make four entries. Nothing is drawn until the
        // count is known to be enough. Three points give six entries, and the loop runs with i at
        // 2 and 4 for two joined segments.
        if (points.size() < 4) fail();
        for (size_t i = 2; i < points.size(); i += 2) line(c_, points[i - 2], points[i - 1], points[i], points[i + 1]);
    } else if (name == k.line_width) {
        // Commands like this one, which paint nothing in cells, still read their arguments so that
        // errors are found and the next command starts in the right place.
        need_number();
    } else if (name == k.line_join || name == k.line_cap) {
        need_word();
    } else if (name == k.line_pattern) {
        // Any count of integers is accepted, including none.
        while (integer_arg(x1)) {
        }
    } else if (name == k.triangle) {
        int64_t xs[3], ys[3];
        // All three corners are read before anything is filled, so a missing one leaves no partial
        // shape.
        for (int i = 0; i < 3; ++i) need_point(xs[i], ys[i]);
        fill_polygon(c_, xs, ys);
    } else if (name == k.polygon) {
        for (int i = 0; i < 3; ++i) need_point();
        while (point()) {
        }
    } else if (name == k.circle) {
        need_point(x1, y1);
        need_number(d);
        // A second number replaces the first: `circle 10x10 4 6` draws with 6, and `circle 10x10
        // 4` with 4.
        number(d);
        circle(c_, x1, y1, to_coordinate(d));
    } else if (name == k.ellipse) {
        need_point(x1, y1);
        need_point(x2, y2);
        ellipse(c_, x1, y1, x2, y2);
    } else if (name == k.anti_alias) {
        need_word();
    } else if (name == k.font) {
        const Cell* font = value_here();
        if (!font || type_of(*font) != TYPE_OBJECT) fail();
        // The colour argument is null when the font object has no such field. The position moves
        // afterwards, because value_here does not move it.
        set_font(c_, field_of(font, k.color));
        ++pos_;
    } else if (name == k.text) {
        need_point(x1, y1);
        const Cell* t = peek();
        // The text must stand in the block itself as a string or an object; unlike a font or an
        // image it is not looked up through a word.
        if (!t || (type_of(*t) != TYPE_STRING && type_of(*t) != TYPE_OBJECT)) fail();
        text(c_, x1, y1, t);
        ++pos_;
    } else if (name == k.arc) {
        need_point();
        need_point();
        need_number();
        need_number();
        take_word(k.closed);
    } else if (name == k.curve) {
        for (int i = 0; i < 3; ++i) need_point();
        // A fourth point is optional.
        point();
    } else if (name == k.spline) {
        need_point();
        need_point();
        while (point()) {
        }
        take_word(k.closed);
    } else if (name == k.image) {
        const Cell* img = value_here();
        if (!img || type_of(*img) != TYPE_IMAGE) fail();
        ++pos_;
        if (point())
            while (point()) {
            }
        colour();
        if (take_word(k.border)) {
        } else if (take_word(k.crop)) {
            need_point();
            need_point();
        }
    } else if (name == k.shadow) {
        if (take_word(k.off)) {
            shadow(c_, true, 0, 0, 0, false);
        } else {
            need_point(x1, y1);
            int64_t blur, spread;
            // The second integer is looked for only after a first one; both are checked and not
            // handed to shadow().
            if (integer_arg(blur)) integer_arg(spread);
            uint32_t colour_word = gui::rgb_to_palette(0);  // black unless given
            colour(colour_word);
            const bool inset = take_word(k.inset);
            shadow(c_, false, int32_t(x1), int32_t(y1), colour_word, inset);
        }
    } else if (name == k.clip) {
        // A block in this first place is a shape, not a list of commands. In `clip [...] [...]`
        // the first block goes to run_shape and the second, read by trailing_block, to
        // run_commands.
        if (block_arg()) {
            nested([&](Cell* b) { Reader(c_, b, catch_).run_shape(); });
        } else {
            need_point();
            need_point();
        }
        if (word_is(k.replace) || word_is(k.intersect) || word_is(k.union_) || word_is(k.xor_) || word_is(k.exclude))
            ++pos_;
        trailing_block();
    } else if (name == k.shape) {
        if (!block_arg()) fail();
        nested([&](Cell* b) { Reader(c_, b, catch_).run_shape(); });
    } else if (name == k.rotate) {
        pen_target();
        need_number();
        point();
        trailing_block();
    } else if (name == k.scale) {
        pen_target();
        need_scale();
        need_scale();
        point();
        trailing_block();
    } else if (name == k.translate) {
        pen_target();
        need_point();
        trailing_block();
    } else if (name == k.skew) {
        pen_target();
        need_number();
        number();
        point();
        trailing_block();
    } else if (name == k.transform) {
        pen_target();
        // The leading point may be left out: the next argument is a number, so the two cannot be
        // confused.
        point();
        need_number();
        need_scale();
        need_scale();
        need_point();
        trailing_block();
    } else if (name == k.push) {
        // trailing_block accepts a missing block, so the test that makes it compulsory is made
        // here.
        if (!block_arg()) fail();
        trailing_block();
    } else if (name == k.matrix) {
        pen_target();
        if (!block_arg()) fail();
        const Cell* m = peek();
        // The length counts from the block's index, and the elements are read from there too. The
        // position has not moved yet, so a wrong count or element is reported at the matrix block
        // itself.
        if (block::zs_length_q(m) != 6) fail();
        for (int32_t i = 0; i < 6; ++i) {
            const Cell* e = block::zs_abs_at(m, m->w1 + uint32_t(i));
            if (type_of(*e) != TYPE_INTEGER && type_of(*e) != TYPE_FLOAT) fail();
        }
        ++pos_;
    } else if (name == k.reset_matrix || name == k.invert_matrix) {
        pen_target();
    } else {
        // Steps back so that the error shows the unknown word and not the value after it.
        pos_ = at;
        fail();
    }
}

void Reader::pen_form(bool fill) {
    const Words& k = words();
    uint32_t colour_word;
    // The keywords are tried before colour(), which would take a plain word for a variable and
    // raise when it has no value.
    if (take_word(k.off)) {
        (fill ? set_fill : set_pen)(c_, 0, true);
    } else if (word_is(k.linear) || word_is(k.radial) || word_is(k.diamond)) {
        // Kept because the layout that starts with colours reads different points for each kind.
        const int32_t kind = symbol::resolve(int32_t(peek()->w2));
        ++pos_;
        // A point straight after the kind selects the layout with positions first: the point, two
        // integers, up to three more numbers, then the colours. Otherwise the colours come first
        // and the points after them.
        if (point()) {
            int64_t n;
            // Both integers go to the same variable because they are only checked for being there.
            if (!integer_arg(n) || !integer_arg(n)) fail();
            for (int i = 0; i < 3 && number(); ++i) {
            }
            int colours = 0;
            // Floats may stand before, between or after the colours, and only colours are counted:
            // a tuple, 0.5 and another tuple make two, which is just enough.
            for (;;) {
                if (colour()) ++colours;
                else if (!float_arg()) break;
            }
            if (colours < 2) fail();
        } else {
            while (colour()) float_arg();
            // The closing points are optional as a group, but once the first is given the rest
            // must follow: a second point for linear, a number and perhaps a point for radial, a
            // second and perhaps a third point for diamond.
            if (kind == k.linear) {
                if (point()) need_point();
            } else if (kind == k.radial) {
                if (point()) {
                    need_number();
                    point();
                }
            } else if (point()) {
                need_point();
                point();
            }
            if (word_is(k.pad) || word_is(k.repeat) || word_is(k.reflect)) ++pos_;
        }
    } else if (take_word(k.pattern)) {
        need_point();
        if (point()) point();
        if (word_is(k.tile) || word_is(k.flip_x) || word_is(k.flip_y) || word_is(k.flip_xy) || word_is(k.clamp)) ++pos_;
        if (!block_arg()) fail();
        // Checked on a canvas of its own without a target: a pattern has no cell rendering.
        nested([&](Cell* b) {
            Canvas pattern{};
            begin(pattern);
            // Declared after begin, so the pattern's canvas is ended before it goes out of scope,
            // also when its commands raise.
            Ender ender{pattern};
            run_commands(pattern, b, catch_);
        });
    } else if (take_word(k.bitmap)) {
        const Cell* img = value_here();
        // The image has to come through a word; an image value written straight into the block is
        // refused.
        if (!img || type_of(*img) != TYPE_IMAGE || type_of(*peek()) != TYPE_WORD) fail();
        ++pos_;
        if (point()) point();
        if (word_is(k.tile) || word_is(k.flip_x) || word_is(k.flip_y) || word_is(k.flip_xy) || word_is(k.clamp)) ++pos_;
    } else if (colour(colour_word)) {
        (fill ? set_fill : set_pen)(c_, colour_word, false);
    } else {
        fail();
    }
}

void Reader::run_shape() {
    // Records the block for as long as its commands run. run_shape does not look itself up, so the
    // test for a block inside itself is made below, before descending.
    cycles::Guard guard(cycles::node_of(block_));
    while (const Cell* v = peek()) {
        const uint32_t t = type_of(*v);
        if (t == TYPE_SET_WORD) {
            set_here(v);
        } else if (t == TYPE_BLOCK) {
            if (cycles::find(cycles::node_of(v))) raise(block_, pos_, catch_, true);
            nested([&](Cell* b) { Reader(c_, b, catch_).run_shape(); });
        } else if (t == TYPE_WORD || t == TYPE_LIT_WORD) {
            // Words and lit-words are handled alike, since only their symbol is compared.
            shape_command();
        } else {
            fail();
        }
    }
}

void Reader::shape_command() {
    const Words& k = words();
    const int32_t name = symbol::resolve(int32_t(peek()->w2));
    const uint32_t at = pos_;
    ++pos_;
    // Takes as many points as follow and then checks the count. When there are too few, the error
    // points to the value after the last point.
    auto points = [&](int least) {
        int n = 0;
        while (point()) ++n;
        if (n < least) fail();
    };
    if (name == k.move) {
        need_point();
    } else if (name == k.line) {
        points(1);
    } else if (name == k.hline || name == k.vline) {
        need_number();
    } else if (name == k.arc) {
        need_point();
        need_number();
        need_number();
        need_number();
        // At most two flags are taken, in either order, and both may be absent.
        for (int i = 0; i < 2 && (take_word(k.sweep) || take_word(k.large)); ++i) {
        }
    } else if (name == k.curve) {
        points(3);
    } else if (name == k.curv || name == k.qcurve) {
        points(2);
    } else if (name == k.qcurv) {
        points(1);
    } else if (name == k.close) {
    } else {
        pos_ = at;
        fail();
    }
}

// Faces whose draw block failed, with the block that failed: reported once each. The blocks are
// marked, so that a collection that moves nodes keeps them recognisable.
std::unordered_map<uint32_t, Off> reported;

void mark_reported() {
    for (auto& entry : reported) collector::mark_series(&entry.second);
}

void print_report(const Cell* error) { error_fields::print_uncaught(error); }

}  // namespace

void raise_error(const Cell* commands, uint32_t position, bool catch_mode) {
    const uint32_t tail = commands->w1 + uint32_t(block::zs_length_q(commands));
    // A command that lacks its last argument fails with the position at the tail, where there is
    // no value to read; that case becomes draw-invalid.
    const Cell* value = position < tail ? block::zs_abs_at(commands, position) : nullptr;
    // Two block cells are the same block when their nodes in w2 match, whatever their indexes.
    raise(commands, position, catch_mode, value && type_of(*value) == TYPE_BLOCK && value->w2 == commands->w2);
}

void run_commands(Canvas& c, const Cell* commands, bool catch_mode) {
    // The lookup has to come before the guard, which records this same node; the other way round
    // every block would be found in its own record.
    if (cycles::find(cycles::node_of(commands))) raise(commands, commands->w1, catch_mode, true);
    cycles::Guard guard(cycles::node_of(commands));
    Reader(c, commands, catch_mode).run();
}

namespace {

// A whole drawing on the canvas, which the caller has given its target, origin and area.
uint32_t run_drawing(Canvas& c, const Cell* commands, bool catch_mode, Rooted& error, bool& silent) {
    begin(c);
    // Stands outside the guarded part, so the canvas is ended after an error has been caught as
    // well as after a full drawing.
    Ender ender{c};
    return attempt(error, silent, [&] { run_commands(c, commands, catch_mode); });
}

}  // namespace

void draw_on_canvas(gui::Widget* target, const Cell* commands, bool catch_mode) {
    // Without a target, a value that is not a block or has nothing left from its index counts as
    // nothing to check.
    if (!target && (type_of(*commands) != TYPE_BLOCK || block::zs_length_q(commands) <= 0)) return;
    runtime::thrown = 0;
    // The reader keeps a pointer to the block's cell, so it gets a copy on the data stack and not
    // the caller's cell.
    Cell* held = stack::push(commands);
    Canvas c{};
    c.target = target;
    Rooted error;
    bool silent;
    const uint32_t code = run_drawing(c, held, catch_mode, error, silent);
    stack::top = held;
    if (silent) runtime::thrown = 0;
    if (code == THROW_ERROR) {
        // The error is raised again only after the stack is back at its old height. In catch mode
        // it ends here.
        cycles::reset();
        if (!catch_mode) stack::throw_error(error.get());
    }
}

void draw_face(int32_t x, int32_t y, gui::Widget* w, const gui::Rect& clip, uint32_t render_flags) {
    // The far edges are exclusive: x1 5 and x2 5 make a width of 0, and nothing is painted.
    if (clip.x2 - clip.x1 < 1 || clip.y2 - clip.y1 < 1) return;
    if (object::word_count(&w->face) <= gui::FACET_DRAW) return;
    const Cell* facet = gui::widget_facet(w, gui::FACET_DRAW);
    if (type_of(*facet) != TYPE_BLOCK || block::zs_length_q(facet) <= 0) {
        // Once the face has no commands its report is forgotten, so the same failing block would
        // be reported again if it were put back later.
        reported.erase(w->handle);
        return;
    }
    Cell* held = stack::push(facet);
    Canvas c{};
    c.target = w;
    // The origin places the drawing's coordinates, while the area is the clip rectangle; the two
    // are set separately because the clip may be smaller than the widget.
    c.origin_x = x, c.origin_y = y;
    c.area_x1 = clip.x1, c.area_y1 = clip.y1, c.area_x2 = clip.x2, c.area_y2 = clip.y2;
    c.text_flags = render_flags;
    Rooted error;
    bool silent;
    const uint32_t code = run_drawing(c, held, true, error, silent);
    const Off node = held->w2;  // re-read: a collection may have moved the node
    stack::top = held;
    if (code != THROW_ERROR) {
        // An abandoned drawing does not show that the block is valid, so an earlier report is
        // kept.
        if (!silent) reported.erase(w->handle);
        return;
    }
    cycles::reset();
    // Every frame repaints: a broken block would print at every frame.
    auto found = reported.find(w->handle);
    // The same block failing again on the same face stays quiet; a different node in the face's
    // draw field gets a report of its own.
    if (found != reported.end() && found->second == node) return;
    // Entries whose handle no longer leads to a widget are dropped before a new one is added,
    // which keeps closed faces from piling up in the map.
    for (auto it = reported.begin(); it != reported.end();)
        it = gui::widget_of(it->first) ? std::next(it) : reported.erase(it);
    reported[w->handle] = node;
    print_report(error.get());
}

bool apply_text_styles(gui::CellList& cells, const Cell* styles, bool catch_mode) {
    Cell* held = stack::push(styles);
    Rooted error;
    bool silent;
    const uint32_t code = attempt(error, silent, [&] {
        const Words& k = words();
        const int64_t length = int64_t(cells.cells.size());
        // The range is empty until the first pair, so styles that come before one change no cell.
        int64_t start = 0, count = 0;
        auto each = [&](auto&& f) {
            for (int64_t i = start; i < start + count; ++i) f(cells.cells[size_t(i)]);
        };
        const uint32_t tail = held->w1 + uint32_t(block::zs_length_q(held));
        for (uint32_t pos = held->w1; pos < tail;) {
            const Cell* v = block::zs_abs_at(held, pos);
            const uint32_t t = type_of(*v);
            // Moved on before the value is examined: an unknown style is therefore reported at pos
            // - 1, and a bad backdrop argument at pos.
            ++pos;
            auto next = [&]() -> const Cell* { return pos < tail ? block::zs_abs_at(held, pos) : nullptr; };
            if (t == TYPE_PAIR) {
                // The range as given, cut to the text.
                const int64_t from = int64_t(pair::x(v)) - 1, to = from + pair::y(v);
                // The pair is a start counted from 1 and a length. `3x4` gives from 2 and to 6:
                // ten characters yield start 2 and count 4, five yield count 3. `0x3` starts
                // before the text and covers the first two characters, and a negative length
                // yields 0.
                start = std::clamp<int64_t>(from, 0, length);
                count = std::clamp<int64_t>(to, start, length) - start;
            } else if (t == TYPE_TUPLE) {
                const uint32_t colour = gui::tuple_colour(v);
                each([&](gui::ScreenCell& cell) { cell.foreground = colour; });
            } else if (is_plain_word(v, k.backdrop)) {
                const Cell* arg = next();
                // The colour may come through a word; one without a value becomes null and is
                // refused by the next test.
                if (arg && type_of(*arg) == TYPE_WORD) arg = word_value(arg);
                if (!arg || type_of(*arg) != TYPE_TUPLE) raise_error(held, pos, catch_mode);
                const uint32_t colour = gui::tuple_colour(arg);
                each([&](gui::ScreenCell& cell) { cell.background = colour; });
                ++pos;
            } else if (is_plain_word(v, k.bold) || is_plain_word(v, k.italic)) {
                const uint32_t flag = is_plain_word(v, k.bold) ? gui::CELL_BOLD : gui::CELL_ITALIC;
                // Flags are added and not replaced, so styles over overlapping ranges build up.
                each([&](gui::ScreenCell& cell) { cell.flags |= flag; });
            } else if (is_plain_word(v, k.underline) || is_plain_word(v, k.strike) || is_plain_word(v, k.border)) {
                // A border has no cell flag, so 0 is used and the cells stay as they are, but its
                // arguments are still read below.
                const uint32_t flag = is_plain_word(v, k.underline) ? gui::CELL_UNDERLINE
                                      : is_plain_word(v, k.strike)  ? gui::CELL_STRIKE
                                                                    : 0;
                each([&](gui::ScreenCell& cell) { cell.flags |= flag; });
                // An optional colour and then an optional lit-word are stepped over, so that the
                // colour is not taken for a new foreground.
                if (const Cell* a = next(); a && type_of(*a) == TYPE_TUPLE) ++pos;
                if (const Cell* a = next(); a && type_of(*a) == TYPE_LIT_WORD) ++pos;
            } else if (series::any_string(type_of(*v)) || t == TYPE_INTEGER || t == TYPE_FLOAT) {
                // a font name or size: the terminal has one font
            } else {
                raise_error(held, pos - 1, catch_mode);
            }
        }
    });
    stack::top = held;
    // False also covers a silenced list, for which nothing is raised or printed. Styles applied
    // before the failure stay in the cells, which are changed in place.
    if (code != THROW_ERROR) return !silent;
    cycles::reset();
    if (!catch_mode) stack::throw_error(error.get());
    print_report(error.get());
    return false;
}

void make_words() {
// Expands the word list once more, now into one assignment for each field. A repeated call
// overwrites the symbols from the earlier table.
#define DRAW_MAKE(name, text) dialect_words.name = symbol::make_canonical(text);
    DRAW_WORDS(DRAW_MAKE)
#undef DRAW_MAKE
    words_made = true;
}

void install() {
    make_words();
    // Lets install be called again without registering the marker twice; the words and the hooks
    // are simply set anew.
    static bool marking = false;
    if (!marking) collector::register_marker(mark_reported);
    marking = true;
    gui::draw_face_block = [](int32_t x, int32_t y, gui::Widget* w, const gui::Rect& clip, uint32_t flags) {
        draw_face(x, y, w, clip, flags);
    };
    gui::draw_on_image = [](Cell* image, Cell* commands) {
        (void)image;
        // The null target means the commands are checked and paint nothing, and with catch mode
        // off an error goes on to the caller.
        draw_on_canvas(nullptr, commands, false);
    };
    // An invalid style list is reported, not raised: the cells are rebuilt while views are made.
    gui::apply_text_styles = [](gui::CellList* cells, const Cell* styles, const Cell*) {
        apply_text_styles(*cells, styles, true);
    };
}

}  // namespace zem::draw
