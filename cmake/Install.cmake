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

# The README's pages, beside it in docs/ as in the tree, so that its links
# hold (cmake/install/pellomar.wxs and scripts/packages.sh list them too).
set(pellomar_doc_pages)
foreach(page architecture configuration control-channel kit linux propagation testing windows)
  list(APPEND pellomar_doc_pages ${PROJECT_SOURCE_DIR}/docs/${page}.md)
endforeach()
install(FILES ${pellomar_doc_pages} DESTINATION ${PELLOMAR_INSTALL_DOCDIR}/docs)

if(WIN32)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/install/${pellomar_example_config} ${PROJECT_SOURCE_DIR}/README.md
          DESTINATION ${PELLOMAR_INSTALL_DOCDIR})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/install/copyright DESTINATION ${PELLOMAR_INSTALL_DOCDIR} RENAME LICENSE.txt)
else()
  # The system's configuration, /etc/pellomar/pellomar.conf for the prefix
  # /usr (the package's conffile); nothing lies beside the programs.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${PELLOMAR_INSTALL_DOCDIR})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/install/${pellomar_example_config}
          DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/pellomar)

  # Manual pages (man(7) sources in docs/man) and the Debian changelog,
  # compressed as Debian keeps them; made again when a source changes.
  set(pellomar_compressed)
  foreach(source ${PROJECT_SOURCE_DIR}/docs/man/pellomar.1 ${PROJECT_SOURCE_DIR}/docs/man/pellomar-logread.1
                 ${PROJECT_SOURCE_DIR}/docs/man/pellomar-certs.1 ${PROJECT_SOURCE_DIR}/docs/man/pellomar.conf.5
                 ${CMAKE_CURRENT_LIST_DIR}/install/changelog)
    get_filename_component(name ${source} NAME)
    set(compressed ${CMAKE_BINARY_DIR}/install/${name}.gz)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install)
    execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${compressed} COMMAND_ERROR_IS_FATAL ANY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    list(APPEND pellomar_compressed ${compressed})
  endforeach()
  list(POP_BACK pellomar_compressed changelog conf_page)
  install(FILES ${pellomar_compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${conf_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/parent.py DESTINATION ${PELLOMAR_INSTALL_DOCDIR}/examples)
  install(FILES ${changelog} ${CMAKE_CURRENT_LIST_DIR}/install/copyright DESTINATION ${PELLOMAR_INSTALL_DOCDIR})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/install/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME pellomar)

  # pellomar-certs clean at every log-in: a systemd user unit, enabled for
  # every user, and an XDG autostart entry for sessions without systemd
  # (hidden where the unit runs). The unit's folder is systemd's, not the
  # prefix's.
  foreach(name pellomar-certs-clean.service pellomar-certs-clean.desktop)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/install/${name}.in ${CMAKE_BINARY_DIR}/install/${name} @ONLY)
  endforeach()
  install(FILES ${CMAKE_BINARY_DIR}/install/pellomar-certs-clean.service DESTINATION lib/systemd/user)
  file(CREATE_LINK ../pellomar-certs-clean.service ${CMAKE_BINARY_DIR}/install/pellomar-certs-clean.service.link
       SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/install/pellomar-certs-clean.service.link
          DESTINATION lib/systemd/user/default.target.wants RENAME pellomar-certs-clean.service)
  install(FILES ${CMAKE_BINARY_DIR}/install/pellomar-certs-clean.desktop
          DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart)
endif()

# What happens to the installed programs after the programs' own install
# rules (call it after them). Windows: each is signed when the environment
# names a key and certificate (cmake/Sign.cmake), so the zip and the
# installer ship signed programs. A Linux release: they lose the compiler's
# .comment section (the C runtime's start files bring it), as Debian's own
# packages do.
function(pellomar_release_programs)
  if(WIN32)
    foreach(program pellomar pellomar-logread pellomar-certs)
      set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${PELLOMAR_INSTALL_BINDIR}/${program}.exe")
      install(CODE "include(\"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Sign.cmake\")\npellomar_sign(\"${installed}\")")
    endforeach()
    return()
  endif()
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    return()
  endif()
  foreach(program pellomar pellomar-logread pellomar-certs)
    set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${PELLOMAR_INSTALL_BINDIR}/${program}")
    install(CODE "execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment \"${installed}\" COMMAND_ERROR_IS_FATAL ANY)")
  endforeach()
endfunction()
