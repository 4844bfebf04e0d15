// CoreError: the one error value of the numerical core, and Panic, the internal-invariant failure.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace tavrel {

class CoreError : public std::exception {
public:
    // Kind numbers are stable: they order the kinds as the error table lists them.
    enum class Kind : std::uint8_t {
        InvalidInput = 0,
        DimensionMismatch,
        ConvergenceFailed,
        NumericalError,
        IoError,
        SerializationError,
        NotImplemented,
        ConvergenceError,
        PhysicsError,
        PythonError,
        ParallelizationError,
        RankDeficiency,
        RuntimeError,
        ValidationError,
        IOError,
        DeprecatedMethod,
    };

    CoreError(Kind kind, std::string message);
    static CoreError rank_deficiency(std::string message, std::uint64_t rank, std::uint64_t full_rank);

    static CoreError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
    static CoreError dimension_mismatch(std::string m) { return {Kind::DimensionMismatch, std::move(m)}; }
    static CoreError convergence_failed(std::string m) { return {Kind::ConvergenceFailed, std::move(m)}; }
    static CoreError numerical(std::string m) { return {Kind::NumericalError, std::move(m)}; }
    static CoreError not_implemented(std::string m) { return {Kind::NotImplemented, std::move(m)}; }
    static CoreError parallelization(std::string m) { return {Kind::ParallelizationError, std::move(m)}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    std::uint64_t rank() const noexcept { return rank_; }
    std::uint64_t full_rank() const noexcept { return full_rank_; }

    // Text form: the kind's prefix followed by the message.
    std::string text() const;
    // Debug form: Kind("escaped message"), or RankDeficiency { message: "...", rank: r, full_rank: f }.
    // The pretty variant puts each payload item on its own line, indented by four blanks.
    std::string debug(bool pretty = false) const;

    const char* what() const noexcept override { return what_.c_str(); }

private:
    Kind kind_;
    std::string message_;
    std::uint64_t rank_ = 0;
    std::uint64_t full_rank_ = 0;
    std::string what_;
};

const char* kind_name(CoreError::Kind kind) noexcept;
const char* kind_prefix(CoreError::Kind kind) noexcept;

// A message written as a double-quoted literal with the escapes of the debug form.
std::string quote_debug(std::string_view text);

// An internal invariant failure. It is never a result the caller can act on: at the Python boundary it
// becomes the panic exception, which derives from BaseException.
class Panic : public std::exception {
public:
    explicit Panic(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

}  // namespace tavrel
