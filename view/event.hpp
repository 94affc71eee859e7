// event!: one GUI event handed from the back end to the language, or made by `make event!`.
// Word 1 the type code (1..39, 0 for none); word 2 the back end's record serial, or for a made
// event (header bit 0x1000) the node of its data block [face window offset picked]; word 3 the
// flags (modifier and button bits 22-31, window states 16-18, a made event's key in 0-15).
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::event {

constexpr uint32_t CONSTRUCTED_BIT = 0x1000;
constexpr uint32_t NO_FLAGS_BIT = 0x800;

Cell* push(const Cell* event);
// The field number (1..15) of a word; -1 for another word when `other` is no event!, else the
// error cannot-use.
int32_t field_index(const Cell* word, const Cell* other);
Cell* get_field(const Cell* event, int32_t n);
uint32_t flag_bit(const Cell* word);
Cell* type_word(const Cell* event);
void set_type(Cell* event, const Cell* word);
// Registers event! (type 54); the view module's start-up calls it once.
void init();
// The routines event?, send-event-os and find-flag?.
void register_routines();

}  // namespace zem::event
