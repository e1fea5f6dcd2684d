# Run by ctest after the discovered tests are added (TEST_INCLUDE_FILES in
# tests/CMakeLists.txt): the labels that the test script selects on, and the
# order in which a parallel run starts the tests.
#
# realtime: recordings of live sources, whose length is real time (a
#   sanitizer makes them no more likely to fail, only slower);
# traced: tests that run the server under strace, where LeakSanitizer cannot
#   work (it needs to stop the process's threads with ptrace itself); the
#   address-sanitizer stage leaves them out;
# tsan: what the thread-sanitizer stage runs: every unit test of a threaded
#   folder (the build leaves out the others), the front end, shutdown and
#   the start/stop storm, not the real-time durations.
# Long tests start first, so that a parallel run does not end on one; at
# most two real-time recordings run at once (each holds one of two locks), as
# the live sources and the server's ffmpeg probes need the processor in
# real time.
# (ctest knows no if(IN_LIST) and no set_property(TEST) here; the labels are
# set whole.)
set(realtime_count 0)
foreach(kind unit e2e)
  foreach(t IN LISTS lumra_${kind}_tests_TESTS)
    set(labels ${kind})
    set(cost 1)
    if(kind STREQUAL "e2e")
      set(cost 100)
    endif()
    set(lock "")
    if(t MATCHES "^(RecordingTest|ScheduledRecordingTest|LiveSourceTest)\\.")
      list(APPEND labels realtime)
      set(cost 1000)
      math(EXPR realtime_count "${realtime_count} + 1")
      math(EXPR lock "${realtime_count} % 2")
      set(lock "live_source_${lock}")
    endif()
    if(t MATCHES "^DurableFiles\\.")
      list(APPEND labels traced)
    endif()
    if(kind STREQUAL "unit" AND NOT t MATCHES "^LiveSourceTest\\."
       OR t MATCHES "^(Shutdown|FrontEnd[A-Za-z]*)\\." OR t MATCHES "^RecordingTest\\..*Storm")
      list(APPEND labels tsan)
    endif()
    set_tests_properties(${t} PROPERTIES LABELS "${labels}" COST ${cost} RESOURCE_LOCK "${lock}")
  endforeach()
endforeach()
