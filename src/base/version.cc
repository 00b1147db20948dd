#include "base/version.h"

// The build defines it for this file alone, so that a new version recompiles nothing else.
#ifndef CORVANE_VERSION
#define CORVANE_VERSION "unknown"
#endif

namespace corvane {

std::string_view version() { return CORVANE_VERSION; }

}  // namespace corvane
