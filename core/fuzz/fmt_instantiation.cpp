// The one formatting routine the fuzz targets reach through the shared fmt
// library, instantiated here: clang names this instantiation differently
// from the compiler that built the library, so a link that finds no copy of
// it in the engine's objects would fail.
#include <fmt/format.h>

template void fmt::detail::vformat_to<char>(fmt::detail::buffer<char>&, fmt::basic_string_view<char>,
                                            fmt::basic_format_args<fmt::buffer_context<char>>, fmt::detail::locale_ref);
