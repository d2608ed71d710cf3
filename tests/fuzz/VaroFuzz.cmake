# VARO_FUZZ=ON builds the libFuzzer targets of tests/fuzz, and with them
# every library they reach, with clang's coverage instrumentation and
# ASan+UBSan: a fault in the platform is found only where the fuzzer sees
# the branches it takes.
option(VARO_FUZZ "Build the libFuzzer targets of tests/fuzz (clang only, ASan+UBSan)" OFF)
if(VARO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VARO_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++ in a build "
                        "directory of its own")
  endif()
  if(NOT VARO_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VARO_FUZZ brings ASan+UBSan itself: leave VARO_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  enable_testing()
endif()
