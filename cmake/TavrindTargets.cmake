# tavrind_library(NAME <target> DIRS <source dirs...> [DEPS <libs...>] [PCH <headers...>]
#                 [TEST_DEPS <libs...>] [TEST_PCH <headers...>])
#
# One static library per folder group: every .cpp in the named folders (not
# recursive), public headers under include/ next to the CMakeLists.txt that
# calls it. Every .cpp in tests/ becomes one GoogleTest executable,
# <target>-tests, registered with CTest.
function(tavrind_library)
  cmake_parse_arguments(ARG "" "NAME" "DIRS;DEPS;PCH;TEST_DEPS;TEST_PCH" ${ARGN})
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
      add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME}-tests)
      set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT 900
        ENVIRONMENT "${TAVRIND_TEST_ENVIRONMENT}")
    endif()
  endif()
endfunction()
