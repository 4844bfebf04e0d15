#include "io/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io/error.hpp"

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

FileVersion version_of(const struct stat& st) {
    return FileVersion{static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

std::string truncated_text(const std::string& name, std::uint64_t end, std::uint64_t length) {
    return "file `" + name + "` was truncated while it was read: it ends at byte " + std::to_string(end) +
           ", before the " + std::to_string(length) + " bytes it held when it was opened";
}

void check_unchanged(int fd, const FileVersion& opened, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw file_failure("read", path, IoFailure(std::strerror(errno)));
    const FileVersion now = version_of(st);
    if (now.size < opened.size) throw IoFailure(truncated_text(path, now.size, opened.size));
    const std::string changed = "file `" + path + "` was changed while it was read: ";
    if (now.size != opened.size)
        throw IoFailure(changed + "it holds " + std::to_string(now.size) + " bytes, not the " +
                        std::to_string(opened.size) + " it held when it was opened");
    if (now.modified.tv_sec != opened.modified.tv_sec || now.modified.tv_nsec != opened.modified.tv_nsec)
        throw IoFailure(changed + "it was modified after it was opened");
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
