// Results to NumPy: new arrays that take over the native buffer (no copy, no memory shared with an
// argument).
#pragma once

#include <utility>
#include <vector>

#include "bindings/common/pybind.hpp"
#include "common/array.hpp"

namespace tavrel::bind {

template <class T>
py::array_t<T> to_numpy(Array<T>&& a) {
    auto shape = a.shape();
    auto* owner = new std::vector<T>(std::move(a).release());
    py::capsule cap(owner, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    std::vector<py::ssize_t> dims(shape.begin(), shape.end());
    return py::array_t<T>(dims, owner->data(), cap);
}

// A new array of `shape` (row-major) that takes over `values`, which must hold the product of the extents
// of them.
template <class T>
py::array_t<T> to_numpy(const std::vector<std::size_t>& shape, UninitVector<T>&& values) {
    if (Array<T>::count(shape) != values.size()) throw Panic("to_numpy: data length does not match shape");
    auto* owner = new UninitVector<T>(std::move(values));
    py::capsule cap(owner, [](void* p) { delete static_cast<UninitVector<T>*>(p); });
    std::vector<py::ssize_t> dims(shape.begin(), shape.end());
    return py::array_t<T>(dims, owner->data(), cap);
}

template <class T>
py::array_t<T> to_numpy(std::vector<T>&& v) {
    const std::size_t n = v.size();
    return to_numpy(Array<T>({n}, std::move(v)));
}

// Fortran-order result: `a` holds the data column-major for `shape`.
template <class T>
py::array_t<T> to_numpy_fortran(std::vector<T>&& data, std::vector<std::size_t> shape) {
    auto* owner = new std::vector<T>(std::move(data));
    py::capsule cap(owner, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    std::vector<py::ssize_t> dims(shape.begin(), shape.end()), strides(shape.size());
    py::ssize_t s = sizeof(T);
    for (std::size_t k = 0; k < shape.size(); ++k) {
        strides[k] = s;
        s *= static_cast<py::ssize_t>(shape[k]);
    }
    return py::array_t<T>(dims, strides, owner->data(), cap);
}

}  // namespace tavrel::bind
