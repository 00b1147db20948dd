// Command lines the bridge cannot use, with the message it prints before its usage text and
// exit status 2. Shared by the tests of option reading and of the executable, which check
// the same rows at their own layer.
#pragma once

#include <string>
#include <vector>

namespace corvane::testing {

struct UnusableCommandLine {
  std::vector<std::string> args;
  std::string message;
};

inline const std::vector<UnusableCommandLine> kUnusableCommandLines = {
    {{"-x"}, "flag provided but not defined: -x"},
    {{"-listen"}, "flag needs an argument: -listen"},
    {{"---listen=x"}, "bad flag syntax: ---listen=x"},
    {{"-threads=08"}, R"(invalid value "08" for flag -threads: parse error)"},
    {{"-nncache", "99999999999999999999"},
     R"(invalid value "99999999999999999999" for flag -nncache: value out of range)"},
    {{"-rewrite-id-name=yes"}, R"(invalid boolean value "yes" for -rewrite-id-name: parse error)"},
};

}  // namespace corvane::testing
