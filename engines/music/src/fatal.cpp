/*
 * Flushes by hand because std::_Exit leaves buffered output unwritten.
 */
#include "fatal.h"

#include <cstdio>
#include <cstdlib>

void engine_fatal_exit() {
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(1);
}
