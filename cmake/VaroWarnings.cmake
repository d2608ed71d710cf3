# Warnings for our own targets only; system headers (ACE, pugixml, spdlog,
# gtest) come in through -isystem and stay quiet. VARO_WERROR (ON by default
# and in CI) makes them errors; switch it off to try a compiler newer than
# the one the tree is kept clean with. Clang also checks the lock
# annotations of KVThreadSafety.h (scripts/thread-safety).
function(varo_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic
    -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-align
    -Wformat=2 -Wimplicit-fallthrough)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  if(VARO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
