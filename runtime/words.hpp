// The well-known words: symbol ids, global words, refinements and an issue that the runtime
// compares against or hands out, made once at start-up (while booting, so every cell is a
// root-block cell that keeps its address). The lists give the order they are made in.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

// X(c++ name, spelling)
#define ZEM_WELL_KNOWN_SYMBOLS(X)                                                                \
    X(spec, "spec") X(body, "body") X(words, "words") X(class_, "class")                         \
    X(logic_type, "logic!") X(integer_type, "integer!") X(char_type, "char!")                    \
    X(float_type, "float!") X(percent_type, "percent!") X(any_type, "any-type!")                 \
    X(exit_, "exit") X(return_, "return")                                                        \
    X(os_windows, "Windows") X(os_syllable, "Syllable") X(os_macos, "macOS")                     \
    X(os_linux, "Linux") X(os_netbsd, "NetBSD")                                                  \
    X(repeat, "repeat") X(foreach, "foreach") X(map_each, "map-each")                            \
    X(remove_each, "remove-each")                                                                \
    X(any, "any") X(break_, "break") X(copy, "copy") X(end, "end") X(fail, "fail")               \
    X(into, "into") X(opt, "opt") X(not_, "not") X(quote, "quote") X(case_, "case")              \
    X(reject, "reject") X(set, "set") X(skip, "skip") X(some, "some") X(thru, "thru")            \
    X(to, "to") X(none, "none") X(pipe, "|") X(dash, "-") X(if_, "if") X(remove, "remove")       \
    X(while_, "while") X(insert, "insert") X(only, "only") X(collect, "collect")                 \
    X(keep, "keep") X(pick, "pick") X(ahead, "ahead") X(after, "after")                          \
    X(x, "x") X(y, "y") X(z, "z")                                                                \
    X(self, "self") X(values, "values") X(owner, "owner") X(owned, "owned")                      \
    X(events_q, "events?")                                                                       \
    X(true_, "true") X(false_, "false") X(yes, "yes") X(no, "no") X(on, "on") X(off, "off")      \
    X(type, "type") X(face, "face") X(window, "window") X(offset, "offset") X(key, "key")        \
    X(flag, "flag") X(code, "code") X(picked, "picked") X(flags, "flags")                        \
    X(away_q, "away?") X(ctrl_q, "ctrl?") X(shift_q, "shift?") X(down_q, "down?")                \
    X(mid_down_q, "mid-down?") X(alt_down_q, "alt-down?") X(aux_down_q, "aux-down?")             \
    X(orientation, "orientation")                                                                \
    X(get, "get") X(put, "put") X(post, "post") X(head, "head")                                  \
    X(size, "size") X(rgb, "rgb") X(alpha, "alpha") X(argb, "argb")                              \
    X(date, "date") X(year, "year") X(month, "month") X(day, "day") X(zone, "zone")              \
    X(isoweek, "isoweek") X(week, "week") X(weekday, "weekday") X(yearday, "yearday")            \
    X(julian, "julian") X(time, "time") X(hour, "hour") X(minute, "minute")                      \
    X(second, "second") X(timezone, "timezone")                                                  \
    X(amount, "amount") X(user, "user") X(host, "host")                                          \
    X(system, "system") X(system_global, "system-global") X(stack, "stack") X(trace, "trace")    \
    X(no_trace, "no-trace")

