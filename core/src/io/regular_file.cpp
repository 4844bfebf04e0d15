/*
 * Opens a path for a whole read and judges what it got from the open descriptor itself.
 * RegularFile opens without blocking, sorts out directories and other kinds, restores blocking
 * mode for a regular file, and settles its status through settled_status, which repeats
 * await_writes_in_flight and fstat until two looks agree. version_of turns that status into the
 * FileVersion that a read compares at its end. check_unchanged throws when the length or time has
 * moved, and read_failure turns a failed step into either the change or a failure that names the
 * file. Descriptor owns the descriptor and closes it.
 */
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
    // A failed open leaves -1, which Descriptor's bool test reads as none; errno is taken at once,
    // before any other call can change it.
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
    // Other kinds keep error_ at 0 and set kind_, so ok() is false while error() reports nothing;
    // their descriptor stays non-blocking.
    if (!S_ISREG(st_.st_mode)) {
        kind_ = file_kind(st_.st_mode);
        return;
    }
    // The flag is cleared only now, once the file is known to be regular, so later reads block; a
    // failure of either fcntl leaves its errno for error_.
    const int flags = ::fcntl(fd(), F_GETFL);
    if (flags < 0 || ::fcntl(fd(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
        error_ = errno;
        return;
    }
    st_ = settled_status(fd(), st_);
}

FileVersion version_of(const struct stat& st) {
    // The nanoseconds of the time are kept, so two writes within one second still give different
    // versions.
    return FileVersion{static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

std::string truncated_text(const std::string& name, std::uint64_t end, std::uint64_t length) {
    return "file `" + name + "` was truncated while it was read: it ends at byte " + std::to_string(end) +
           ", before the " + std::to_string(length) + " bytes it held when it was opened";
}

void await_writes_in_flight(int fd, const struct stat& st) {
    // The answer does not matter, only that the file system took the inode's lock to give it: ENXIO at
    // the length (none when the file has grown meanwhile, and then the position moves).
    if (::lseek(fd, st.st_size, SEEK_HOLE) >= 0) (void)::lseek(fd, 0, SEEK_SET);
    // The test seam runs after the wait and after the position is reset, the moment from which a
    // new write counts as later.
    if (read_seams::waited != nullptr) read_seams::waited(fd);
}

namespace {

// Whether two looks at a file found the same length and modification time.
bool same_version(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

struct stat settled_status(int fd, const struct stat& st) {
    constexpr int kRounds = 8;
    struct stat before = st;
    // For example, a write in flight at the open makes the first look after the wait differ; that
    // look becomes `before`, and the next round returns once nothing moves. After 8 rounds without
    // agreement, the opening `st` comes back.
    for (int round = 0; round < kRounds; ++round) {
        await_writes_in_flight(fd, before);
        struct stat after {};
        if (::fstat(fd, &after) != 0) return st;
        if (same_version(before, after)) return after;
        before = after;
    }
    return st;
}

namespace {

// The change from `opened` to the version `st` describes (see `change_since`).
std::optional<IoFailure> change_between(const FileVersion& opened, const struct stat& st, const std::string& path,
                                        const IoFailure* cause) {
    const FileVersion now = version_of(st);
    std::string text;
    // Shrinking is checked first, so a file that both shrank and was touched reports only the
    // truncation.
    if (now.size < opened.size) {
        text = truncated_text(path, now.size, opened.size);
    } else {
        const std::string changed = "file `" + path + "` was changed while it was read: ";
        // A grown file names both lengths; with equal lengths, only a differing time, in seconds
        // or nanoseconds, counts as a change.
        if (now.size != opened.size)
            text = changed + "it holds " + std::to_string(now.size) + " bytes, not the " +
                   std::to_string(opened.size) + " it held when it was opened";
        else if (now.modified.tv_sec != opened.modified.tv_sec || now.modified.tv_nsec != opened.modified.tv_nsec)
            text = changed + "it was modified after it was opened";
        else
            return std::nullopt;
    }
    return cause != nullptr ? IoFailure(text, *cause) : IoFailure(text);
}

}  // namespace

std::optional<IoFailure> change_since(int fd, const FileVersion& opened, const std::string& path,
                                      const IoFailure* cause) {
    struct stat st {};
    // Here a failed fstat counts as no change; check_unchanged reports that same failure instead.
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return change_between(opened, st, path, cause);
}

void check_unchanged(int fd, const FileVersion& opened, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw file_failure("read", path, IoFailure(std::strerror(errno)));
    if (auto change = change_between(opened, st, path, nullptr)) throw *change;
}

bool is_change(const IoFailure& failure, const std::string& path) {
    // Matches the prefixes that truncated_text and change_between write for this path, so a change
    // reported for another path does not match.
    const std::string head = "file `" + path + "` was ";
    return failure.message().starts_with(head + "truncated while it was read") ||
           failure.message().starts_with(head + "changed while it was read");
}

namespace {

// `failure` with its innermost message `m` replaced by "cannot read file `path`: m".
IoFailure with_named_innermost(const IoFailure& failure, const std::string& path) {
    // Recursion walks to the end of the cause chain and rebuilds each outer level around its own
    // message.
    if (failure.cause() == nullptr) return file_failure("read", path, failure);
    return IoFailure(failure.message(), with_named_innermost(*failure.cause(), path));
}

}  // namespace

IoFailure naming_file(const IoFailure& failure, const std::string& path) {
    const std::string name = "`" + path + "`";
    // When any message in the chain already holds the quoted path, the failure is returned
    // untouched.
    for (const IoFailure* f = &failure; f != nullptr; f = f->cause())
        if (f->message().find(name) != std::string::npos) return failure;
    // The outermost message stays; the innermost alone goes below "cannot read file" (the outer ones hold it).
    return IoFailure(failure.message(), with_named_innermost(failure.cause() ? *failure.cause() : failure, path));
}

IoFailure read_failure(int fd, const FileVersion& opened, const std::string& path, const IoFailure& failure) {
    // Testing is_change first keeps a change that is already reported from being wrapped in a
    // second change report.
    if (is_change(failure, path)) return failure;
    if (auto change = change_since(fd, opened, path, &failure)) return *change;
    return naming_file(failure, path);
}

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        // A self-move is skipped; without that check, the descriptor would be closed and then
        // kept.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

}  // namespace tavrel::io
