# Fuzz targets (the ZEPHRIN_FUZZ build, clang only). Every fuzz target is made by zephrin_fuzz();
# zephrin_check_fuzz_targets(), called once after all areas are added, refuses at configure time a
# fuzz target made any other way, or one whose flags, or whose libraries' flags, would let
# undefined behaviour pass.

# What every library and program of the fuzz build is compiled with (the top level adds it to all
# of them): coverage for libFuzzer, AddressSanitizer, and undefined behaviour ending a run like a
# crash.
set(ZEPHRIN_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
# The fuzz programs, their corpora (corpus/<target>/) and their seed stamps live here.
set(ZEPHRIN_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)

# zephrin_fuzz_seeds(<name> SOURCES ... [LIBS ...] [DEPENDS <files>...]) or
# zephrin_fuzz_seeds(<name> SCRIPT <file.py> [DEPENDS <files>...])
# A seed generator: a program (or Python script) run at build time with the corpus root as its only
# argument; it writes corpus/<target>/ for each target it seeds. Fuzz targets name it in SEEDS.
# DEPENDS: files it reads (fixtures copied into a corpus), so that a changed file seeds again.
function(zephrin_fuzz_seeds name)
  cmake_parse_arguments(S "" "SCRIPT" "SOURCES;LIBS;DEPENDS" ${ARGN})
  if(S_UNPARSED_ARGUMENTS OR (S_SCRIPT AND S_SOURCES) OR (NOT S_SCRIPT AND NOT S_SOURCES))
    message(FATAL_ERROR "zephrin_fuzz_seeds(${name}): give SOURCES (and LIBS) or one SCRIPT")
  endif()
  set(stamp ${ZEPHRIN_FUZZ_DIR}/corpus/.${name})
  if(S_SCRIPT)
    get_filename_component(script ${S_SCRIPT} ABSOLUTE)
    add_custom_command(OUTPUT ${stamp}
      COMMAND python3 ${script} ${ZEPHRIN_FUZZ_DIR}/corpus
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${script} ${S_DEPENDS}
      COMMENT "Fuzz seeds: ${name}")
  else()
    add_executable(${name} ${S_SOURCES})
    target_link_libraries(${name} PRIVATE ${S_LIBS} ztools)  # seed_file.h
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${name} ${ZEPHRIN_FUZZ_DIR}/corpus
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${name} ${S_DEPENDS}
      COMMENT "Fuzz seeds: ${name}")
  endif()
  add_custom_target(${name}_corpus DEPENDS ${stamp})
endfunction()

# zephrin_fuzz(<name> <libs>... SEEDS <generator>... [MAX_LEN <bytes>] [INCLUDES <dirs>...]
#              [DEFINITIONS <defs>...] [DEPENDS <targets>...])
# A libFuzzer target built from <name>.cpp in the calling directory, linked with <libs>, its
# program in the fuzz directory beside its corpus corpus/<name>/, seeded at build time by the
# generators named. ./run fuzz runs each program found there, with the options of <name>.options
# beside it when there is one: MAX_LEN writes -max_len there, for a target whose inputs may grow
# past libFuzzer's default (the largest seed, at least 4096 bytes).
function(zephrin_fuzz name)
  cmake_parse_arguments(F "" "MAX_LEN" "SEEDS;INCLUDES;DEFINITIONS;DEPENDS" ${ARGN})
  if(NOT F_SEEDS)
    message(FATAL_ERROR "zephrin_fuzz(${name}): no SEEDS; name the zephrin_fuzz_seeds() generator "
                        "that writes corpus/${name}/")
  endif()
  add_executable(${name} ${name}.cpp)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
                                         -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_UNPARSED_ARGUMENTS})
  if(F_INCLUDES)
    target_include_directories(${name} PRIVATE ${F_INCLUDES})
  endif()
  if(F_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${F_DEFINITIONS})
  endif()
  foreach(seeds ${F_SEEDS})
    add_dependencies(${name} ${seeds}_corpus)
  endforeach()
  if(F_DEPENDS)
    add_dependencies(${name} ${F_DEPENDS})
  endif()
  file(MAKE_DIRECTORY ${ZEPHRIN_FUZZ_DIR}/corpus/${name})
  if(F_MAX_LEN)
    file(WRITE ${ZEPHRIN_FUZZ_DIR}/${name}.options "-max_len=${F_MAX_LEN}\n")
  else()
    file(REMOVE ${ZEPHRIN_FUZZ_DIR}/${name}.options)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZEPHRIN_FUZZ_DIR}
                                           ZEPHRIN_FUZZ_TARGET ON)
  set_property(GLOBAL APPEND PROPERTY ZEPHRIN_FUZZ_TARGETS ${name})
  # `./run fuzz` builds this target only: the fuzz targets, their libraries and their seeds.
  if(NOT TARGET zephrin_fuzz_targets)
    add_custom_target(zephrin_fuzz_targets)
  endif()
  add_dependencies(zephrin_fuzz_targets ${name})
