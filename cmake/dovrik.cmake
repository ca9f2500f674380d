# Shared build rules for Dovrik's modules.

# Warnings are errors for our own code only; third-party headers come in as system includes.
set(DOVRIK_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Werror
    -Wno-missing-field-initializers)

# dovrik_module(<name> DEPS <targets...>)
# Builds orchestrator/internal/<name> as the static library dovrik_<name> from every .cpp in the
# folder that is not a test, and, when tests are on, one GoogleTest executable <name>_test from the
# *_test.cpp files beside them, registered with CTest.
function(dovrik_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    else()
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()
  add_library(dovrik_${name} STATIC ${lib_sources})
  target_include_directories(dovrik_${name} PUBLIC "${PROJECT_SOURCE_DIR}/orchestrator/internal")
  target_compile_options(dovrik_${name} PRIVATE ${DOVRIK_WARNINGS})
  target_link_libraries(dovrik_${name} PUBLIC ${ARG_DEPS})
  if(DOVRIK_TESTS AND test_sources)
    add_executable(${name}_test ${test_sources})
    target_compile_options(${name}_test PRIVATE ${DOVRIK_WARNINGS})
    target_link_libraries(${name}_test PRIVATE dovrik_${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      DOVRIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" DOVRIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
    add_test(NAME ${name} COMMAND ${name}_test)
    set(labels unit)
    if(ARG_TEST_LABELS)
      set(labels ${ARG_TEST_LABELS})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 900
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
endfunction()
