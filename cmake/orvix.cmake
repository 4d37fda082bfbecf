# Helpers that keep each role folder's CMakeLists.txt to a few lines.
#
#   orvix_cc_library(NAME name SRCS ... HDRS ... DEPS ...)
#   orvix_cc_test(NAME name SRCS ... DEPS ... [USES_GRPC] [PRIVATE_NETWORK] [TIMEOUT seconds])
#   orvix_cc_binary(NAME name SRCS ... DEPS ...)
#   orvix_cc_bench(NAME name SRCS ... DEPS ... [PROGRAMS target...])
#
# Our own targets build with -Wall -Wextra -Werror; libraries are named orvix_<name> with the
# alias orvix::<name>.

# Designated initializers leave fields at their defaults on purpose.
set(ORVIX_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# Extra compile options of the test programs only. The sanitizer presets build tests without
# optimisation: the code under test keeps -O1, and test files (gtest/gmock expansions) compile
# in about half the time, which is most of a clean CI build. The asan preset also leaves the
# undefined-behaviour checks out of test files (they stay on the code under test): they made a
# test file's compile 1.7 times longer for checks on test code only.
set(ORVIX_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options of test programs")

# The sanitizer presets compile the files of one test program together (a unity build): the
# gtest/gmock and project headers they share are parsed and instantiated once, which halves the
# time of a clean build's test files. A test file whose file-local helpers share names with
# another file's of the same program is compiled on its own:
#   set_source_files_properties(x_test.cc PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
option(ORVIX_UNITY_TESTS "Compile each test program's files together" OFF)

function(orvix_cc_library)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;HDRS;DEPS" ${ARGN})
  set(target orvix_${ARG_NAME})
  if(ARG_SRCS)
    add_library(${target} STATIC ${ARG_SRCS} ${ARG_HDRS})
    target_compile_options(${target} PRIVATE ${ORVIX_WARNINGS})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  add_library(orvix::${ARG_NAME} ALIAS ${target})
endfunction()

function(orvix_cc_test)
  if(NOT ORVIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "USES_GRPC;PRIVATE_NETWORK" "NAME;TIMEOUT" "SRCS;DEPS" ${ARGN})
  set(target ${ARG_NAME})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${target} ${ARG_SRCS})
  if(ORVIX_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
  # Tests that run the agent run (with their local peers) where only loopback exists, so they
  # cannot reach an outside address by mistake.
  if(ARG_PRIVATE_NETWORK)
    set_target_properties(${target} PROPERTIES
      CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/netns-run)
  endif()
  target_compile_options(${target} PRIVATE ${ORVIX_WARNINGS} ${ORVIX_TEST_COMPILE_OPTIONS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  # One label per test: test discovery cannot pass a list of them on. gRPC, abseil and OpenSSL
  # are not instrumented for TSan, so the tsan preset runs only the "nogrpc" label.
  # Tests that run the real programs mostly wait on them: they start first, so that a clean run
  # (no timings of an earlier one) does not end on a tail of them.
  set(cost 0)
  if(ARG_PRIVATE_NETWORK)
    set(cost 20)
  endif()
  if(ARG_USES_GRPC)
    set(label grpc)
  else()
    set(label nogrpc)
    set_property(GLOBAL APPEND PROPERTY ORVIX_NOGRPC_TARGETS ${target})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT} COST ${cost})
endfunction()

function(orvix_cc_binary)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SRCS})
  target_compile_options(${ARG_NAME} PRIVATE ${ORVIX_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
endfunction()

# orvix_cc_bench(NAME name SRCS ... DEPS ... [PROGRAMS target...])
# PROGRAMS are this build's programs the benchmark runs: each is built first and its path given
# as a definition (orvix-devcloud → ORVIX_DEVCLOUD_BIN, orvixclient → ORVIXCLIENT_BIN, ...).
function(orvix_cc_bench)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS;PROGRAMS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SRCS})
  # Benchmarks are timed in the release preset only; the sanitizer presets just compile them, as
  # cheaply as tests.
  target_compile_options(${ARG_NAME} PRIVATE ${ORVIX_WARNINGS} ${ORVIX_TEST_COMPILE_OPTIONS})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  orvix_use_programs(${ARG_NAME} ${ARG_PROGRAMS})
endfunction()

# orvix_use_programs(target program...)
# Builds each of this build's programs before `target` and gives `target` the program's path as
# a definition: orvix-devcloud → ORVIX_DEVCLOUD_BIN, orvixclient → ORVIXCLIENT_BIN, ...
function(orvix_use_programs target)
  foreach(program IN LISTS ARGN)
    string(TOUPPER "${program}_BIN" define)
    string(REPLACE "-" "_" define "${define}")
    target_compile_definitions(${target} PRIVATE ${define}="$<TARGET_FILE:${program}>")
    add_dependencies(${target} ${program})
  endforeach()
endfunction()

# orvix_cc_fuzz(NAME name SRCS ... DEPS ... CORPUS dir)
# A fuzz target (LLVMFuzzerTestOneInput) linked with a replay driver; ctest replays its corpus
# under whatever sanitizers the preset uses.
function(orvix_cc_fuzz)
  if(NOT ORVIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;CORPUS" "SRCS;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SRCS} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
  target_compile_options(${ARG_NAME} PRIVATE ${ORVIX_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_test(NAME ${ARG_NAME}.replay COMMAND ${ARG_NAME} ${ARG_CORPUS})
  set_tests_properties(${ARG_NAME}.replay PROPERTIES LABELS nogrpc TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY ORVIX_NOGRPC_TARGETS ${ARG_NAME})
endfunction()
