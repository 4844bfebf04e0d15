/*
 * Writes whole lines to file descriptors under one mutex, so concurrent lines never interleave.
 */
#include "common/out.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace tavrel::out {

namespace {
std::mutex g_mutex;

void write_line(int fd, std::string_view line) {
    std::string s(line);
    s += '\n';
    // Line and newline are joined first so both go out under one lock.
    write_all(fd, s);
}
}  // namespace

void write_all(int fd, std::string_view text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Any other error drops the rest of the text silently.
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void stdout_line(std::string_view line) { write_line(1, line); }
void stderr_line(std::string_view line) { write_line(2, line); }

}  // namespace tavrel::out
