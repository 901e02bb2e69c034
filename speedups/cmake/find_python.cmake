# The one lookup of a Python interpreter of a given version, for the CMake
# build and the scripts alike (scripts/python310.sh runs this file):
#
#   include(cmake/find_python.cmake)              speedups_find_python(<out> <version>)
#   cmake -DVERSION=3.10 -P cmake/find_python.cmake    prints the path, or nothing
#
# A working interpreter of the version, as a full path, or "": the system's,
# one on PATH, or one of pyenv's (a pyenv shim only runs while its version is
# the selected one, so pyenv is asked for the version's own folder).
function(speedups_find_python out version)
    set(candidates /usr/bin/python${version} python${version})
    find_program(SPEEDUPS_PYENV pyenv)
    if(SPEEDUPS_PYENV)
        execute_process(COMMAND ${SPEEDUPS_PYENV} prefix ${version} RESULT_VARIABLE rc
                        OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(rc EQUAL 0)
            list(APPEND candidates ${prefix}/bin/python${version})
        endif()
    endif()
    foreach(candidate IN LISTS candidates)
        execute_process(COMMAND ${candidate} -c "import sys; print(sys.executable)" RESULT_VARIABLE rc
                        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(rc EQUAL 0 AND IS_ABSOLUTE "${path}")
            set(${out} ${path} PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(${out} "" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    speedups_find_python(found ${VERSION})
    if(found)
        execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${found})
    endif()
endif()
