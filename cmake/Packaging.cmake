# CPack: a Debian package on Linux; on Windows a zip of the flat folder and
# an MSI built from the same files (cmake/PackageMsi.cmake), all of the
# project's version. `cpack --preset linux-release` (or windows-release)
# writes them to <build>/packages.
set(CPACK_PACKAGE_NAME pellomar)
set(CPACK_PACKAGE_VENDOR pellomar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "pellomar developers <pellomar@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "smart-card device supervisor driven over standard input and output")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP External)
  set(CPACK_PACKAGE_FILE_NAME pellomar-${PROJECT_VERSION}-win64)
  set(CPACK_EXTERNAL_ENABLE_STAGING ON)
  set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/PackageMsi.cmake)
  set(CPACK_PELLOMAR_WXS ${CMAKE_CURRENT_LIST_DIR}/install/pellomar.wxs)
  set(CPACK_PELLOMAR_SIGN ${CMAKE_CURRENT_LIST_DIR}/Sign.cmake)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "pellomar starts a smart-card server as its child (or uses the system's\n"
    "pcscd), watches the first reader of a PC/SC library and reports the device\n"
    "state to the parent process that drives it; it propagates the token's\n"
    "certificates into the user's store. Includes pellomar-logread (log reader,\n"
    "key generator) and pellomar-certs.")
  # Depends: the Debian packages of the libraries the binaries link, found by
  # dpkg-shlibdeps, and pcsc-lite's client library, which the shipped
  # configuration names (loaded at run time, so no link shows it). The token's
  # PKCS#11 module is configured by the user, hence only suggested. The token
  # export runs p11-kit's server, and applications reach it through
  # p11-kit-client.so: recommended.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpcsclite1")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pcscd, p11-kit, p11-kit-modules")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "opensc-pkcs11")
  # The configuration in /etc is the administrator's: kept on upgrades,
  # removed on purge, with the key file that docs/configuration.md has made beside it.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/install/conffiles
      ${CMAKE_CURRENT_LIST_DIR}/install/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
