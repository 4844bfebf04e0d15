// Row-major access to a borrowed array without a copy when it is already C-contiguous; a private
// row-major copy otherwise. Large density-fitting tensors are read in place this way.
#pragma once

#include "common/array.hpp"

namespace tavrel::dielectric {

template <class T>
class Contiguous {
public:
    explicit Contiguous(const View<T>& v) {
        if (v.c_contiguous()) {
            ptr_ = v.ptr();
        } else {
            owned_ = v.to_owned();
            ptr_ = owned_.data();
        }
    }
    Contiguous(const Contiguous&) = delete;
    Contiguous& operator=(const Contiguous&) = delete;
    const T* data() const { return ptr_; }

private:
    Array<T> owned_;
    const T* ptr_ = nullptr;
};

}  // namespace tavrel::dielectric
