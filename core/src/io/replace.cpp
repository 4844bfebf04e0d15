#include "io/replace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/interrupt.hpp"
#include "io/error.hpp"
#include "io/regular_file.hpp"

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

// The file is replaced whole, so its directory must take a new file.
[[noreturn]] void unwritable(const std::string& dir, int err) {
    throw IoFailure(std::string(kUnwritablePrefix) + dir + "` is not writable: " + os_error_text(err));
}

constexpr int kMaxLinks = 40;         // the system's own limit on a chain of symbolic links
constexpr time_t kStaleSeconds = 60;  // a leftover temporary is removed only when untouched this long

std::string read_link(const std::string& path) {
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) fail_errno(errno);
        if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

// A decimal number as `std::to_string` writes it (digits only, no leading zero), within `limit`.
std::optional<unsigned long long> digits(std::string_view s, unsigned long long limit) {
    if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    unsigned long long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v > limit) return std::nullopt;
    return v;
}

// When the process `pid` started, in seconds since the epoch (within about a second); none when the
// system does not tell.
std::optional<long long> process_start(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    const auto close = line.rfind(')');  // the command name may hold blanks and parentheses
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int k = 3; k <= 22 && fields >> field; ++k)  // field 22: the start, in clock ticks after boot
        if (k == 22) {
            std::ifstream sys("/proc/stat");
            std::string key;
            long long boot = -1;
            while (sys >> key)
                if (key == "btime" && (sys >> boot)) break;
            const long ticks = ::sysconf(_SC_CLK_TCK);
            const auto start = digits(field, 1ULL << 62);
            if (boot < 0 || ticks <= 0 || !start) return std::nullopt;
            return boot + static_cast<long long>(*start / static_cast<unsigned long long>(ticks));
        }
    return std::nullopt;
}

// Whether the temporary file last written at `written` (seconds since the epoch) may still belong to the
// process `pid`: the process exists and started before that (with two seconds' slack for the coarse
// boot time), or the system does not tell.
bool may_be_writing(pid_t pid, time_t written) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    const auto start = process_start(pid);
    return !start || *start <= static_cast<long long>(written) + 2;
}

// A target that exists and is no regular file is never replaced: renaming a file over a FIFO or a
// device node would remove the node (run as root, over /dev/null, the machine's). `st` is the status of
// `dest`, the file the chain of links from `target` ends at.
void refuse_unless_regular(const std::string& target, const std::string& dest, const struct stat& st) {
    if (S_ISREG(st.st_mode)) return;
    const std::string kind = file_kind(st.st_mode);
    if (dest == target) throw NotRegularTarget("`" + target + "` is a " + kind + ", not a regular file");
    throw NotRegularTarget("`" + target + "` is a symbolic link to `" + dest + "`, a " + kind +
                           ", not a regular file");
}

}  // namespace

std::optional<std::string> unwritable_directory(const IoFailure& e) {
    const IoFailure* inner = &e;
    while (inner->cause() != nullptr) inner = inner->cause();
    if (inner->message().rfind(kUnwritablePrefix, 0) != 0) return std::nullopt;
    return inner->message();
}

std::string replaced_file(const std::string& path) {
    std::string p = path;
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        if (links == kMaxLinks) fail_errno(ELOOP);
        const std::string to = read_link(p);
        p = (!to.empty() && to.front() == '/') ? to : directory_of(p) + "/" + to;
    }
}

void remove_stale_temporaries(const std::string& path) {
    const std::string dir = directory_of(path);
    const std::string prefix = "." + base_of(path) + ".tmp-";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> stale;
    const time_t now = ::time(nullptr);
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
        const std::string_view rest = name.substr(prefix.size());
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos) continue;
        const auto pid = digits(rest.substr(0, dash), 0x7fffffff);
        if (!pid || *pid == 0 || !digits(rest.substr(dash + 1), ~0ULL)) continue;
        const std::string full = dir + "/" + std::string(name);
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (now - st.st_mtime < kStaleSeconds) continue;
        if (may_be_writing(static_cast<pid_t>(*pid), st.st_mtime)) continue;
        stale.push_back(full);
    }
    ::closedir(d);
    for (const auto& f : stale) (void)::unlink(f.c_str());
}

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
    dest_ = replaced_file(target_);
    // An existing target that may not be written is refused, as opening it for writing would be; a
    // directory is refused by the rename below, with the system's own text.
    mode_t mode = 0666;
    bool keep_mode = false;
    struct stat st {};
    if (::stat(dest_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) fail_errno(EISDIR);
        refuse_unless_regular(target_, dest_, st);
        if (::access(dest_.c_str(), W_OK) != 0) {
            if (errno == EROFS) unwritable(directory_of(dest_), errno);
            fail_errno(errno);
        }
        mode = st.st_mode & 07777;
        keep_mode = true;
    }
    remove_stale_temporaries(dest_);
    static std::atomic<unsigned long> counter{0};
    const std::string dir = directory_of(dest_);
    for (int attempt = 0;; ++attempt) {
        temp_ = dir + "/." + base_of(dest_) + ".tmp-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter.fetch_add(1));
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) break;
        if (errno != EEXIST || attempt > 100) {
            const int err = errno;
            temp_.clear();
            if (err == EACCES || err == EPERM || err == EROFS) unwritable(dir, err);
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
    constexpr std::size_t kPiece = std::size_t{16} << 20;  // bytes per system call, interrupt checks between
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        if (p != bytes.data()) interrupt::poll();
        const ssize_t n = ::write(fd_, p, std::min(left, kPiece));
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
    // A caller that asked to stop before the rename keeps the old file.
    interrupt::poll();
    if (::fsync(fd_) != 0) fail_errno(errno);
    interrupt::poll();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail_errno(errno);
    // The target may have been replaced since the write began: by a regular file or a link, which the
    // rename replaces as it would have the file; a directory, which the rename refuses; or another node,
    // which is refused here and kept.
    struct stat st {};
    if (::lstat(dest_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode))
        refuse_unless_regular(target_, dest_, st);
    if (::rename(temp_.c_str(), dest_.c_str()) != 0) fail_errno(errno);
    committed_ = true;
    const int dfd = ::open(directory_of(dest_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
}

}  // namespace tavrel::io
