// Start-up of the natives: fills natives::table at the fixed indexes and makes the work block of
// print and prin.
#pragma once

namespace zem::natives {

// Needs the root block. Indexes whose natives are not built yet keep their current entry.
void init();

}  // namespace zem::natives
