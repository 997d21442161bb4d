// The formatting engine behind fmt::format_to lives in the fmt library, which
// compiles it once. Without this declaration every batch that formats into a
// buffer compiled its own copy (the parser of format strings, every integer
// and float writer) and the linker kept one.
#pragma once

#include <fmt/core.h>

extern template void fmt::detail::vformat_to<char>(fmt::detail::buffer<char>& buf, fmt::string_view format,
                                                   fmt::basic_format_args<FMT_BUFFER_CONTEXT(char)> args,
                                                   fmt::detail::locale_ref loc);
