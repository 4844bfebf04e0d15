// The once-per-process logging set-up and the stage timer.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tavrel::logging {

inline constexpr const char* kTarget = "tavrel_core::logging";
inline constexpr const char* kDefaultFilter = "tavrel_core=info";

// Runs the set-up once per process. Returns the error text ("Failed to initialize logger: ...") of the
// run made by this very call; a call that finds the set-up done returns nothing.
std::optional<std::string> init_logging();

// The set-up body: filter from TAVREL_LOG / VORN_LOG / default, format from TAVREL_LOG_FORMAT,
// NO_COLOR, installation of the process-wide subscriber, the "initialized" record.
std::optional<std::string> configure_logging();

// Writes "Stage started" on creation and "Stage completed" with duration_ms when it goes out of scope.
class StageTimer {
public:
    explicit StageTimer(std::string name);
    ~StageTimer();
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    std::string name_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace tavrel::logging
