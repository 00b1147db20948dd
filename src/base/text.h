// Text helpers on UTF-8: trimming by the Unicode White_Space list, lower-casing by the
// Unicode simple case mapping, Go-style quoting for log and error messages, and list
// printing. Bytes that are not valid UTF-8 are never white space and pass through unchanged
// (quote escapes them). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// True for the characters with the Unicode White_Space property: tab, LF, VT, FF, CR, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isSpaceRune(char32_t r);

// The text without white space at either end (a view into the argument).
std::string_view trim(std::string_view s);

// True when the text is empty after trimming.
bool isBlank(std::string_view s);

// The pieces of the text between runs of white space; none for a blank text.
std::vector<std::string> splitFields(std::string_view s);

// Maps every letter to its lower-case form (Unicode simple case mapping).
std::string toLower(std::string_view s);

// A double-quoted text with Go escapes: \a \b \f \n \r \t \v \\ \", \xNN for other control
// bytes, DEL and invalid UTF-8 bytes, \uNNNN or \UNNNNNNNN for characters that do not
// print (U+0085, U+2028, U+FEFF, ...). Printable non-ASCII characters stay as they are.
std::string quote(std::string_view s);

// "[a b c]", or "[]" for an empty list.
std::string formatList(const std::vector<std::string>& items);

// Decodes the character at the start of `s` (which must not be empty). Invalid or truncated
// UTF-8 decodes as U+FFFD with a size of 1.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune decodeRune(std::string_view s);

// The first line of a file's contents, trimmed: what a token file holds. A UTF-8 byte order
// mark in front (Notepad writes one) is not part of it.
std::string_view firstLineTrimmed(std::string_view contents);

// Whether the texts are equal, compared in a time that depends only on the length of
// `expected` (for secrets: how much of a guess was right does not show in the time).
bool constantTimeEquals(std::string_view given, std::string_view expected);

}  // namespace corvane
