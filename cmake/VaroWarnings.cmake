# Warnings as errors for our own targets only; system headers (ACE, pugixml,
# spdlog, gtest) come in through -isystem and stay quiet.
function(varo_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Werror
    -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-align
    -Wformat=2 -Wimplicit-fallthrough)
endfunction()