// Global words. S(c++ name, symbol) makes the word of a symbol above; W(c++ name, spelling)
// makes it from its name.
#define ZEM_WELL_KNOWN_WORDS(S, W)                                                               \
    S(_os_windows, os_windows) S(_os_syllable, os_syllable) S(_os_macos, os_macos)               \
    S(_os_linux, os_linux) S(_os_netbsd, os_netbsd)                                              \
    S(_to, to) S(_thru, thru) S(_not, not_) S(_remove, remove) S(_while, while_)                 \
    S(_collect, collect) S(_keep, keep) S(_ahead, ahead) S(_pipe, pipe) S(_any, any)             \
    S(_some, some) S(_copy, copy) S(_opt, opt) S(_into, into) S(_insert, insert) S(_if, if_)     \
    S(_quote, quote) S(_set, set) S(_case, case_)                                                \
    W(_at, "at") W(_back, "back") W(_find, "find") W(_head, "head") W(_head_q, "head?")          \
    W(_index_q, "index?") W(_length_q, "length?") W(_next, "next") W(_pick, "pick")              \
    W(_skip, "skip") W(_select, "select") W(_tail, "tail") W(_tail_q, "tail?")                   \
    W(_change, "change") W(_changed, "changed") W(_clear, "clear") W(_cleared, "cleared")        \
    W(_set_path, "set-path") W(_append, "append") W(_appended, "appended") W(_move, "move")      \
    W(_moved, "moved") W(_poke, "poke") W(_poked, "poked") W(_put, "put") W(_put_ed, "put-ed")   \
    W(_removed, "removed") W(_random, "random") W(_randomized, "randomized")                     \
    W(_reverse, "reverse") W(_reversed, "reversed") W(_sort, "sort") W(_sorted, "sorted")        \
    W(_swap, "swap") W(_swaped, "swaped") W(_take, "take") W(_taken, "taken") W(_trim, "trim")   \
    W(_trimmed, "trimmed") W(_inserted, "inserted") W(_uppercase, "uppercase")                   \
    W(_lowercase, "lowercase") W(_checksum, "checksum") W(_push, "push") W(_pop, "pop")          \
    W(_fetch, "fetch") W(_match, "match") W(_iterate, "iterate") W(_paren, "paren")              \
    W(_anon_tag, "<anon>") W(_body_tag, "<body>") W(_not_found, "<not-found>")                   \
    S(_end, end)                                                                                 \
    W(_add, "add") W(_subtract, "subtract") W(_divide, "divide")                                 \
    W(_on_parse_event, "on-parse-event") W(_on_change, "on-change*")                             \
    W(_on_deep_change, "on-deep-change*") W(_type, "type") W(_id, "id") W(_try, "try")           \
    W(_catch, "catch") W(_name, "name") W(_multiply, "multiply") W(_browse, "browse")            \
    W(_open, "open") W(_create, "create") W(_close, "close") W(_delete, "delete")                \
    W(_modify, "modify") W(_query, "query") W(_read, "read") W(_rename, "rename")                \
    W(_update, "update") W(_write, "write") W(_prescan, "prescan") W(_scan, "scan")              \
    W(_load, "load") W(_error, "error") W(_comment, "comment") W(_init, "init")                  \
    W(_exec, "exec") W(_call, "call") W(_return, "return") W(_enter, "enter") W(_exit, "exit")   \
    W(_prolog, "prolog") W(_epilog, "epilog") W(_throw, "throw") W(_expr, "expr")                \
    W(_interp_callback, "<interp-callback>") W(_lexer_callback, "<lexer-callback>")              \
    W(_parse_callback, "<parse-callback>") W(_compare_callback, "<compare-callback>")            \
    W(_category_throw, "throw") W(_category_note, "note") W(_category_syntax, "syntax")          \
    W(_category_script, "script") W(_category_math, "math") W(_category_access, "access")        \
    W(_category_user, "user") W(_category_internal, "internal")                                  \
    W(_invalid_error, "invalid-error") W(_local, "local") W(_applied, "<applied>")               \
    W(_settings, "settings")

// Refinements made in the root block with context 0.
#define ZEM_WELL_KNOWN_REFINEMENTS(X)                                                            \
    X(ref_local, "local") X(ref_extern, "extern") X(ref_compare, "compare") X(ref_part, "part")  \
    X(ref_skip, "skip") X(ref_with, "with")

namespace zem {

namespace words {

// Turns one list entry into one declaration, using the first argument and dropping the spelling:
// X(class_, "class") becomes extern int32_t class_. The same list is expanded again to define the
// variable and once more in build to assign it, so adding, renaming or removing an entry changes
// the declaration, the definition and the start-up call together, and there is no second place to
// keep in step.
#define ZEM_DECLARE_SYMBOL(name, spelling) extern int32_t name;
// An id is 0 until build has run, so a comparison made earlier tests against 0 rather than the
// symbol. All three lists declare into one namespace, so a C++ name must be unique across them:
// the leading underscore of the words and the ref_ of the refinements let skip, _skip and ref_skip
// stand side by side for one spelling. An S entry names a variable declared here, so a symbol
// cannot be dropped while an S entry still uses it. The trailing underscore in names such as
// return_ and if_ avoids a C++ keyword.
ZEM_WELL_KNOWN_SYMBOLS(ZEM_DECLARE_SYMBOL)
#undef ZEM_DECLARE_SYMBOL

#define ZEM_DECLARE_WORD(name, from) extern Cell* name;
ZEM_WELL_KNOWN_WORDS(ZEM_DECLARE_WORD, ZEM_DECLARE_WORD)
ZEM_WELL_KNOWN_REFINEMENTS(ZEM_DECLARE_WORD)
#undef ZEM_DECLARE_WORD

// The issue! of the name "ooo".
extern Cell* issue_ooo;

// Start-up, after the symbol table, the global context and the datatype words exist, while the
// booting flag is set. build also tells the collector which symbol `self` is.
void build();
// Hands each spelling straight to refinement::make_in_root and reads none of the ids that build
// assigns. A refinement and a global word of the same spelling are separate variables filled by
// different calls: ref_local and _local both come from "local". Code that needs the refinement
// must therefore use the ref_ name, and it finds a null pointer there until this call has been
// made, even if build has already finished.
void build_refinements();
// Composes the cell in a local variable, first as a word and then with its header replaced by
// TYPE_ISSUE, and copies it into a newly appended root cell. Replacing the whole header drops
// whatever flags the word was given, while the symbol and binding stay. issue_ooo is null before
// this call; a second call would append another root cell and point issue_ooo at it, leaving the
// earlier cell in place.
void build_issues();

}  // namespace words

namespace datatype {
// The word! of every type registered so far, for the types registered before words existed.
void make_words();
}  // namespace datatype

}  // namespace zem
