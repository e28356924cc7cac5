include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)

# Test code is built for a quick build rather than for speed or for a debugger: gtest's
# assertion macros expand into a great deal of code, and -O2 with full debug information more
# than doubled the compile time of every test file. -O1 keeps the tests quick to run and line
# tables still give file and line in failure and sanitizer reports. Product code keeps the
# preset's flags.
#
# Test files are also compiled in batches of eight (a unity build): each file instantiates and
# emits the same gtest, JSON and standard-library code, so one batch costs little more than one
# file. Names at file scope of a module's test files must therefore differ from each other.
# GCC 12 at -O1 sees std::stop_source's constructor, inlined into a larger batch, as reading
# itself uninitialized; that warning is off for test code only.
function(quillo_test_code target)
  target_compile_options(${target} PRIVATE -O1 -g1 -Wno-maybe-uninitialized)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# Test programs that the "unit" label runs, collected for the target quillo_unit_tests (the
# sanitizer builds need nothing else).
function(quillo_unit_test_target)
  set_property(GLOBAL APPEND PROPERTY QUILLO_UNIT_TEST_TARGETS ${ARGN})
endfunction()

# quillo_module(<name> [DEPS <targets>...])
#
# Builds the folder's *.cpp into the static library quillo_<name> (includes are
# written from the repository root) and its tests:
#   tests/*_test.cpp      -> <name>_tests      label "unit"  (no network, no display)
#   tests/*_net_test.cpp  -> <name>_net_tests  label "net"   (loopback servers)
#   tests/*_e2e_test.cpp  -> <name>_e2e_tests  label "e2e"   (several processes; they find
#                            the build's programs under QUILLO_BUILD_DIR)
# Test executables link the module, GoogleTest/GoogleMock and test/support.
function(quillo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(quillo_${name} STATIC ${sources})
    set_target_properties(quillo_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_include_directories(quillo_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(quillo_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(quillo_${name} INTERFACE)
    target_include_directories(quillo_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(quillo_${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()

  file(GLOB all_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  set(net_tests "")
  set(e2e_tests "")
  set(unit_tests "")
  foreach(t ${all_tests})
    if(t MATCHES "_net_test\\.cpp$")
      list(APPEND net_tests ${t})
    elseif(t MATCHES "_e2e_test\\.cpp$")
      list(APPEND e2e_tests ${t})
    else()
      list(APPEND unit_tests ${t})
    endif()
  endforeach()
  if(unit_tests)
    quillo_test_executable(${name}_tests unit "${unit_tests}" quillo_${name} ${ARG_TEST_DEPS})
  endif()
  if(net_tests)
    quillo_test_executable(${name}_net_tests net "${net_tests}" quillo_${name} ${ARG_TEST_DEPS})
  endif()
  if(e2e_tests)
    quillo_test_executable(${name}_e2e_tests e2e "${e2e_tests}" quillo_${name} ${ARG_TEST_DEPS})
    target_compile_definitions(${name}_e2e_tests PRIVATE
                               QUILLO_BUILD_DIR="${PROJECT_BINARY_DIR}")
  endif()
  quillo_fuzz_targets(${name})
endfunction()

# quillo_test_executable(<target> <label> <sources> <libs>...)
function(quillo_test_executable target label sources)
  add_executable(${target} ${sources})
  quillo_test_code(${target})
  if(label STREQUAL "unit")
    quillo_unit_test_target(${target})
  endif()
  # Linked by name: test/support is added after the modules whose fixtures it holds.
  set(support "")
  if(EXISTS ${PROJECT_SOURCE_DIR}/test/support/CMakeLists.txt)
    set(support quillo_test_support)
  endif()
  target_link_libraries(${target} PRIVATE ${ARGN} ${support} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 60)
endfunction()

# quillo_test_helper(<target> <source> <library> <tests> <define>)
# A program that the test executable <tests> runs as a child process, built from <source> with
# <library>; <tests> finds it under the compile definition <define>.
function(quillo_test_helper target source library tests define)
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE ${library})
  if(TARGET ${tests})
    add_dependencies(${tests} ${target})
    target_compile_definitions(${tests} PRIVATE ${define}="$<TARGET_FILE:${target}>")
  endif()
endfunction()
