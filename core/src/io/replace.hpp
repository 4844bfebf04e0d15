// Files are replaced whole: a writer writes a temporary file beside the target, flushes it and renames it
// into place, so a reader sees the old file or the new one, never a partial one, and a refused or failed
// write leaves the old file as it was.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::io {

// IoFailure "file name contained an unexpected NUL byte" when `path` holds a NUL character.
void check_path(std::string_view path);

// The operating system's description of an error number followed by " (os error N)".
std::string os_error_text(int err);

// A temporary file in the target's directory. The constructor creates it empty (IoFailure with the
// system's text when the directory is missing or not writable, or when the target exists but may not be
// written); `commit` flushes it to stable storage and renames it over the target; the destructor removes
// it when it was not committed. The new file keeps the permission bits of the file it replaces.
class ReplacementFile {
public:
    explicit ReplacementFile(std::string target);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    const std::string& temp_path() const noexcept { return temp_; }
    const std::string& target() const noexcept { return target_; }
    // Writes all of `bytes` to the temporary file (IoFailure on a system error, "failed to write whole
    // buffer" when a write accepts no byte).
    void write(std::string_view bytes);
    void commit();

private:
    std::string target_;
    std::string temp_;
    int fd_ = -1;
    bool committed_ = false;
};

// Replaces the file at `path` with `bytes` through a ReplacementFile.
void replace_file(const std::string& path, std::string_view bytes);

}  // namespace tavrel::io
