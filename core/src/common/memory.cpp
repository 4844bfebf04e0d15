/*
 * Checks request sizes against the machine: physical memory, capped by any control-group limit, is
 * read once and cached; size arithmetic saturates at the 64-bit maximum so an overflow reads as
 * too large; Footprint sums a call's buffers and blames the argument charged most.
 */
#include "common/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string_view>

namespace tavrel::memory {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The number on the first line of a control-group file, or kMax ("max", missing, not a number).
std::uint64_t cgroup_limit(const char* path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word)) return kMax;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(word.c_str(), &end, 10);
    // Rejects "max", text after the digits, and zero, so each of these leaves the bound alone
    // instead of capping memory at zero.
    if (end == word.c_str() || *end != '\0' || v == 0) return kMax;
    return v;
}

std::uint64_t read_machine_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    std::uint64_t phys = pages > 0 && page > 0 ? bytes_of(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page))
                                               : kMax;
    // Both the v2 and v1 limit files are tried and the smaller value wins; a missing file reads as
    // kMax and changes nothing.
    for (const char* f : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        const std::uint64_t l = cgroup_limit(f);
        if (l < phys) phys = l;
    }
    return phys;
}

}  // namespace

std::uint64_t machine_bytes() {
    // Computed on the first call only; later changes to the limit are not seen.
    static const std::uint64_t bytes = read_machine_bytes();
    return bytes;
}

std::uint64_t bytes_of(std::uint64_t count, std::uint64_t size) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(count, size, &out) ? kMax : out;
}

std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? kMax : out;
}

void require(std::uint64_t bytes, const std::string& what) {
    const std::uint64_t have = machine_bytes();
    if (bytes <= have) return;
    // A saturated request is kMax, whose true size is unknown, so the message says it exceeds the
    // 64-bit range.
    const std::string need = bytes == kMax ? "more than 2^64 - 1" : std::to_string(bytes);
    throw TooLarge(what + " needs " + need + " bytes, more than the memory of this machine (" +
                   std::to_string(have) + " bytes)");
}

Footprint& Footprint::add(std::uint64_t element_size, std::initializer_list<Extent> extents) {
    std::uint64_t bytes = element_size;
    const Extent* largest = nullptr;
    for (const Extent& e : extents) {
        bytes = bytes_of(bytes, e.n);
        // Strict > keeps the first of equal extents, e.g. {a, 5}, {b, 5} charges a.
        if (!largest || e.n > largest->n) largest = &e;
    }
    if (bytes == 0 || !largest) return *this;
    total_ = add_bytes(total_, bytes);
    for (auto& [argument, share] : shares_)
        if (std::string_view(argument) == largest->argument) {
            share = add_bytes(share, bytes);
            return *this;
        }
    shares_.emplace_back(largest->argument, bytes);
    return *this;
}

void Footprint::require() const {
    const std::pair<const char*, std::uint64_t>* most = nullptr;
    for (const auto& s : shares_)
        if (!most || s.second > most->second) most = &s;
    if (most) memory::require(total_, std::string("argument '") + most->first + "'");
}

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
    constexpr std::size_t kFrom = std::size_t{4} << 20;
    if (p == nullptr || bytes < kFrom) return;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    const auto step = static_cast<std::uintptr_t>(page);
    // madvise needs a page-aligned start, so begin rounds up and end rounds down: with 4096-byte
    // pages, p = 0x1010 gives begin 0x2000.
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + step - 1) / step * step;
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) / step * step;
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace tavrel::memory
