#include "io/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "io/error.hpp"

namespace tavrel::io {

namespace {

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void fail_errno(int err) { throw IoFailure(os_error_text(err)); }

}  // namespace

void check_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) throw IoFailure("file name contained an unexpected NUL byte");
}

std::string os_error_text(int err) {
    char buf[256];
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

ReplacementFile::ReplacementFile(std::string target) : target_(std::move(target)) {
    check_path(target_);
    // An existing target that may not be written is refused, as opening it for writing would be; a
    // directory is refused by the rename below, with the system's own text.
    mode_t mode = 0666;
    bool keep_mode = false;
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) fail_errno(EISDIR);
        if (::access(target_.c_str(), W_OK) != 0) fail_errno(errno);
        mode = st.st_mode & 07777;
        keep_mode = true;
    }
    static std::atomic<unsigned long> counter{0};
    const std::string dir = directory_of(target_);
    for (int attempt = 0;; ++attempt) {
        temp_ = dir + "/." + base_of(target_) + ".tmp-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter.fetch_add(1));
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) break;
        if (errno != EEXIST || attempt > 100) {
            const int err = errno;
            temp_.clear();
            fail_errno(err);
        }
    }
    if (keep_mode) (void)::fchmod(fd_, mode);
}

ReplacementFile::~ReplacementFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void ReplacementFile::write(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno(errno);
        }
        if (n == 0) throw IoFailure("failed to write whole buffer");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void ReplacementFile::commit() {
    if (::fsync(fd_) != 0) fail_errno(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail_errno(errno);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail_errno(errno);
    committed_ = true;
    const int dfd = ::open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
}

void replace_file(const std::string& path, std::string_view bytes) {
    ReplacementFile file(path);
    file.write(bytes);
    file.commit();
}

}  // namespace tavrel::io
