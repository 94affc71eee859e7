/*
 * Gives the table its storage, zero-initialised so unfilled slots are null.
 */
#include "evaluator/natives_table.hpp"

namespace zem::natives {

Entry table[ROOM + 1] = {};

}  // namespace zem::natives
