// What the layer's two file drivers share (the writer driver of h5_writer.cpp, the reader driver of
// h5_reader.cpp): POSIX I/O at file addresses as the library's sec2 driver does it, and errors put on the
// library's error stack in the form the layer cuts its reason from. Internal to the layer.
#pragma once

#include <hdf5.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavrel::io::h5::posix {

// The largest address: that of the largest file offset, as the sec2 driver has it.
inline constexpr haddr_t kMaxAddr = (haddr_t{1} << (8 * sizeof(off_t) - 1)) - 1;

// Puts a system error on the library's error stack ("<what>, errno = N, error message = '<text>'").
inline void push_errno(H5E_minor_t minor, const char* what, int err) {
    char buf[256];
    const char* text = strerror_r(err, buf, sizeof buf);
    H5Epush2(H5E_DEFAULT, __FILE__, what, __LINE__, H5E_ERR_CLS, H5E_VFL, minor,
             "%s, errno = %d, error message = '%s'", what, err, text);
}

inline void push(H5E_minor_t minor, const char* what) {
    H5Epush2(H5E_DEFAULT, __FILE__, what, __LINE__, H5E_ERR_CLS, H5E_VFL, minor, "%s", what);
}

inline bool overflows(haddr_t addr, std::size_t size) {
    return addr == HADDR_UNDEF || addr > kMaxAddr || size > kMaxAddr || addr + size > kMaxAddr;
}

// Reads up to `size` bytes at `addr` of `fd` into `buffer`: the count read, which falls short of `size`
// only where the file ends; -1 when the system refuses (the error on the library's stack).
inline std::int64_t read_some(int fd, haddr_t addr, std::size_t size, void* buffer) {
    if (overflows(addr, size)) {
        push(H5E_OVERFLOW, "addr overflow");
        return -1;
    }
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(addr + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            push_errno(H5E_READERROR, "file read failed", errno);
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

// Reads `size` bytes at `addr` of `fd`; past the end of the file the buffer is filled with zeros, as the
// library expects. Errors go on the library's stack.
inline herr_t read(int fd, haddr_t addr, std::size_t size, void* buffer) {
    const std::int64_t n = read_some(fd, addr, size, buffer);
    if (n < 0) return -1;
    std::memset(static_cast<unsigned char*>(buffer) + n, 0, size - static_cast<std::size_t>(n));
    return 0;
}

}  // namespace tavrel::io::h5::posix
