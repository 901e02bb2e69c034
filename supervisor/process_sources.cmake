# The unit tests of the server processes and the single-instance guard.
# Included by this folder's CMakeLists.txt. The tests compile the sources
# themselves, with a recording log in place of pm_log; on Windows a helper
# program beside them serves as the server and as the second process.
set(process_dir ${CMAKE_CURRENT_LIST_DIR})
if(WIN32)
  set(process_os win32)
  set(process_libraries advapi32)
else()
  set(process_os posix)
  set(process_libraries)
endif()
set(process_sources
  ${process_dir}/servers.cpp
  ${process_dir}/servers_${process_os}.cpp
  ${process_dir}/instance_${process_os}.cpp)
set(process_test_support
  ${process_dir}/servers_test_log.cpp
  ${process_dir}/servers_test_support_${process_os}.cpp)
set(process_tests servers_test instance_test)
pellomar_unit_test(servers_test
  ${process_dir}/servers_test.cpp ${process_dir}/servers_${process_os}_test.cpp
  ${process_sources} ${process_test_support})
pellomar_unit_test(instance_test ${process_dir}/instance_test.cpp ${process_sources} ${process_test_support})
if(WIN32)
  add_executable(servers_test_helper ${process_dir}/servers_test_helper.cpp ${process_sources} ${process_test_support})
  list(APPEND process_tests servers_test_helper)
endif()
foreach(target IN LISTS process_tests)
  target_include_directories(${target} PRIVATE ${process_dir}/..)
  target_link_libraries(${target} PRIVATE ${process_libraries})
endforeach()
if(WIN32)
  add_dependencies(servers_test servers_test_helper)
  add_dependencies(instance_test servers_test_helper)
endif()
