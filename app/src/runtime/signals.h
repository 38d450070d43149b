#pragma once

namespace larkostra::runtime {

// Process-wide set-up: a write to a closed engine pipe must fail, not end us; and
// engines still alive when the process exits are killed.
void prepare_process();

}  // namespace larkostra::runtime
