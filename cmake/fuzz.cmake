# Fuzz harnesses of a module: <module>/tests/fuzz/<name>_fuzz.cpp, each defining
# LLVMFuzzerTestOneInput, with its corpus in <module>/tests/fuzz/corpus/<name>/.
#
# For each harness:
#   <name>_fuzz_replay  built with the project's compiler and a replay main; the CTest
#                       "<name>_fuzz_corpus" (label "unit") runs it over the committed corpus.
#   <name>_fuzz         a libFuzzer binary built with clang, only when a clang++ that links
#                       -fsanitize=fuzzer is found, and never part of "all":
#                       cmake --build --preset default --target <name>_fuzz
#                       build/default/<module>/libfuzzer/<name>_fuzz <module>/tests/fuzz/corpus/<name>
#   The harness names the sources it needs for the clang build in a line
#   "// fuzz-sources: <path> <path>..." (paths from the repository root); the project's own
#   libraries are built by g++ and cannot carry the fuzzer's coverage hooks.
#   A harness whose sources use std::expected says so in a line "// fuzz-requires: expected";
#   it gets its libFuzzer binary only when that clang can compile std::expected with the
#   system's standard library (Debian 12's clang 14 cannot; its replay test runs regardless).

set(QUILLO_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/../test/fuzz/replay_main.cpp)

function(quillo_find_fuzz_clang)
  if(DEFINED QUILLO_FUZZ_CLANG_EXPECTED)
    return()
  endif()
  find_program(QUILLO_FUZZ_CLANG NAMES clang++ clang++-19 clang++-16 clang++-15 clang++-14)
  set(works OFF)
  if(QUILLO_FUZZ_CLANG)
    set(probe_dir ${CMAKE_BINARY_DIR}/fuzz-probe)
    file(MAKE_DIRECTORY ${probe_dir})
    file(WRITE ${probe_dir}/probe.cpp
      "#include <cstddef>\n#include <cstdint>\n"
      "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
    execute_process(
      COMMAND ${QUILLO_FUZZ_CLANG} -fsanitize=fuzzer ${probe_dir}/probe.cpp -o ${probe_dir}/probe
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set(works ON)
    endif()
  endif()
  set(QUILLO_FUZZ_CLANG_WORKS ${works} CACHE INTERNAL "clang++ links libFuzzer")
  set(expected_works OFF)
  if(works)
    file(WRITE ${probe_dir}/expected.cpp
      "#include <expected>\n#include <string>\n"
      "std::expected<std::string, int> f(bool b) { if (b) return std::string(\"x\"); "
      "return std::unexpected(1); }\n"
      "int main() { auto a = f(true); auto b = a; return b ? 0 : 1; }\n")
    execute_process(
      COMMAND ${QUILLO_FUZZ_CLANG} -std=c++2b ${probe_dir}/expected.cpp -o ${probe_dir}/expected
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set(expected_works ON)
    endif()
  endif()
  set(QUILLO_FUZZ_CLANG_EXPECTED ${expected_works} CACHE INTERNAL "clang++ compiles std::expected")
  if(works AND NOT expected_works)
    message(STATUS "libFuzzer targets: ${QUILLO_FUZZ_CLANG}, not for harnesses that need std::expected")
  elseif(works)
    message(STATUS "libFuzzer targets: ${QUILLO_FUZZ_CLANG}")
  else()
    message(STATUS "libFuzzer targets: off (no clang++ with -fsanitize=fuzzer)")
  endif()
endfunction()

function(quillo_fuzz_targets module)
  file(GLOB harnesses CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
  if(NOT harnesses)
    return()
  endif()
  quillo_find_fuzz_clang()
  foreach(harness ${harnesses})
    get_filename_component(stem ${harness} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name ${stem})
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/corpus/${name})

    add_executable(${name}_fuzz_replay ${harness} ${QUILLO_FUZZ_REPLAY_MAIN})
    target_link_libraries(${name}_fuzz_replay PRIVATE quillo_${module})
    quillo_test_code(${name}_fuzz_replay)
    quillo_unit_test_target(${name}_fuzz_replay)
    add_test(NAME ${name}_fuzz_corpus COMMAND ${name}_fuzz_replay ${corpus})
    set_tests_properties(${name}_fuzz_corpus PROPERTIES LABELS unit)

    file(STRINGS ${harness} requires_line REGEX "^// fuzz-requires:.*expected")
    set(buildable ${QUILLO_FUZZ_CLANG_WORKS})
    if(requires_line AND NOT QUILLO_FUZZ_CLANG_EXPECTED)
      set(buildable OFF)
    endif()
    if(buildable)
      file(STRINGS ${harness} source_line REGEX "^// fuzz-sources:")
      string(REGEX REPLACE "^// fuzz-sources:[ ]*" "" source_line "${source_line}")
      separate_arguments(relative_sources UNIX_COMMAND "${source_line}")
      set(sources "")
      foreach(s ${relative_sources})
        list(APPEND sources ${PROJECT_SOURCE_DIR}/${s})
      endforeach()
      set(out ${CMAKE_CURRENT_BINARY_DIR}/libfuzzer/${name}_fuzz)
      add_custom_command(
        OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/libfuzzer
        COMMAND ${QUILLO_FUZZ_CLANG} -std=c++2b -O1 -g -I${PROJECT_SOURCE_DIR}
                -fsanitize=fuzzer,address,undefined ${harness} ${sources}
                -o ${out}
        DEPENDS ${harness} ${sources}
        COMMENT "libFuzzer binary ${name}_fuzz"
        VERBATIM)
      add_custom_target(${name}_fuzz DEPENDS ${out})
    endif()
  endforeach()
endfunction()
