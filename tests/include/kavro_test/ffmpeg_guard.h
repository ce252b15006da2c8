// The tests that run ffmpeg are named in their library's tests/ffmpeg_tests.txt,
// and those alone run once more against the other versions of ffmpeg. Under
// ctest each test of a library with such a list is told whether it is named
// there (KAVRO_TEST_RUNS_FFMPEG=1 or 0, and the list in
// KAVRO_TEST_FFMPEG_LIST). The tests' helpers call `ffmpeg_asked` whenever a
// test asks for ffmpeg; the tests' main (test_main.cpp) sets `ffmpeg_guard`
// to fail a test that is not named. Programs without GoogleTest that share
// the helpers (the benchmarks) leave it unset.
#pragma once

namespace kavro_test {

inline void (*ffmpeg_guard)() = nullptr;

inline void ffmpeg_asked() {
  if (ffmpeg_guard) ffmpeg_guard();
}

}  // namespace kavro_test
