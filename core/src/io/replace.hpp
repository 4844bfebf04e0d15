// Files are replaced whole: a writer writes a temporary file beside the target, flushes it and renames it
// into place, so a reader sees the old file or the new one, never a partial one, and a refused or failed
// write leaves the old file as it was.
//
// - A target that is a symbolic link (or a chain of them) is not replaced by a file: the file the chain
//   ends at is, with the temporary file beside it; a dangling link names the file to be created. The
//   link itself is kept.
// - Only a regular file is replaced: a target that is (or whose chain of links ends at) a FIFO, a device
//   or a socket is refused and left as it is (`NotRegularTarget`), checked when the write begins and
//   again just before the rename.
// - The temporary file is `.<name>.tmp-<pid>-<n>` in the replaced file's directory. A writer that dies
//   mid-write leaves it behind; the next write to the same file removes such leftovers: temporaries of
//   that file's name whose process has exited (or whose process number now belongs to a process started
//   after the temporary was last written), and that were not written for a minute. A live writer's
//   temporary is never removed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "io/error.hpp"

namespace tavrel::io {

// The refusal of a target that exists and is no regular file: "`p` is a FIFO, not a regular file", or
// for a symbolic link "`p` is a symbolic link to `q`, a character device, not a regular file". The text
// names the path and its kind itself, so callers pass it on without a prefix.
class NotRegularTarget : public IoFailure {
public:
    using IoFailure::IoFailure;
};

// Runs `step`, one step of replacing the file `path` ("create": making its ReplacementFile, "write",
// "replace": the commit): an IoFailure it throws comes back as `file_failure(doing, path, reason)`; a
// NotRegularTarget, which names the path itself, passes unchanged.
template <class Step>
decltype(auto) replacement_step(std::string_view doing, const std::string& path, Step&& step) {
    try {
        return step();
    } catch (const NotRegularTarget&) {
        throw;
    } catch (const IoFailure& e) {
        throw file_failure(doing, path, e);
    }
}

// IoFailure "file name contained an unexpected NUL byte" when `path` holds a NUL character.
void check_path(std::string_view path);

// The operating system's description of an error number followed by " (os error N)".
std::string os_error_text(int err);

// "directory `d` is not writable: <system's text>": the failure of a write whose directory may not take
// a new file; `unwritable_directory` finds that text at the bottom of a failure's causes.
inline constexpr const char* kUnwritablePrefix = "directory `";
std::optional<std::string> unwritable_directory(const IoFailure& e);

// The file a write to `path` replaces: `path`, or the path its chain of symbolic links ends at (IoFailure
// with the system's text after 40 links).
std::string replaced_file(const std::string& path);

// Removes the temporaries that dead writers left beside the file `path` (see above); failures are
// ignored.
void remove_stale_temporaries(const std::string& path);

// A temporary file in the replaced file's directory. The constructor removes stale temporaries and
// creates it empty (IoFailure with the system's text when the directory is missing, "directory `d` is not
// writable: <system's text>" when it may not be written, the system's text when the target exists but
// may not be written, NotRegularTarget when it is no regular file); `commit` flushes it to stable storage
// and renames it over the replaced file (NotRegularTarget when that has become no regular file meanwhile);
// the destructor removes it when it was not committed. The new file keeps the permission bits of the file
// it replaces. `write` (between pieces of 16 MiB) and `commit` (before and after the flush, so before the
// rename) check for interrupts (`interrupt::poll`, which may throw `interrupt::Interrupted`): a caller
// that asked to stop keeps the old file, and the temporary is removed.
class ReplacementFile {
public:
    explicit ReplacementFile(std::string target);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    const std::string& temp_path() const noexcept { return temp_; }
    // The path as given (for messages) and the file it replaces (`replaced_file` of it).
    const std::string& target() const noexcept { return target_; }
    const std::string& destination() const noexcept { return dest_; }
    // Writes all of `bytes` to the temporary file (IoFailure on a system error, "failed to write whole
    // buffer" when a write accepts no byte).
    void write(std::string_view bytes);
    void commit();

private:
    std::string target_;
    std::string dest_;
    std::string temp_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace tavrel::io
