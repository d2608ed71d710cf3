# varo_service_module(<target> <factory symbol>): makes <target> (a MODULE
# library) a loadable ACE service module: <target>.so in <build>/lib beside
# libvaro_platform.so, which it finds through $ORIGIN (installed: from the
# modules folder, one below the library folder), exporting <factory symbol>
# alone. Hidden visibility is not enough for that: inline functions and
# template instances of ACE and the standard library keep their default
# visibility, so a version script hides them too.
function(varo_service_module target factory)
  file(RELATIVE_PATH libdir ${CMAKE_INSTALL_PREFIX}/${VARO_MODULE_INSTALL_DIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  string(REGEX REPLACE "/$" "" libdir "${libdir}")
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN/${libdir}"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  set(exports ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports)
  file(WRITE ${exports} "{\n  global: ${factory};\n  local: *;\n};\n")
  target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,--version-script=${exports})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${exports})
  target_link_libraries(${target} PRIVATE varo_platform PkgConfig::ACE)
  varo_warnings(${target})
endfunction()
