# Shared helpers for the areas and their tests.

# Adds an area when it has a CMakeLists.txt (areas arrive one issue at a time).
function(zephrin_add_area dir)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# zephrin_test(<name> SOURCES ... [LIBS ...] [NO_HOST] [LABELS ...])
# One GoogleTest executable. Each test runs in a process of its own (gtest_discover_tests),
# with a fresh sandbox root made by tests/support/test_main.cpp. Unless NO_HOST is given the
# simulated host is linked in and exported, so the library finds the gate by name.
function(zephrin_test name)
  cmake_parse_arguments(T "NO_HOST" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zephrin_test_support GTest::gtest GTest::gmock)
  if(NOT T_NO_HOST)
    target_link_libraries(${name} PRIVATE simhost)
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" TIMEOUT 120)
endfunction()

# zephrin_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program (built, not run by CI).
function(zephrin_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} simhost benchmark::benchmark)
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
endfunction()
