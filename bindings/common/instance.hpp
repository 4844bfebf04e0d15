// Bound classes: their type objects made once per process, their constructors under the common guard,
// and the C++ value a Python object holds. An object made by `Cls.__new__(Cls)` without `__init__` holds
// no value: its storage must never be read, so every method fetches `self` here (which also refuses an
// object of another type, as when a method is called through the class).
#pragma once

#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

#include "bindings/common/errors.hpp"
#include "bindings/common/pybind.hpp"

namespace tavrel::bind {

// Runs a body that yields a C++ value (constructors, static factories) under the common guard.
template <class T, class F>
T guarded_value(F&& f) {
    std::optional<T> out;
    guarded([&] {
        out.emplace(f());
        return py::object(py::none());
    });
    return std::move(*out);
}

// The type object of a class, made on first use; a failure names the class.
template <class F>
py::handle class_once(const char* name, py::handle& cache, F&& make) {
    if (cache) return cache;
    const std::string text = std::string("An error occurred while initializing class ") + name;
    try {
        cache = make().inc_ref();
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_RuntimeError, text.c_str());
        throw py::error_already_set();
    } catch (const std::exception&) {
        raise_runtime_error(text);
    }
    return cache;
}

// The value of `h`, or null when `h` is not a T or was never initialised.
template <class T>
T* initialised_value(py::handle h) {
    if (!py::isinstance<T>(h)) return nullptr;
    auto* inst = reinterpret_cast<py::detail::instance*>(h.ptr());
    py::detail::value_and_holder v_h = inst->get_value_and_holder(py::detail::get_type_info(typeid(T)), false);
    if (!v_h.inst || !v_h.holder_constructed()) return nullptr;
    return v_h.template value_ptr<T>();
}

// `self` of a member (method or property) of a bound class. A member taken from the class and called on
// an object of another type (`Cls.member(5)`): TypeError "<Class>.<member> must be called on a <Class>
// instance". An instance that holds no value: TypeError "the <Class> object is not initialised".
template <class T>
T& self_value(py::handle self, const char* class_name, const char* member) {
    if (!py::isinstance<T>(self))
        throw py::type_error(std::string(class_name) + "." + member + " must be called on a " + class_name +
                             " instance");
    T* v = initialised_value<T>(self);
    if (v == nullptr) throw py::type_error(std::string("the ") + class_name + " object is not initialised");
    return *v;
}

// `self` of a method descriptor of the type itself (PyDescr_NewMethod): the interpreter refuses an object
// of another type before the call, in its own words, so only the value is checked here.
template <class T>
T& descriptor_self(py::handle self, const char* class_name) {
    T* v = initialised_value<T>(self);
    if (v == nullptr) throw py::type_error(std::string("the ") + class_name + " object is not initialised");
    return *v;
}

// A method body taking the value as its first argument, bound so that `self` is checked first.
template <class T, class R, class... A>
auto checked_method(R (*f)(const T&, A...), const char* class_name, const char* member) {
    return [f, class_name, member](py::handle self, A... a) -> R {
        return f(self_value<T>(self, class_name, member), a...);
    };
}

// The access flag of a bound object whose methods may be re-entered (caller code run while arguments
// are converted, a signal handler that runs while a method waits at an interrupt check): one exclusive
// user or any number of shared ones. A shared request meeting an exclusive hold and an exclusive request
// meeting any hold are refused.
struct BorrowFlag {
    long state = 0;  // -1: held exclusively; n > 0: n shared users
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& f) : flag_(f) {
        if (flag_.state != 0) raise_runtime_error("Already borrowed");
        flag_.state = -1;
    }
    ~ExclusiveBorrow() { flag_.state = 0; }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& f) : flag_(f) {
        if (flag_.state < 0) raise_runtime_error("Already mutably borrowed");
        ++flag_.state;
    }
    ~SharedBorrow() { --flag_.state; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

}  // namespace tavrel::bind
