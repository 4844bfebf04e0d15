// The error of the record and tensor files: one message, optionally wrapping a cause under it. Only the
// outermost message reaches Python.
#pragma once

#include <exception>
#include <memory>
#include <string>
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

}  // namespace tavrel::io
