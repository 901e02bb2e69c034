# pellomar_msi(<folder> <version> <wxs> <output>)
#
# Builds the installer <output> from the Windows files in <folder> with
# wixl and cmake/install/pellomar.wxs: <version> is the project's, four
# parts. wixl 0.101 leaves the File table's Version empty and builds every
# custom action as immediate or deferred, so msibuild completes the tables:
# the programs carry <version> (their version resource, cmake/Version.cmake),
# without the hash that only unversioned files have, and the rollback and
# commit actions get their types.
#
# Used by cmake/PackageMsi.cmake and, as a script, by scripts/packages.sh:
#   cmake -DMSI_FOLDER=... -DMSI_VERSION=... -DMSI_WXS=... -DMSI_OUTPUT=... -P cmake/Msi.cmake

# The custom action types that wixl 0.101 cannot write: a program named by a
# property (50), whose failure is ignored (64), deferred (1024), not
# impersonated (2048), and rollback (256) or commit (512).
set(PELLOMAR_MSI_ROLLBACK_TYPE 3442)
set(PELLOMAR_MSI_COMMIT_TYPE 3698)

function(pellomar_msi folder version wxs output)
  find_program(PELLOMAR_WIXL wixl)
  find_program(PELLOMAR_MSIBUILD msibuild)
  if(NOT PELLOMAR_WIXL OR NOT PELLOMAR_MSIBUILD)
    message(FATAL_ERROR "wixl or msibuild not found: the installer cannot be built (Debian packages wixl, msitools)")
  endif()

  # Windows Installer's limits (255.255.65535), with room for the next
  # release, which the Upgrade row names.
  if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "installer version '${version}' does not have four parts")
  endif()
  set(major ${CMAKE_MATCH_1})
  set(minor ${CMAKE_MATCH_2})
  set(patch ${CMAKE_MATCH_3})
  set(build ${CMAKE_MATCH_4})
  if(major GREATER 255 OR minor GREATER 255 OR patch GREATER 65534 OR build GREATER 65535)
    message(FATAL_ERROR "installer version '${version}' is beyond Windows Installer's 255.255.65534.65535")
  endif()
  math(EXPR next_patch "${patch} + 1")

  # The installed size in KiB, for the list of programs.
  file(GLOB files LIST_DIRECTORIES false ${folder}/*)
  set(bytes 0)
  foreach(file IN LISTS files)
    file(SIZE ${file} size)
    math(EXPR bytes "${bytes} + ${size}")
  endforeach()
  math(EXPR size_kb "(${bytes} + 1023) / 1024")

  execute_process(
    COMMAND "${PELLOMAR_WIXL}" --arch x64 --define Version=${version} --define Release=${major}.${minor}.${patch}
            --define NextRelease=${major}.${minor}.${next_patch} --define SizeKB=${size_kb} --output ${output} ${wxs}
    WORKING_DIRECTORY ${folder}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "wixl could not build ${output} (status ${status}):\n${out}")
  endif()

  set(queries)
  foreach(program pellomar.exe pellomar_logread.exe pellomar_certs.exe)
    list(APPEND queries -q "UPDATE `File` SET `Version` = '${version}', `Language` = '0' WHERE `File` = '${program}'"
         -q "DELETE FROM `MsiFileHash` WHERE `File_` = '${program}'")
  endforeach()
  list(APPEND queries
       -q "UPDATE `CustomAction` SET `Type` = ${PELLOMAR_MSI_ROLLBACK_TYPE} WHERE `Action` = 'RemoveCopiedConfiguration'"
       -q "UPDATE `CustomAction` SET `Type` = ${PELLOMAR_MSI_COMMIT_TYPE} WHERE `Action` = 'ForgetCopiedConfiguration'")
  execute_process(COMMAND "${PELLOMAR_MSIBUILD}" ${output} ${queries} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "msibuild could not complete ${output} (status ${status}):\n${out}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  pellomar_msi(${MSI_FOLDER} ${MSI_VERSION} ${MSI_WXS} ${MSI_OUTPUT})
endif()
