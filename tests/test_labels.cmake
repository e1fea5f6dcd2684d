# Run by ctest after the discovered tests are added (TEST_INCLUDE_FILES in
# tests/CMakeLists.txt): the labels that the test script selects on
# (test_kinds.cmake says which suites have which), and the order in which a
# parallel run starts the tests.
#
# Long tests start first, so that a parallel run does not end on one. Each
# real-time recording takes one slot of the resource "live_sources"; every
# ctest run gets tests/resources.json from the build and runs at most two at
# once, as the live sources and the server's ffmpeg need the processor in
# real time (with three, a recording with a drop came out short: 6 s of media
# instead of more than 7.5).
# (ctest knows no if(IN_LIST) and no set_property(TEST) here; the labels are
# set whole.)
include("${CMAKE_CURRENT_LIST_DIR}/test_kinds.cmake")
foreach(kind unit e2e)
  foreach(t IN LISTS lumra_${kind}_tests_TESTS)
    set(labels ${kind})
    set(resources "")
    set(cost 1)
    string(REGEX REPLACE "\\..*$" "" suite "${t}")
    if(kind STREQUAL "e2e" OR suite MATCHES "${lumra_slow_suites}")
      set(cost 100)
    endif()
    if(suite MATCHES "${lumra_realtime_suites}")
      list(APPEND labels realtime)
      set(cost 1000)
      set(resources "live_sources:1")
    endif()
    if(suite MATCHES "${lumra_traced_suites}")
      list(APPEND labels traced)
    endif()
    string(REPLACE "*" ".*" storm "^${lumra_storm_test}$")
    if(kind STREQUAL "unit" AND NOT suite MATCHES "${lumra_tsan_unit_exclusions}"
       OR suite MATCHES "${lumra_tsan_e2e_suites}" OR t MATCHES "${storm}")
      list(APPEND labels tsan)
    endif()
    set_tests_properties(${t} PROPERTIES LABELS "${labels}" COST ${cost})
    if(resources)
      set_tests_properties(${t} PROPERTIES RESOURCE_GROUPS "${resources}")
    endif()
  endforeach()
endforeach()
