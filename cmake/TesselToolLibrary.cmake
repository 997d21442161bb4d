# tessel_tool_library(<target> LINKS <libs...>): one static library from every
# .cpp below the calling folder (tests, *_test.cpp, excluded), or an empty
# interface library while the folder has no sources yet.
#
# Under the Check build type the command line and the MCP framework and
# server compile at -Og: a quarter less compile time than -O1 for code whose
# work is parsing arguments and passing requests to the engine, which keeps
# -O1. -Og defines the same macros as -O1, so the engine's precompiled header
# still serves them. Release builds compile them as the engine.
function(tessel_tool_library target)
  cmake_parse_arguments(ARG "" "" "LINKS;PRIVATE_LINKS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  # Judged on the path below the folder: the checkout's own path may hold
  # any of these names.
  set(kept)
  foreach(source ${sources})
    file(RELATIVE_PATH relative "${CMAKE_CURRENT_SOURCE_DIR}" "${source}")
    if(NOT relative MATCHES "_test\\.cpp$" AND NOT relative MATCHES "(^|/)fuzz/")
      list(APPEND kept ${source})
    endif()
  endforeach()
  set(sources ${kept})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/..")
    target_link_libraries(${target} PUBLIC ${ARG_LINKS} PRIVATE tessel_warnings ${ARG_PRIVATE_LINKS})
    tessel_speed_up(${target})
    tessel_reuse_pch(${target} FROM tessel_core)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Check>:-Og>)
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_LINKS})
  endif()
endfunction()
