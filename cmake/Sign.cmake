# pellomar_sign(<file>)
#
# Gives a Windows program or installer an Authenticode signature (SHA-256)
# with osslsigncode, in place, when the environment names a key and its
# certificate: PELLOMAR_SIGN_KEY (a PEM private key without a pass phrase)
# and PELLOMAR_SIGN_CERT (the PEM certificate, optionally followed by its
# chain). Without either the file stays unsigned and a line says so. Run at
# install and packaging time (`cmake --install`, cpack), never at build time.
function(pellomar_sign file)
  set(key "$ENV{PELLOMAR_SIGN_KEY}")
  set(cert "$ENV{PELLOMAR_SIGN_CERT}")
  if(key STREQUAL "" AND cert STREQUAL "")
    message(STATUS "Not signed (PELLOMAR_SIGN_KEY and PELLOMAR_SIGN_CERT are not set): ${file}")
    return()
  endif()
  if(key STREQUAL "" OR cert STREQUAL "")
    message(FATAL_ERROR "PELLOMAR_SIGN_KEY and PELLOMAR_SIGN_CERT name the key and the certificate together; "
                        "only one of them is set")
  endif()
  find_program(PELLOMAR_OSSLSIGNCODE osslsigncode)
  if(NOT PELLOMAR_OSSLSIGNCODE)
    message(FATAL_ERROR "osslsigncode not found: ${file} cannot be signed (Debian package osslsigncode)")
  endif()
  # The signature goes into a new file that then replaces the unsigned one,
  # so that a failure leaves no half-signed file behind.
  set(signed "${file}.signed")
  file(REMOVE "${signed}")
  get_filename_component(name "${file}" NAME)
  execute_process(
    COMMAND "${PELLOMAR_OSSLSIGNCODE}" sign -certs "${cert}" -key "${key}" -h sha256 -n "${name}" -in "${file}"
            -out "${signed}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    file(REMOVE "${signed}")
    message(FATAL_ERROR "osslsigncode could not sign ${file} (status ${status}):\n${output}")
  endif()
  file(RENAME "${signed}" "${file}")
  message(STATUS "Signed: ${file}")
endfunction()
