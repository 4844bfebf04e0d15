/*
 * Keeps a per-thread stack of call scopes linked through outer_; each holds references to
 * converted arguments and snapshots of the arrays it reads in place. The poll hook acts only while
 * this thread holds the interpreter lock and a scope is active, then checks every recorded array
 * across the whole stack. The wait hook releases the lock around the wait.
 */
#include "bindings/common/scope.hpp"

#include "common/error.hpp"
#include "common/interrupt.hpp"

namespace tavrel::bind {

namespace {

thread_local CallScope* t_current = nullptr;

std::vector<Py_ssize_t> layout_of(const py::detail::PyArray_Proxy* a) {
    // Shape first, then strides: a row-major 3x4 array of 8-byte elements gives {3, 4, 32, 8}.
    std::vector<Py_ssize_t> out(static_cast<std::size_t>(2 * a->nd));
    for (int k = 0; k < a->nd; ++k) {
        out[static_cast<std::size_t>(k)] = a->dimensions[k];
        out[static_cast<std::size_t>(a->nd + k)] = a->strides[k];
    }
    return out;
}

// Asks the interpreter for pending signals; a handler that raises (KeyboardInterrupt) ends the call.
void python_poll() {
    if (!PyGILState_Check() || !t_current) return;
    // A nonzero result means a handler raised and its Python error is already set, so only the C++
    // unwind starts here.
    if (PyErr_CheckSignals() != 0) throw interrupt::Interrupted{};
    t_current->verify();
}

// Runs a wait for another thread with the interpreter lock released, when this thread holds it.
void python_wait(void (*wait)(void*), void* context) {
    if (!PyGILState_Check()) {
        wait(context);
        return;
    }
    PyThreadState* state = PyEval_SaveThread();
    try {
        wait(context);
    } catch (...) {
        // The thread state is restored before rethrowing, so the exception propagates with the
        // lock held again.
        PyEval_RestoreThread(state);
        throw;
    }
    PyEval_RestoreThread(state);
}

}  // namespace

CallScope::CallScope() : outer_(t_current) { t_current = this; }
CallScope::~CallScope() { t_current = outer_; }

CallScope& CallScope::current() {
    if (!t_current) throw Panic("argument conversion outside a guarded call");
    return *t_current;
}

void CallScope::keep(py::handle object) { kept_.push_back(py::reinterpret_borrow<py::object>(object)); }

void CallScope::borrowed(py::handle array) {
    auto* a = reinterpret_cast<py::detail::PyArray_Proxy*>(array.ptr());
    borrows_.push_back(Borrow{py::reinterpret_borrow<py::object>(array), a->data, a->descr, layout_of(a)});
}

void CallScope::verify() const {
    for (const CallScope* s = this; s; s = s->outer_)
        for (const Borrow& b : s->borrows_) {
            auto* a = reinterpret_cast<py::detail::PyArray_Proxy*>(b.array.ptr());
            if (a->data != b.data || a->descr != b.descr || layout_of(a) != b.layout) {
                PyErr_SetString(PyExc_RuntimeError, "an array argument was changed while the call was reading it");
                throw interrupt::Interrupted{};
            }
        }
}

void install_interrupt_hook() {
    interrupt::set_hook(&python_poll);
    interrupt::set_wait_hook(&python_wait);
}

}  // namespace tavrel::bind
