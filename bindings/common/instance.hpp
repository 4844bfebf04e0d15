// The C++ value held by a Python object of a bound class. An object made by `Cls.__new__(Cls)` without
// `__init__` holds no value: its storage must never be read, so every method fetches `self` here.
#pragma once

#include <string>
#include <typeinfo>

#include "bindings/common/pybind.hpp"

namespace tavrel::bind {

// The value of `h`, or null when `h` is not a T or was never initialised.
template <class T>
T* initialised_value(py::handle h) {
    if (!py::isinstance<T>(h)) return nullptr;
    auto* inst = reinterpret_cast<py::detail::instance*>(h.ptr());
    py::detail::value_and_holder v_h = inst->get_value_and_holder(py::detail::get_type_info(typeid(T)), false);
    if (!v_h.inst || !v_h.holder_constructed()) return nullptr;
    return v_h.template value_ptr<T>();
}

// `self` of a method: TypeError "the <class> object is not initialised" when it holds no value.
template <class T>
T& self_value(py::handle self, const char* class_name) {
    T* v = initialised_value<T>(self);
    if (v == nullptr) throw py::type_error(std::string("the ") + class_name + " object is not initialised");
    return *v;
}

// A method body taking the value as its first argument, bound so that `self` is checked first.
template <class T, class R, class... A>
auto checked_method(R (*f)(const T&, A...), const char* class_name) {
    return [f, class_name](py::handle self, A... a) -> R { return f(self_value<T>(self, class_name), a...); };
}

}  // namespace tavrel::bind
