// Shared by the fuzz targets: a property check that reports the broken property and aborts,
// so that libFuzzer saves the input as a crash artifact. The report goes through the
// sanitizer's report channel, which stays open when the run silences the target's own
// standard error (-close_fd_mask=2, for the log lines some targets write).
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond)                                                                        \
  do {                                                                                          \
    if (!(cond)) {                                                                              \
      std::string report =                                                                      \
          std::string(__FILE__) + ":" + std::to_string(__LINE__) + ": property failed: " #cond; \
      __sanitizer_report_error_summary(report.c_str());                                         \
      std::abort();                                                                             \
    }                                                                                           \
  } while (0)
