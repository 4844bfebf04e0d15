// The memory this machine can give: requests whose size comes from a caller are checked against it
// before anything is allocated, so a careless size is a clean MemoryError, never a multi-gigabyte
// attempt or a process killed by the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::memory {

// A request larger than the machine's memory. At the Python boundary it becomes MemoryError with the
// text as its message.
class TooLarge : public std::exception {
public:
    explicit TooLarge(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// Physical memory, bounded by the control group's memory limit when one is set (read once).
std::uint64_t machine_bytes();

// count * size, saturating at the largest 64-bit value.
std::uint64_t bytes_of(std::uint64_t count, std::uint64_t size);
// a + b, saturating.
std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b);

// Throws TooLarge "<what> needs N bytes, more than the memory of this machine (M bytes)" when `bytes`
// exceed machine_bytes(). `what` names the request, e.g. "argument 'n_points'".
void require(std::uint64_t bytes, const std::string& what);

// Asks the system to back the whole pages inside [p, p + bytes) with huge pages (transparent huge pages,
// where the system enables them on request), as NumPy does for its arrays of 4 MiB and more: a buffer of
// gigabytes is then faulted in 2 MiB at a time instead of 4 KiB, which a read into it otherwise spends a
// third of its time on. Smaller buffers, and a system that declines, are left as they are.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// The buffers one call holds at its peak, each charged to an argument: an entry adds what its sizes
// imply and calls require() before allocating any of it.
class Footprint {
public:
    struct Extent {
        const char* argument;  // the argument that sets this extent
        std::uint64_t n;
    };
    // A buffer of `element_size`-byte elements with the given extents (their product, saturating),
    // charged to the argument of the largest extent (the first of equals).
    Footprint& add(std::uint64_t element_size, std::initializer_list<Extent> extents);
    std::uint64_t bytes() const { return total_; }
    // require(bytes(), "argument 'NAME'") with NAME the argument charged the most (the first of equals).
    void require() const;

private:
    std::vector<std::pair<const char*, std::uint64_t>> shares_;
    std::uint64_t total_ = 0;
};

}  // namespace tavrel::memory
