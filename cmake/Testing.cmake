# Unit tests sit beside the code; each test binary is registered test by test, so every test runs in a
# process of its own and process-wide state (the settings its main owns, the logger) starts fresh.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

set(ZELTO_TEST_DATA_ROOT ${CMAKE_BINARY_DIR}/test-data)
file(MAKE_DIRECTORY ${ZELTO_TEST_DATA_ROOT})

# zelto_add_test(NAME name SOURCES ... LIBS ... [LABELS ...])
function(zelto_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} zelto_testing zelto_test_main GTest::gmock zelto_warnings)
  # Nothing a test does may reach the machine's real data folder.
  gtest_discover_tests(${T_NAME} TEST_PREFIX "${T_NAME}."
    PROPERTIES ENVIRONMENT "ProgramData=${ZELTO_TEST_DATA_ROOT}" LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 30)
endfunction()
