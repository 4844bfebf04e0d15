#include "bindings/common/errors.hpp"

namespace tavrel::bind {

py::handle panic_exception_type() {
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

void raise_os_error(const std::string& text) {
    py::object s = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
    if (!s) throw py::error_already_set();
    PyErr_SetObject(PyExc_OSError, s.ptr());
    throw py::error_already_set();
}

void raise_panic(const std::string& text) {
    PyErr_SetString(panic_exception_type().ptr(),
                    text.empty() ? "an internal invariant of the native library failed" : text.c_str());
    throw py::error_already_set();
}

}  // namespace tavrel::bind
