// The version of corvane and corvane-connect as the build names it (the project version in
// CMakeLists.txt), for their -version option.
#pragma once

#include <string_view>

namespace corvane {

std::string_view version();

}  // namespace corvane
