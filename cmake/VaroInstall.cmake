# cmake --install: the platform library and its headers for components built
# outside this tree (find_package(Varo CONFIG) or pkg-config varo), the
# bridge and the example components as loadable modules, varo-host and varo.
include(CMakePackageConfigHelpers)

# Checked before anything is copied: a build of only some targets (the
# demo builds five) would otherwise leave a prefix half filled when the
# first missing file stops the install.
set(varo_installed_targets varo_platform varoSvc2 varoEcho varoErrorHook varoDemoClient varoAdminGateway varo-host varo)
set(varo_installed_files)
foreach(target IN LISTS varo_installed_targets)
  list(APPEND varo_installed_files "$<TARGET_FILE:${target}>")
endforeach()
install(CODE "
  set(missing)
  foreach(file ${varo_installed_files})
    if(NOT EXISTS \"\${file}\")
      list(APPEND missing \"\${file}\")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing \"\n  \" shown)
    message(FATAL_ERROR \"Nothing was installed: these files are not built yet:\n  \${shown}\nBuild everything first (cmake --build ${CMAKE_BINARY_DIR}), then install.\")
  endif()" ALL_COMPONENTS)

set(VARO_INCLUDE_INSTALL_DIR ${CMAKE_INSTALL_INCLUDEDIR}/varo)
set(VARO_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Varo)

# Varo::support: the support headers, with the platform library that
# defines what two of them declare (CNXException's members and type
# information, the error codes of KVErrorCodes.h): the headers alone
# compile a module that then fails to link, or to load. The support target
# therefore brings the whole of the platform's interface.
add_library(varo_support_package INTERFACE)
target_link_libraries(varo_support_package INTERFACE varo_platform)
set_target_properties(varo_support_package PROPERTIES EXPORT_NAME support)

install(TARGETS varo_support_package varo_platform EXPORT VaroTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)

# The support headers and the platform's public ones. Left out: the
# transports' insides, and the two headers that include pugixml and spdlog,
# which a component never sees.
install(DIRECTORY include/ DESTINATION ${VARO_INCLUDE_INSTALL_DIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h")
install(DIRECTORY platform/ DESTINATION ${VARO_INCLUDE_INSTALL_DIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h"
  PATTERN "messaging/inproc" EXCLUDE
  PATTERN "messaging/nats" EXCLUDE
  PATTERN "trace/CTraceRegistry.h" EXCLUDE
  PATTERN "xml/CNXXMLTree.h" EXCLUDE)

install(TARGETS varoSvc2 varoEcho varoErrorHook varoDemoClient varoAdminGateway
  LIBRARY DESTINATION ${VARO_MODULE_INSTALL_DIR} COMPONENT runtime)

file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
string(REGEX REPLACE "/$" "" bin_to_lib "${bin_to_lib}")
# Both link the platform library.
set_target_properties(varo varo-host PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
install(TARGETS varo-host varo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(EXPORT VaroTargets NAMESPACE Varo:: DESTINATION ${VARO_CMAKE_INSTALL_DIR} COMPONENT development)
configure_package_config_file(cmake/package/VaroConfig.cmake.in ${CMAKE_BINARY_DIR}/package/VaroConfig.cmake
  INSTALL_DESTINATION ${VARO_CMAKE_INSTALL_DIR}
  PATH_VARS VARO_MODULE_INSTALL_DIR)
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/VaroConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/VaroConfig.cmake ${CMAKE_BINARY_DIR}/package/VaroConfigVersion.cmake
  DESTINATION ${VARO_CMAKE_INSTALL_DIR} COMPONENT development)

# pkg-config: the paths are relative to where the file lands, so that an
# installed tree can be moved or installed with --prefix.
file(RELATIVE_PATH pc_to_prefix ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(cmake/package/varo.pc.in ${CMAKE_BINARY_DIR}/package/varo.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/varo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The systemd unit of varo-host, with the paths of the prefix given at
# install time (cmake --install --prefix); its settings are the file
# default/varo-host of the packaging (cmake/VaroPackaging.cmake).
install(CODE "
  set(VARO_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(VARO_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  endif()
  # Where the packaging puts the settings file: /etc under /usr (as
  # GNUInstallDirs has it), inside the prefix anywhere else.
  set(VARO_SYSCONFDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}\")
  if(\"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")
    set(VARO_SYSCONFDIR /etc)
  endif()
  configure_file(\"${CMAKE_SOURCE_DIR}/examples/systemd/varo-host.service.in\"
                 \"${CMAKE_BINARY_DIR}/package/systemd/varo-host.service\" @ONLY)
  file(INSTALL \"${CMAKE_BINARY_DIR}/package/systemd/varo-host.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
" COMPONENT runtime)
