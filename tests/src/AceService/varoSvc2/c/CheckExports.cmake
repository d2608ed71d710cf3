# Fails unless the dynamic symbol table of MODULE defines _make_varoSvc2 and
# nothing else. Run as: cmake -DMODULE=<file> -DNM=<nm> -P CheckExports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm -D --defined-only ${MODULE} failed (${status}); is binutils installed?")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names "")
foreach(line ${lines})
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names ${name})
endforeach()
if(NOT names STREQUAL "_make_varoSvc2")
  message(FATAL_ERROR "${MODULE} must export only _make_varoSvc2; its defined dynamic symbols are: ${names}")
endif()
