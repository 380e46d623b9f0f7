# Build helpers shared by every module.

# tamber_firmware(target [ALLOC_ONLY]): the target's objects are firmware code. Their calls
# to malloc and friends go to the firmware heap, and (unless ALLOC_ONLY) their stdio calls
# go to the firmware's own formatter and per-thread standard output.
function(tamber_firmware target)
  set(syms "${PROJECT_SOURCE_DIR}/cmake/firmware.syms")
  if("ALLOC_ONLY" IN_LIST ARGN)
    set(syms "${PROJECT_SOURCE_DIR}/cmake/alloc.syms")
  endif()
  set_target_properties(${target} PROPERTIES
    CXX_COMPILER_LAUNCHER "${PROJECT_SOURCE_DIR}/cmake/firmware-cc;${syms}"
    C_COMPILER_LAUNCHER "${PROJECT_SOURCE_DIR}/cmake/firmware-cc;${syms}")
  target_compile_options(${target} PRIVATE -fno-builtin-malloc -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=0)
endfunction()

# tamber_test(name SOURCES... [LIBS ...]): a GoogleTest executable; CTest runs each case
# in a process of its own, so every case boots a fresh firmware.
function(tamber_test name)
  if(NOT TAMBER_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} host_testing_main GTest::gtest GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# tamber_bench(name SOURCES... [LIBS ...]): a Google Benchmark executable run by ./tamber bench
# (the release preset). A build with tests makes it only when asked to by name: the tests do
# not need it.
function(tamber_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(TAMBER_TESTS)
    add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
  else()
    add_executable(${name} ${B_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench")
endfunction()

# tamber_fuzz(name SOURCES... [LIBS ...] [INCLUDES ...] SEEDS dir [DICT file]): a libFuzzer target with its
# committed seeds (and a dictionary). The fuzz preset builds it with clang, and ./tamber fuzz
# runs it with both; every build with tests makes <name>_replay instead, a plain main that
# feeds the target one input file, and CTest replays each seed through it.
function(tamber_fuzz name)
  cmake_parse_arguments(F "" "SEEDS;DICT" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT F_SEEDS OR NOT IS_DIRECTORY "${F_SEEDS}")
    message(FATAL_ERROR "fuzz target ${name}: its seeds folder '${F_SEEDS}' does not exist")
  endif()
  if(F_DICT AND NOT EXISTS "${F_DICT}")
    message(FATAL_ERROR "fuzz target ${name}: its dictionary '${F_DICT}' does not exist")
  endif()
  if(TAMBER_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS} -fsanitize=fuzzer)
    target_include_directories(${name} PRIVATE ${F_INCLUDES})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzz")
    # What ./tamber fuzz hands the fuzzer besides its own corpus.
    file(WRITE "${PROJECT_BINARY_DIR}/fuzz/${name}.inputs" "seeds=${F_SEEDS}\ndict=${F_DICT}\n")
  endif()
  if(TAMBER_TESTS)
    add_executable(${name}_replay ${F_SOURCES})
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS} host_testing_fuzz_replay)
    target_include_directories(${name}_replay PRIVATE ${F_INCLUDES})
    file(GLOB seeds CONFIGURE_DEPENDS "${F_SEEDS}/*")
    if(NOT seeds)
      message(FATAL_ERROR "fuzz target ${name}: no seeds in '${F_SEEDS}'")
    endif()
    foreach(seed IN LISTS seeds)
      get_filename_component(seed_name "${seed}" NAME)
      add_test(NAME ${name}.seed.${seed_name} COMMAND ${name}_replay "${seed}")
      set_tests_properties(${name}.seed.${seed_name} PROPERTIES TIMEOUT 300)
    endforeach()
  endif()
endfunction()
