// Captures what the log sink writes during a test.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/log.hpp"

class LogCapture {
public:
    // Sends the log sink to the descriptor of an anonymous temporary file.
    LogCapture() : file_(std::tmpfile()) { tavrel::log::set_sink_fd(fileno(file_)); }
    ~LogCapture() {
        // Sets the sink back to standard output before the file is closed, so the sink never holds
        // a closed descriptor.
        tavrel::log::set_sink_fd(1);
        std::fclose(file_);
    }
    std::string text() {
        std::string out;
        const int fd = fileno(file_);
        const off_t end = lseek(fd, 0, SEEK_END);
        out.resize(static_cast<std::size_t>(end));
        // The size comes from seeking to the end, and pread reads from offset 0 without moving the
        // position.
        if (end > 0) pread(fd, out.data(), out.size(), 0);
        return out;
    }

private:
    FILE* file_;
};
