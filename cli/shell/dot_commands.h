// What one cleaned shell input does: a dot command (help, quit, output
// settings, catalogue listings, script, save, CSV import) or a Cypher
// statement.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/shell/repl.h"

namespace tessel::cli {

// False only for the quit words.
bool dispatch_shell_line(ShellState& state, std::string_view text);

// The statements of a script: cut at each ";" outside quotes; without any
// such ";", one statement per non-empty line not starting with "//".
std::vector<std::string> split_script_statements(std::string_view text);

// The help text, one line each, with the line breaks.
std::string shell_help_text();

void save_command(ShellState& state, std::string_view argument);
void read_command(ShellState& state, std::string_view argument);
void import_csv_command(ShellState& state, std::string_view arguments);

}  // namespace tessel::cli
