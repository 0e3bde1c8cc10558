# Lists a test program's tests when CTest starts and adds them a suite at a
# time, each suite in one process (the test main gives every test a private
# home of its own): started one by one, the program's start and end would
# cost more than many of the tests. A large suite is run in parts of at most
# PART tests, so that a slow suite neither runs past its limit nor alone at
# the end of the run.
#   vesk_add_suite_tests(NAME BINARY FILTER WORKDIR PART)
function(vesk_add_suite_tests name binary filter workdir part)
  execute_process(COMMAND "${binary}" --gtest_list_tests "--gtest_filter=${filter}"
                  WORKING_DIRECTORY "${workdir}" OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                  RESULT_VARIABLE result TIMEOUT 120)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${binary} didn't list its tests (${result}):\n${listing}${errors}")
  endif()
  # Parameters shown after a name. A name CMake would read otherwise than
  # as written would be run as another, or not at all.
  string(REGEX REPLACE "[ ]+#[^\n]*" "" listing "${listing}")
  if(listing MATCHES "[][;\\\\*?:-]")
    message(FATAL_ERROR "${binary} listed a name that can't be passed as it is:\n${listing}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set("_tests_${suite}" "")
    elseif(line MATCHES "^  ([^ ]+)$" AND suite)
      list(APPEND "_tests_${suite}" "${suite}.${CMAKE_MATCH_1}")
    elseif(NOT line STREQUAL "")
      message(FATAL_ERROR "${binary} listed a line that names no test: '${line}'")
    endif()
  endforeach()
  foreach(suite IN LISTS suites)
    set(tests ${_tests_${suite}})
    list(LENGTH tests count)
    set(index 0)
    set(number 1)
    while(index LESS count)
      list(SUBLIST tests ${index} ${part} chosen)
      list(JOIN chosen ":" chosenFilter)
      set(test "${name}:${suite}.*")
      if(count GREATER part)
        string(APPEND test "#${number}")
      endif()
      add_test("${test}" "${binary}" "--gtest_filter=${chosenFilter}")
      set_tests_properties("${test}" PROPERTIES WORKING_DIRECTORY "${workdir}"
        ENVIRONMENT "VESK_TEST_SUITE=${name}" FIXTURES_REQUIRED real_home TIMEOUT 900
        SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
      math(EXPR index "${index} + ${part}")
      math(EXPR number "${number} + 1")
    endwhile()
  endforeach()
endfunction()
