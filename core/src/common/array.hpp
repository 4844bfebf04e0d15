// Owned row-major n-d arrays and read-only strided views over foreign memory (NumPy arrays).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/memory.hpp"

namespace tavrel {

using cplx = std::complex<double>;

// The allocator of a buffer that its writer fills whole before anything reads it (the values a file read
// puts there): sizing a vector with it (`resize(n)`, `vector(n)`) default-initialises the elements, which
// leaves numbers uninitialised, where std::allocator writes zeros first, a second pass over a gigabyte
// read. Buffers of 4 MiB and more are backed by huge pages where the system allows it
// (`memory::advise_huge_pages`, as NumPy's own arrays are). Every other construction and the allocation
// itself are std::allocator's. The writer must fill every element or fail: the memory may hold what the
// process freed before.
template <class T>
struct UninitAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() noexcept = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        T* p = std::allocator<T>::allocate(n);
        memory::advise_huge_pages(p, n * sizeof(T));
        return p;
    }

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <class T, class U>
bool operator==(const UninitAllocator<T>&, const UninitAllocator<U>&) noexcept {
    return true;
}

// A vector whose `resize` leaves numbers uninitialised (see UninitAllocator).
template <class T>
using UninitVector = std::vector<T, UninitAllocator<T>>;

// An owned, zero-initialised, row-major array. Moving it hands over the buffer (no copy).
template <class T>
class Array {
public:
    Array() = default;
    explicit Array(std::vector<std::size_t> shape) : shape_(std::move(shape)), data_(allocation_count(shape_)) {}
    Array(std::initializer_list<std::size_t> shape) : Array(std::vector<std::size_t>(shape)) {}
    Array(std::vector<std::size_t> shape, std::vector<T> data) : shape_(std::move(shape)), data_(std::move(data)) {
        if (data_.size() != count(shape_)) throw Panic("Array: data length does not match shape");
    }

    std::size_t ndim() const { return shape_.size(); }
    const std::vector<std::size_t>& shape() const { return shape_; }
    std::size_t shape(std::size_t axis) const { return shape_.at(axis); }
    std::size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }
    T* data() { return data_.data(); }
    const T* data() const { return data_.data(); }
    std::vector<T>& vec() { return data_; }
    const std::vector<T>& vec() const { return data_; }
    std::vector<T> release() && { return std::move(data_); }

    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T& operator()(std::size_t i, std::size_t j) { return data_[i * shape_[1] + j]; }
    const T& operator()(std::size_t i, std::size_t j) const { return data_[i * shape_[1] + j]; }
    T& operator()(std::size_t i, std::size_t j, std::size_t k) { return data_[(i * shape_[1] + j) * shape_[2] + k]; }
    const T& operator()(std::size_t i, std::size_t j, std::size_t k) const {
        return data_[(i * shape_[1] + j) * shape_[2] + k];
    }

    void reshape(std::vector<std::size_t> shape) {
        if (count(shape) != data_.size()) throw Panic("Array: reshape changes the element count");
        shape_ = std::move(shape);
    }

    // Element count of `shape`; a product beyond std::size_t is a clean error, never a short buffer.
    static std::size_t count(const std::vector<std::size_t>& shape) {
        for (std::size_t d : shape)
            if (d == 0) return 0;
        std::size_t n = 1;
        for (std::size_t d : shape)
            if (__builtin_mul_overflow(n, d, &n)) throw CoreError::invalid_input(overflow_text(shape));
        return n;
    }

private:
    static std::string dims_text(const std::vector<std::size_t>& shape) {
        std::string dims;
        for (std::size_t k = 0; k < shape.size(); ++k) dims += (k > 0 ? ", " : "") + std::to_string(shape[k]);
        return "(" + dims + ")";
    }
    static std::string overflow_text(const std::vector<std::size_t>& shape) {
        return "array shape " + dims_text(shape) + " overflows the addressable element count";
    }
    // Element count of a new buffer, refused before allocating when the machine cannot hold it.
    static std::size_t allocation_count(const std::vector<std::size_t>& shape) {
        const std::size_t n = count(shape);
        const std::uint64_t bytes = memory::bytes_of(n, sizeof(T));
        if (bytes > memory::machine_bytes()) memory::require(bytes, "array of shape " + dims_text(shape));
        return n;
    }

    std::vector<std::size_t> shape_;
    std::vector<T> data_;
};

