/*
 * Paints widgets into the shared grid of screen cells. draw_widget_text cuts the widget's
 * rectangle to its clip, fills the background, then lays the picture, the label, the text and the
 * draw block over it in that order, each covering the one before. Strings and ready-made cell
 * lists share one layout walk, lay_cells, which handles wrapping, clipping and wide characters.
 * Pictures are turned into cells beforehand by image_to_cells and stay with the widget until
 * replaced or freed. Facets are read through raw pointers, so nothing that allocates language
 * values may run while one is in use.
 */
#include "terminal-ui/render.hpp"

#include <algorithm>

#include "datatypes/block.hpp"
#include "datatypes/image.hpp"
#include "datatypes/object.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/tuple.hpp"
#include "datatypes/word.hpp"
#include "runtime/stack.hpp"
#include "terminal-ui/kinds.hpp"
#include "terminal-ui/widgets.hpp"

namespace zem::gui {

namespace {

// Both sides are compared as resolved symbols, so aliased spellings match; `canonical` has to come
// from make_canonical or resolve.
bool is_word(const Cell* c, int32_t canonical) {
    return word::any_word_type(type_of(*c)) && symbol::resolve(int32_t(c->w2)) == canonical;
}

// The words painting looks for, made once: making a symbol may allocate, which would move the
// face values that painting reads through pointers.
struct Words {
    int32_t align, right, center, v_align, middle, bottom, wrap, color, hint;
};
// Only the first call allocates. A painter calls it before fetching its first facet, and later
// calls, such as the one in para_flags, are then harmless to pointers already held.
const Words& words() {
    static Words w{};
    static bool made = false;
    if (!made) {
        w = Words{symbol::make_canonical("align"),   symbol::make_canonical("right"),
                  symbol::make_canonical("center"),  symbol::make_canonical("v-align"),
                  symbol::make_canonical("middle"),  symbol::make_canonical("bottom"),
                  symbol::make_canonical("wrap?"),   symbol::make_canonical("color"),
                  symbol::make_canonical("hint")};
        made = true;
    }
    return w;
}

// The object's field by canonical symbol, or null.
Cell* field(const Cell* object, int32_t name) {
    // A linear scan that returns a pointer into the object itself, valid only until something
    // moves its values.
    const int32_t n = object::word_count(object);
    for (int32_t i = 0; i < n; ++i)
        if (is_word(object::word_at(object, i), name)) return object::value_at(object, i);
    return nullptr;
}

// The characters of a string from its index, into a buffer kept between frames.
std::vector<uint32_t>& chars_of(const Cell* text, std::vector<uint32_t>& out) {
    // Clearing keeps the capacity, so repeated frames rarely allocate. The contents last only
    // until the next call with the same buffer, and an index at or past the end gives an empty
    // result.
    out.clear();
    const uint32_t end = string::length_from_start(text);
    for (uint32_t i = text->w1; i < end; ++i) out.push_back(string::char_at(text, i));
    return out;
}

// One walk for strings and cell lists: `at(i)` gives the cell to write for element i.
template <typename CellAt>
void lay_cells(int32_t length, CellAt at, bool escapes, int32_t x, int32_t y, const Rect& clip,
               const TextStyle& style) {
    // `column` is the logical position counted from x, `out` the screen column written next. They
    // part when the text starts left of the clip: column runs through the hidden part while out
    // waits at the edge.
    const bool wrap = style.para_flags & PARA_WRAP;
    int32_t column = x, row = y, i = 0;
    // This first walk paints nothing. It passes over the rows above the clip, breaking lines at
    // newlines and, when wrapping, at the clip's right edge.
    while (i < length && row < clip.y1) {
        const uint32_t c = at(i).code_point;
        if (c == '\n') {
            ++row;
            column = x;
        } else {
            column += cell_width(c);
            if (wrap && column >= clip.x2) {
                ++row;
                column = x;
            }
        }
        ++i;
    }
    // Text that starts inside the clip begins at x, and text that starts left of it begins at the
    // clip's edge.
    const int32_t left = std::max(clip.x1, x);
    row = std::max(clip.y1, row);
    int32_t out = left;
    // Escape sequences change these two, and the change holds for the following characters, across
    // line breaks too.
    uint32_t foreground = style.foreground, attributes = style.render_flags;
    while (i < length && row < clip.y2) {
        ScreenCell cell = at(i);
        const uint32_t c = cell.code_point;
        if (escapes && c == 27) {
            ScreenCell s{0, 0, foreground, attributes};
            // A result of 0 means no sequence starts here, and the character is then laid out like
            // any other. Only foreground and attributes are taken over; a background set by the
            // sequence is dropped, so the filled one stays.
            if (const int32_t n = at.escape(i, s)) {
                foreground = s.foreground;
                attributes = s.flags;
                i += n;
                continue;
            }
        }
        if (c == '\n') {
            ++row;
            out = left;
            column = x;
            ++i;
            continue;
        }
        const int32_t w = cell_width(c);
        if (column < left) {
            ++i;
            column += w;
            // A wide character may straddle the left edge. With left 5 and the character at column
            // 4, column becomes 6 and out moves to 6, so cell 5 stays as filled and the next
            // character keeps its place.
            if (column > left) out += column - left;
            continue;
        }
        // Characters without width get no cell; writing one would replace the character that
        // belongs there.
        if (w <= 0) {
            ++i;
            continue;
        }
        // Nothing has been placed on this row yet. A character that fails to fit even here would
        // fail on every row.
        const bool fresh_row = out == left;
        column += w;
        if (column <= clip.x2) {
            // The clip comes from the caller, so the write is checked against the screen itself to
            // keep the index inside the grid.
            if (row >= 0 && row < screen_height && out >= 0 && out + w <= screen_width) {
                ScreenCell& target = screen[row * screen_width + out];
                target.code_point = c;
                // With escapes the running colours are written and the background is left as
                // filled. Otherwise the element brings its own colours, and the style's flags are
                // added to its own.
                if (escapes) {
                    target.foreground = foreground;
                    target.flags = attributes;
                } else {
                    target.foreground = cell.foreground;
                    target.background = cell.background;
                    target.flags = cell.flags | style.render_flags;
                }
                // The further columns of a wide character hold code point 0 and a marking flag, so
                // they are known as its continuation and not as characters.
                for (int32_t k = 1; k < w; ++k) {
                    ScreenCell& second = screen[row * screen_width + out + k];
                    second.code_point = 0;
                    second.foreground = target.foreground;
                    second.flags = target.flags | CELL_WIDE_SECOND;
                }
            }
            out += w;
            ++i;
        } else if (wrap && fresh_row) {
            ++i;  // wider than the whole clip: it never fits, so it is left out
            column -= w;
            continue;
        }
        // A character that did not fit has not advanced i. With clip.x2 10, a wide one at column 9
        // reaches 11, so wrapping starts a new row and tries it again there. Without wrapping, the
        // rest of the line is skipped up to its newline, which the loop then handles.
        if (column >= clip.x2) {
            if (wrap) {
                ++row;
                out = left;
                column = x;
            } else {
                while (i < length && at(i).code_point != '\n') ++i;
            }
        }
    }
}

}  // namespace

// No flag stands for left and top, so a missing para, an absent field or an unknown word falls
// back to those. Wrapping needs a logic! true.
uint32_t para_flags(const Cell* para) {
    if (type_of(*para) != TYPE_OBJECT) return 0;
    const Words& k = words();
    uint32_t flags = 0;
    if (const Cell* a = field(para, k.align)) {
        if (is_word(a, k.right)) flags |= PARA_RIGHT;
        else if (is_word(a, k.center)) flags |= PARA_CENTER;
    }
    if (const Cell* v = field(para, k.v_align)) {
        if (is_word(v, k.middle)) flags |= PARA_MIDDLE;
        else if (is_word(v, k.bottom)) flags |= PARA_BOTTOM;
    }
    if (const Cell* w = field(para, k.wrap); w && type_of(*w) == TYPE_LOGIC && w->w1) flags |= PARA_WRAP;
    return flags;
}

uint32_t tuple_colour(const Cell* c) {
    const uint8_t* b = tuple::bytes(c);
    const int32_t n = tuple::length(c);
    uint32_t rgba = 0;
    // The first component goes to the lowest byte: 255.128.0 becomes 0x0080FF. At most four
    // components are used, and absent ones count as 0.
    for (int32_t k = 0; k < 4 && k < n; ++k) rgba |= uint32_t(b[k]) << (8 * k);
    return rgb_to_palette(rgba);
}

// x and y are the widget's place on the screen, while its own rectangle is relative to the parent.
// The result may be empty or turned inside out, so callers test its width and height before
// painting.
Rect clip_rect(int32_t x, int32_t y, const Widget* w) {
    int32_t right = x + int32_t(w->x2 - w->x1), bottom = y + int32_t(w->y2 - w->y1);
    // Subtracting the widget's offset gives the parent's screen origin. A widget at offset 5 shown
    // at 15 has its parent at 10, and a parent 12 wide then cuts it at 22. Only the direct parent
    // is considered, and a parent without a parent of its own does not clip.
    if (const Widget* p = w->parent; p && p->parent) {
        const int32_t px = x - int32_t(w->x1), py = y - int32_t(w->y1);
        right = std::min(right, px + int32_t(p->x2 - p->x1));
        bottom = std::min(bottom, py + int32_t(p->y2 - p->y1));
        x = std::max(x, px);
        y = std::max(y, py);
    }
    return Rect{std::max(x, 0), std::max(y, 0), std::min(right, screen_width), std::min(bottom, screen_height)};
}

void fill_rect(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t background) {
    // Both ends are clamped to the screen, so a rectangle partly or wholly outside is accepted.
    // Only the code point and the background of a cell change.
    const int32_t x2 = std::min(x + width, screen_width), y2 = std::min(y + height, screen_height);
    for (int32_t r = std::max(y, 0); r < y2; ++r)
        for (int32_t c = std::max(x, 0); c < x2; ++c) {
            ScreenCell& cell = screen[r * screen_width + c];
            cell.code_point = ' ';
            cell.background = background;
        }
}

// A limit of 0 or less means no wrapping, and an empty text measures 0 by 1. With limit 3, "abcde"
// closes a line at 3 when d would make 4, then counts d and e, giving width 3 and 2 lines.
void text_size(const uint32_t* text, int32_t length, int32_t limit, int32_t& width, int32_t& lines) {
    int32_t widest = 0, run = 0;
    lines = 1;
    for (int32_t i = 0; i < length; ++i) {
        if (text[i] == '\n') {
            ++lines;
            widest = std::max(widest, run);
            run = 0;
            continue;
        }
        const int32_t w = cell_width(text[i]);
        run += w;
        if (limit > 0 && run > limit) {
            run -= w;
            // A single character wider than the limit would be retried forever, so measuring stops
            // there.
            if (run == 0) break;
            ++lines;
            widest = std::max(widest, run);
            run = 0;
            // Steps back so that the character which overflowed is counted again as the first of
            // the new line.
            --i;
        }
    }
    width = std::max(widest, run);
}

Rect align_text(const uint32_t* text, int32_t length, int32_t width, int32_t height, uint32_t para) {
    int32_t tw = width, th = height;
    // With no para flags the text is not measured and the whole area is returned at offset 0.
    if (para) text_size(text, length, width, tw, th);
    int32_t dx = 0, dy = 0;
    // Offsets arise only from spare room: five columns of text centred in 20 start at 15 / 2 = 7.
    // Text that fills or exceeds the area stays at the left or top, so its beginning remains
    // visible.
    if (tw < width) {
        if (para & PARA_CENTER) dx = (width - tw) / 2;
        else if (para & PARA_RIGHT) dx = width - tw;
    }
    if (th < height) {
        if (para & PARA_MIDDLE) dy = (height - th) / 2;
        else if (para & PARA_BOTTOM) dy = height - th;
    }
    return Rect{dx, dy, dx + tw, dy + th};
}

void apply_sgr_code(ScreenCell& s, int32_t code) {
    if (code == 0) {
        s.foreground = s.background = 0;
        s.flags = 0;
    } else if (code >= 1 && code <= 9) {
        s.flags |= sgr_attribute_flag(code);
    } else if (code >= 21 && code <= 29) {
        // Codes 21 to 29 switch off the attribute whose own code is 20 lower; 24 clears what 4
        // set.
        s.flags &= ~sgr_attribute_flag(code - 20);
    } else if ((code >= 30 && code <= 37) || code == 39) {
        // Code 31 gives index 1 and 39 gives index 9. The bright codes below continue from 10, so
        // 91 gives 11 and the two ranges never collide. The background codes follow the same
        // numbering.
        s.foreground = COLOUR_BASIC | uint32_t(code - 30);
    } else if ((code >= 40 && code <= 47) || code == 49) {
        s.background = COLOUR_BASIC | uint32_t(code - 40);
    } else if (code >= 90 && code <= 97) {
        s.foreground = COLOUR_BASIC | uint32_t(code - 80);
    } else if (code >= 100 && code <= 107) {
        s.background = COLOUR_BASIC | uint32_t(code - 90);
    }
}

// The text starts at the escape character, and the result is the number of characters used up, 0
// when no bracket follows. An escape followed by [1;31m takes 7 characters and applies codes 1 and
// 31 in turn.
int32_t apply_text_escapes(const uint32_t* text, int32_t length, ScreenCell& s) {
    if (length < 2 || text[1] != '[') return 0;
    int32_t params[3] = {0, 0, 0}, count = 0;
    for (int32_t i = 2; i < length; ++i) {
        const uint32_t c = text[i];
        if (c >= '0' && c <= '9') {
            if (count == 0) count = 1;
            // The remainder keeps the number small, so a long run of digits cannot overflow the
            // multiplication.
            params[count - 1] = (params[count - 1] * 10 + int32_t(c - '0')) % 65535;
            continue;
        }
        if (c == ';') {
            if (count == 0) count = 1;
            // Only three parameters are held; one more separator empties the list rather than
            // writing past the array.
            if (count == 3) {
                params[0] = params[1] = params[2] = 0;
                count = 0;
            } else {
                ++count;
            }
            continue;
        }
        if (c == 'm') {
            // A palette colour needs all three parameters, 38 or 48, then 5, then the index, which
            // is cut to 0 to 255. Other lists are applied code by code.
            if (count == 3 && (params[0] == 38 || params[0] == 48) && params[1] == 5) {
                (params[0] == 38 ? s.foreground : s.background) = COLOUR_PALETTE | uint32_t(params[2] & 0xFF);
            } else {
                for (int32_t k = 0; k < count; ++k) apply_sgr_code(s, params[k]);
            }
        }
        // Cursor moves and erasing belong to the backend, not the text: accepted, no effect.
        return i + 1;
    }
    return length;  // cut off by the end of the text
}

void draw_text_cells(const uint32_t* text, int32_t length, int32_t x, int32_t y, const Rect& clip,
                     const TextStyle& style) {
    // When the style carries cells they are the whole source: text and length are ignored, and
    // callers may pass null and 0.
    if (style.cells) {
        const std::vector<ScreenCell>& cells = style.cells->cells;
        struct At {
            const std::vector<ScreenCell>& cells;
            ScreenCell operator()(int32_t i) const { return cells[size_t(i)]; }
            // Cells already hold their colours, so there is nothing to interpret; the method
            // exists because lay_cells expects it of either source.
            int32_t escape(int32_t, ScreenCell&) const { return 0; }
        };
        lay_cells(int32_t(cells.size()), At{cells}, false, x, y, clip, style);
        return;
    }
    struct At {
        const uint32_t* text;
        int32_t length;
        ScreenCell operator()(int32_t i) const { return ScreenCell{text[i], 0, 0, 0}; }
        int32_t escape(int32_t i, ScreenCell& s) const { return apply_text_escapes(text + i, length - i, s); }
    };
    lay_cells(length, At{text, length}, style.render_flags & RENDER_ESCAPES, x, y, clip, style);
}

void free_image_cells(Widget* w) {
    // The widget owns the list through an untyped pointer, so it must be cast back for its
    // destructor to run. Clearing the pointer afterwards makes a second call harmless.
    delete static_cast<CellList*>(w->image_cells);
    w->image_cells = nullptr;
}

void image_to_cells(Widget* w, const Cell* image) {
    // The old picture goes first, so an empty image or a widget without area ends up with no
    // picture instead of a stale one.
    free_image_cells(w);
    const int32_t width = int32_t(w->x2 - w->x1), height = int32_t(w->y2 - w->y1);
    if (type_of(*image) != TYPE_IMAGE || image->w2 == 0 || width <= 0 || height <= 0) return;
    Cell* source = stack::push(image);  // image arguments must stay put
    // One cell shows two pixels, one above the other, hence twice the height: a widget of 10 by 3
    // cells uses 10 by 6 pixels, and its last row takes pixel rows 4 and 5.
    Cell* scaled = image::push_resized(source, width, 2 * height);
    const uint32_t* pixels = image::pixels(scaled, false);
    if (pixels) {
        auto* list = new CellList{std::vector<ScreenCell>(size_t(width) * size_t(height))};
        auto colour = [](uint32_t pixel) {
            const uint32_t rgb = pixel & 0xFFFFFF;
            if (colour_depth == 4) return COLOUR_TRUE | rgb;
            // Pixels keep red in the higher byte while the palette lookup wants it lowest, so the
            // two ends are swapped: 0xFF8000 becomes 0x0080FF. At depth 4 the value is kept
            // unswapped.
            return rgb_to_palette(((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16));
        };
        for (int32_t r = 0; r < height; ++r)
            for (int32_t c = 0; c < width; ++c) {
                const uint32_t upper = pixels[size_t(2 * r) * size_t(width) + size_t(c)];
                const uint32_t lower = pixels[size_t(2 * r + 1) * size_t(width) + size_t(c)];
                ScreenCell& cell = list->cells[size_t(r) * size_t(width) + size_t(c)];
                // The character is the lower half block: its foreground paints the lower pixel and
                // the background shows the upper one. A fully transparent upper pixel leaves the
                // cell blank.
                cell = (upper >> 24) == 0 ? ScreenCell{' ', 0, 0, 0} : ScreenCell{0x2584, colour(upper), colour(lower), 0};
            }
        w->image_cells = list;
    }
    // Releases both the source and the scaled copy; the pixels must not be read after this.
    stack::top = source;
}

void draw_widget_text(int32_t x, int32_t y, Widget* w, uint32_t render_flags) {
    // One buffer serves the label and the text in turn, so the label has to be drawn before the
    // text is loaded.
    static std::vector<uint32_t> chars;
    const Words& k = words();  // before any pointer into the face
    const CellList* rich = rich_text_cells(w);
    TextStyle style{};
    if (const Cell* colour = widget_facet(w, FACET_COLOR); type_of(*colour) == TYPE_TUPLE)
        style.background = tuple_colour(colour);
    if (const Cell* font = widget_facet(w, FACET_FONT); type_of(*font) == TYPE_OBJECT) {
        const Cell* colour = field(font, k.color);
        if (colour && type_of(*colour) == TYPE_TUPLE) style.foreground = tuple_colour(colour);
        else style.foreground = rgb_to_palette(0);
    }
    style.para_flags = para_flags(widget_facet(w, FACET_PARA));
    const Rect clip = clip_rect(x, y, w);
    // A widget with no visible cell stops here, so its draw block does not run either.
    if (clip.x2 - clip.x1 < 1 || clip.y2 - clip.y1 < 1) return;
    fill_rect(clip.x1, clip.y1, clip.x2 - clip.x1, clip.y2 - clip.y1, style.background);
    if (w->image_cells) {
        TextStyle picture = style;
        // The picture is a flat list without newlines; wrapping is what breaks it into rows.
        picture.para_flags |= PARA_WRAP;
        picture.cells = static_cast<const CellList*>(w->image_cells);
        draw_text_cells(nullptr, 0, x, y, clip, picture);
    }
    if (w->ui_text) {
        Cell label{};
        cell::set_type(&label, TYPE_STRING);
        label.w2 = w->ui_text;
        TextStyle plain = style;
        plain.render_flags = render_flags;
        // The label ignores the face's para: it starts at the top left and does not wrap.
        plain.para_flags = 0;
        chars_of(&label, chars);
        draw_text_cells(chars.data(), int32_t(chars.size()), x, y, clip, plain);
    }
    // Both ways out end with this step, so drawing lies over everything else. It does nothing
    // without an installed hook or with an empty block.
    auto run_draw_block = [&] {
        const Cell* draw = widget_facet(w, FACET_DRAW);
        if (draw_face_block && type_of(*draw) == TYPE_BLOCK && !block::zs_tail_q(draw))
            draw_face_block(x, y, w, clip, render_flags);
    };
    if (render_flags & RENDER_NO_TEXT) {
        run_draw_block();
        return;
    }
    const Cell* text = widget_facet(w, FACET_TEXT);
    // With no text to show, the value after the first `hint` in the options takes its place,
    // dimmed if it is a string. The loop stops one short of the end, so there is a value to read
    // after the word.
    if (!series::any_string(type_of(*text)) || string::length_from_start(text) <= text->w1) {
        const Cell* options = widget_facet(w, FACET_OPTIONS);
        if (type_of(*options) == TYPE_BLOCK) {
            const int32_t n = block::zs_length_q(options);
            for (int32_t i = 0; i + 1 < n; ++i) {
                const Cell* c = block::zs_abs_at(options, options->w1 + uint32_t(i));
                if ((type_of(*c) == TYPE_WORD || type_of(*c) == TYPE_SET_WORD) && is_word(c, k.hint)) {
                    text = block::zs_abs_at(options, options->w1 + uint32_t(i) + 1);
                    if (type_of(*text) == TYPE_STRING) render_flags |= CELL_DIM;
                    break;
                }
            }
        }
    }
    if (series::any_string(type_of(*text))) {
        // Styled cells replace only a string! text; other string types are drawn plainly from
        // their characters.
        if (type_of(*text) == TYPE_STRING) style.cells = rich;
        chars_of(text, chars);
        // Alignment uses the widget's full size, not the clip, so text does not shift when part of
        // the widget is cut off.
        const Rect at = align_text(chars.data(), int32_t(chars.size()), int32_t(w->x2 - w->x1),
                                   int32_t(w->y2 - w->y1), style.para_flags);
        style.render_flags = render_flags;
        draw_text_cells(chars.data(), int32_t(chars.size()), x + at.x1, y + at.y1, clip, style);
    }
    run_draw_block();
}

void (*draw_face_block)(int32_t x, int32_t y, Widget* w, const Rect& clip, uint32_t render_flags) = nullptr;

}  // namespace zem::gui
