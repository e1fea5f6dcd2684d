# Run by ctest after the discovered tests are added (TEST_INCLUDE_FILES in
# tests/CMakeLists.txt): the labels that the test script selects on, and the
# order in which a parallel run starts the tests.
#
# realtime: recordings of live sources, whose length is real time (a
#   sanitizer makes them no more likely to fail, only slower);
# tsan: what the thread-sanitizer stage runs: every unit test of a threaded
#   folder (the build leaves out the others), the front end, shutdown and
#   the start/stop storm, not the real-time durations.
# Long tests start first, so that a parallel run does not end on one.
foreach(t IN LISTS lumra_unit_tests_TESTS lumra_e2e_tests_TESTS)
  if(t MATCHES "^(RecordingTest|LiveSourceTest)\\.")
    set_property(TEST ${t} APPEND PROPERTY LABELS realtime)
    set_property(TEST ${t} PROPERTY COST 1000)
  elseif(t IN_LIST lumra_e2e_tests_TESTS)
    set_property(TEST ${t} PROPERTY COST 100)
  endif()
  set(tsan OFF)
  if(t IN_LIST lumra_unit_tests_TESTS)
    if(NOT t MATCHES "^LiveSourceTest\\.")
      set(tsan ON)
    endif()
  elseif(t MATCHES "^(Shutdown|FrontEnd[A-Za-z]*)\\." OR t MATCHES "^RecordingTest\\..*Storm")
    set(tsan ON)
  endif()
  if(tsan)
    set_property(TEST ${t} APPEND PROPERTY LABELS tsan)
  endif()
endforeach()
