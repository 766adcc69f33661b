# Run after a test executable is linked: lists its GoogleTest cases and writes the ctest file that runs them, one
# test per suite ("<LABEL>.<Suite>") or, with PER_CASE on, one per case ("<LABEL>.<Suite>.<Case>").
#
# Takes: TEST_EXECUTABLE, OUTPUT_FILE, LABEL, TIMEOUT, COST, WORKING_DIRECTORY and PER_CASE (ON or OFF).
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

set(script "")
# Bracket arguments keep names and filters as they are, whatever characters a parameterised name carries.
function(add_one name filter)
  set(name "[==[${LABEL}.${name}]==]")
  string(APPEND script "add_test(${name} \"${TEST_EXECUTABLE}\" [==[--gtest_filter=${filter}]==])\n"
                       "set_tests_properties(${name} PROPERTIES LABELS ${LABEL} TIMEOUT ${TIMEOUT} COST ${COST}"
                       " SKIP_RETURN_CODE 77 WORKING_DIRECTORY \"${WORKING_DIRECTORY}\")\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

function(add_suite suite cases)
  if(suite MATCHES "(^|/)DISABLED_" OR cases STREQUAL "")
    return()
  endif()
  if(PER_CASE)
    foreach(case IN LISTS cases)
      if(NOT case MATCHES "^DISABLED_")
        add_one("${suite}.${case}" "${suite}.${case}")
      endif()
    endforeach()
  else()
    add_one("${suite}" "${suite}.*")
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

file(WRITE "${OUTPUT_FILE}" "${script}")
