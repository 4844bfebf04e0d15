#include "io/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavrel::io {

const char* file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    if (S_ISSOCK(mode)) return "socket";
    return "file of an unknown kind";
}

RegularFile::RegularFile(const std::string& path) {
    fd_ = Descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd_) {
        error_ = errno;
        return;
    }
    if (::fstat(fd(), &st_) != 0) {
        error_ = errno;
        return;
    }
    if (S_ISDIR(st_.st_mode)) {
        error_ = EISDIR;  // as reading it would report
        return;
    }
    if (!S_ISREG(st_.st_mode)) {
        kind_ = file_kind(st_.st_mode);
        return;
    }
    const int flags = ::fcntl(fd(), F_GETFL);
    if (flags < 0 || ::fcntl(fd(), F_SETFL, flags & ~O_NONBLOCK) < 0) error_ = errno;
}

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

}  // namespace tavrel::io
