/*
 * Adds named contents to the wrapped module: each name is first appended to the module's __all__
 * list, which is created on first use, and then set as an attribute. new_submodule returns a fresh
 * module owned by the returned handle.
 */
#include "bindings/common/registry.hpp"

namespace tavrel::bind {

void Registrar::append_all(const std::string& name) {
    py::object all = py::getattr(module_, "__all__", py::none());
    if (all.is_none()) {
        all = py::list();
        py::setattr(module_, "__all__", all);
    }
    all.cast<py::list>().append(py::str(name));
}

void Registrar::add_value(const std::string& name, py::object value) {
    append_all(name);
    py::setattr(module_, name.c_str(), std::move(value));
}

void Registrar::add_function(const FunctionDef& def) {
    py::options options;
    // The options object stays alive while the cpp_function is built, so the docstring carries
    // only the hand-written text.
    options.disable_function_signatures();
    py::cpp_function f(def.adapter, py::name(def.name), py::scope(module_), py::doc(def.doc));
    append_all(def.name);
    py::setattr(module_, def.name, f);
}

void Registrar::add_class(const std::string& name, py::handle type) {
    append_all(name);
    py::setattr(module_, name.c_str(), type);
}

void Registrar::add_submodule(py::module_ submodule) {
    const std::string name = py::str(submodule.attr("__name__")).cast<std::string>();
    append_all(name);
    py::setattr(module_, name.c_str(), submodule);
}

py::module_ new_submodule(const char* name) {
    PyObject* m = PyModule_New(name);
    // A null result leaves a Python error set, which error_already_set captures.
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::module_>(m);
}

}  // namespace tavrel::bind
