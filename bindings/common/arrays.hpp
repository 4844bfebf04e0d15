// Results to NumPy: new arrays that take over the native buffer (no copy, no memory shared with an
// argument).
#pragma once

#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/common/pybind.hpp"
#include "common/array.hpp"

namespace tavrel::bind {

// A new array of `shape` over the buffer of the vector `v`, which it takes over (a capsule owns it and
// frees it with the array); `strides` in bytes, or none for row-major.
template <class Vec>
py::array_t<typename Vec::value_type> adopt(Vec&& v, const std::vector<std::size_t>& shape,
                                            std::vector<py::ssize_t> strides = {}) {
    using T = typename Vec::value_type;
    auto* owner = new std::decay_t<Vec>(std::move(v));
    py::capsule cap(owner, [](void* p) { delete static_cast<std::decay_t<Vec>*>(p); });
    std::vector<py::ssize_t> dims(shape.begin(), shape.end());
    if (strides.empty()) return py::array_t<T>(dims, owner->data(), cap);
    return py::array_t<T>(dims, strides, owner->data(), cap);
}

template <class T>
py::array_t<T> to_numpy(Array<T>&& a) {
    const auto shape = a.shape();
    return adopt(std::move(a).release(), shape);
}

// A new array of `shape` (row-major) that takes over `values`, which must hold the product of the extents
// of them.
template <class T>
py::array_t<T> to_numpy(const std::vector<std::size_t>& shape, UninitVector<T>&& values) {
    if (Array<T>::count(shape) != values.size()) throw Panic("to_numpy: data length does not match shape");
    return adopt(std::move(values), shape);
}

template <class T>
py::array_t<T> to_numpy(std::vector<T>&& v) {
    const std::size_t n = v.size();
    return to_numpy(Array<T>({n}, std::move(v)));
}

// Fortran-order result: `a` holds the data column-major for `shape`.
template <class T>
py::array_t<T> to_numpy_fortran(std::vector<T>&& data, std::vector<std::size_t> shape) {
    std::vector<py::ssize_t> strides(shape.size());
    py::ssize_t s = sizeof(T);
    for (std::size_t k = 0; k < shape.size(); ++k) {
        strides[k] = s;
        s *= static_cast<py::ssize_t>(shape[k]);
    }
    return adopt(std::move(data), shape, std::move(strides));
}

}  // namespace tavrel::bind
