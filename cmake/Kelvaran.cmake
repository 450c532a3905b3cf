# Helpers shared by every folder's CMakeLists.txt.

# Adds every direct sub-folder of the current folder that has a CMakeLists.txt,
# so a new subsystem only adds its own folder.
function(kelvaran_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# kelvaran_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One library per folder under src/; headers are included as "folder/file.hpp".
# Static, unless KELVARAN_SHARED_LIBS asks for shared ones (the sanitizer build,
# where thirty test programs would otherwise each carry a copy of everything).
function(kelvaran_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(KELVARAN_SHARED_LIBS)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# The precompiled test framework headers shared by every test program: a program
# of its own, so that it is compiled with exactly the options the tests are.
function(kelvaran_test_headers)
  if(TARGET kelvaran_test_headers)
    return()
  endif()
  set(stub ${PROJECT_BINARY_DIR}/kelvaran_test_headers.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "int main() { return 0; }\n")
  endif()
  add_executable(kelvaran_test_headers ${stub})
  target_precompile_headers(kelvaran_test_headers PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  target_link_libraries(kelvaran_test_headers PRIVATE GTest::gtest GTest::gmock Threads::Threads)
endfunction()

# kelvaran_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds] [SERIAL])
# A GoogleTest program whose cases are registered with CTest one by one.
# SERIAL keeps its cases from running beside other tests (for tests that
# measure threads, descriptors or memory of the whole machine).
function(kelvaran_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # A test program's files are compiled a few at a time as one unit, and the
  # test framework's headers are read once per program: together they more
  # than halve the time the tests take to build.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${KELVARAN_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 6)
  # Every test program reads the one precompiled copy of those headers: one
  # per program took a minute of compiling each and over 130 MB of disk each in
  # the sanitizer build.
  kelvaran_test_headers()
  target_precompile_headers(${name} REUSE_FROM kelvaran_test_headers)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE KELVARAN_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data"
                                             KELVARAN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# kelvaran_fuzz(NAME SOURCES ... [DEPS ...] [MAX_LEN n]): a libFuzzer target (KELVARAN_FUZZ
# builds only). MAX_LEN is the longest input ./scripts/test lets it try (libFuzzer's own
# choice when not given); parsers of long streams need long inputs.
function(kelvaran_fuzz name)
  cmake_parse_arguments(ARG "" "MAX_LEN" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 0)
  endif()
  set_property(GLOBAL APPEND PROPERTY KELVARAN_FUZZ_LINES "${name} ${ARG_MAX_LEN}")
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  set_property(GLOBAL APPEND PROPERTY KELVARAN_FUZZ_TARGETS ${name})
endfunction()

# kelvaran_bench(NAME SOURCES ... [DEPS ...]): a benchmark program, built but not run by CI.
function(kelvaran_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
endfunction()
