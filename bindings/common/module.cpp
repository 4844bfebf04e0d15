/*
 * Builds or returns the one module object of the process. The first importing interpreter claims
 * the cell by a compare-and-swap on its ID; an import from another interpreter gets ImportError,
 * and a repeat import from the same one gets the cached module with a new reference. A new module
 * is filled by the registration body, and any exception drops the module and leaves a Python error
 * set.
 */
#include "bindings/common/module.hpp"

#include "bindings/common/scope.hpp"

namespace tavrel::bind {

PyObject* init_module(PyModuleDef* def, ModuleCell& cell, RegistrationBody body) noexcept {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return nullptr;
    std::int64_t expected = -1;
    // A failed exchange writes the stored ID into expected, so a match means the same interpreter
    // is importing again, which is allowed.
    if (!cell.interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "this native module does not support sub-interpreters: it is bound to the interpreter "
                        "that imported it first");
        return nullptr;
    }
    if (cell.module) {
        Py_INCREF(cell.module);
        return cell.module;
    }
    PyObject* raw = PyModule_Create2(def, 3);
    if (!raw) return nullptr;
    try {
        py::detail::get_internals();
        install_interrupt_hook();
        py::module_ m = py::reinterpret_borrow<py::module_>(raw);
        Registrar r(m);
        body(r);
    } catch (py::error_already_set& e) {
        Py_DECREF(raw);
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        Py_DECREF(raw);
        // pybind11's own exception types carry a Python exception type; others become ImportError.
        if (auto* be = dynamic_cast<const py::builtin_exception*>(&e))
            be->set_error();
        else
            PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
    cell.module = raw;
    Py_INCREF(raw);  // the cell keeps one reference for the life of the process
    return raw;
}

}  // namespace tavrel::bind
