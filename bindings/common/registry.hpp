// Registration of module contents. Every added name is appended to the module's __all__ in
// registration order. Functions get hand-written docstrings whose first line is the text signature
// ("name(a, b=1)\n--\n\n..."), so inspect.signature works; library-generated signatures are off.
#pragma once

#include <functional>
#include <string>

#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/pybind.hpp"

namespace tavrel::bind {

using Adapter = py::object (*)(const py::args&, const py::kwargs&);

struct FunctionDef {
    const char* name;
    const char* doc;
    Adapter adapter;
};

class Registrar {
public:
    explicit Registrar(py::module_ module) : module_(std::move(module)) {}

    py::module_& module() { return module_; }
    void add_value(const std::string& name, py::object value);
    void add_function(const FunctionDef& def);
    void add_class(const std::string& name, py::handle type);
    void add_submodule(py::module_ submodule);  // under the submodule's own __name__

private:
    void append_all(const std::string& name);
    py::module_ module_;
};

// Creates a plain module object (no docstring) for a submodule.
py::module_ new_submodule(const char* name);

}  // namespace tavrel::bind
