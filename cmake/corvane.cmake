# corvane_library(<name> SOURCES ... [DEPS ...])
#   One static library per source folder, named corvane_<name>. Include paths are rooted at src/.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(corvane_${name} STATIC ${ARG_SOURCES})
  target_include_directories(corvane_${name} PUBLIC
    "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/generated")
  target_link_libraries(corvane_${name} PUBLIC ${ARG_DEPS})
endfunction()

# corvane_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [PROPERTIES <name> <value> ...])
#   One GoogleTest binary per folder, corvane_<name>_test; cases found by gtest_discover_tests.
#   PROPERTIES are set on every case (a fixture the cases need, a resource they hold).
function(corvane_test name)
  if(NOT CORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(corvane_${name}_test ${ARG_SOURCES})
  # tests/support (temporary directories, log capture, waits) serves every test binary; the target
  # is declared under tests/ after src/, which CMake resolves when it generates.
  target_link_libraries(corvane_${name}_test PRIVATE ${ARG_DEPS} corvane_test_support
    GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(corvane_${name}_test PRIVATE
    CORVANE_AGENT_BINARY="$<TARGET_FILE:corvane-agent>"
    CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(properties ${ARG_PROPERTIES})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  # Headless Chromium cases run one at a time: several browsers starting at once on a loaded
  # machine miss their start-up bounds.
  if("browser" IN_LIST ARG_LABELS)
    list(APPEND properties RESOURCE_LOCK browser)
  endif()
  if(properties)
    gtest_discover_tests(corvane_${name}_test TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
      PROPERTIES ${properties})
  else()
    gtest_discover_tests(corvane_${name}_test TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# corvane_fuzzer(<name> SOURCES ... [DEPS ...])
#   A libFuzzer binary corvane_<name>_fuzz (CORVANE_FUZZ with Clang only); scripts/fuzz runs it.
function(corvane_fuzzer name)
  if(NOT CORVANE_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(corvane_${name}_fuzz ${ARG_SOURCES})
  target_compile_options(corvane_${name}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(corvane_${name}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(corvane_${name}_fuzz PRIVATE ${ARG_DEPS})
endfunction()
