# ruvo_add_test(NAME [OWN_MAIN] SOURCES src... LIBS lib... [ENV VAR=VALUE...])
# One GoogleTest program; its cases are listed to ctest one by one when ctest runs.
function(ruvo_add_test name)
  cmake_parse_arguments(T "OWN_MAIN" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "${T_ENV}" TIMEOUT 120)
endfunction()
