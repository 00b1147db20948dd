// Shared by the fuzz targets: a property check that reports the broken property and aborts,
// so that libFuzzer saves the input as a crash artifact. Under a sanitizer the report goes
// through the sanitizer's report channel, which stays open when the run silences the target's
// own standard error (-close_fd_mask=2, for the log lines some targets write); the plain
// replay of the saved inputs (fuzz/replay_main.cc, a test of the normal builds) prints it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_FUZZ_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_FUZZ_SANITIZED 1
#endif

#ifdef CORVANE_FUZZ_SANITIZED
#include <sanitizer/common_interface_defs.h>
#define CORVANE_FUZZ_REPORT(text) __sanitizer_report_error_summary(text)
#else
#define CORVANE_FUZZ_REPORT(text) std::fprintf(stderr, "%s\n", text)
#endif

#define FUZZ_CHECK(cond)                                                                        \
  do {                                                                                          \
    if (!(cond)) {                                                                              \
      std::string report =                                                                      \
          std::string(__FILE__) + ":" + std::to_string(__LINE__) + ": property failed: " #cond; \
      CORVANE_FUZZ_REPORT(report.c_str());                                                      \
      std::abort();                                                                             \
    }                                                                                           \
  } while (0)
