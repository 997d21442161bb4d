# tessel_tool_library(<target> LINKS <libs...>): one static library from every
# .cpp below the calling folder (tests, *_test.cpp, excluded), or an empty
# interface library while the folder has no sources yet.
# Under the Check build type they compile at -Og, as the engine does.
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
    tessel_compile_lightly(${target})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_LINKS})
  endif()
endfunction()
