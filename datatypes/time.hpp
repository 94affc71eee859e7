// time!: a duration or a time of day, held as signed seconds in a 64-bit float (words 2 and 3,
// as float! keeps it). A child of float!: compare, absolute, negate and remainder are float!'s.
#pragma once
#include <cstdint>
#include <string>

#include "runtime/cell.hpp"

namespace zem::time_ {

inline constexpr uint32_t FIELD_COUNT = 3;  // hour, minute, second

// Cell functions.
Cell* make_at(Cell* c, double seconds);  // keeps the cell's flags
Cell* make_in(const Cell* block, double seconds);
Cell* push(double seconds);

// The text of form and mold: [-]hours:mm:ss[.fraction].
std::string form_text(double seconds);

// The field rules, shared with the time of day of date!: reads, and the new seconds after
// setting a field (hour and minute take a whole number, second any).
int32_t hour_of(double t);  // script type-limit when beyond integer!
int32_t minute_of(double t);
double second_of(double t);
double with_hour(double t, double hour);
double with_minute(double t, double minute);
double with_second(double t, double second);

// After a field of a scalar held in an object or a block was set in place: the object's
// on-change* gets the word, the old and the new value; a block's owner hears `set-path` with
// the new value and the field number. Every cell passed lives on the data stack.
void notify_holder(Cell* holder, Cell* reached_by, Cell* old_value, Cell* new_value,
                   int32_t field);

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);  // also to
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
// The field a path element names: an integer 1..count, or a word `of_word` knows; anything else
// raises invalid-path (date! shares it).
int32_t path_field(const Cell* element, const Cell* path, int32_t count,
                   int32_t (*of_word)(const Cell*));
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* holder,
                Cell* reached_by, int32_t index, bool case_, bool flag, bool last, bool notify);
void add();
void subtract();
void multiply();
void divide();
void round(Cell* value, Cell* to, bool even, bool down, bool half_down, bool floor, bool ceiling,
           bool half_ceiling);
bool even_q(Cell* value);
bool odd_q(Cell* value);
Cell* pick(Cell* value, int32_t index, Cell* index_cell);

// Registers time! (after float!).
void init();

}  // namespace zem::time_
