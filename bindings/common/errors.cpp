/*
 * Builds the Python exceptions the binding raises. Each raise function sets the interpreter's
 * error indicator and then throws py::error_already_set, so pybind11 hands the pending exception
 * to Python. The panic type is created on first use and kept for the process. A file failure's
 * chain of causes becomes a chain of OSError causes built from UTF-8 text with backslash escapes.
 */
#include "bindings/common/errors.hpp"

#include <vector>

namespace tavrel::bind {

py::handle panic_exception_type() {
    // A static local is initialised once; if creation throws, the next call tries again. Its
    // reference is never released.
    static PyObject* type = [] {
        PyObject* t = PyErr_NewExceptionWithDoc(
            "tavrel.PanicException",
            "An internal invariant of the native library failed. Derives from BaseException.",
            PyExc_BaseException, nullptr);
        if (!t) throw py::error_already_set();
        return t;
    }();
    return type;
}

namespace {
[[noreturn]] void raise(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}
}  // namespace

void raise_runtime_error(const std::string& text) { raise(PyExc_RuntimeError, text); }
void raise_value_error(const std::string& text) { raise(PyExc_ValueError, text); }
void raise_key_error(const std::string& text) { raise(PyExc_KeyError, text); }

namespace {
// OSError(text), the text decoded as UTF-8 with backslash escapes.
py::object os_error(const std::string& text) {
    // Decoding with backslashreplace keeps non-UTF-8 bytes from a file name from raising
    // UnicodeDecodeError instead of the OSError.
    py::object s = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
    if (!s) throw py::error_already_set();
    py::object e = py::reinterpret_steal<py::object>(PyObject_CallOneArg(PyExc_OSError, s.ptr()));
    if (!e) throw py::error_already_set();
    return e;
}
}  // namespace

void raise_os_error(const std::string& text) {
    py::object e = os_error(text);
    PyErr_SetObject(PyExc_OSError, e.ptr());
    throw py::error_already_set();
}

void raise_os_error(const std::string& text, const io::IoFailure& failure) {
    // The causes that say more than the text above them, outermost first.
    std::vector<const std::string*> told;
    const std::string* above = &text;
    // A cause is skipped when it is empty or when its text already appears in the last message
    // kept. "Failed to open HDF5 file" under "Failed to read HDF5: Failed to open HDF5 file" is
    // dropped, while the deeper "cannot open file" message is kept.
    for (const io::IoFailure* c = failure.cause(); c != nullptr; c = c->cause()) {
        if (c->message().empty() || above->find(c->message()) != std::string::npos) continue;
        told.push_back(&c->message());
        above = &c->message();
    }
    py::object cause;
    // Exceptions are built innermost first, so each can take the one below it as its cause; after
    // the loop, cause holds the outermost kept one.
    for (auto it = told.rbegin(); it != told.rend(); ++it) {
        py::object e = os_error(**it);
        if (cause) PyException_SetCause(e.ptr(), cause.release().ptr());  // steals the reference
        cause = std::move(e);
    }
    py::object e = os_error(text);
    if (cause) PyException_SetCause(e.ptr(), cause.release().ptr());
    PyErr_SetObject(PyExc_OSError, e.ptr());
    throw py::error_already_set();
}

void raise_panic(const std::string& text) {
    PyErr_SetString(panic_exception_type().ptr(),
                    text.empty() ? "an internal invariant of the native library failed" : text.c_str());
    throw py::error_already_set();
}

}  // namespace tavrel::bind
