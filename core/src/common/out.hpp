// Report and warning lines written straight to standard output or standard error, outside the log
// filter. Writes go to the file descriptors, one write per line, so lines of concurrent writers never
// interleave inside a line.
#pragma once

#include <string_view>

namespace tavrel::out {

// Writes all of `text` to `fd` (retrying short writes and interrupts) under one process-wide lock.
void write_all(int fd, std::string_view text);

void stdout_line(std::string_view line);  // appends "\n"
void stderr_line(std::string_view line);  // appends "\n"

}  // namespace tavrel::out
