# Run after a test executable is linked: lists its GoogleTest cases and writes the ctest file that runs them, one
# test per suite ("<LABEL>.<Suite>") or, with PER_CASE on, one per case ("<LABEL>.<Suite>.<Case>") except for the
# suites SHARED names, which keep one test each that is given the time and cost of all its cases.
#
# Takes: TEST_EXECUTABLE, OUTPUT_FILE, LABEL, TIMEOUT, COST, COST_DATA (the file where ctest keeps the times it
# measured), WORKING_DIRECTORY, PER_CASE (ON or OFF) and SHARED (suite names separated by "|").
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKING_DIRECTORY}"
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE listing_errors
                RESULT_VARIABLE listed
                TIMEOUT 60)
if(NOT listed EQUAL 0)
  file(REMOVE "${OUTPUT_FILE}")
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${listed}):\n${listing}${listing_errors}")
endif()

string(REPLACE "|" ";" shared_suites "${SHARED}")
# ctest orders by a test's COST whenever it has one, ahead of the times it measured; so a test is given its COST only
# while ctest has no time of its own for it (the file is read as ctest reads this one, before each run).
string(CONCAT script "set(qv_costs \"\")\n"
                     "if(EXISTS \"${COST_DATA}\")\n"
                     "  file(READ \"${COST_DATA}\" qv_costs)\n"
                     "endif()\n"
                     "set(qv_costs \"\\n\${qv_costs}\")\n")
# Bracket arguments keep names and filters as they are, whatever characters a parameterised name carries.
function(add_one name filter cases)
  set(name "[==[${LABEL}.${name}]==]")
  math(EXPR timeout "${TIMEOUT} * ${cases}")
  math(EXPR cost "${COST} * ${cases}")
  string(APPEND script "add_test(${name} \"${TEST_EXECUTABLE}\" [==[--gtest_filter=${filter}]==])\n"
                       "set_tests_properties(${name} PROPERTIES LABELS ${LABEL} TIMEOUT ${timeout}"
                       " SKIP_RETURN_CODE 77 WORKING_DIRECTORY \"${WORKING_DIRECTORY}\")\n"
                       "set(qv_name ${name})\n"
                       "string(FIND \"\${qv_costs}\" \"\\n\${qv_name} \" qv_timed)\n"
                       "if(qv_timed EQUAL -1)\n"
                       "  set_tests_properties(${name} PROPERTIES COST ${cost})\n"
                       "endif()\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

function(add_suite suite cases)
  if(suite MATCHES "(^|/)DISABLED_" OR cases STREQUAL "")
    return()
  endif()
  list(FILTER cases EXCLUDE REGEX "^DISABLED_")
  if(PER_CASE AND NOT suite IN_LIST shared_suites)
    foreach(case IN LISTS cases)
      add_one("${suite}.${case}" "${suite}.${case}" 1)
    endforeach()
  elseif(NOT PER_CASE)
    add_one("${suite}" "${suite}.*" 1)
  elseif(cases)
    list(LENGTH cases count)
    add_one("${suite}" "${suite}.*" ${count})
    list(REMOVE_ITEM shared_suites "${suite}")
    set(shared_suites "${shared_suites}" PARENT_SCOPE)
  endif()
  set(script "${script}" PARENT_SCOPE)
endfunction()

# The listing is "Suite." lines, each followed by its "  Case" lines; either may end in "  # parameter" text.
set(suite "")
set(cases "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line MATCHES "^([^ ]+)\\.$")
    set(next_suite "${CMAKE_MATCH_1}")
    add_suite("${suite}" "${cases}")
    set(suite "${next_suite}")
    set(cases "")
  elseif(line MATCHES "^  +([^ ]+)$")
    list(APPEND cases "${CMAKE_MATCH_1}")
  endif()
endforeach()
add_suite("${suite}" "${cases}")
# A suite that was renamed or removed would otherwise fall silently back to nothing shared.
if(shared_suites)
  file(REMOVE "${OUTPUT_FILE}")
  message(FATAL_ERROR "${TEST_EXECUTABLE} has no suite ${shared_suites} to share a process")
endif()

file(WRITE "${OUTPUT_FILE}" "${script}")
