# CPack's External generator runs this script on the staged files of the
# Windows build (the same files as the zip's, programs already signed when
# the keys are given): wixl builds pellomar-<version>-win64.msi from
# cmake/install/pellomar.wxs, and the installer is signed as the programs are
# (cmake/Sign.cmake).
find_program(PELLOMAR_WIXL wixl)
if(NOT PELLOMAR_WIXL)
  message(FATAL_ERROR "wixl not found: the installer cannot be built (Debian package wixl)")
endif()
include(${CPACK_PELLOMAR_SIGN})

set(msi ${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi)
execute_process(
  COMMAND "${PELLOMAR_WIXL}" --arch x64 --define Version=${CPACK_PELLOMAR_MSI_VERSION} --output ${msi}
          ${CPACK_PELLOMAR_WXS}
  WORKING_DIRECTORY ${CPACK_TEMPORARY_DIRECTORY}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wixl could not build ${msi} (status ${status}):\n${output}")
endif()
pellomar_sign(${msi})
set(CPACK_EXTERNAL_BUILT_PACKAGES ${msi})
