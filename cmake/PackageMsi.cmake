# CPack's External generator runs this script on the staged files of the
# Windows build (the same files as the zip's, programs already signed when
# the keys are given): cmake/Msi.cmake builds pellomar-<version>-win64.msi
# from cmake/install/pellomar.wxs (its version the project's four parts), and the installer is signed as the
# programs are (cmake/Sign.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/Msi.cmake)
include(${CPACK_PELLOMAR_SIGN})

set(msi ${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi)
pellomar_msi(${CPACK_TEMPORARY_DIRECTORY} ${CPACK_PACKAGE_VERSION} ${CPACK_PELLOMAR_WXS} ${msi})
pellomar_sign(${msi})
set(CPACK_EXTERNAL_BUILT_PACKAGES ${msi})
