/*
 * Carries out series and port actions on a port by calling the like-named function in the port's
 * actor object. An action lays the port and its arguments on the data stack in the order of the
 * actor's parameters, then hands the first cell and a slot number to `forward`, which finds the
 * function, fills its frame, runs it and leaves the answer where the port lay. Reading and writing
 * are chains of such calls that start with open and end with close. Making a port resolves its
 * scheme to an actor first. The slot numbers, the list of action names and the registration must
 * agree, as arguments and names are matched by position.
 */
#include "datatypes/port.hpp"

#include <cstring>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/handle.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/none.hpp"
#include "datatypes/object.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "evaluator/actions.hpp"
#include "evaluator/callback.hpp"
#include "evaluator/interpreter.hpp"
#include "runtime/cycle_guard.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"

namespace zem::port {

namespace {

const Cell NONE{TYPE_NONE, 0, 0, 0};

// The registered native actor tables; index 0 stays empty so that no handle value 0 names one.
std::vector<const Actions*> tables(1, nullptr);

// --- Templates and the system object ----------------------------------------------------------

Cell* push_template(const char* const* names, int32_t count) {
    Cell* o = object::push_new(count);
    for (int32_t i = 0; i < count; i++) object::set_named(o, names[i], &NONE);
    return o;
}

// The order must match the `Field` enum of the header, SPEC at 0 to EXTRA at 6, because ports are
// read and filled by index.
constexpr const char* PORT_FIELDS[] = {"spec", "scheme", "actor", "awake", "state", "data", "extra"};
// "scheme" must stay first: `make` takes the scheme from value 0 of the parts object, not by name.
constexpr const char* URL_PARTS_FIELDS[] = {"scheme", "user-info", "host",     "port", "path",
                                            "target", "query",     "fragment", "ref"};
constexpr const char* SCHEME_FIELDS[] = {"name", "title", "info", "actor", "awake"};

// A field of an object by name, or the shared none cell.
Cell* field(const Cell* object, const char* name) {
    // The answer may point into the object or at the shared constant, so callers copy the cell and
    // never write through the pointer.
    const Cell w{TYPE_WORD, 0, uint32_t(symbol::make(name)), word::NO_INDEX};
    return object::find_value(object, &w);
}

// system/<name>, pushed (none when the system object or the field is missing).
Cell* push_system_field(const char* name) {
    const Cell w{TYPE_WORD, 0, uint32_t(symbol::make("system")), word::NO_INDEX};
    // The slot is pushed first and then overwritten in place, so the caller finds exactly one new
    // cell on the stack whichever way the function returns.
    Cell* system = stack::push(&NONE);
    if (Cell* s = context::value_of_symbol(int32_t(w.w2), context::global))
        *system = *s;
    if (type_of(*system) != TYPE_OBJECT) return system;
    *system = *field(system, name);
    return system;
}

// system/standard/<name>, which must be an object.
Cell* push_standard(const char* name) {
    // One slot serves for both lookups. If "standard" is not an object, the field lookup is
    // skipped and the last check raises the same error as for a missing prototype.
    Cell* standard = push_system_field("standard");
    if (type_of(*standard) == TYPE_OBJECT) *standard = *field(standard, name);
    if (type_of(*standard) != TYPE_OBJECT) fire(ErrorId::access_invalid_port);
    return standard;
}

bool same_word(const Cell* a, const Cell* b) {
    // Compares resolved symbols, not raw ids, so two different ids that resolve to the same symbol
    // count as the same scheme.
    return symbol::resolve(int32_t(a->w2)) == symbol::resolve(int32_t(b->w2));
}

// The value after the first name in system/schemes equal to the scheme word; none when absent.
Cell* push_scheme(const Cell* name) {
    Cell* schemes = push_system_field("schemes");
    if (type_of(*schemes) != TYPE_BLOCK) {
        *schemes = NONE;
        return schemes;
    }
    const SeriesBuffer* b = buffer_of(schemes->w2);
    const uint32_t total = (b->tail - b->head) / sizeof(Cell);
    const Cell* cells = at<Cell>(b->head);
    // Starts at the block's own position and stops one short of the end, so a match has a cell
    // after it. With [http A file B] and `file`, cell 2 matches and cell 3, B, is the answer. The
    // scan moves one cell at a time, not by pairs, so a matching word counts wherever it stands.
    for (uint32_t i = schemes->w1; i + 1 < total; i++) {
        if (word::any_word_type(type_of(cells[i])) && same_word(&cells[i], name)) {
            *schemes = cells[i + 1];
            return schemes;
        }
    }
    *schemes = NONE;
    return schemes;
}

bool valid_actor(const Cell* actor) {
    // A handle passes only if it names a registered table; `make` relies on this before it stores
    // the actor.
    return type_of(*actor) == TYPE_OBJECT ||
           (type_of(*actor) == TYPE_HANDLE && actor_table(actor) != nullptr);
}

// --- Forwarding to an actor object -------------------------------------------------------------

extern const char* const ACTION_NAMES[];

// The action's symbol by slot number, made at first use (symbols come after the datatypes).
int32_t action_symbol(uint32_t slot) {
    static int32_t symbols[ACTION_SLOTS + 1];
    // Zero marks a symbol not yet made. Names start at slot 25, so slot 30 reads entry 5, "copy".
    if (!symbols[slot]) symbols[slot] = symbol::make(ACTION_NAMES[slot - 25]);
    return symbols[slot];
}

// Pushes the port; the caller then pushes the action's arguments in the actor's order and calls
// `forward`.
Cell* begin(const Cell* port) { return stack::push(port); }

void flag(bool on) { logic::push(on); }
// A refinement with one argument: its flag, then the argument or none.
void optional(const Cell* value) {
    // Two cells are pushed whether or not the value is given, which keeps the arguments after it
    // at fixed positions.
    logic::push(value != nullptr);
    if (value)
        stack::push(value);
    else
        none::push();
}
// A refinement whose count counts only from `least` on.
void counted(int32_t count, int32_t least) {
    // Also two cells in both cases. With `least` 2, a count of 1 gives false and none, while 3
    // gives true and 3; with `least` 0, a part of -1 means not given but a part of 0 is passed on.
    logic::push(count >= least);
    if (count >= least)
        integer::push(count);
    else
        none::push();
}

// The number of data-stack slots a function's frame holds: its arguments, each refinement and
// its arguments, /local and the locals.
int32_t frame_slots(const Cell* function) {
    const SeriesBuffer* b = buffer_of(function->w2);
    const uint32_t total = (b->tail - b->head) / sizeof(Cell);
    const Cell* cells = at<Cell>(b->head);
    int32_t n = 0;
    for (uint32_t i = 0; i < total; i++) {
        const uint32_t t = type_of(cells[i]);
        // Cells of other types in the spec, such as strings and type blocks, take no slot. A spec
        // of [port value /part length /only /local x] has seven slots.
        if (t == TYPE_WORD || t == TYPE_GET_WORD || t == TYPE_LIT_WORD || t == TYPE_REFINEMENT) n++;
    }
    return n;
}

// Fills the slots not given as the interpreter would for an absent refinement: false for each
// refinement (and /local), none for each word after it. Values past the frame are dropped.
void fill_frame(const Cell* function, int32_t given) {
    const SeriesBuffer* b = buffer_of(function->w2);
    const uint32_t total = (b->tail - b->head) / sizeof(Cell);
    int32_t slot = 0;
    for (uint32_t i = 0; i < total; i++) {
        const uint32_t t = type_of(at<Cell>(buffer_of(function->w2)->head)[i]);
        const bool refinement = t == TYPE_REFINEMENT;
        if (!(refinement || t == TYPE_WORD || t == TYPE_GET_WORD || t == TYPE_LIT_WORD)) continue;
        // Slots the caller has filled are stepped over but still counted. With three given for
        // [port value /part length /only], the first three are skipped, then none is pushed for
        // `length` and false for `/only`.
        if (slot++ < given) continue;
        if (refinement)
            logic::push(false);
        else
            none::push();
    }
    (void)total;
}

// Calls the actor's function named after action `slot` with the cells from `first` to the top
// (the port and its arguments). Answers the function's result, pushed where `first` was.
Cell* forward(Cell* first, uint32_t slot) {
    // On the stack from `first` up lie the port, its arguments, the actor, the function and then
    // the new frame. The actor must be an object here; ports with a handle as actor are served
    // through `native_actor`.
    Cell* port = first;
    Cell* actor = stack::push(object::value_at(port, ACTOR));
    if (type_of(*actor) != TYPE_OBJECT) fire(ErrorId::access_invalid_port);
    const Cell name{TYPE_WORD, 0, uint32_t(action_symbol(slot)), word::NO_INDEX};
    Cell* fn = stack::push(object::find_value(actor, &name));
    // A name the actor lacks yields none from the lookup, so a missing function and a field of
    // another type raise the same error, which carries the action's name.
    if (type_of(*fn) != TYPE_FUNCTION) fire(ErrorId::access_no_port_action, &name);
    // The actor was pushed right after the last argument, so this distance counts the port and its
    // arguments: 7 for an append (port, value, two for part, only, two for dup).
    const int32_t given = int32_t(actor - first);
    const int32_t slots = frame_slots(fn);
    stack::push_function_frame(&name, fn->w1);
    // The cells are pushed again inside the new frame. Stopping at `slots` lets an actor declare
    // fewer parameters than the action supplies.
    for (int32_t i = 0; i < given && i < slots; i++) stack::push(first + i);
    fill_frame(fn, given);
    interpreter::call_function(fn, fn->w1, &name, callback::KIND_PORT);
    callback::raise_pending();
    // The result is copied while `stack::arguments` still refers to the called function's frame;
    // after the pop it would no longer point there.
    const Cell result = *stack::arguments;
    stack::pop_function_frame();
    *first = result;
    // Drops the arguments, the actor and the function, so a forwarded call leaves one cell however
    // many went in.
    stack::top = first + 1;
    return first;
}

inline Cell* arg(int32_t n) { return stack::arguments + n; }

// --- Action slots ---------------------------------------------------------------------------

void insert_common(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool append) {
    // Append and insert push the same seven cells and differ only in the slot number. A dup of 1
    // is passed as not given, since one insertion is the plain case.
    Cell* first = begin(series);
    stack::push(value);
    counted(part, 0);
    flag(only);
    counted(dup, 2);
    stack::set_result(forward(first, append ? 25 : 35));
}

void append(Cell* s, Cell* v, int32_t part, bool only, int32_t dup, bool) {
    insert_common(s, v, part, only, dup, true);
}
void insert(Cell* s, Cell* v, int32_t part, bool only, int32_t dup, bool) {
    insert_common(s, v, part, only, dup, false);
}

// Actions on the result slot: the port, and for at, skip and pick the cell after it.
template <uint32_t SLOT, bool WITH_ARGUMENT>
void position() {
    // Works on a pushed copy; the cells of the current frame stay readable through `arg` until the
    // answer replaces the result slot.
    Cell* first = begin(arg(0));
    if (WITH_ARGUMENT) stack::push(arg(1));
    stack::set_result(forward(first, SLOT));
}

void change(Cell* s, Cell* v, int32_t part, bool only, int32_t dup) {
    Cell* first = begin(s);
    stack::push(v);
    counted(part, 0);
    flag(only);
    counted(dup, 2);
    stack::set_result(forward(first, 28));
}

void clear(Cell* s) { stack::set_result(forward(begin(s), 29)); }

Cell* copy(Cell* value, Cell* result, Cell* part, bool deep, Cell* types) {
    // The answer goes into the caller's `result` cell, but the cell `forward` returns also stays
    // on the stack.
    Cell* first = begin(value);
    optional(part);
    flag(deep);
    optional(types);
    *result = *forward(first, 30);
    return result;
}

Cell* find(Cell* s, Cell* value, Cell* part, bool only, bool case_, bool same, bool any, Cell* with,
           Cell* skip, bool last, bool reverse, bool tail, bool match) {
    Cell* first = begin(s);
    stack::push(value);
    optional(part);
    // The comma operator evaluates from left to right, so the flags are pushed in the order
    // written. The actor sees positions only: swapping two flags would silently change their
    // meaning. A find passes 16 cells in this way.
    flag(only), flag(case_), flag(same), flag(any);
    optional(with);
    optional(skip);
    flag(last), flag(reverse), flag(tail), flag(match);
    return forward(first, 31);
}

Cell* select(Cell* s, Cell* value, Cell* part, bool only, bool case_, bool same, bool any,
             Cell* with, Cell* skip, bool last, bool reverse) {
    // The layout is that of `find` without the last two flags, `tail` and `match`, which makes 14
    // cells.
    Cell* first = begin(s);
    stack::push(value);
    optional(part);
    flag(only), flag(case_), flag(same), flag(any);
    optional(with);
    optional(skip);
    flag(last), flag(reverse);
    return forward(first, 44);
}

int32_t length_q(Cell* s) {
    Cell* answer = forward(begin(s), 36);
    // The actor's answer is taken as a count only when it is one.
    if (type_of(*answer) != TYPE_INTEGER) fire(ErrorId::script_invalid_arg, answer);
    return integer::get(answer);
}

Cell* move(Cell* origin, Cell* target, Cell* part) {
    // The origin's actor handles the move; the target goes along as an ordinary argument.
    Cell* first = begin(origin);
    stack::push(target);
    optional(part);
    return forward(first, 37);
}

Cell* pick(Cell* s, int32_t, Cell* index) {
    Cell* first = begin(s);
    // The index cell itself is passed and the integer parameter ignored, so the actor sees the
    // index as the caller gave it.
    stack::push(index);
    return forward(first, 39);
}

Cell* poke(Cell* s, int32_t, Cell* value, Cell* index) {
    Cell* first = begin(s);
    // The actor receives the index before the value, the reverse of this function's own parameter
    // order.
    stack::push(index);
    stack::push(value);
    return forward(first, 40);
}

Cell* put(Cell* s, Cell* key, Cell* value, bool case_) {
    Cell* first = begin(s);
    stack::push(key);
    stack::push(value);
    flag(case_);
    return forward(first, 41);
}

void remove(Cell* s, Cell* part, Cell*) {
    Cell* first = begin(s);
    optional(part);
    stack::set_result(forward(first, 42));
}

void reverse(Cell* s, Cell* part, Cell*) {
    Cell* first = begin(s);
    optional(part);
    stack::set_result(forward(first, 43));
}

Cell* sort(Cell* s, bool case_, Cell* skip, Cell* compare, Cell* part, bool all, bool reverse,
           bool stable) {
    Cell* first = begin(s);
    flag(case_);
    optional(skip);
    optional(compare);
    optional(part);
    flag(all), flag(reverse), flag(stable);
    return forward(first, 45);
}

void swap(Cell* s1, Cell* s2) {
    // The first series decides which actor runs; the second is only an argument, whatever its
    // type.
    Cell* first = begin(s1);
    stack::push(s2);
    stack::set_result(forward(first, 47));
}

Cell* take(Cell* s, Cell* part, bool deep, bool last) {
    Cell* first = begin(s);
    optional(part);
    flag(deep), flag(last);
    return forward(first, 50);
}

void trim(Cell* s, bool head, bool tail, bool auto_, bool lines, bool all, Cell* with) {
    Cell* first = begin(s);
    flag(head), flag(tail), flag(auto_), flag(lines), flag(all);
    optional(with);
    stack::set_result(forward(first, 51));
}

template <uint32_t SLOT>
Cell* port_action(Cell* value) {
    return forward(begin(value), SLOT);
}

void modify(Cell* target, Cell* field_, Cell* value, bool case_) {
    Cell* first = begin(target);
    stack::push(field_);
    stack::push(value);
    flag(case_);
    // The slot returns nothing, so the actor's answer is ignored.
    forward(first, 55);
}

Cell* open_with(Cell* port, bool new_, bool read, bool write, bool seek, const Cell* allow) {
    // `read` and `write` open their ports through here too, so the argument order for open is laid
    // down in one place.
    Cell* first = begin(port);
    flag(new_), flag(read), flag(write), flag(seek);
    stack::push(allow ? allow : &NONE);
    return forward(first, 56);
}

Cell* open(Cell* port, bool new_, bool read, bool write, bool seek, Cell* allow) {
    return open_with(port, new_, read, write, seek, allow);
}

Cell* rename(Cell* from, Cell* to) {
    Cell* first = begin(from);
    stack::push(to);
    return forward(first, 60);
}

// copy into a new cell, then close; the copy's answer. An actor whose copy or insert raises keeps
// its port open: closing then is the actor's own affair, as the error reaches the caller.
Cell* copy_and_close(Cell* port, Cell* part) {
    // Reserved below the cells of both calls, so that cutting the stack just above it at the end
    // keeps the copy's answer and discards what close returned.
    Cell* result = stack::push(&NONE);
    {
        Cell* first = begin(port);
        optional(part);
        flag(false);
        optional(nullptr);
        *result = *forward(first, 30);
    }
    forward(begin(port), 53);
    stack::top = result + 1;
    return result;
}

Cell* read(Cell* source, Cell* part, Cell* seek, bool, bool, bool, Cell*) {
    // The port and the part get slots of their own, below the cells of the calls that follow,
    // because they are used again after open. The part limits the copy, not the open.
    Cell* port = stack::push(source);
    Cell* p = part ? stack::push(part) : nullptr;
    open_with(port, false, false, false, seek != nullptr, nullptr);
    return copy_and_close(port, p);
}

Cell* write(Cell* destination, Cell* data, bool, bool, bool, bool, Cell* part, Cell* seek,
            Cell* allow, Cell*) {
    Cell* port = stack::push(destination);
    Cell* d = stack::push(data);
    Cell* p = part ? stack::push(part) : nullptr;
    Cell* a = allow ? stack::push(allow) : nullptr;
    open_with(port, false, false, true, seek != nullptr, a);
    Cell* first = begin(port);
    stack::push(d);
    // Only an integer part becomes a count for the insert. A missing part or one of another type
    // turns into -1, which `counted` passes as not given; 5 is passed as true and 5.
    counted(p && type_of(*p) == TYPE_INTEGER ? integer::get(p) : -1, 0);
    flag(false);
    // A count of 1 is below the least of 2, so dup goes in as not given: false and none.
    counted(1, 2);
    forward(first, 35);
    // The answer of a write is what the actor's copy yields after the insert. The part is passed
    // here again, whatever its type.
    return copy_and_close(port, p);
}

// The native actor of a port whose actor is a handle; null for an actor object.
const Actions* native_actor(const Cell* port) {
    const Cell* actor = object::value_at(port, ACTOR);
    // Null means there is no native table and leaves the actor's type to be checked by `forward`;
    // a handle that names no table is an error at once.
    if (type_of(*actor) != TYPE_HANDLE) return nullptr;
    const Actions* table = actor_table(actor);
    if (!table) fire(ErrorId::access_invalid_port);
    return table;
}

// Entry i belongs to slot i + 25, from "append" at 25 to "write" at 62. Inserting or reordering a
// name would send the later slots to the wrong functions.
const char* const ACTION_NAMES[] = {
    "append", "at",   "back",   "change", "clear",  "copy",   "find",  "head",  "head?", "index?",
    "insert", "length?", "move", "next",  "pick",   "poke",   "put",   "remove", "reverse",
    "select", "sort", "skip",   "swap",   "tail",   "tail?",  "take",  "trim",  "create", "close",
    "delete", "modify", "open", "open?",  "query",  "read",   "rename", "update", "write"};

}  // namespace

// The counts here and in the next two functions are written by hand and must equal the lengths of
// their name arrays.
Cell* push_standard_port() { return push_template(PORT_FIELDS, 7); }
Cell* push_standard_url_parts() { return push_template(URL_PARTS_FIELDS, 9); }
Cell* push_standard_scheme() { return push_template(SCHEME_FIELDS, 5); }

int32_t register_actor(const Actions* table) {
    tables.push_back(table);
    // Index 0 is taken from the start, so the first table registered gets 1.
    return int32_t(tables.size() - 1);
}

Cell* push_actor_handle(int32_t index) { return handle::push(index, handle::KIND_NULL); }

const Actions* actor_table(const Cell* h) {
    const int32_t v = handle::value(h);
    // The sign is tested before the cast to `size_t`, and a handle of another kind is refused even
    // if its value happens to be a valid index.
    if (handle::kind(h) != handle::KIND_NULL || v <= 0 || size_t(v) >= tables.size()) return nullptr;
    return tables[size_t(v)];
}

Cell* make(Cell*, Cell* spec, int32_t) {
    // This slot holds the spec until the port is complete, because the errors below report it;
    // then it takes the port as the result.
    Cell* s = stack::push(spec);
    Cell* parts = stack::push(s);
    // An object is taken as parts already split; other specs are turned into parts with the
    // url-parts prototype.
    if (type_of(*parts) != TYPE_OBJECT) {
        Cell* proto = push_standard("url-parts");
        Cell* made = object::make(proto, s, TYPE_OBJECT);
        made->w3 = 0;
        *parts = *made;
    }
    // The count guards against an object without fields, which then fails the word test below like
    // a scheme of the wrong type.
    Cell* scheme = stack::push(object::word_count(parts) > 0 ? object::value_at(parts, 0) : &NONE);
    if (type_of(*scheme) != TYPE_WORD)
        fire(ErrorId::access_no_scheme, s);

    Cell* proto = push_standard("port");
    Cell* port = stack::push(&NONE);
    // The port gets a context of its own, so filling its fields leaves the prototype in
    // system/standard as it was.
    object::copy_context(proto, port, false, nullptr, true);
    // Replaces only the type byte and keeps the other header bits. The type and the class id must
    // be set before the cell is copied to the context's owner, or the owner would still describe a
    // plain object.
    port->header = (port->header & ~0xFFu) | TYPE_PORT;
    port->w2 = uint32_t(CLASS_ID);
    *context::owner_of(port->w1) = *port;
    *object::value_at(port, SPEC) = *parts;
    *object::value_at(port, SCHEME) = *scheme;

    Cell* found = push_scheme(scheme);
    if (type_of(*found) != TYPE_OBJECT) fire(ErrorId::access_unknown_scheme, s);
    Cell* actor = stack::push(field(found, "actor"));
    // Checked before it is stored, so a port that `make` returns has either an object or a handle
    // to a registered table as its actor.
    if (!valid_actor(actor)) fire(ErrorId::access_invalid_actor, s);
    *object::value_at(port, ACTOR) = *actor;

    *s = *port;
    // Discards the parts, the prototypes and the lookup cells, leaving the port alone on top.
    stack::top = s + 1;
    return s;
}

int32_t mold(Cell* value, Cell* buffer, bool, bool all, bool flat, Cell* part, int32_t budget,
             int32_t indent) {
    // A port met again inside itself ends here, with the budget as `detect` left it, instead of
    // recursing without end.
    if (cycles::detect(value, buffer, &budget, true)) return budget;
    string::append_cstring_part(buffer, "make port! [", 12);
    // The budget drops by the characters written, 12 for the opening text, and what remains is
    // returned to the caller.
    budget -= 12;
    budget = object::mold_body(value, buffer, false, all, flat, part, budget, true, indent + 1, true);
    // Lines the closing bracket up with the enclosing level: at indent 2 it follows eight spaces,
    // which cost 8 of the budget. Flat output and the outermost level get none.
    if (!flat && indent > 0)
        for (int32_t i = 0; i < indent; i++) {
            string::append_cstring_part(buffer, "    ", 4);
            budget -= 4;
        }
    string::append_cstring_part(buffer, "]", 1);
    return budget - 1;
}

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    // Forming a port gives its molded text, not flat and from indent 0.
    return mold(value, buffer, false, false, false, part, budget, 0);
}

