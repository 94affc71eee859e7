// Literals of money, pairs, points, tuples and percents, valid and then mutated byte by byte:
// each text loads into values or raises a syntax error, never a crash or a read past the input
// (the sanitizer build watches); and the texts of the two types no literal makes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "datatypes/handle.hpp"
#include "datatypes/triple.hpp"
#include "lexer_fixture.hpp"

namespace {

using namespace zem;
using namespace zem::test;

class Literals : public Lexing {
protected:
    // The tests below use triple and handle cells directly, so both types are initialised here,
    // after the base fixture has done its own set-up.
    void SetUp() override {
        Lexing::SetUp();
        triple::init();
        handle::init();
    }

    // Renders one cell through the action table of its type: `mold` with its fourth argument true
    // when `mold_all` is set, `form` otherwise. The value and the text buffer both sit on the data
    // stack while the action runs.
    static std::string text_of_value(const Cell& v, bool mold_all) {
        Cell* c = stack::push(&v);
        Cell* buffer = string::make_at(stack::push_reserve(), 16);
        if (mold_all)
            datatype::actions[type_of(*c)].mold(c, buffer, false, true, false, nullptr, INT32_MAX, 0);
        else
            datatype::actions[type_of(*c)].form(c, buffer, nullptr, INT32_MAX);
        // The text is copied out first, because the next line rewinds the stack past the buffer
        // that holds it.
        std::string s = text_of(buffer);
        stack::top = c;
        return s;
    }
};

// Gives n decimal digits, leading zeros included, so a literal may start like 007.
std::string digits(std::mt19937& r, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += char('0' + r() % 10);
    return s;
}

// A valid literal of one of the kinds.
std::string valid_literal(std::mt19937& r) {
    // Two of the seven entries are empty, so some money literals have no currency code before the
    // `$`.
    static const char* codes[] = {"", "", "USD", "EUR", "zem", "BTC", "CFA"};
    switch (r() % 5) {
        case 0:
            return std::string(r() % 4 ? "" : "-") + codes[r() % 7] + "$" + digits(r, 1 + r() % 17) +
                   (r() % 2 ? "." + digits(r, 1 + r() % 5) : "");
        case 1:
            // Nine digits at most keep each half within 32 bits: 999999999 is below 2147483647. A
            // typical result is -12x-7.
            return std::string(r() % 3 ? "" : "-") + digits(r, 1 + r() % 9) + "x" +
                   (r() % 3 ? "" : "-") + digits(r, 1 + r() % 9);
        // The second coordinate is always negative with a fraction, and half the time a third
        // follows in exponent form, as in (12, -3.5, 4e2).
        case 2: {
            std::string s = "(" + digits(r, 1 + r() % 4) + ", -" + digits(r, 1 + r() % 3) + "." +
                            digits(r, 1 + r() % 4);
            if (r() % 2) s += ", " + digits(r, 1) + "e" + digits(r, 1);
            return s + ")";
        }
        case 3: {
            std::string s = std::to_string(r() % 256);
            // Adds 2 to 11 further parts to the first, so tuples of 3 to 12 parts come out, each
            // part from 0 to 255.
            for (int n = 2 + int(r() % 10); n > 0; --n) s += "." + std::to_string(r() % 256);
            return s;
        }
        default:
            return digits(r, 1 + r() % 6) + (r() % 2 ? "." + digits(r, 1 + r() % 6) : "") + "%";
    }
}

TEST_F(Literals, ValidAndMutatedTextsEndInValuesOrSyntaxErrors) {
    static const char mutations[] = "$x.,'%()-+#e0123456789ABC \n;[]\"";
    // The fixed seed lets a failure show up again on the next run of the same build.
    std::mt19937 random(20240917);
    const int runs = std::getenv("ZEM_GC_STRESS") ? 3000 : 60000;
    for (int run = 0; run < runs; ++run) {
        std::string text = valid_literal(random);
        // Even runs are mutated. Odd runs keep the valid text, and every second one of those must
        // also load without an error, which `loaded` reports as a text starting with `!`.
        if (run % 2) {
            if (run % 4 == 1) {
                EXPECT_EQ(loaded(text).rfind("!", 0), std::string::npos) << text;
            }
        } else {
            for (int n = 1 + int(random() % 3); n > 0; --n) {
                // The position may equal the length: an insertion there appends, while erasing and
                // overwriting check for it and do nothing. Repeated erasures can leave a short
                // text such as 5% empty.
                const size_t at = random() % (text.size() + 1);
                // One draw in sixteen takes any byte value, zero and non-ASCII included. The `- 1`
                // keeps the array's closing NUL out of the other draws.
                const char c = random() % 16 ? mutations[random() % (sizeof mutations - 1)]
                                             : char(random() % 256);
                switch (random() % 3) {
                    case 0: text.insert(at, 1, c); break;
                    case 1: if (at < text.size()) text.erase(at, 1); break;
                    default: if (at < text.size()) text[at] = c; break;
                }
            }
        }
        // A block of the exact size, so that a read past the end is a sanitizer report.
        uint8_t* copy = static_cast<uint8_t*>(std::malloc(text.size() + 1));
        std::memcpy(copy, text.data(), text.size());
        Cell* target = stack::push(&none_value);
        const std::string failure = caught([&] {
            lexer::transcode(target, copy, uint32_t(text.size()), lexer::Modes{});
        });
        // The input is freed before the result is molded, so a value still pointing into the
        // source text would be caught by the sanitizer.
        std::free(copy);
        EXPECT_TRUE(failure.empty() || failure.rfind("!invalid ", 0) == 0 ||
                    failure.rfind("!missing ", 0) == 0 || failure.rfind("!bad-char ", 0) == 0 ||
                    failure.rfind("!malconstruct ", 0) == 0)
            << failure << " for " << text;
        // Molding walks the whole loaded value, which shows that it is well formed and not merely
        // that the lexer returned.
        if (failure.empty()) mold(target);
        // Rewinding each time keeps thousands of runs from filling the data stack.
        stack::top = target;
    }
}

TEST_F(Literals, TripleAndHandleTexts) {
    // The three numbers sit in the words after the header. The middle one is stored as unsigned
    // bits and must read back as -2.
    const Cell t{TYPE_TRIPLE, 1, uint32_t(-2), 3};
    EXPECT_EQ(text_of_value(t, false), "make triple! [1 -2 3]");
    EXPECT_EQ(text_of_value(t, true), "make triple! [1 -2 3]");
    struct Case {
        int32_t value, kind;
        const char *form, *mold_all;
    };
    // The value prints as eight hex digits, so -1 gives FFFFFFFFh. The null kind adds no kind name
    // to the long form.
    const Case cases[] = {
        {0x1C, handle::KIND_WINDOW, "0000001Ch", "#[handle! 0000001Ch window]"},
        {-1, handle::KIND_FD, "FFFFFFFFh", "#[handle! FFFFFFFFh fd]"},
        {0, handle::KIND_NULL, "00000000h", "#[handle! 00000000h]"},
        {7, handle::KIND_RICH_TEXT, "00000007h", "#[handle! 00000007h rich-text]"},
    };
    for (const Case& c : cases) {
        const Cell h = *handle::push(c.value, c.kind);
        EXPECT_EQ(text_of_value(h, false), c.form);
        EXPECT_EQ(text_of_value(h, true), c.mold_all);
        EXPECT_EQ(mold(stack::push(&h)), "handle!");
    }
}

// Registry values are indexes, never addresses: a value of another kind, or a released one,
// reaches nothing.
TEST_F(Literals, HandleRegistryAnswersOnlyLiveEntriesOfTheirKind) {
    // Only the addresses of these locals matter: the registry must hand back the same pointers.
    int a = 0, b = 0;
    const int32_t ia = handle::register_resource(&a, handle::KIND_WINDOW);
    const int32_t ib = handle::register_resource(&b, handle::KIND_FONT);
    EXPECT_NE(ia, 0);
    EXPECT_EQ(handle::resource(handle::push(ia, handle::KIND_WINDOW)), &a);
    EXPECT_EQ(handle::resource(handle::push(ib, handle::KIND_FONT)), &b);
    // The index is live here but the kind differs, so the lookup has to compare the kind as well
    // as find the entry.
    EXPECT_EQ(handle::resource(handle::push(ia, handle::KIND_FONT)), nullptr);
    EXPECT_EQ(handle::resource(handle::push(ia, handle::KIND_FD)), nullptr);
    // An index far beyond the two entries made here must give null rather than read outside the
    // registry.
    EXPECT_EQ(handle::resource(handle::push(1 << 30, handle::KIND_WINDOW)), nullptr);
    handle::release(ia);
    EXPECT_EQ(handle::resource(handle::push(ia, handle::KIND_WINDOW)), nullptr);
    // Released before the locals go out of scope, so that no entry keeps a pointer to them.
    handle::release(ib);
}

}  // namespace