// A read-only view with byte strides. Element (i, j, ...) lives at ptr + i*strides[0] + j*strides[1] ...
template <class T>
class View {
public:
    View() = default;
    View(const T* ptr, std::vector<std::size_t> shape, std::vector<std::ptrdiff_t> byte_strides)
        : ptr_(ptr), shape_(std::move(shape)), strides_(std::move(byte_strides)) {}
    // A view over an owned array.
    explicit View(const Array<T>& a) : ptr_(a.data()), shape_(a.shape()), strides_(a.ndim()) {
        std::ptrdiff_t s = sizeof(T);
        for (std::size_t k = a.ndim(); k-- > 0;) {
            strides_[k] = s;
            s *= static_cast<std::ptrdiff_t>(a.shape(k));
        }
    }

    std::size_t ndim() const { return shape_.size(); }
    const std::vector<std::size_t>& shape() const { return shape_; }
    std::size_t shape(std::size_t axis) const { return shape_.at(axis); }
    std::ptrdiff_t stride(std::size_t axis) const { return strides_.at(axis); }
    std::size_t size() const { return Array<T>::count(shape_); }
    const T* ptr() const { return ptr_; }

    const T& operator()(std::size_t i) const { return *at(i * strides_[0]); }
    const T& operator()(std::size_t i, std::size_t j) const { return *at(i * strides_[0] + j * strides_[1]); }
    const T& operator()(std::size_t i, std::size_t j, std::size_t k) const {
        return *at(i * strides_[0] + j * strides_[1] + k * strides_[2]);
    }

    bool c_contiguous() const {
        std::ptrdiff_t s = sizeof(T);
        for (std::size_t k = ndim(); k-- > 0;) {
            if (shape_[k] > 1 && strides_[k] != s) return false;
            s *= static_cast<std::ptrdiff_t>(shape_[k]);
        }
        return true;
    }

    // A row-major owned copy.
    Array<T> to_owned() const {
        Array<T> out(shape_);
        if (out.size() == 0) return out;
        if (c_contiguous()) {
            std::copy(ptr_, ptr_ + out.size(), out.data());
            return out;
        }
        std::vector<std::size_t> idx(ndim(), 0);
        for (std::size_t n = 0; n < out.size(); ++n) {
            std::ptrdiff_t off = 0;
            for (std::size_t k = 0; k < ndim(); ++k) off += static_cast<std::ptrdiff_t>(idx[k]) * strides_[k];
            out[n] = *at(off);
            for (std::size_t k = ndim(); k-- > 0;) {
                if (++idx[k] < shape_[k]) break;
                idx[k] = 0;
            }
        }
        return out;
    }

    std::vector<T> to_vector() const { return std::move(to_owned()).release(); }

private:
    const T* at(std::ptrdiff_t byte_offset) const {
        return reinterpret_cast<const T*>(reinterpret_cast<const char*>(ptr_) + byte_offset);
    }
    const T* ptr_ = nullptr;
    std::vector<std::size_t> shape_;
    std::vector<std::ptrdiff_t> strides_;
};

// Row-major access to a view without a copy when it is already C-contiguous; a private row-major copy
// otherwise. Large tensors from Python are read in place this way.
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

using ArrayD = Array<double>;
using ArrayZ = Array<cplx>;
using ViewD = View<double>;
using ViewZ = View<cplx>;

// Explicit index check: a bad index is a clean error, never an out-of-range access.
inline void check_index(std::size_t index, std::size_t bound, const char* what) {
    if (index >= bound)
        throw CoreError::invalid_input(std::string(what) + " index " + std::to_string(index) +
                                       " out of range (size " + std::to_string(bound) + ")");
}

}  // namespace tavrel
