# Compiler launcher, warnings and sanitizer switches shared by every target.

if(TESSEL_CCACHE)
  find_program(TESSEL_CCACHE_PROGRAM ccache)
  if(TESSEL_CCACHE_PROGRAM)
    # A clone in another folder hits the same cache: paths are made relative
    # to the source root, the working directory is left out of the hash, and
    # a precompiled header is hashed by what it was built from (its bytes
    # differ between any two builds; see cmake/ccache-compile).
    set(_tessel_launcher
        ${CMAKE_COMMAND} -E env
        "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros
        CCACHE_PCH_EXTCSUM=1
        ${CMAKE_SOURCE_DIR}/cmake/ccache-compile ${TESSEL_CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_tessel_launcher})
    set(CMAKE_C_COMPILER_LAUNCHER ${_tessel_launcher})
  endif()
endif()

add_library(tessel_warnings INTERFACE)
target_compile_options(tessel_warnings INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# GCC collects its own garbage every time its heap grows by a third; letting
# it grow to 1 GB first saves about a tenth of each large unity batch's
# compile time for a little more memory per job.
add_compile_options("$<$<CXX_COMPILER_ID:GNU>:SHELL:--param ggc-min-expand=100>"
                    "$<$<CXX_COMPILER_ID:GNU>:SHELL:--param ggc-min-heapsize=1048576>")
# gold links the test binaries and the module in about a quarter of the
# default linker's time (the engine's test binary: 13 s against 3 s).
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=gold" TESSEL_HAVE_GOLD_LINKER)
if(TESSEL_HAVE_GOLD_LINKER AND NOT TESSEL_FUZZ)
  add_link_options(-fuse-ld=gold)
endif()
# Source paths in __FILE__ and debug info are relative to the source root, so
# internal-error locations read "core/..." and objects are the same in any clone.
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=")

if(TESSEL_SANITIZE AND TESSEL_TSAN)
  message(FATAL_ERROR "TESSEL_SANITIZE and TESSEL_TSAN cannot be combined")
endif()
if(TESSEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TESSEL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(TESSEL_FUZZ)
  # The fuzz targets run under AddressSanitizer and UndefinedBehaviorSanitizer;
  # undefined behaviour stops the run like a crash.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
