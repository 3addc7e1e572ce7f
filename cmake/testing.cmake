# GoogleTest: natively the distribution's build; when cross-building, built from the
# distribution's sources with the cross compiler so that the tests run on the target.
if(CMAKE_CROSSCOMPILING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # googletest's own sources are not held to our warning flags.
  target_compile_options(gtest PRIVATE -w)
  target_compile_options(gtest_main PRIVATE -w)
else()
  find_package(GTest REQUIRED)
endif()

# vel_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [NO_EMULATOR reason])
# One CTest case per test binary; under cross-building CTest runs it through the emulator.
function(vel_add_test)
  cmake_parse_arguments(T "" "NAME;NO_EMULATOR" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(CMAKE_CROSSCOMPILING AND T_NO_EMULATOR)
    message(STATUS "${T_NAME} is left out of the emulated run: ${T_NO_EMULATOR}")
    return()
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES
    ENVIRONMENT "VEL_BUILD_DIR=${CMAKE_BINARY_DIR};VEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};${VEL_EMULATOR_ENV}"
    LABELS "${T_LABELS}" TIMEOUT 600)
endfunction()
