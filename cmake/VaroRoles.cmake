# varo_role(<target> [HEADERS <folder>] SOURCES <files>...): one role of the
# platform as an object library, linked into libvaro_platform.so beside the
# others, so that the process-wide singletons still exist once while each
# role states what it builds on with target_link_libraries of its own.
#
# A role sees the headers of the roles it links and no others. Its headers
# are included as "<folder>/X.h"; platform/ as an include folder would show
# every role to every other, so each role with HEADERS is given a folder
# that holds a link to its own folder alone (<build>/roles/<folder>), and a
# role that includes another it does not link fails to compile. The macro
# prefix map keeps __FILE__ of a header reached through that link as it is
# in the tree (platform/<folder>/X.h), which trace locations show; it is a
# usage requirement, as the link is, so the roles that include the header
# map it too.
function(varo_role target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "HEADERS" "SOURCES")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "varo_role(${target}): no SOURCES given")
  endif()
  add_library(${target} OBJECT ${arg_SOURCES})
  if(arg_HEADERS)
    set(root ${CMAKE_BINARY_DIR}/roles/${arg_HEADERS})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/platform/${arg_HEADERS} ${root}/${arg_HEADERS} SYMBOLIC)
    target_include_directories(${target} PUBLIC ${root})
    target_compile_options(${target} PUBLIC "-fmacro-prefix-map=${root}/=platform/")
  endif()
  target_link_libraries(${target} PUBLIC varo_support)
  varo_warnings(${target})
  target_link_libraries(varo_platform PRIVATE ${target})
endfunction()
