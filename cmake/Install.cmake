# Where `cmake --install` puts what ships: the GNU layout on Linux
# (bin/, share/doc/pellomar/), one flat folder on Windows. The executables'
# own CMakeLists install them to PELLOMAR_INSTALL_BINDIR.
include(GNUInstallDirs)
if(WIN32)
  set(PELLOMAR_INSTALL_BINDIR .)
  set(PELLOMAR_INSTALL_DOCDIR .)
  set(pellomar_example_config pellomar.exe.conf)
else()
  set(PELLOMAR_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
  set(PELLOMAR_INSTALL_DOCDIR ${CMAKE_INSTALL_DOCDIR})
  set(pellomar_example_config pellomar.conf)
endif()

if(WIN32)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/install/${pellomar_example_config} ${PROJECT_SOURCE_DIR}/README.md
          DESTINATION ${PELLOMAR_INSTALL_DOCDIR})
else()
  # The system's configuration, /etc/pellomar/pellomar.conf for the prefix
  # /usr (the package's conffile); nothing lies beside the programs.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${PELLOMAR_INSTALL_DOCDIR})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/install/${pellomar_example_config}
          DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/pellomar)
endif()
