// What one Python call holds while its body runs. Converting an argument can run Python code
// (`__index__`, `__float__`, ...) that replaces dictionary values or reallocates an array's buffer, so a
// call keeps a strong reference to every argument and dictionary value it reads, and takes the data
// pointer, shape and strides of the arrays it reads in place only after every argument is converted.
// The scope records those arrays; when Python code runs later in the call (a signal handler during an
// interrupt check), `verify` refuses to go on if any of them changed.
#pragma once

#include <cstddef>
#include <vector>

#include "bindings/common/pybind.hpp"

namespace tavrel::bind {

class CallScope {
public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // The innermost scope of this thread; Panic when no call is running (an entry outside `guarded`).
    static CallScope& current();

    void keep(py::handle object);
    // An array read in place from now on: kept alive, and its layout remembered for `verify`.
    void borrowed(py::handle array);
    // Raises RuntimeError when an array read in place no longer has the data pointer, shape, strides or
    // dtype its view was taken with.
    void verify() const;

private:
    struct Borrow {
        py::object array;
        const void* data;
        PyObject* descr;
        std::vector<Py_ssize_t> layout;  // shape then strides
    };
    std::vector<py::object> kept_;
    std::vector<Borrow> borrows_;
    CallScope* outer_;
};

// Installs the interrupt hook of the core and its wait hook, which waits with the interpreter lock
// released (once, at module initialisation).
void install_interrupt_hook();

}  // namespace tavrel::bind
