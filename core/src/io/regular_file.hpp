// Files read by path are untrusted input: a path may name a FIFO (an open that blocks for ever), a
// device (a read that never ends) or a directory. Readers open the path here and look at what they got
// on the open descriptor itself, so nothing can be swapped in between a look-up and the open.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "io/error.hpp"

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

// A file's length and modification time: what a whole read compares, once its values are read, with
// what they were when it opened the file. On Linux 6.13 and later, ext4, xfs, btrfs and tmpfs give
// every change after a look at the time a new time, to the nanosecond (ext4 here: 200,000 writes and
// truncations in a row, each after an fstat, all gave new times), so a change in place shows even where
// the length comes back as it was. A file renamed over the path is not changed: the read holds the old
// one. A change that leaves both as they were (a program that sets the time back, a file system with
// coarse times) cannot be seen.
struct FileVersion {
    std::uint64_t size = 0;
    struct timespec modified {};
};

FileVersion version_of(const struct stat& st);

// Waits for a write to the file open as `fd` that another program began before `st` was taken (fstat
// of `fd`). ext4 stamps a write's time before it copies the write's bytes (and, for a write past the end,
// before the file grows), both under the inode's lock: a read that took the version in between would see
// the new time with the old length or with bytes still being copied, and no later look could tell. On
// ext4 and tmpfs, `lseek(SEEK_HOLE)` takes that lock too (shared on ext4), so it returns only once such a
// write has ended. Asked at the length `st` gave, the look-up itself does no work. Other file systems may
// not take the lock: there this waits for nothing. Called right after the open: a position the look-up
// moved goes back to 0.
void await_writes_in_flight(int fd, const struct stat& st);

// The status of the file open as `fd` that a whole read notes as its version and whose length bounds its
// reads, from `st`, the file's status (fstat of `fd`) when it was opened: a look taken after a wait for
// writes in flight (`await_writes_in_flight`) during which no write began. A write in flight at `st` has
// stamped its time but may not have written its bytes or lengthened the file yet: the wait ends it and the
// look after it shows what it left. A write that begins between the wait and that look has stamped its
// time, which moved since the look before the wait, and is still copying its bytes: the wait and the look
// are taken again, up to 8 times. When writes keep beginning, `st` itself, which the file has left by the
// end of the read: the read then fails as changed rather than returning bytes of two versions. A system
// failure of fstat also gives `st` (the read's own end check reports it).
struct stat settled_status(int fd, const struct stat& st);

// The failure that tells how the file open as `fd`, named `path`, differs from the version `opened` it
// had when it was opened: shorter, `truncated_text`; another length or modification time, "file `p` was
// changed while it was read: ..."; none when it is the same. `cause`, when given, becomes the failure's
// cause (what the read that ran into the change reported). A system failure of fstat counts as none.
std::optional<IoFailure> change_since(int fd, const FileVersion& opened, const std::string& path,
                                      const IoFailure* cause = nullptr);

// Ends a whole read of the file open as `fd`, named `path` in messages: the file must still have the
// version it had when it was opened, else `change_since`'s IoFailure (a system failure of fstat:
// "cannot read file `p`: <reason>").
void check_unchanged(int fd, const FileVersion& opened, const std::string& path);

// What a whole read of the file open as `fd` (named `path`, version `opened` at open) reports when one of
// its steps failed with `failure`: when the file has changed since it was opened, the change
// (`change_since`), caused by `failure`, since what the step found may not be in the file at all (an
// object that looks absent, extents read half from one version); otherwise `failure` itself, naming
// the file: when none of its messages does, its innermost message becomes "cannot read file `p`: <text>"
// (`file_failure`). A failure that is itself the change of this file (`is_change`) is kept as it is.
IoFailure read_failure(int fd, const FileVersion& opened, const std::string& path, const IoFailure& failure);

// Whether `failure` is itself a change of the file `path` during a read (`truncated_text`, `change_since`).
bool is_change(const IoFailure& failure, const std::string& path);

// `failure`, naming the file `path` in its innermost cause when none of its messages names it.
IoFailure naming_file(const IoFailure& failure, const std::string& path);

// "file `name` was truncated while it was read: it ends at byte E, before the N bytes it held when it
// was opened": a read found the file `name` ending at `end`, before its length `length` at open.
std::string truncated_text(const std::string& name, std::uint64_t end, std::uint64_t length);

// The moments of a whole read at which another program's change of the file decides what the read
// returns, for tests that replay, in one thread, the order in which the kernel lets such a change and the
// read's steps interleave. Null (nothing is called) unless a test sets them; not for concurrent use.
namespace read_seams {
// Called when `await_writes_in_flight` returns for the file open as `fd`: a write the wait waited for has
// ended; a write that begins now comes after the wait.
inline void (*waited)(int fd) = nullptr;
// Called once a whole read has copied `n` bytes at `offset` of the file open as `fd` into `bytes`, before
// it looks at them: what another program does meanwhile happens while the read copies them.
inline void (*copied)(int fd, std::uint64_t offset, unsigned char* bytes, std::size_t n) = nullptr;
}  // namespace read_seams

// The path opened read-only, close-on-exec, without blocking on a FIFO and without becoming the
// process's controlling terminal (the descriptor is put back into blocking mode once it is known to be a
// regular file), its status taken and, for a regular file, settled (`settled_status`: the status after the
// writes in flight at the open have ended), so that `status()` and `version()` describe the file the reads
// will find unless it changes after the open. Never throws; the caller words the failure.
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
    FileVersion version() const noexcept { return version_of(st_); }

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
