# Installation layout and the Debian packages.
#
#   cmake --install BUILD          the three programs in <prefix>/bin, their
#                                  manual pages, the systemd unit in
#                                  <prefix>/lib/systemd/system, the settings
#                                  file in <sysconfdir>/tessaline
#   cpack -G DEB --config BUILD/CPackConfig.cmake
#                                  tessaline-data_<version>_<arch>.deb (the
#                                  service and tessaline-admin) and
#                                  tessaline-agent_<version>_<arch>.deb
#
# The prefix defaults to /usr (sysconfdir /etc), the layout of a Debian
# package; the unit names the programs and the settings file by their
# installed paths, so a build configured with another prefix installs and
# packages a consistent tree under that prefix. Included before the
# programs' folders: their install() rules use the directories set here and
# the components "runtime" (the package tessaline-data) and "agent" (the
# package tessaline-agent), which are what the packages hold.
include_guard(GLOBAL)

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(TESSALINE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
set(TESSALINE_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(TESSALINE_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/tessaline)
set(TESSALINE_ENV_FILE ${TESSALINE_CONFIG_DIR}/tessaline-data.env)
set(TESSALINE_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)

# The unit and the settings file.
configure_file(${TESSALINE_PACKAGING_DIR}/tessaline-data.service.in
               ${PROJECT_BINARY_DIR}/packaging/tessaline-data.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/tessaline-data.service
        DESTINATION ${TESSALINE_UNIT_DIR} COMPONENT runtime)
# It may hold the configuration store's password: root and the group of the
# service only (the package's postinst sets the group).
install(FILES ${TESSALINE_PACKAGING_DIR}/tessaline-data.env DESTINATION ${TESSALINE_CONFIG_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT runtime)

# What each package holds besides its programs: the copyright file, the
# changelog made from CHANGELOG.md, and lintian's overrides (each with its
# reason) where the package has any.
set(TESSALINE_PACKAGE_MAINTAINER "Tessaline developers <maintainers@tessaline.example>"
    CACHE STRING "Maintainer field and changelog signature of the Debian packages")
find_package(Python3 REQUIRED COMPONENTS Interpreter)
configure_file(${TESSALINE_PACKAGING_DIR}/debian/copyright.in
               ${PROJECT_BINARY_DIR}/packaging/debian/copyright @ONLY)
function(tessaline_package_files package component)
  set(doc ${CMAKE_INSTALL_DATADIR}/doc/${package})
  set(changelog ${PROJECT_BINARY_DIR}/packaging/${package}/changelog.gz)
  add_custom_command(
    OUTPUT ${changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging/${package}
    COMMAND ${Python3_EXECUTABLE} ${TESSALINE_PACKAGING_DIR}/debian/changelog.py
            ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${package} ${PROJECT_VERSION}
            ${TESSALINE_PACKAGE_MAINTAINER} ${changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${TESSALINE_PACKAGING_DIR}/debian/changelog.py
    COMMENT "Changelog of ${package}"
    VERBATIM)
  add_custom_target(${package}-changelog ALL DEPENDS ${changelog})
  install(FILES ${PROJECT_BINARY_DIR}/packaging/debian/copyright ${changelog} DESTINATION ${doc}
          COMPONENT ${component})
  set(overrides ${TESSALINE_PACKAGING_DIR}/debian/lintian-overrides/${package})
  if(EXISTS ${overrides})
    install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
            COMPONENT ${component})
  endif()
endfunction()
tessaline_package_files(tessaline-data runtime)
tessaline_package_files(tessaline-agent agent)

# Manual pages made from each program's --help and --version by help2man
# once the program is built: the service in section 8, the tools in 1.
find_program(TESSALINE_HELP2MAN help2man)
if(NOT TESSALINE_HELP2MAN)
  message(WARNING "help2man not found: no manual pages (scripts/install-deps.sh installs it)")
endif()
function(tessaline_man_page target section component description)
  if(NOT TESSALINE_HELP2MAN)
    return()
  endif()
  set(page ${PROJECT_BINARY_DIR}/packaging/man/${target}.${section})
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging/man
    # The date of the page is the changelog's, not the build's, so that a
    # rebuild gives the same page.
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${TESSALINE_RELEASE_EPOCH}
            ${TESSALINE_HELP2MAN} --no-info --no-discard-stderr --section=${section}
            --name=${description} --output=${page} $<TARGET_FILE:${target}>
    COMMAND gzip -9nf ${page}
    DEPENDS ${target}
    COMMENT "Manual page ${target}(${section})"
    VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${component})
endfunction()
# The newest release's date in CHANGELOG.md, as seconds since the epoch.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md TESSALINE_RELEASE_HEADING
     REGEX "^## [^ ]+ \\([0-9-]+\\)" LIMIT_COUNT 1)
string(REGEX REPLACE ".*\\(([0-9-]+)\\).*" "\\1" TESSALINE_RELEASE_DATE
       "${TESSALINE_RELEASE_HEADING}")
string(TIMESTAMP TESSALINE_RELEASE_EPOCH "%s" UTC)
if(TESSALINE_RELEASE_DATE MATCHES "^[0-9]+-[0-9]+-[0-9]+$")
  execute_process(COMMAND date -u -d "${TESSALINE_RELEASE_DATE}" +%s
                  OUTPUT_VARIABLE TESSALINE_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
tessaline_man_page(tessaline-data 8 runtime "data service of the Tessaline cloud-tiering product")
tessaline_man_page(tessaline-admin 1 runtime "operator tool of the Tessaline Data Service")
tessaline_man_page(tessaline-agent 1 agent "agent tool of the Tessaline Data Service")

# The Debian packages, one per component: the service with the operator tool,
# and the agent on its own, for the file servers, which run no service.
# Libraries and headers that other folders install for developers are in no
# component packaged here.
set(CPACK_PACKAGE_NAME tessaline)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tessaline")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime agent)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME tessaline-data)
set(CPACK_DEBIAN_AGENT_PACKAGE_NAME tessaline-agent)
# The first line is the summary; the rest at most 80 columns a line.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "data service of the Tessaline cloud-tiering product
The Tessaline Data Service stores file-data chunks as objects in S3,
Google Cloud Storage or Azure Blob Storage, records them in MariaDB/MySQL
or SQL Server, serves them back verified and deletes them by use count.
This package holds the service with its systemd unit and the operator tool
tessaline-admin.")
set(CPACK_DEBIAN_AGENT_DESCRIPTION
    "agent tool of the Tessaline Data Service
tessaline-agent cuts files into chunks and uploads them to the Tessaline
Data Service, downloads them back by their manifest and deletes them, as a
file-server agent does.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TESSALINE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link, found by dpkg-shlibdeps (dpkg-dev) when it
# is installed: each package depends on what its own programs link.
find_program(TESSALINE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TESSALINE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps not found: the packages will not list their libraries")
endif()
# The service: the system's trusted authorities for the cloud stores' TLS,
# useradd for its user (deb-systemd-helper, for its unit, is in an essential
# package); SQL Server through the FreeTDS ODBC driver, which is loaded at run
# time and only for that database.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "ca-certificates, passwd")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS tdsodbc)
# Maintainer scripts (the service's user, the unit through deb-systemd-helper)
# and the settings file kept as a configuration file across upgrades.
configure_file(${TESSALINE_PACKAGING_DIR}/debian/conffiles.in
               ${PROJECT_BINARY_DIR}/packaging/debian/conffiles @ONLY)
configure_file(${TESSALINE_PACKAGING_DIR}/debian/postinst.in
               ${PROJECT_BINARY_DIR}/packaging/debian/postinst @ONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/debian/conffiles ${PROJECT_BINARY_DIR}/packaging/debian/postinst
    ${TESSALINE_PACKAGING_DIR}/debian/prerm ${TESSALINE_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
