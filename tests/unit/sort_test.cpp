/*
 * Checks a merge sort and a quicksort on raw byte records, then the sorting of blocks and strings
 * through refinements and comparison functions. The engine tests build arrays of fixed shapes, tag
 * records with their starting position, and either compare the outcome with the standard library
 * or count comparator calls. The block and string tests replace the evaluator's comparison call
 * with a function that logs the pair, allocates, and asks a lambda chosen by the test for the
 * answer. That lambda, the log and the call limit are globals, so a test sets them before sorting
 * and the fixture resets them.
 */
#include "runtime/sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "block_fixture.hpp"
#include "datatypes/string_sort.hpp"

using namespace zem;
using namespace zem::test;

namespace {

// --- The engines on plain records ------------------------------------------------------------

struct Rec {
    int32_t key;
    int32_t tag;  // original position
};

// Counts comparisons made through by_key. It is never reset on its own, so a test zeroes it just
// before the sort it measures.
int32_t calls = 0;
// Copies both records out with memcpy because the engines hand over plain byte pointers. Tags are
// ignored, so records with the same key count as equal and their tags reveal whether their order
// was kept. Comparing instead of subtracting avoids integer overflow.
int32_t by_key(const uint8_t* a, const uint8_t* b, uintptr_t, uint32_t) {
    calls++;
    Rec x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x.key < y.key ? -1 : x.key > y.key ? 1 : 0;
}
// Three-byte records (moved byte by byte), ordered by their first byte.
int32_t by_first_byte(const uint8_t* a, const uint8_t* b, uintptr_t, uint32_t) { return int32_t(*a) - int32_t(*b); }

// Failure messages print a shape as its number, counted from 0 in this order, so "shape 3" is
// reversed.
enum class Shape { random, few_keys, sorted, reversed, organ_pipe, nearly_sorted, sawtooth, equal };

// Builds n records whose tag is their index. The generator is seeded by the caller, so a failing
// case can be repeated exactly, and n = 0 gives an empty vector.
std::vector<Rec> make(Shape shape, uint32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Rec> v(n);
    for (uint32_t i = 0; i < n; i++) {
        int32_t k = 0;
        switch (shape) {
            case Shape::random: k = int32_t(rng() % 1000000); break;
            case Shape::few_keys: k = int32_t(rng() % 5); break;
            case Shape::sorted: k = int32_t(i); break;
            case Shape::reversed: k = -int32_t(i); break;
            // Rises to the middle and falls again: n = 6 gives 0 1 2 3 2 1. Since i < n, the
            // unsigned n - i cannot wrap.
            case Shape::organ_pipe: k = int32_t(std::min(i, n - i)); break;
            case Shape::nearly_sorted: k = int32_t(i); break;
            case Shape::sawtooth: k = int32_t(i % 37); break;
            case Shape::equal: k = 7; break;
        }
        v[i] = Rec{k, int32_t(i)};
    }
    // Swaps n / 50 + 1 random pairs, so 2000 records get 41 swaps. The n > 1 test also keeps rng()
    // % n from dividing by zero. Swapping moves the tags too, so they are renumbered afterwards to
    // mean the position in the array that the sort receives.
    if (shape == Shape::nearly_sorted) {
        for (uint32_t t = 0; n > 1 && t < n / 50 + 1; t++) std::swap(v[rng() % n], v[rng() % n]);
        for (uint32_t i = 0; i < n; i++) v[i].tag = int32_t(i);
    }
    return v;
}

uint8_t* bytes(std::vector<Rec>& v) { return reinterpret_cast<uint8_t*>(v.data()); }

// Tags are unique, so equal tags at each index mean the very same record is there. That makes
// std::stable_sort an exact reference, including the order among equal keys.
TEST(SortEngines, MergeSortIsStable) {
    const Shape shapes[] = {Shape::random, Shape::few_keys, Shape::reversed, Shape::organ_pipe,
                            Shape::sawtooth, Shape::equal};
    const uint32_t sizes[] = {0, 1, 2, 23, 24, 25, 49, 100, 1000, 5000};
    for (Shape shape : shapes)
        for (uint32_t n : sizes) {
            std::vector<Rec> v = make(shape, n, n * 7 + 1);
            std::vector<Rec> want = v;
            std::stable_sort(want.begin(), want.end(), [](Rec a, Rec b) { return a.key < b.key; });
            sort::merge_sort(bytes(v), n, sizeof(Rec), 0, 0, by_key, nullptr);
            for (uint32_t i = 0; i < n; i++)
                ASSERT_EQ(v[i].tag, want[i].tag) << "shape " << int(shape) << " n " << n << " at " << i;
        }
}

// Equal records never enter a descending run, so reversing runs keeps them in order.
TEST(SortEngines, DescendingRunsAreReversedStably) {
    std::vector<Rec> v;
    // The halved keys run 20, 19, 19, 18, 18, down to 1, 1, 0: a falling sequence full of equal
    // neighbours. Reversing it as one single run would swap each pair, which the tag comparison
    // would show.
    for (int32_t k = 40; k > 0; k--) v.push_back(Rec{k / 2, int32_t(v.size())});
    std::vector<Rec> want = v;
    std::stable_sort(want.begin(), want.end(), [](Rec a, Rec b) { return a.key < b.key; });
    sort::merge_sort(bytes(v), uint32_t(v.size()), sizeof(Rec), 0, 0, by_key, nullptr);
    for (size_t i = 0; i < v.size(); i++) EXPECT_EQ(v[i].tag, want[i].tag);

    // A strictly descending array is one run: n - 1 comparisons, no merge.
    std::vector<Rec> down = make(Shape::reversed, 300, 1);
    // Drops the calls counted by the sort above. The expected 299 is one comparison for each
    // neighbouring pair of the 300 records.
    calls = 0;
    sort::merge_sort(bytes(down), 300, sizeof(Rec), 0, 0, by_key, nullptr);
    EXPECT_EQ(calls, 299);
    // The keys are 0, -1, down to -299, so the record that started last has the smallest key and
    // must come first.
    EXPECT_EQ(down.front().tag, 299);
    EXPECT_EQ(down.back().tag, 0);
}

// Quicksort may reorder equal keys, so the tags cannot be compared with a stable reference. Three
// weaker checks replace that: keys ascend, each record still has the key that belongs to its tag,
// and the tags are still a permutation.
TEST(SortEngines, QuickSortSortsEveryShape) {
    const Shape shapes[] = {Shape::random, Shape::few_keys, Shape::sorted, Shape::reversed,
                            Shape::organ_pipe, Shape::nearly_sorted, Shape::sawtooth, Shape::equal};
    const uint32_t sizes[] = {0, 1, 2, 3, 7, 8, 9, 16, 63, 64, 511, 512, 600, 2000, 20000, 70000};
    for (Shape shape : shapes)
        for (uint32_t n : sizes) {
            std::vector<Rec> v = make(shape, n, n * 3 + 5);
            // Here the copy stays unsorted: a tag is an index into it, which gives the key the
            // record started with.
            std::vector<Rec> want = v;
            sort::quick_sort(bytes(v), n, sizeof(Rec), 0, 0, by_key);
            std::vector<int32_t> tags(n);
            for (uint32_t i = 0; i < n; i++) {
                if (i) {
                    ASSERT_LE(v[i - 1].key, v[i].key) << "shape " << int(shape) << " n " << n << " at " << i;
                }
                ASSERT_EQ(want[uint32_t(v[i].tag)].key, v[i].key);
                tags[i] = v[i].tag;
            }
            // Once sorted, the tags must read 0, 1, 2 up to n - 1. A record written twice or
            // overwritten leaves a duplicate or a gap.
            std::sort(tags.begin(), tags.end());
            for (uint32_t i = 0; i < n; i++) ASSERT_EQ(tags[i], int32_t(i)) << "records lost";
        }
}

// Input that is already ascending, strictly descending or all equal must cost exactly n - 1
// comparisons, 999 for 1000 records. Partitioning after the first pass would push the count
// higher.
TEST(SortEngines, OrderedInputEndsAfterTheFrontEnd) {
    for (Shape shape : {Shape::sorted, Shape::reversed, Shape::equal}) {
        std::vector<Rec> v = make(shape, 1000, 1);
        calls = 0;
        sort::quick_sort(bytes(v), 1000, sizeof(Rec), 0, 0, by_key);
        EXPECT_EQ(calls, 999) << int(shape);
        for (uint32_t i = 1; i < 1000; i++) ASSERT_LE(v[i - 1].key, v[i].key);
    }
}

TEST(SortEngines, OddWidthsMoveByteByByte) {
    std::mt19937 rng(3);
    for (uint32_t n : {5u, 30u, 700u}) {
        std::vector<uint8_t> a(n * 3), b;
        // Each record is a random key byte followed by its index, low byte first: index 699 is
        // stored as 187, 2. Two bytes are needed because n reaches 700, and with at most 256
        // different keys that size is certain to contain ties.
        for (uint32_t i = 0; i < n; i++) a[i * 3] = uint8_t(rng()), a[i * 3 + 1] = uint8_t(i), a[i * 3 + 2] = uint8_t(i >> 8);
        b = a;
        sort::merge_sort(a.data(), n, 3, 0, 0, by_first_byte, nullptr);
        sort::quick_sort(b.data(), n, 3, 0, 0, by_first_byte);
        for (uint32_t i = 1; i < n; i++) {
            ASSERT_LE(a[(i - 1) * 3], a[i * 3]);
            ASSERT_LE(b[(i - 1) * 3], b[i * 3]);
            if (a[(i - 1) * 3] == a[i * 3]) {  // stable: original positions ascend
                // The shift binds tighter than the or, so bytes 187 and 2 give 187 | 512 = 699,
                // the starting index. Only the merge-sorted array is held to this; the quicksorted
                // one need only have ascending keys.
                ASSERT_LT(a[(i - 1) * 3 + 1] | a[(i - 1) * 3 + 2] << 8, a[i * 3 + 1] | a[i * 3 + 2] << 8);
            }
        }
    }
}

// --- sort of blocks and strings --------------------------------------------------------------

// Stands in for the evaluator's call of a comparison function: allocates as Zem code would, then
// answers what the test's behaviour gives for the two arguments.
std::function<Cell(Cell*, Cell*)> behaviour;
// Argument pairs in call order, copied when the call is made. Its size doubles as the call counter
// for call_limit, so clearing it also restarts that count. Tests read back only integers from it,
// whose value lies in the cell itself.
std::vector<std::pair<Cell, Cell>> seen;
int32_t call_limit = -1;  // raise an error at this call

// Pushes copies of both arguments before allocating, so that the behaviour reads them from the
// stack after any collection the allocations caused. The answer is taken by value because
// resetting the top then gives up everything pushed here.
Cell stand_in(const Cell* function, const Cell* first, const Cell* second) {
    EXPECT_EQ(type_of(*function), uint32_t(TYPE_FUNCTION));
    Cell* mark = stack::top;
    Cell* x = stack::push(first);
    Cell* y = stack::push(second);
    block::push_only(4);
    string::make_at(stack::push_reserve(), 40);
    seen.emplace_back(*x, *y);
    // The pair is logged before this test, so a limit of 20 lets 20 calls answer and raises at the
    // 21st. A negative limit turns it off.
    if (call_limit >= 0 && int32_t(seen.size()) > call_limit) fire(ErrorId::script_invalid_arg, x);
    const Cell r = behaviour(x, y);
    stack::top = mark;
    return r;
}

// Truth sits in w1, whereas integers and characters keep their value in w2.
Cell logic_cell(bool v) { return Cell{TYPE_LOGIC, v ? 1u : 0u, 0, 0}; }
Cell int_cell(int32_t v) { return Cell{TYPE_INTEGER, 0, uint32_t(v), 0}; }
Cell float_cell(double d) {
    Cell c{TYPE_FLOAT, 0, 0, 0};
    float_::set_double(&c, d);
    return c;
}

// Arguments for one sort call. A null pointer means the refinement is absent. compare takes either
// a function cell or an integer column; the error tests also give it a word, which must be
// refused.
struct Refinements {
    bool case_ = false;
    Cell* skip = nullptr;
    Cell* compare = nullptr;
    Cell* part = nullptr;
    bool all = false, reverse = false, stable = false;
};

// Runs the sorts on the block fixture with the comparison call swapped out. The real call and the
// collector settings are saved first and put back before the base fixture is torn down, so other
// tests see them unchanged.
class Sort : public Blocks {
protected:
    sort::CallComparator saved_call = nullptr;
    collector::Stress saved_stress{};

