# Run by ctest in the sanitizer builds and for the unit tests of the test
# script's Release build (TEST_INCLUDE_FILES in tests/CMakeLists.txt): one
# test per test suite rather than one per test, and the quick unit suites
# in a few batches of suites.
# A sanitized test process takes a fifth of a second just to start (it maps
# and poisons its shadow memory and registers every global), which over some
# 450 tests was half of the address sanitizer stage's processor time.
#
# The labels are those of test_labels.cmake, given per suite
# (test_kinds.cmake); the start/stop storm of the real-time suite is a test
# of its own, labelled tsan.
#
# Set before this file is included: lumra_unit_tests_binary and
# lumra_e2e_tests_binary (empty: that kind is registered elsewhere), and
# lumra_sanitized (tests/CMakeLists.txt generates that prologue).

include("${CMAKE_CURRENT_LIST_DIR}/test_kinds.cmake")

# lumra_suites(<binary> <out-var>): "Suite:count" for every suite the binary
# lists, in its order.
function(lumra_suites binary out)
  set(${out} "" PARENT_SCOPE)
  if(NOT EXISTS "${binary}")
    return()
  endif()
  execute_process(COMMAND "${binary}" --gtest_list_tests OUTPUT_VARIABLE listing
    RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(WARNING "${binary} --gtest_list_tests failed: ${status}")
    return()
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(suite "")
  set(count 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z_0-9/]+)\\.")
      if(suite)
        list(APPEND suites "${suite}:${count}")
      endif()
      set(suite "${CMAKE_MATCH_1}")
      set(count 0)
    elseif(line MATCHES "^  [A-Za-z_0-9/]+")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(suite)
    list(APPEND suites "${suite}:${count}")
  endif()
  set(${out} "${suites}" PARENT_SCOPE)
endfunction()

# lumra_suite_test(<name> <binary> <filter> <count> <labels...>): the
# filter names what runs ("A.*:B.*", with at most one "-" part of tests
# left out); in a sanitizer's build, the Release stage's own tests
# (lumra_release_only_tests) are left out of it.
function(lumra_suite_test name binary filter count)
  set(labels ${ARGN})
  set(release_only "")
  if(lumra_sanitized)
    set(release_only ${lumra_release_only_tests})
  endif()
  foreach(t IN LISTS release_only)
    string(REGEX REPLACE "\\..*$" "" suite "${t}")
    if(NOT ":${filter}" MATCHES ":${suite}\\.")
      continue()
    endif()
    if(filter MATCHES "-")
      string(APPEND filter ":${t}")
    else()
      string(APPEND filter "-${t}")
    endif()
  endforeach()
  set(cost ${count})
  set(resources "")
  set(timeout 1500)
  if("${labels}" MATCHES "e2e")
    math(EXPR cost "${count} * 100")
    math(EXPR timeout "${count} * 120")
  elseif(name MATCHES "${lumra_slow_suites}")
    math(EXPR cost "${count} * 100")
  endif()
  if("${labels}" MATCHES "realtime")
    math(EXPR cost "${count} * 1000")
    set(resources "live_sources:1")
  endif()
  add_test("${name}" "${binary}" "--gtest_filter=${filter}")
  set_tests_properties("${name}" PROPERTIES LABELS "${labels}" COST ${cost} TIMEOUT ${timeout})
  if(resources)
    set_tests_properties("${name}" PROPERTIES RESOURCE_GROUPS "${resources}")
  endif()
endfunction()

# The quick unit suites (those of no other kind than unit and tsan, and not
# slow) run a few batches of suites to a process: "UnitBatch.<n>", each a
# filter of whole suites. A process per suite, over some 120 quick suites,
# cost about 25 processor-seconds of the address sanitizer's stage in
# start-ups alone; a batch's output still names every test that failed.
set(lumra_unit_batches 4)
math(EXPR lumra_last_batch "${lumra_unit_batches} - 1")
set(batched_suites 0)
foreach(index RANGE ${lumra_last_batch})
  set(batch_${index}_filters "")
  set(batch_${index}_count 0)
endforeach()

foreach(kind unit e2e)
  set(binary "${lumra_${kind}_tests_binary}")
  if(binary STREQUAL "")
    continue()
  endif()
  lumra_suites("${binary}" suites)
  if(NOT suites)
    add_test(lumra_${kind}_tests_NOT_BUILT lumra_${kind}_tests_NOT_BUILT)
  endif()
  foreach(entry IN LISTS suites)
    string(REGEX REPLACE ":[0-9]+$" "" suite "${entry}")
    string(REGEX REPLACE "^.*:" "" count "${entry}")
    set(labels ${kind})
    if(suite MATCHES "${lumra_traced_suites}")
      list(APPEND labels traced)
    endif()
    if(suite MATCHES "${lumra_realtime_suites}")
      list(APPEND labels realtime)
    endif()
    if(kind STREQUAL "unit" AND NOT suite MATCHES "${lumra_tsan_unit_exclusions}"
       OR suite MATCHES "${lumra_tsan_e2e_suites}")
      list(APPEND labels tsan)
    endif()
    string(REGEX REPLACE "\\..*$" "" storm_suite "${lumra_storm_test}")
    if(kind STREQUAL "unit" AND "${labels}" STREQUAL "unit;tsan"
       AND NOT suite MATCHES "${lumra_slow_suites}")
      # a quick suite: it runs in one of the batches below
      math(EXPR batch "${batched_suites} % ${lumra_unit_batches}")
      list(APPEND batch_${batch}_filters "${suite}.*")
      math(EXPR batch_${batch}_count "${batch_${batch}_count} + ${count}")
      math(EXPR batched_suites "${batched_suites} + 1")
    elseif(suite STREQUAL storm_suite)
      lumra_suite_test("${suite}.Storm" "${binary}" "${lumra_storm_test}" 1 ${kind} tsan)
      lumra_suite_test("${suite}" "${binary}" "${suite}.*:-${lumra_storm_test}" ${count} ${labels})
    else()
      lumra_suite_test("${suite}" "${binary}" "${suite}.*" ${count} ${labels})
    endif()
  endforeach()
endforeach()

foreach(index RANGE ${lumra_last_batch})
  if(batch_${index}_filters)
    math(EXPR batch "${index} + 1")
    list(JOIN batch_${index}_filters ":" filter)
    lumra_suite_test("UnitBatch.${batch}" "${lumra_unit_tests_binary}" "${filter}"
      ${batch_${index}_count} unit tsan)
  endif()
endforeach()
