// Memory that runs out inside the engine is a failure of the step it happens
// in, never an end by std::terminate: the C++ code under every step (ours,
// ggml's GGUF context, its CPU backend's work buffer) throws when an
// allocation fails, and nothing may carry that past the step's boundary.
#pragma once

#include <new>
#include <stdexcept>

// f() and its result; when an allocation fails inside it (std::bad_alloc for
// memory that runs out, std::length_error for a size too large to hold),
// failed(what) and its result instead, `what` naming the exception.
template <class F, class Failed>
auto unless_out_of_memory(F&& f, Failed&& failed) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc& e) {
        return failed(e.what());
    } catch (const std::length_error& e) {
        return failed(e.what());
    }
}
