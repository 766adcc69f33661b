# Registers the GoogleTest cases of a test executable with ctest once it is built.
#
#   qv_add_suite_tests(target LABEL label [TIMEOUT seconds] [COST cost] [PER_CASE [SHARED suite...]])
#
# Starting one of our test executables costs more than most cases take (it loads the whole GTK and WebKit stack),
# so each suite runs in one process, as "<label>.<Suite>"; ctest's output of a failed suite names each failed case.
# PER_CASE gives each case a process of its own instead, as "<label>.<Suite>.<Case>": for cases that leave
# process-wide state behind (a registered GApplication, say) or that are slow enough to be better run side by side.
# SHARED names the suites of a PER_CASE executable whose cases leave nothing behind but what any case may use again;
# each still runs in one process, and its TIMEOUT and COST are a case's times the number of its cases.
# COST orders a test's first run, before ctest has timings of its own, so that the long tests start first; from then on
# ctest orders it by the times it measured.
set(QV_SUITE_TESTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/write_suite_tests.cmake)

function(qv_add_suite_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "PER_CASE" "LABEL;TIMEOUT;COST" "SHARED")
  if(NOT arg_LABEL)
    message(FATAL_ERROR "qv_add_suite_tests(${target}) needs a LABEL")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  if(NOT arg_COST)
    set(arg_COST 1)
  endif()
  set(per_case OFF)
  if(arg_PER_CASE)
    set(per_case ON)
  elseif(arg_SHARED)
    message(FATAL_ERROR "qv_add_suite_tests(${target}): SHARED only means something with PER_CASE")
  endif()
  # A list would split the command's argument; suite names hold no "|".
  string(REPLACE ";" "|" shared "${arg_SHARED}")

  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${target}> -D OUTPUT_FILE=${tests_file}
            -D LABEL=${arg_LABEL} -D TIMEOUT=${arg_TIMEOUT} -D COST=${arg_COST}
            -D COST_DATA=${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt
            -D WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} -D PER_CASE=${per_case} -D SHARED=${shared}
            -P ${QV_SUITE_TESTS_SCRIPT}
    BYPRODUCTS ${tests_file}
    VERBATIM)
  # Until the executable is built there is nothing to list; a test that says so beats an empty run.
  file(WRITE ${include_file}
       "if(EXISTS \"${tests_file}\")\n"
       "  include(\"${tests_file}\")\n"
       "else()\n"
       "  add_test(${target}_not_built ${target}_not_built)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
