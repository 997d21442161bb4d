// The fuzz targets are built by clang against the system's libfmt, which
// GCC built: the two compilers mangle the signature of fmt's
// detail::vformat_to<char> differently (the std::conditional in its format
// context), so spdlog's logging calls in the framework library find no
// definition at link time. This one instantiation compiles fmt's own
// definition under clang's name; every rivet fuzz target links it.
#include <fmt/format.h>

template void fmt::detail::vformat_to<char>(fmt::detail::buffer<char>&, fmt::basic_string_view<char>,
                                            fmt::basic_format_args<fmt::buffer_context<fmt::type_identity_t<char>>>,
                                            fmt::detail::locale_ref);
