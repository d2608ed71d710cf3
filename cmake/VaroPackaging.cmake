# Debian packages, by CPack from the install components: `varo` (runtime:
# the programs, the platform library, the module and the example
# components, the man pages, the default settings under /etc) and
# `varo-dev` (headers, CMake package, pkg-config file). scripts/package
# builds them with the prefix /usr that Debian packages install to.

# Man pages and the changelog go compressed, as Debian's tools expect; -n
# keeps the build time out of the archive, so two builds give one file.
set(VARO_PACKAGE_STAGE ${CMAKE_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${VARO_PACKAGE_STAGE})
set(VARO_MODULE_DIR ${CMAKE_INSTALL_FULL_LIBDIR}/varo)
set(VARO_ENV_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/varo-host)
set(VARO_VERSION ${PROJECT_VERSION})
function(varo_gzip_file source target)
  add_custom_command(OUTPUT ${target}
    COMMAND gzip -9nc ${source} > ${target}
    DEPENDS ${source} VERBATIM)
endfunction()
set(varo_compressed)
foreach(page varo-host varo)
  configure_file(docs/man/${page}.1 ${VARO_PACKAGE_STAGE}/${page}.1 @ONLY)
  varo_gzip_file(${VARO_PACKAGE_STAGE}/${page}.1 ${VARO_PACKAGE_STAGE}/${page}.1.gz)
  list(APPEND varo_compressed ${VARO_PACKAGE_STAGE}/${page}.1.gz)
endforeach()
varo_gzip_file(${CMAKE_SOURCE_DIR}/packaging/changelog ${VARO_PACKAGE_STAGE}/changelog.gz)
list(APPEND varo_compressed ${VARO_PACKAGE_STAGE}/changelog.gz)
add_custom_target(varo_package_files ALL DEPENDS ${varo_compressed})

install(FILES ${VARO_PACKAGE_STAGE}/varo-host.1.gz ${VARO_PACKAGE_STAGE}/varo.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
# Under /usr the settings belong in /etc, outside the prefix: an absolute
# destination, which CPack stages below its DESTDIR. Elsewhere (an install
# under /usr/local or a scratch prefix) they stay inside the prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(varo_env_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default)
  set(CPACK_SET_DESTDIR ON)
else()
  set(varo_env_dir ${CMAKE_INSTALL_SYSCONFDIR}/default)
endif()
install(FILES packaging/varo-host.default DESTINATION ${varo_env_dir} RENAME varo-host COMPONENT runtime)
foreach(component_package runtime:varo development:varo-dev)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES packaging/copyright ${VARO_PACKAGE_STAGE}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME varo)
set(CPACK_PACKAGE_VENDOR "The varoSvc2 developers")
set(CPACK_PACKAGE_CONTACT "The varoSvc2 developers <varo-dev@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where dpkg-shlibdeps finds the platform library of the package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME varo)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME varo-dev)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS nats-server)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "varo (= ${PROJECT_VERSION}), libace-dev, libpugixml-dev, libspdlog-dev, libfmt-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# dpkg keeps an operator's edits of the settings file through upgrades.
configure_file(packaging/conffiles.in ${VARO_PACKAGE_STAGE}/conffiles @ONLY)
# The platform library in the linker's own folders: the cache is renewed
# by dpkg's trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${VARO_PACKAGE_STAGE}/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/triggers)
# The first line is the summary; CPack indents the rest by one space, and
# a lone "." is a blank line of the long description.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"bridge between a NATS message bus and an ACE host's dispatcher
varoSvc2 is a service module that an ACE host loads: messages that arrive
on the bus reach the handlers that components registered with the host's
dispatcher, and messages the components hand over go out on the bus.
.
This package holds the host varo-host, the command-line client varo, the
platform library, the varoSvc2 module and the example components.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
"development files for varoSvc2 components
The headers of the varoSvc2 platform and support library, its CMake
package (find_package(Varo)) and its pkg-config file, for building
components that varo-host loads beside varoSvc2.")
include(CPack)
