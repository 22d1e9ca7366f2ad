include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

# Project-wide flags and the helpers every folder uses to declare its library and tests.
# Sources are picked up by glob, so adding a file needs no edit here.

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(VARO_SANITIZE)
  add_compile_options(-fsanitize=${VARO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${VARO_SANITIZE})
  # Line tables only: a sanitizer's report still names file and line, and the sanitized build
  # is 2 GB smaller.
  add_compile_options(-g1)
  if(VARO_SANITIZE MATCHES "undefined")
    # The null and alignment checks leave a record of every pointer use in the program: they
    # were three quarters of each sanitized program's data and relocations, and 12 GB of the
    # sanitized build. AddressSanitizer reports a null dereference itself, and the x86-64
    # machines this runs on read unaligned words.
    add_compile_options(-fno-sanitize=null,alignment)
  endif()
endif()
if(VARO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Without its time stamp clang's precompiled header is the same for the same text, so ccache
  # can keep what is compiled with one (with the sloppiness ./run sets).
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (VARO_FUZZ OR VARO_SANITIZE MATCHES "undefined"))
  # clang 14's function check cannot handle coroutine frames ("difference across sections").
  add_compile_options(-fno-sanitize=function)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 warns falsely on coroutine frames and on some Boost headers.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete> -Wno-maybe-uninitialized)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # Optimised, GCC 12 warns falsely inside libstdc++ on string concatenation and on vector
    # inserts (GCC bugs 105329 and 106199); debug builds keep the warnings.
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-Wno-restrict> $<$<NOT:$<CONFIG:Debug>>:-Wno-stringop-overflow>)
  endif()
endif()

# varo_library(NAME [DEPS ...] [PRIVATE_DEPS ...] [EXCLUDE file...] [SOURCE_DIRS dir...] [PROGRAMS file...])
# One layer from the folder's src/**.cpp (or SOURCE_DIRS) with public headers in
# include/<folder>: see layers.cmake.
function(varo_library name)
  varo_layer(${name} ${ARGN})
endfunction()

# varo_tests(NAME [DEPS ...] [DIR dir])
# One GoogleTest program NAME_tests from DIR/*.cpp (default tests/), each case a CTest test.
function(varo_tests name)
  if(NOT VARO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR" "DEPS;LABELS;SERIAL;LOCK" ${ARGN})
  set(dir tests)
  if(ARG_DIR)
    set(dir ${ARG_DIR})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.h)
  add_executable(${name}_tests ${sources})
  varo_layer_tests(${name}_tests "${sources};${headers}" ${ARG_DEPS} varotestkit)
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} varotestkit GTest::gtest GTest::gmock GTest::gtest_main)
  # Every test reads the same test framework and standard headers first: read once for the
  # program.
  target_precompile_headers(${name}_tests PRIVATE <gtest/gtest.h> <gmock/gmock.h> <atomic> <chrono>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <string> <thread> <vector>)
  if(VARO_FUZZ)
    # The fuzzer's coverage counters are for the code a fuzz target reaches: a test's own code
    # needs none, and builds a fifth faster without.
    target_compile_options(${name}_tests PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_definitions(${name}_tests PRIVATE
    VARO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VARO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # One label per program: gtest_discover_tests cannot carry a list of them.
  set(labels ${name})
  gtest_discover_tests(${name}_tests
    DISCOVERY_TIMEOUT 300
    PROPERTIES LABELS "${labels}" TIMEOUT 300
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  # Tests that time a window manager's answers run alone: on a loaded machine its replies can
  # come later than any fair limit, while alone they take a second.
  if(ARG_SERIAL)
    set(serial_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_serial_tests.cmake)
    file(WRITE ${serial_file} "set_tests_properties(${ARG_SERIAL} PROPERTIES RUN_SERIAL TRUE)\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${serial_file})
  endif()
  # LOCK <thing> <tests...>: tests that use one thing outside the test's own folders (a folder
  # beside the program, say) run one at a time, each still beside the rest of the suite.
  if(ARG_LOCK)
    list(POP_FRONT ARG_LOCK thing)
    set(lock_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_lock_tests.cmake)
    file(WRITE ${lock_file} "set_tests_properties(${ARG_LOCK} PROPERTIES RESOURCE_LOCK ${thing})\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${lock_file})
  endif()
endfunction()

# varo_executable(NAME SOURCES... DEPS ...)
function(varo_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
