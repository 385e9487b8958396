# tavrind_add_test(<name> <executable target> [SHARDS <n>] [TIMEOUT <seconds>]
#                  [COST <n>])
#
# Registers a GoogleTest executable with CTest. With SHARDS, it is n CTest
# tests <name>.0 to <name>.<n-1>, each running every n-th case of the
# executable (GoogleTest's GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX), so
# that ctest -j runs a long executable on several processors at once;
# `ctest -R <name>` runs them all. TIMEOUT (900 s by default) bounds each.
# ctest starts tests of a higher COST first (0 by default) until a run in
# the build folder has timed them: the longest executables get one, so that
# a first run does not end with them running alone.
function(tavrind_add_test name target)
  cmake_parse_arguments(ARG "" "SHARDS;TIMEOUT;COST" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  if(NOT ARG_SHARDS OR ARG_SHARDS LESS_EQUAL 1)
    add_test(NAME ${name} COMMAND ${target})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST}
      ENVIRONMENT "${TAVRIND_TEST_ENVIRONMENT}")
    return()
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(index RANGE ${last})
    set(environment ${TAVRIND_TEST_ENVIRONMENT} GTEST_TOTAL_SHARDS=${ARG_SHARDS}
        GTEST_SHARD_INDEX=${index})
    add_test(NAME ${name}.${index} COMMAND ${target})
    set_tests_properties(${name}.${index} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST}
      ENVIRONMENT "${environment}")
  endforeach()
endfunction()

# tavrind_library(NAME <target> DIRS <source dirs...> [DEPS <libs...>] [PCH <headers...>]
#                 [TEST_DEPS <libs...>] [TEST_PCH <headers...>] [TEST_SHARDS <n>]
#                 [TEST_UNITS <n>] [TEST_COST <n>])
#
# One static library per folder group: every .cpp in the named folders (not
# recursive), public headers under include/ next to the CMakeLists.txt that
# calls it. Every .cpp in tests/ becomes one GoogleTest executable,
# <target>-tests, registered with CTest in TEST_SHARDS shards of TEST_COST
# (tavrind_add_test). With TEST_UNITS, the one-unit build compiles the tests
# as n units of about equal size instead of one: a test executable much larger
# than the rest would otherwise compile alone at the end of a build from
# nothing, on one processor while the others idle.
function(tavrind_library)
  cmake_parse_arguments(ARG "" "NAME;TEST_SHARDS;TEST_UNITS;TEST_COST" "DIRS;DEPS;PCH;TEST_DEPS;TEST_PCH" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    # A folder group whose first unit has not landed yet still makes a library.
    set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}-empty.cpp)
    file(WRITE ${placeholder} "")
    list(APPEND sources ${placeholder})
  endif()
  add_library(${ARG_NAME} STATIC ${sources})
  set_property(GLOBAL APPEND PROPERTY TAVRIND_LIBRARIES ${ARG_NAME})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  if(ARG_PCH)
    target_precompile_headers(${ARG_NAME} PRIVATE ${ARG_PCH})
  endif()

  if(TAVRIND_BUILD_TESTS)
    file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(test_sources)
      add_executable(${ARG_NAME}-tests ${test_sources})
      target_include_directories(${ARG_NAME}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                 ${PROJECT_SOURCE_DIR}/src/cpp/test_support/include)
      target_link_libraries(${ARG_NAME}-tests PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS}
                            tavrind_test_support GTest::gmock GTest::gtest)
      target_precompile_headers(${ARG_NAME}-tests PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                                ${ARG_TEST_PCH})
      tavrind_add_test(${ARG_NAME} ${ARG_NAME}-tests SHARDS ${ARG_TEST_SHARDS}
                       COST ${ARG_TEST_COST})
      if(ARG_TEST_UNITS AND TAVRIND_UNITY_BUILD AND TAVRIND_UNITY_BATCH_SIZE EQUAL 0)
        list(LENGTH test_sources count)
        math(EXPR batch "(${count} + ${ARG_TEST_UNITS} - 1) / ${ARG_TEST_UNITS}")
        set_target_properties(${ARG_NAME}-tests PROPERTIES UNITY_BUILD_BATCH_SIZE ${batch})
      endif()
    endif()
  endif()
endfunction()

# tavrind_runs_programs(<target> <program targets...>)
#
# The target (a test executable or a benchmark) starts these programs when it
# runs: building it builds them first. Only its link waits for them, not its
# compilation: add_dependencies would hold the target's units back until each
# program, and every library under it, is compiled and linked, which leaves
# the largest test units compiling alone at the end of a build from nothing.
function(tavrind_runs_programs target)
  foreach(program IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()
