include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)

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
