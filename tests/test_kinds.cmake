# Which test suites are of which kind, for test_labels.cmake (one test per
# ctest test) and suite_tests.cmake (one suite per ctest test).
#
# realtime: recordings of live sources, whose length is real time (a
#   sanitizer makes them no more likely to fail, only slower); the Release
#   stage runs them, at most two at once (tests/resources.json);
# traced: tests that run the server under strace, where LeakSanitizer cannot
#   work (it needs to stop the process's threads with ptrace itself); the
#   address-sanitizer stage leaves them out;
# tsan: what the thread-sanitizer stage runs: every unit test of a threaded
#   folder (the build leaves out the others) except the live sources' own,
#   these end-to-end suites (the front end, shutdown, analytics), and the start/stop
#   storm of the real-time recordings.
set(lumra_realtime_suites
  "^(RecordingTest|LiveSourceTest|ScheduledRecordingTest|AnalyticsRecording)$")
# slow: unit suites that run real ffmpeg or wait on real time for seconds;
# a parallel run starts them early, with the end-to-end tests, so that it
# does not end on one of them (under a sanitizer one takes 40 s).
set(lumra_slow_suites "^(CaptureTest|SnapshotsTest|FFmpegProbeTest|RealFFmpegTest|RecorderTest|AsyncLog)$")
set(lumra_traced_suites "^DurableFiles$")
set(lumra_tsan_e2e_suites "^(Shutdown|FrontEnd[A-Za-z]*|Analytics)$")
# The files that hold those suites and the storm: the thread sanitizer's
# build compiles no other end-to-end test.
set(lumra_tsan_e2e_files "/(front_end|shutdown|recording|analytics)_test\\.cc$")
# The files that hold only real-time and traced suites: the address
# sanitizer's build, which runs neither, leaves them out.
set(lumra_asan_e2e_exclusions
  "/(scheduled_recording|durable_files|analytics_recording)_test\\.cc$")
set(lumra_tsan_unit_exclusions "^LiveSourceTest$")
# The storm: a test of a real-time suite that the thread sanitizer runs.
set(lumra_storm_test "RecordingTest.*Storm*")
# Tests that only the Release stage runs: their subject is Debian's ffmpeg
# itself, which no sanitizer looks into, and the code of ours they pass
# through is run under the sanitizers by other tests with fake ffmpeg
# executables.
# - The 45-attempt snapshot series of an audio-only file (45 ffmpeg runs, 8
#   processor-seconds in each sanitizer's stage; CaptureTest's other tests
#   run the series and its summary).
# - The probes of the real ffmpeg: under a sanitizer's stage (nice 10, beside
#   the fuzzing and the Release stage's recordings) its eight parallel runs
#   outlasted the server's 3-second probe limit (a probe that took 12.6 s
#   and found nothing), which tests the machine's load rather than the code;
#   the probes, the selection and the start's log lines run there with fakes.
set(lumra_release_only_tests
  "CaptureTest.AudioOnlyFailsWithSummaryAndDiagnostics"
  "FFmpegProbeTest.RealDebianFFmpeg"
  "FFmpegSelectorTest.RealDebianFFmpeg"
  "FFmpegSelectionTest.RealDebianFFmpegIsChosen"
  "Start.DebianFFmpegIsProbedAndChosen")
