# Tests that wait long for their events on a loaded machine: they carry the
# label `slow` and a limit that only a hung run reaches. Included by CTest
# after the test programs' tests are listed.
set(_vesk_slow_tests
  MirrorListingTest.ATreeOfTenThousandFilesIsMirroredWithExactTimes
  MirrorListingTest.TheWatchSeesCreateRenameAndDelete
  MirrorSavesTest.AFetchBringsTheServersBytesAndTime
  MirrorSavesTest.TwoFetchesOfOneFileRunHeadOnce
  SessionServer.LongOutputReplaysTheNewestLinesAfterRestoringModes)
foreach(_test IN LISTS _vesk_slow_tests)
  set_tests_properties("${_test}" PROPERTIES LABELS slow TIMEOUT 1200)
endforeach()
