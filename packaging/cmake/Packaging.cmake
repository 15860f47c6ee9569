# Installation layout and the Debian package.
#
#   cmake --install BUILD          the three programs in <prefix>/bin, the
#                                  systemd unit in <prefix>/lib/systemd/system,
#                                  the settings file in <sysconfdir>/tessaline
#   cpack -G DEB --config BUILD/CPackConfig.cmake
#                                  tessaline-data_<version>_<arch>.deb
#
# The prefix defaults to /usr (sysconfdir /etc), the layout of a Debian
# package; the unit names the programs and the settings file by their
# installed paths, so a build configured with another prefix installs and
# packages a consistent tree under that prefix. Included before the
# programs' folders: their install() rules use the directories set here and
# the component "runtime", which is what the package holds.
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

# The Debian package: the component "runtime" only (libraries and headers
# that other folders install for developers stay out of it).
set(CPACK_PACKAGE_NAME tessaline-data)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tessaline")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Tessaline Data Service: file-data chunks in cloud object storage")
set(CPACK_PACKAGE_DESCRIPTION
    "The data service of a cloud-tiering product: it stores file-data chunks as objects in S3,
Google Cloud Storage or Azure Blob Storage, records them in MariaDB/MySQL or SQL Server, serves
them back verified and deletes them by use count. With the operator tool tessaline-admin and the
agent tool tessaline-agent.")
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};runtime;/")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tessaline developers <tessaline@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link, found by dpkg-shlibdeps (dpkg-dev) when it
# is installed; the system's trusted authorities for the cloud stores' TLS.
find_program(TESSALINE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TESSALINE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps not found: the package will not list its libraries")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, passwd")
# Maintainer scripts (the service's user, systemd reloads) and the settings
# file kept as a configuration file across upgrades.
configure_file(${TESSALINE_PACKAGING_DIR}/debian/conffiles.in
               ${PROJECT_BINARY_DIR}/packaging/debian/conffiles @ONLY)
configure_file(${TESSALINE_PACKAGING_DIR}/debian/postinst.in
               ${PROJECT_BINARY_DIR}/packaging/debian/postinst @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/debian/conffiles ${PROJECT_BINARY_DIR}/packaging/debian/postinst
    ${TESSALINE_PACKAGING_DIR}/debian/prerm ${TESSALINE_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
