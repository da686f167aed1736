# narv_library(<name> LABEL <label> DEPS <targets...>)
# A library folder holds include/ (public headers), src/ (sources) and tests/
# (GoogleTest sources, one executable per library, labelled for `ctest -L`).
function(narv_library name)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT sources)  # a library whose first module has not landed yet
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp "")
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  narv_warnings(${name})
  # The libraries build without a warning; a new one fails their build rather than piling up.
  if(NARV_WERROR)
    target_compile_options(${name} PRIVATE -Werror)
  endif()
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(test_sources)
    add_executable(${name}-tests ${test_sources})
    target_include_directories(${name}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                     ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_TEST_DEPS} narv-testing
                                                GTest::gmock GTest::gtest_main)
    narv_warnings(${name}-tests)
    set_target_properties(${name}-tests PROPERTIES UNITY_BUILD OFF)
    set(properties LABELS ${ARG_LABEL} TIMEOUT ${NARV_TEST_TIMEOUT})
    if(NARV_TEST_ENVIRONMENT)
      list(APPEND properties ENVIRONMENT ${NARV_TEST_ENVIRONMENT})
    endif()
    gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST
                         PROPERTIES ${properties}
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         DISCOVERY_TIMEOUT ${NARV_TEST_TIMEOUT})
  endif()
endfunction()

function(narv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
endfunction()