    void SetUp() override {
        Blocks::SetUp();
        saved_call = sort::call_comparator;
        saved_stress = collector::stress;
        sort::call_comparator = stand_in;
        seen.clear();
        call_limit = -1;
    }
    void TearDown() override {
        sort::call_comparator = saved_call;
        collector::stress = saved_stress;
        // Some behaviours capture locals of their test by reference, so the lambda must not
        // outlive the test.
        behaviour = nullptr;
        Blocks::TearDown();
    }

    // Every allocation collects and moves every live buffer.
    void stress() { collector::stress = collector::Stress{1, true, saved_stress.nodes}; }

    // An empty function cell is enough: the replaced comparison call checks its type and then asks
    // the behaviour, so no function body is run.
    static Cell* function() {
        const Cell f{TYPE_FUNCTION, 0, 0, 0};
        return stack::push(&f);
    }
    // Goes through the datatype's action table, as opposed to the string tests, which call
    // string::sort directly. The returned cell carries the position after the sort.
    static Cell* sort_block(Cell* b, const Refinements& r = {}) {
        return datatype::actions[TYPE_BLOCK].sort(b, r.case_, r.skip, r.compare, r.part, r.all,
                                                  r.reverse, r.stable);
    }
    static Cell* text(const char* utf8) {
        return string::from_text(utf8, uint32_t(std::strlen(utf8)), string::ENCODING_UTF8);
    }
    static std::string sorted_text(const char* utf8, const Refinements& r = {}) {
        Cell* s = text(utf8);
        string::sort(s, r.case_, r.skip, r.compare, r.part, r.all, r.reverse, r.stable);
        // Conversion starts at the cell's position, so it is set back to the head to show the
        // whole string.
        s->w1 = 0;
        return string::to_utf8(s);
    }
    static int32_t number(const Cell* c) { return integer::get(c); }
};

// Each row is loaded afresh, sorted and checked twice: for the contents from the head, whatever
// the position, and for the position of the returned cell.
TEST_F(Sort, BlockRefinements) {
    struct Case {
        const char* source;
        // Position to sort from. With [3 1 2] and index 1 only 1 2 is sorted, so the leading 3
        // stays where it is.
        uint32_t index;
        // skip is the record size and column the one-based field to compare: [b 2 a 1] with 2 and
        // 2 compares 2 with 1. part limits how many values are sorted; a negative one counts
        // backwards from the position.
        int32_t skip, column, part;  // 0: not given
        bool all, reverse, case_, stable;
        const char* want;
        // A negative part moves the position to the start of the sorted range. From index 3 with
        // part -2 the values at 1 and 2 are sorted and the position becomes 1. From index 1 only
        // one value lies before it, so the range is cut short and the position becomes 0.
        uint32_t position;
    } cases[] = {
        {"[3 1 2]", 0, 0, 0, 0, false, false, false, false, "[1 2 3]", 0},
        {"[3 1 2]", 0, 0, 0, 0, false, true, false, false, "[3 2 1]", 0},
        {"[c 1 a 2 b 3]", 0, 2, 0, 0, false, false, false, false, "[a 2 b 3 c 1]", 0},
        {"[b 2 a 1]", 0, 2, 2, 0, false, false, false, false, "[a 1 b 2]", 0},
        {"[x 2 y 1 z 3]", 0, 2, 2, 0, false, true, false, false, "[z 3 x 2 y 1]", 0},
        {"[b 2 a 9 a 1]", 0, 2, 0, 0, true, false, false, false, "[a 1 a 9 b 2]", 0},
        {"[3 1 2]", 0, 0, 0, 2, false, false, false, false, "[1 3 2]", 0},
        {"[5 4 3 2 1]", 3, 0, 0, -2, false, false, false, false, "[5 3 4 2 1]", 1},
        {"[5 4 3 2 1]", 1, 0, 0, -2, false, false, false, false, "[5 4 3 2 1]", 0},
        {"[3 1 2]", 1, 0, 0, 0, false, false, false, false, "[3 1 2]", 1},
        // Words fold case unless /case; the quicksort's tie order shows.
        {"[b A a]", 0, 0, 0, 0, false, false, false, false, "[a A b]", 0},
        {"[b A a]", 0, 0, 0, 0, false, false, false, true, "[A a b]", 0},
        {"[b B a]", 0, 0, 0, 0, false, false, true, false, "[B a b]", 0},
        {"[b A c a B d C A]", 0, 0, 0, 0, false, false, false, false, "[A A a b B c C d]", 0},
        {"[b A c a B d C A]", 0, 0, 0, 0, false, false, false, true, "[A a A b B c C d]", 0},
        // Values of different types order by type id.
        {"[a 1 [x] 2]", 0, 0, 0, 0, false, false, false, false, "[[x] 1 2 a]", 0},
    };
    for (const Case& c : cases) {
        Cell* b = load(c.source);
        b->w1 = c.index;
        Refinements r;
        if (c.skip) r.skip = push_int(c.skip);
        if (c.column) r.compare = push_int(c.column);
        if (c.part) r.part = push_int(c.part);
        r.all = c.all, r.reverse = c.reverse, r.case_ = c.case_, r.stable = c.stable;
        Cell* result = sort_block(b, r);
        EXPECT_EQ(whole(result), c.want) << c.source;
        EXPECT_EQ(result->w1, c.position) << c.source;
    }
    // /part as a position of the same series.
    Cell* b = load("[4 3 2 1]");
    Cell* end = stack::push(b);
    // A position of 3 in the same series ends the range there: 4 3 2 is sorted and the final 1 is
    // left alone.
    end->w1 = 3;
    Refinements r;
    r.part = end;
    EXPECT_EQ(whole(sort_block(b, r)), "[2 3 4 1]");
}

TEST_F(Sort, BlockRefinementErrors) {
    // A separate series: a part given as a position has to lie in the series being sorted, so this
    // one must be refused.
    Cell* other = load("[1 2]");
    struct Case {
        // The block has six values, so a record size of 4 leaves a remainder and 8 exceeds the
        // length. Column 3 lies outside a record of 2. A column needs a record size and cannot be
        // combined with all.
        int32_t skip, column;  // 0: not given
        bool all, word_compare, foreign_part;
        ErrorId want;
    } cases[] = {
        {0, 0, true, false, false, ErrorId::script_bad_refines},
        {4, 0, false, false, false, ErrorId::script_invalid_refine_arg},
        {8, 0, false, false, false, ErrorId::script_invalid_refine_arg},
        {-1, 0, false, false, false, ErrorId::script_invalid_refine_arg},
        {0, 1, false, false, false, ErrorId::script_bad_refines},
        {2, 1, true, false, false, ErrorId::script_bad_refines},
        {2, 3, false, false, false, ErrorId::script_out_of_range},
        {2, 0, false, true, false, ErrorId::script_invalid_refine_arg},
        {0, 0, false, false, true, ErrorId::script_invalid_refine_arg},
    };
    for (const Case& c : cases) {
        Cell* b = load("[6 5 4 3 2 1]");
        Refinements r;
        if (c.skip) r.skip = push_int(c.skip);
        if (c.column) r.compare = push_int(c.column);
        if (c.word_compare) r.compare = push_word("x");
        if (c.foreign_part) r.part = other;
        r.all = c.all;
        EXPECT_EQ(error_of([&] { sort_block(b, r); }), c.want) << c.skip << " " << c.column;
        // Arguments must be refused before anything moves. The block starts in descending order,
        // so even a partial sort would show.
        EXPECT_EQ(whole(b), "[6 5 4 3 2 1]");
    }
}

// The answer of a comparison function, read for the pair (first record, second record): the
// function gets them the other way round, so a positive reading puts the second first.
TEST_F(Sort, ComparatorAnswersMapByType) {
    // A constant answer and only two records tie each result to the reading of a single kind of
    // value.
    struct Case {
        Cell answer;
        // Numbers read in opposite senses: 3 swaps a block's records but keeps a string's, and -3
        // does the reverse. Logic values, none and the char read alike in both: true and the char
        // swap, false and none keep the order.
        const char* block_want;
        const char* string_want;
    } cases[] = {
        {logic_cell(true), "[2 1]", "ba"},   {logic_cell(false), "[1 2]", "ab"},
        {int_cell(3), "[2 1]", "ab"},        {int_cell(-3), "[1 2]", "ba"},
        {int_cell(0), "[1 2]", "ab"},        {float_cell(0.5), "[2 1]", "ab"},
        {float_cell(-0.5), "[1 2]", "ba"},   {none_value, "[1 2]", "ab"},
        {Cell{TYPE_CHAR, 0, 'x', 0}, "[2 1]", "ba"},
    };
    for (const Case& c : cases) {
        behaviour = [&](Cell*, Cell*) { return c.answer; };
        Refinements r;
        r.compare = function();
        EXPECT_EQ(whole(sort_block(load("[1 2]"), r)), c.block_want) << c.block_want;
        EXPECT_EQ(sorted_text("ab", r), c.string_want) << c.string_want;
    }
}

// With a less-than function the result ascends, although the pair is handed over swapped: for 3 1
// it sees (1, 3), answers true, and so 1 goes first.
TEST_F(Sort, ComparisonFunctionsGetTheSecondRecordFirst) {
    behaviour = [](Cell* x, Cell* y) { return logic_cell(number(x) < number(y)); };
    Refinements r;
    r.compare = function();
    EXPECT_EQ(whole(sort_block(load("[3 1 2 5 4]"), r)), "[1 2 3 4 5]");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(number(&seen[0].first), 1);  // (3 1) was compared as (1, 3)
    EXPECT_EQ(number(&seen[0].second), 3);
    r.reverse = true;
    // Without clearing, the first entry would still be the pair from the previous sort.
    seen.clear();
    EXPECT_EQ(whole(sort_block(load("[3 1 2 5 4]"), r)), "[5 4 3 2 1]");
    // Reversing hands over the pair in record order, (3, 1), so the same less-than function now
    // yields a descending result.
    EXPECT_EQ(number(&seen[0].first), 3);

    // Strings pass characters; "greater" sorts descending.
    behaviour = [](Cell* x, Cell* y) {
        EXPECT_EQ(type_of(*x), uint32_t(TYPE_CHAR));
        return logic_cell(x->w2 > y->w2);
    };
    r.reverse = false;
    EXPECT_EQ(sorted_text("bdca", r), "dcba");
    // Repeats the sort through the stable path, which must read the function's answers the same
    // way.
    r.stable = true;
    EXPECT_EQ(sorted_text("bdca", r), "dcba");
}

// With all set, the function receives each record as a series of its own. Both behaviours order by
// the second field, so the results show that the full record arrived and not just its first value.
TEST_F(Sort, WholeRecordsReachTheFunctionAsSeries) {
    // Blocks: the two shared record blocks.
    behaviour = [](Cell* x, Cell* y) {
        EXPECT_EQ(type_of(*x), uint32_t(TYPE_BLOCK));
        EXPECT_EQ(block::zs_length_q(x), 2);
        // The two arguments must be different series; if they shared one, both would show the same
        // record.
        EXPECT_NE(x->w2, y->w2);
        return logic_cell(number(cells_of(x) + 1) < number(cells_of(y) + 1));
    };
    Refinements r;
    r.compare = function();
    r.skip = push_int(2);
    r.all = true;
    EXPECT_EQ(whole(sort_block(load("[a 3 b 1 c 2]"), r)), "[b 1 c 2 a 3]");

    // Strings: new strings of the record's characters.
    behaviour = [](Cell* x, Cell* y) {
        EXPECT_EQ(type_of(*x), uint32_t(TYPE_STRING));
        const std::string a = string::to_utf8(x), b = string::to_utf8(y);
        EXPECT_EQ(a.size(), 2u);
        return logic_cell(a[1] < b[1]);
    };
    EXPECT_EQ(sorted_text("a3b1c2", r), "b1c2a3");
}

TEST_F(Sort, StringCases) {
    struct Case {
        // One source is split before its final a because a hex escape swallows any hex digit that
        // follows, so \x89a would be read as a single escape.
        const char* source;
        int32_t skip, column, part;  // 0: not given
        bool all, reverse, case_, stable;
        // The underscore is 95, between A to Z at 65 to 90 and a to z at 97 to 122. Lowered
        // letters therefore sort after it and raised ones before it, which is why a_B gives _aB
        // alone but aB_ once a wider character joins the string.
        const char* want;
    } cases[] = {
        {"bCa", 0, 0, 0, false, false, false, false, "abC"},
        {"bCa", 0, 0, 0, false, false, true, false, "Cab"},
        {"baab", 2, 0, 0, true, false, false, false, "abba"},
        {"b2a1", 2, 2, 0, false, false, false, false, "a1b2"},
        {"b1a2", 2, 0, 0, false, false, false, false, "a2b1"},
        {"abc", 0, 0, 0, false, true, false, false, "cba"},
        {"dcba", 0, 0, 2, false, false, false, false, "cdba"},
        // The quicksort's tie order, against the stable sort's.
        {"bAa", 0, 0, 0, false, false, false, false, "aAb"},
        {"bAa", 0, 0, 0, false, false, false, true, "Aab"},
        {"bAcaBdCA", 0, 0, 0, false, false, false, false, "AAabBcCd"},
        {"bAcaBdCA", 0, 0, 0, false, false, false, true, "AaAbBcCd"},
        // "_" lies between the upper and the lower letters: unit 1 lowers, units 2 and 4 raise.
        {"a_B", 0, 0, 0, false, false, false, false, "_aB"},
        {"a_B\xE2\x82\xAC", 0, 0, 0, false, false, false, false, "aB_\xE2\x82\xAC"},
        {"a_B\xF0\x9F\x98\x80", 0, 0, 0, false, false, false, false, "aB_\xF0\x9F\x98\x80"},
        // Unit 1 folds no Latin-1 letter, unit 2 does.
        {"\xC3\xA9\xC3\x89" "a", 0, 0, 0, false, false, false, true, "a\xC3\x89\xC3\xA9"},
        {"\xC3\xA9\xC3\x89\xE2\x82\xAC", 0, 0, 0, false, false, false, true, "\xC3\xA9\xC3\x89\xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        Refinements r;
        if (c.skip) r.skip = push_int(c.skip);
        if (c.column) r.compare = push_int(c.column);
        if (c.part) r.part = push_int(c.part);
        r.all = c.all, r.reverse = c.reverse, r.case_ = c.case_, r.stable = c.stable;
        EXPECT_EQ(sorted_text(c.source, r), c.want) << c.source;
    }

    // A negative /part sorts the characters before the position and moves it back.
    Cell* s = text("edcba");
    // Position 3 with part -2 covers the characters at 1 and 2, so edcba becomes ecdba. Read from
    // the new position 1, that is cdba.
    s->w1 = 3;
    Cell* back = push_int(-2);
    string::sort(s, false, nullptr, nullptr, back, false, false, false);
    EXPECT_EQ(s->w1, 1u);
    EXPECT_EQ(string::to_utf8(s), "cdba");

    // binary! bytes are never folded.
    Cell* bin = text("bAa");
    // Only the type changes; the buffer is the same. By byte value A is 65, a is 97 and b is 98,
    // hence Aab, where the same text as a string gives aAb.
    cell::set_type(bin, TYPE_BINARY);
    string::sort(bin, false, nullptr, nullptr, nullptr, false, false, false);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(string::zs_head(bin)), 3), "Aab");
}

