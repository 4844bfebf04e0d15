// The error of the record and tensor files: one message, optionally wrapping a cause under it. Only the
// outermost message reaches Python.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel::io {

class IoFailure : public std::exception {
public:
    explicit IoFailure(std::string message) : message_(std::move(message)) {}
    IoFailure(std::string message, const IoFailure& cause)
        : message_(std::move(message)), cause_(std::make_shared<IoFailure>(cause)) {}

    const std::string& message() const noexcept { return message_; }
    const IoFailure* cause() const noexcept { return cause_.get(); }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    std::shared_ptr<const IoFailure> cause_;
};

// "cannot <doing> file `path`: <reason>", with `reason` as its cause: a step on a file ("create",
// "open", "replace", ...) that failed for a reason that does not name the file.
inline IoFailure file_failure(std::string_view doing, const std::string& path, const IoFailure& reason) {
    return IoFailure("cannot " + std::string(doing) + " file `" + path + "`: " + reason.message(), reason);
}

}  // namespace tavrel::io
