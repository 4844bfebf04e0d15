// Files read by path are untrusted input: a path may name a FIFO (an open that blocks for ever), a
// device (a read that never ends) or a directory. Readers open the path here and look at what they got
// on the open descriptor itself, so nothing can be swapped in between a look-up and the open.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>

namespace tavrel::io {

// An open descriptor with one owner, who closes it; move-only. -1: none.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The path opened read-only, close-on-exec, without blocking on a FIFO and without becoming the
// process's controlling terminal (the descriptor is put back into blocking mode once it is known to be a
// regular file). Never throws; the caller words the failure.
class RegularFile {
public:
    explicit RegularFile(const std::string& path);

    // The system's error number when the path could not be opened or examined, else 0; EISDIR for a
    // directory, as a read of it would report.
    int error() const noexcept { return error_; }
    // What the path is when it opened but is neither a regular file nor a directory ("FIFO", "character
    // device", "block device", "socket"), else nullptr.
    const char* other_kind() const noexcept { return kind_; }
    bool ok() const noexcept { return error_ == 0 && kind_ == nullptr; }
    int fd() const noexcept { return fd_.get(); }
    const struct stat& status() const noexcept { return st_; }

private:
    Descriptor fd_;
    int error_ = 0;
    const char* kind_ = nullptr;
    struct stat st_ {};
};

// The words for a file type of `st_mode` that is neither a regular file nor a directory ("FIFO",
// "character device", ...).
const char* file_kind(mode_t mode);

}  // namespace tavrel::io
