# Shared build rules for Dovrik's modules.

# Warnings are errors for our own code only; third-party headers come in as system includes.
set(DOVRIK_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Werror
    -Wno-missing-field-initializers)
# GCC 12's flow warnings see overlaps and unset values inside inlined library code at -O2 and
# above that are not there (fixed in GCC 13); in optimised builds they stay warnings, not errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND DOVRIK_WARNINGS
    $<$<NOT:$<CONFIG:Debug>>:-Wno-error=restrict;-Wno-error=maybe-uninitialized;-Wno-error=array-bounds;-Wno-error=stringop-overflow;-Wno-error=stringop-overread>)
endif()

# Sanitizer reports from test runs: leaks fail the test, and every report carries a stack. Each
# test program also writes its results under test-results/ (one file per run, never overwritten),
# from which `make test` lists the skipped cases.
set(DOVRIK_TEST_RESULTS "${PROJECT_BINARY_DIR}/test-results")
set(DOVRIK_TEST_ENV "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1"
  "GTEST_OUTPUT=xml:${DOVRIK_TEST_RESULTS}/")

# dovrik_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [TIMEOUT <s>]
#             [ENV <VAR=value...>] [AS_USER])
# One GoogleTest executable <name>_test registered with CTest as <name>, with our warnings, the
# testing kit, gtest_main and the sanitizer settings. Default label "unit", default time-out 900 s.
# AS_USER (for the suites that touch the agent's sandbox or the real agent): under root the program
# runs as an unused ordinary uid (scripts/as-user), as our users run Dovrik.
function(dovrik_test name)
  cmake_parse_arguments(ARG "AS_USER" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_compile_options(${name}_test PRIVATE ${DOVRIK_WARNINGS})
  target_link_libraries(${name}_test PRIVATE ${ARG_LIBS} dovrik_testkit GTest::gmock
    GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE
    DOVRIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" DOVRIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  if(ARG_AS_USER)
    add_test(NAME ${name} COMMAND "${PROJECT_SOURCE_DIR}/scripts/as-user" $<TARGET_FILE:${name}_test>)
    list(APPEND labels as-user)
  else()
    add_test(NAME ${name} COMMAND ${name}_test)
  endif()
  set(timeout 900)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  # A fresh clone has no timings of earlier runs, and CTest then starts suites in the order it met
  # them: the programs that drive real peers, which take longest, start first so that the short
  # unit suites fill the other cores around them instead of leaving one long suite running alone.
  set(cost 1)
  if("e2e" IN_LIST labels)
    set(cost 100)
  elseif("blackbox" IN_LIST labels)
    set(cost 10)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} COST ${cost}
    ENVIRONMENT "${DOVRIK_TEST_ENV};${ARG_ENV}")
endfunction()

# dovrik_bench(<name> SOURCES <files...> [LIBS <targets...>])
# One Google Benchmark executable <name>_bench with our warnings, the testing kit and bench/benchkit.
function(dovrik_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_bench ${ARG_SOURCES})
  target_compile_options(${name}_bench PRIVATE ${DOVRIK_WARNINGS})
  target_link_libraries(${name}_bench PRIVATE ${ARG_LIBS} dovrik_testkit benchmark::benchmark)
  # The benchmarks' shared kit: "benchkit/…" headers.
  target_include_directories(${name}_bench PRIVATE "${PROJECT_SOURCE_DIR}/bench")
endfunction()

# dovrik_module(<name> DEPS <targets...> [TEST_DEPS <targets...>] [TEST_LABELS <labels...>]
#               [TEST_AS_USER])
# Builds orchestrator/internal/<name> as the static library dovrik_<name> from every .cpp in the
# folder that is not a test, and, when tests are on, one test executable <name>_test from the
# *_test.cpp files beside them (see dovrik_test).
function(dovrik_module name)
  cmake_parse_arguments(ARG "TEST_AS_USER" "" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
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
    set(as_user "")
    if(ARG_TEST_AS_USER)
      set(as_user AS_USER)
    endif()
    dovrik_test(${name} SOURCES ${test_sources} LIBS dovrik_${name} ${ARG_TEST_DEPS}
      LABELS ${ARG_TEST_LABELS} ${as_user})
  endif()
endfunction()
