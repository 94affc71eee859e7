/*
 * Implements natives that deal with the process's surroundings. Arguments are read from
 * stack::arguments, the refinement array tells which refinements the call used, and the result is
 * left in the first argument cell with stack::top just above it. wait_ and call_ also check for an
 * interrupt, because they can block for a long time.
 */
#include "evaluator/host/natives_host.hpp"

#include <cstring>
#include <string>

#include "datatypes/block.hpp"
#include "datatypes/date.hpp"
#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/map.hpp"
#include "datatypes/none.hpp"
#include "datatypes/string.hpp"
#include "datatypes/unset.hpp"
#include "evaluator/interrupt.hpp"
#include "evaluator/host/process.hpp"
#include "runtime/collector.hpp"
#include "runtime/fire.hpp"
#include "runtime/memory_stats.hpp"
#include "runtime/platform/platform.hpp"
#include "runtime/stack.hpp"
#include "runtime/unicode.hpp"

extern char** environ;

namespace zem::natives {

namespace {

// -1 marks an absent refinement. Any other value is the offset of its first argument from
// stack::arguments, so 0 still means given, as in a call without arguments.
inline bool given(const int32_t* refs, int i) { return refs[i] != -1; }

}  // namespace

void wait_(bool, const int32_t*) {
    Cell* value = stack::arguments;
    stack::top = value + 1;
    double seconds = 0;
    switch (type_of(*value)) {
        case TYPE_INTEGER: seconds = double(integer::get(value)); break;
        case TYPE_FLOAT:
        case TYPE_TIME: seconds = float_::get(value); break;
        default: fire(ErrorId::script_invalid_arg, value);
    }
    stack::set_result(&none_value);
    // Huge durations are clamped to the longest finite sleep there.
    platform::sleep(seconds);
    interrupt::check();  // the sleep ends early on Ctrl-C
}

void list_env_(bool, const int32_t*) {
    Cell* out = stack::arguments;
    stack::top = out;
    size_t count = 0;
    for (char** e = environ; e && *e; e++) count++;
    // Each variable takes two cells: 60 variables ask for 120 cells, while fewer than 50 get a
    // flat 100.
    block::make_at(stack::push(&none_value), int32_t(count < 50 ? 100 : count * 2));
    for (char** e = environ; e && *e; e++) {
        const char* entry = *e;
        // An "=" in first place belongs to the name.
        const char* eq = entry[0] ? std::strchr(entry + 1, '=') : nullptr;
        // The first "=" after position 0 splits the entry, so A=b=c gives the name A and the text
        // b=c.
        const size_t name_length = eq ? size_t(eq - entry) : std::strlen(entry);
        const char* value = eq ? eq + 1 : entry + name_length;
        const std::string name = unicode::utf8_or_latin1(entry, name_length);
        const std::string text = unicode::utf8_or_latin1(value, std::strlen(value));
        string::from_text_in(name.data(), uint32_t(name.size()), out, string::ENCODING_UTF8);
        string::from_text_in(text.data(), uint32_t(text.size()), out, string::ENCODING_UTF8);
    }
    map::make_at(out, true, int32_t(count > 0 ? count : 1));
    stack::top = out + 1;
}

void now_(bool, const int32_t* refs) {
    enum { YEAR, MONTH, DAY, TIME, ZONE, DATE, WEEKDAY, YEARDAY, PRECISE, UTC };
    int fields = 0;
    for (int i = YEAR; i <= PRECISE; i++) fields += given(refs, i);
    // The count above stops at PRECISE, so UTC combines freely with the others. YEAR with MONTH is
    // refused, while TIME with PRECISE passes and answers the precise time.
    if (fields > 1 && !(given(refs, TIME) && given(refs, PRECISE))) fire(ErrorId::script_bad_refines);

    // One reading of the clock gives both the date and the time of day.
    const timespec instant = platform::clock_source();
    const bool utc = given(refs, UTC);
    uint32_t packed = platform::date_at(instant, utc);
    Cell* out = stack::arguments;
    stack::top = out;
    if (given(refs, DATE)) {
        date::push(packed & ~(date::HAS_TIME | date::ZONE_MASK), 0.0);
    } else {
        packed |= date::HAS_TIME;
        double t = platform::time_of_day_at(instant, given(refs, PRECISE));
        date::normalize_time(date::days_of(packed), t, date::zone_of(packed));
        date::push(packed, t);
    }
    struct Field {
        int refinement, field;
    };
    // Pairs each refinement with date's field number. DATE and PRECISE have no entry, so alone
    // they leave the whole date in out.
    static constexpr Field FIELDS[] = {{YEAR, 2}, {MONTH, 3}, {DAY, 4}, {ZONE, 5}, {TIME, 6}, {WEEKDAY, 10},
                                       {YEARDAY, 11}};
    for (const Field& f : FIELDS) {
        if (!given(refs, f.refinement)) continue;
        Cell* field = date::get_field(out, f.field);
        *out = *field;
        break;
    }
    stack::top = out + 1;
}

void call_(bool, const int32_t* refs) {
    enum { WAIT, SHOW, CONSOLE, SHELL, INPUT, OUTPUT, ERROR };
    Cell* cmd = stack::arguments;
    // Absent redirections are passed on as none.
    Cell* top = stack::top;
    // INPUT, OUTPUT and ERROR are consecutive in the enum, so i walks them in order. When only an
    // input follows the command, refs[INPUT] is 1 and its cell is stack::arguments + 1.
    Cell* redirect[3];
    for (int i = 0; i < 3; i++)
        redirect[i] = given(refs, INPUT + i) ? stack::arguments + refs[INPUT + i] : stack::push(&none_value);
    int32_t answer = 0;
    interrupt::check();  // a Ctrl-C already given starts nothing
    // An empty command launches nothing and answers 0, whereas a launch that fails answers -1.
    if (!string::at_tail(cmd))
        answer = process::run(cmd, given(refs, WAIT), given(refs, CONSOLE), given(refs, SHELL), redirect[0],
                              redirect[1], redirect[2]);
    stack::top = top;
    const Cell result{TYPE_INTEGER, 0, uint32_t(answer), 0};
    stack::set_result(&result);
    // Ctrl-C ends the child it waited for; the user's code stops there too.
    interrupt::check();
}

void recycle_(bool, const int32_t* refs) {
    if (given(refs, 0) || given(refs, 1)) {
        // Refinement 0 turns the collector on and 1 turns it off; if both are given, 0 wins.
        collector::active = given(refs, 0);
        stack::set_result(&unset_value);
        return;
    }
    collector::collect();
    // What `stats` answers: the bytes in use.
    Cell* out = stack::arguments;
    stack::top = out + 1;
    memory::stats(out, memory::STATS_IN_USE);
    const double bytes = float_::get(out);
    // The count arrives as a float and becomes an integer! only up to 2147483647; a larger one
    // stays a float.
    if (bytes <= 2147483647.0) *out = Cell{TYPE_INTEGER, 0, uint32_t(int32_t(bytes)), 0};
}

}  // namespace zem::natives
