// Capping the test process's own address space, for tests of what the engine
// does when memory runs out (run them inside a death test's child).
#pragma once

#include <cstddef>

namespace fixture {

// Caps the address space (RLIMIT_AS) at what the process takes now plus
// `room` bytes; zero lifts the cap. Only the soft limit changes, so the cap
// can be lifted again.
void cap_address_space(size_t room);

}  // namespace fixture