endfunction()

# Every build-system target under directory `dir`, recursively.
function(_zephrin_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _zephrin_targets_under(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# A target's own compile and link flags, as one list.
function(_zephrin_target_flags target out)
  set(flags)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS COMPILE_FLAGS LINK_FLAGS)
    get_target_property(value ${target} ${property})
    if(value)
      list(APPEND flags ${value})
    endif()
  endforeach()
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

# Flags that let undefined behaviour (or any sanitizer report) continue, or switch a check off.
function(_zephrin_flags_recover flags out)
  set(found)
  foreach(flag ${flags})
    if(flag MATCHES "^-fsanitize-recover" OR flag MATCHES "^-fno-sanitize=")
      list(APPEND found ${flag})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The project's own libraries `target` links, directly or through other libraries.
function(_zephrin_linked_libraries target out)
  set(seen)
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(libs ${current} ${property})
      if(NOT libs)
        continue()
      endif()
      foreach(lib ${libs})
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
        if(TARGET ${lib} AND NOT lib IN_LIST seen)
          get_target_property(imported ${lib} IMPORTED)
          get_target_property(type ${lib} TYPE)
          if(NOT imported AND type MATCHES "^(STATIC|SHARED|OBJECT|MODULE)_LIBRARY$")
            list(APPEND seen ${lib})
            list(APPEND queue ${lib})
          endif()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

# Refuses (a configure error) any program linked with libFuzzer, or named like a fuzz target, that
# zephrin_fuzz() did not make; any fuzz target or library of one whose flags let a sanitizer report
# pass or lack the fuzz build's flags; and, in the fuzz build, any fuzz/*_fuzz.cpp that no target
# builds. Called in every build, so that a fuzz target hidden elsewhere is found in all of them.
function(zephrin_check_fuzz_targets)
  set(problems)
  if(ZEPHRIN_FUZZ)
    foreach(flag_var CMAKE_C_FLAGS CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS)
      string(TOUPPER "${flag_var}_${CMAKE_BUILD_TYPE}" per_config)
      separate_arguments(flags UNIX_COMMAND "${${flag_var}} ${${per_config}}")
      _zephrin_flags_recover("${flags}" bad)
      if(bad)
        list(APPEND problems "${flag_var}: ${bad}")
      endif()
    endforeach()
  endif()
  _zephrin_targets_under(${CMAKE_SOURCE_DIR} targets)
  get_property(fuzz_targets GLOBAL PROPERTY ZEPHRIN_FUZZ_TARGETS)
  set(libraries)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    _zephrin_target_flags(${target} flags)
    set(uses_libfuzzer OFF)
    foreach(flag ${flags})
      if(flag MATCHES "^-fsanitize=(.*,)?fuzzer(,|$)")
        set(uses_libfuzzer ON)
      endif()
    endforeach()
    get_target_property(marked ${target} ZEPHRIN_FUZZ_TARGET)
    if(NOT marked OR NOT target IN_LIST fuzz_targets)
      if(uses_libfuzzer OR target MATCHES "_fuzz$")
        list(APPEND problems "${target}: a fuzz target not made by zephrin_fuzz()")
      endif()
      continue()
    endif()
    _zephrin_flags_recover("${flags}" bad)
    if(bad OR NOT "-fno-sanitize-recover=all" IN_LIST flags OR NOT uses_libfuzzer)
      list(JOIN flags " " shown)
      list(APPEND problems "${target}: its flags (${shown}) do not end a run on undefined behaviour")
    endif()
    _zephrin_linked_libraries(${target} linked)
    list(APPEND libraries ${linked})
  endforeach()
  list(REMOVE_DUPLICATES libraries)
  foreach(lib ${libraries})
    _zephrin_target_flags(${lib} flags)
    _zephrin_flags_recover("${flags}" bad)
    if(bad OR NOT "-fno-sanitize-recover=all" IN_LIST flags OR NOT "-fsanitize=fuzzer-no-link,address,undefined" IN_LIST flags)
      list(JOIN flags " " shown)
      list(APPEND problems "${lib} (a fuzz target's library): its flags (${shown}) lack the fuzz build's or let a report pass")
    endif()
  endforeach()
  set(sources)
  if(ZEPHRIN_FUZZ)
    file(GLOB sources RELATIVE ${CMAKE_SOURCE_DIR}/fuzz ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  endif()
  foreach(source ${sources})
    string(REGEX REPLACE "\\.cpp$" "" name ${source})
    if(NOT name IN_LIST fuzz_targets)
      list(APPEND problems "fuzz/${source}: no zephrin_fuzz(${name} ...) builds it")
    endif()
  endforeach()
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Fuzz targets built otherwise than by zephrin_fuzz() (cmake/ZephrinFuzz.cmake):\n  ${text}")
  endif()
endfunction()
