/*
 * Gives the entry table its zeroed storage, index 62 being the last slot.
 */
#include "evaluator/actions_table.hpp"

namespace zem::actions {

Entry table[COUNT + 1] = {};

}  // namespace zem::actions
