// Writing to the process's standard streams from the command line. Standard
// output is written through one buffered stream; a reader that closed the
// pipe makes every later write a silent success.
#pragma once

#include <string_view>

#include "cli/main/cli_error.h"

namespace tessel::cli {

// Writes all bytes to standard output; a broken pipe counts as success, any
// other failure is an I/O error. Does not add a line break.
CliStatus print_stdout(std::string_view bytes);
// True once a write found the reader gone.
bool stdout_is_closed();
// Writes the bytes and a line break.
CliStatus print_stdout_line(std::string_view bytes);
// Flushes standard output (before reading input or handing control back).
void flush_stdout();
// Writes to standard error, unbuffered; failures are ignored.
void print_stderr(std::string_view bytes);
void print_stderr_line(std::string_view bytes);

// True when the file descriptor is a terminal.
bool is_terminal(int fd);

}  // namespace tessel::cli