// The same refusals as for blocks, on four characters, so a record size of 3 does not divide the
// length.
TEST_F(Sort, StringErrors) {
    struct Case {
        int32_t skip, column;
        bool all, word_compare;
        ErrorId want;
    } cases[] = {
        {3, 0, false, false, ErrorId::script_invalid_refine_arg},
        {0, 0, true, false, ErrorId::script_bad_refines},
        {0, 1, false, false, ErrorId::script_bad_refines},
        {2, 1, true, false, ErrorId::script_bad_refines},
        {2, 3, false, false, ErrorId::script_out_of_range},
        {2, 0, false, true, ErrorId::script_invalid_refine_arg},
    };
    for (const Case& c : cases) {
        Refinements r;
        if (c.skip) r.skip = push_int(c.skip);
        if (c.column) r.compare = push_int(c.column);
        if (c.word_compare) r.compare = push_word("x");
        r.all = c.all;
        EXPECT_EQ(error_of([&] { sorted_text("dcba", r); }), c.want) << c.skip << " " << c.column;
    }
}

// Comparison functions allocate and collect while the sort runs: records holding series must
// come back whole, in order.
TEST_F(Sort, AllocatingComparatorUnderCollection) {
    behaviour = [](Cell* x, Cell* y) { return logic_cell(number(x) < number(y)); };
    const int32_t n = 60;
    for (int mode = 0; mode < 3; mode++) {  // quick, stable, whole records
        Cell* b = load("[]");
        for (int32_t i = 0; i < n; i++) {
            // 37 and 60 share no factor, so the keys 0, 37, 14, 51 and so on take each value from
            // 0 to 59 once. With no ties, all three modes must give the same result.
            const int32_t key = (i * 37) % n;
            block::append_copy(b, push_int(key));
            const std::string t = "v" + std::to_string(key);
            block::append_copy(b, text(t.c_str()));
            // Appending copied the key and the text into the block, so their two stack cells can
            // go; otherwise 120 would pile up in each mode.
            stack::top -= 2;
        }
        Refinements r;
        r.compare = function();
        r.skip = push_int(2);
        r.stable = mode == 1;
        r.all = mode == 2;
        if (r.all)
            behaviour = [](Cell* x, Cell* y) { return logic_cell(number(cells_of(x)) < number(cells_of(y))); };
        // Stress covers the sort alone. It is switched off again before the checks, which push and
        // read values themselves.
        stress();
        sort_block(b, r);
        collector::stress = saved_stress;
        ASSERT_EQ(block::zs_length_q(b), 2 * n);
        for (int32_t i = 0; i < n; i++) {
            // The cells are looked up again after the sort, because collections may have moved the
            // block's buffer.
            Cell* key = cells_of(b) + 2 * i;
            ASSERT_EQ(number(key), i) << mode;
            Cell* t = stack::push(key + 1);
            // The string must have travelled with its key, so 17 is followed by v17. A record torn
            // apart or a stale reference would show here.
            EXPECT_EQ(string::to_utf8(t), "v" + std::to_string(i)) << mode;
            stack::top = t;
        }
    }

    // A string sorted through a function, whole records included.
    behaviour = [](Cell* x, Cell* y) {
        // Single characters arrive as char cells and whole records as strings, so one behaviour
        // serves both sorts below. Stress stays on for both and is ended by TearDown.
        if (type_of(*x) == TYPE_CHAR) return logic_cell(x->w2 < y->w2);
        return logic_cell(string::to_utf8(x) < string::to_utf8(y));
    };
    Refinements r;
    r.compare = function();
    stress();
    EXPECT_EQ(sorted_text("zyxwvutsrqponmlkjihgfedcba", r), "abcdefghijklmnopqrstuvwxyz");
    r.skip = push_int(2);
    r.all = true;
    EXPECT_EQ(sorted_text("d1c2b3a4", r), "a4b3c2d1");
}