void init() {
    // Entries marked INHERIT come from object!, the parent type given here. The numbers in the
    // template arguments must match the positions in `ACTION_NAMES`, as `position<26, true>` does
    // for "at", entry 1.
    datatype::register_(TYPE_PORT, TYPE_OBJECT, "port!",
                        Actions{.make = make,
                                .reflect = INHERIT,
                                .form = form,
                                .mold = mold,
                                .eval_path = INHERIT,
                                .compare = INHERIT,
                                .append = append,
                                .at = position<26, true>,
                                .back = position<27, false>,
                                .change = change,
                                .clear = clear,
                                .copy = copy,
                                .find = find,
                                .head = position<32, false>,
                                .head_q = position<33, false>,
                                .index_q = position<34, false>,
                                .insert = insert,
                                .length_q = length_q,
                                .move = move,
                                .next = position<38, false>,
                                .pick = pick,
                                .poke = poke,
                                .put = put,
                                .remove = remove,
                                .reverse = reverse,
                                .select = select,
                                .sort = sort,
                                .skip = position<46, true>,
                                .swap = swap,
                                .tail = position<48, false>,
                                .tail_q = position<49, false>,
                                .take = take,
                                .trim = trim,
                                .create = port_action<52>,
                                .close = port_action<53>,
                                .delete_ = port_action<54>,
                                .modify = modify,
                                .open = open,
                                .query = port_action<58>,
                                .read = read,
                                .rename = rename,
                                .update = port_action<61>,
                                .write = write});
    // Through this hook the action dispatch can ask for a port's native table.
    actions::native_port_actor = native_actor;
}

}  // namespace zem::port
