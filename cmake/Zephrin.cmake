# Shared helpers for the areas and their tests.

# Adds an area when it has a CMakeLists.txt (areas arrive one issue at a time).
function(zephrin_add_area dir)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# zephrin_test(<name> SOURCES ... [LIBS ...] [NO_HOST] [MAIN_HEAP] [LABELS label])
# One GoogleTest executable. Each test runs in a process of its own (gtest_discover_tests),
# with a fresh sandbox root made by tests/support/test_main.cpp. Unless NO_HOST is given the
# simulated host is linked in and exported, so the library finds the gate by name. MAIN_HEAP
# links the main heap's seam (zlibc's malloc family over the main heap); without it the program
# runs on glibc. docs/ARCHITECTURE.md lists which programs run on which heap.
function(zephrin_test name)
  cmake_parse_arguments(T "NO_HOST;MAIN_HEAP" "LABELS" "SOURCES;LIBS" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    # gtest_discover_tests cannot hand a list of labels on to each test: one label only.
    message(FATAL_ERROR "zephrin_test(${name}): unexpected arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zephrin_test_support GTest::gtest GTest::gmock)
  if(TARGET zephrin_test_pch)  # the shared precompiled header (tests/CMakeLists.txt)
    target_precompile_headers(${name} REUSE_FROM zephrin_test_pch)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    # A test source is mostly GoogleTest's macros: under gcc, -O1 with line tables compiles it in
    # about two thirds of the time of -O2 -g (the libraries under test keep their own flags).
    target_compile_options(${name} PRIVATE -O1 -g1)
  endif()
  if(T_MAIN_HEAP)
    target_link_libraries(${name} PRIVATE zmainheap)
  endif()
  if(NOT T_NO_HOST)
    target_link_libraries(${name} PRIVATE simhost)
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  # Given only when set: an empty value would vanish from the list and make TIMEOUT the label.
  set(properties TIMEOUT 120)
  if(name IN_LIST ZEPHRIN_THREADED_TESTS)
    add_dependencies(zephrin_threaded_tests ${name})
    if(NOT T_LABELS)
      set(T_LABELS threaded)
    endif()
  endif()
  if(T_LABELS)
    list(APPEND properties LABELS ${T_LABELS})
  endif()

  # The program learns its time-out so that it can end (and clean up) before ctest kills it.
  list(APPEND properties ENVIRONMENT ZEPHRIN_TEST_TIMEOUT=120)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# zephrin_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program (built, not run by CI).
function(zephrin_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} simhost benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)  # ratio_reporter.h
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
endfunction()