// A comparison function that raises leaves every record in the series.
TEST_F(Sort, InterruptedSortKeepsEveryRecord) {
    behaviour = [](Cell* x, Cell* y) { return logic_cell(number(x) < number(y)); };
    for (bool stable : {false, true}) {
        Cell* b = load("[9 3 7 1 8 2 6 4 5 0 12 11 10]");
        Refinements r;
        r.compare = function();
        r.stable = stable;
        // The log carries over between rounds, so without clearing it the second sort would be
        // stopped at its first call.
        seen.clear();
        // Has to stay below the number of comparisons the sort needs, or the sort would finish and
        // no error would arrive.
        call_limit = 20;
        EXPECT_EQ(error_of([&] { sort_block(b, r); }), ErrorId::script_invalid_arg);
        std::vector<int32_t> left;
        for (int32_t i = 0; i < block::zs_length_q(b); i++) left.push_back(number(cells_of(b) + i));
        std::sort(left.begin(), left.end());
        for (int32_t i = 0; i < 13; i++) EXPECT_EQ(left[size_t(i)], i) << stable;
    }
    behaviour = [](Cell* x, Cell* y) { return logic_cell(x->w2 < y->w2); };
    Cell* s = text("qwertyuiopasdfghjklzxcvbnm");
    Refinements r;
    r.compare = function();
    seen.clear();
    call_limit = 30;
    // Calls the sort directly so that the string is still at hand after the error. Its 26
    // different letters make a lost or doubled character visible once they are sorted.
    EXPECT_EQ(error_of([&] { string::sort(s, false, nullptr, r.compare, nullptr, false, false, false); }),
              ErrorId::script_invalid_arg);
    std::string left = string::to_utf8(s);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, "abcdefghijklmnopqrstuvwxyz");
}

}  // namespace
