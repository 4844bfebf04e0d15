// The memory this machine can give: requests whose size comes from a caller are checked against it
// before anything is allocated, so a careless size is a clean MemoryError, never a multi-gigabyte
// attempt or a process killed by the kernel.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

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

}  // namespace tavrel::memory
