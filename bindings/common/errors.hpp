// How failures cross the boundary: a CoreError becomes RuntimeError with the entry's operation prefix,
// an internal invariant failure (Panic, or any stray C++ exception) becomes the panic exception, which
// derives from BaseException so that `except Exception` does not swallow it.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "bindings/common/pybind.hpp"
#include "bindings/common/scope.hpp"
#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/memory.hpp"
#include "io/error.hpp"

namespace tavrel::bind {

// The panic exception type (created once per process).
py::handle panic_exception_type();

[[noreturn]] void raise_runtime_error(const std::string& text);
[[noreturn]] void raise_value_error(const std::string& text);
[[noreturn]] void raise_key_error(const std::string& text);
[[noreturn]] void raise_panic(const std::string& text);
// OSError with one argument, the text (bytes that are not UTF-8, from a file, as backslash escapes).
[[noreturn]] void raise_os_error(const std::string& text);
// The same, for a file failure shown as `text` (its outermost message with a prefix): what its causes say
// beyond that text becomes the exception's cause, as `raise ... from` sets it: an OSError with the first
// cause's message that the text does not already hold ("cannot open file `p`: No such file or
// directory" below "Failed to read HDF5: Failed to open HDF5 file"), itself caused by the next such one.
[[noreturn]] void raise_os_error(const std::string& text, const io::IoFailure& failure);

// Runs a core call; a CoreError becomes RuntimeError(prefix + its text form).
template <class F>
auto with_prefix(const std::string& prefix, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const CoreError& e) {
        raise_runtime_error(prefix + e.text());
    }
}

// Runs a file operation; its IoFailure becomes OSError(prefix + its outermost message), caused by what
// its inner messages tell beyond that (see raise_os_error).
template <class F>
auto with_file_prefix(const std::string& prefix, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const io::IoFailure& e) {
        raise_os_error(prefix + e.message(), e);
    }
}

// The guard around every body: it opens the call's scope (strong references to the arguments, the arrays
// read in place). Python exceptions pass through, and so does an interrupt (KeyboardInterrupt or what a
// signal handler raised); CoreError without a prefix becomes RuntimeError with the text form; an
// allocation that cannot be made becomes MemoryError; Panic and any other C++ exception become the panic
// exception.
template <class F>
py::object guarded(F&& f) {
    CallScope scope;
    try {
        return f();
    } catch (py::error_already_set&) {
        throw;
    } catch (py::builtin_exception&) {
        throw;
    } catch (const interrupt::Interrupted&) {
        throw py::error_already_set();
    } catch (const memory::TooLarge& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
        throw py::error_already_set();
    } catch (const CoreError& e) {
        raise_runtime_error(e.text());
    } catch (const Panic& e) {
        raise_panic(e.message());
    } catch (const std::bad_alloc&) {
        throw;  // pybind11 turns it into MemoryError
    } catch (const std::length_error& e) {
        // A buffer larger than the allocator can address: the request is too big, not a broken invariant.
        PyErr_SetString(PyExc_MemoryError, e.what());
        throw py::error_already_set();
    } catch (const std::exception& e) {
        raise_panic(e.what());
    }
}

}  // namespace tavrel::bind
