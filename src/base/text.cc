/*
 * Text helpers for UTF-8: decoding runes, trimming and splitting on white space, lower-casing,
 * quoting and comparing. decodeRune and decodeLastRune are the shared decoders. A byte that does
 * not start a valid sequence decodes as the replacement rune with size 1, so every loop that steps
 * by the decoded size moves forward by at least one byte. Lower-casing and printability use sorted
 * range tables searched with upper_bound. Nothing holds state.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace corvane {

namespace {

// The replacement character U+FFFD, which the decoders return with size 1 for an invalid byte.
constexpr char32_t kRuneError = 0xFFFD;

// Continuation bytes have the bit pattern 10xxxxxx.
bool isCont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the character that ends at the end of `s` (Go's utf8.DecodeLastRune).
DecodedRune decodeLastRune(std::string_view s) {
  size_t end = s.size();
  // Precondition: s is not empty.
  auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  // A rune takes at most four bytes, so the backward scan never goes further than end - 4.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && isCont(static_cast<unsigned char>(s[start]))) --start;
  // Decodes forward from the earliest candidate lead byte.
  DecodedRune d = decodeRune(s.substr(start));
  // If that decoding does not end exactly at the end, the last byte is reported alone. For
  // "a\x80", start stops on 'a', which decodes with size 1, so the result is the error rune with
  // size 1.
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

// Picks one to four bytes by magnitude. A value below 0x800 takes two: a 110 lead byte carrying
// the top five bits, and a 10 continuation byte carrying the low six.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Upper-case characters with a simple lower-case mapping: every stride-th character from lo to
// hi maps to itself plus delta. Sorted by lo, without overlaps.
struct CaseRange {
  // Inclusive bounds.
  char32_t lo;
  char32_t hi;
  // The step between mapped code points inside the range, for example 2 where upper- and
  // lower-case forms alternate.
  int stride;
  // Added to the code point. It is negative when the lower-case form has a smaller code point.
  int delta;
};

// clang-format off
constexpr CaseRange kLowerRanges[] = {
    {0x00C0, 0x00D6, 1, 32}, {0x00D8, 0x00DE, 1, 32}, {0x0100, 0x012E, 2, 1},
    {0x0130, 0x0130, 1, -199}, {0x0132, 0x0136, 2, 1}, {0x0139, 0x0147, 2, 1},
    {0x014A, 0x0176, 2, 1}, {0x0178, 0x0178, 1, -121}, {0x0179, 0x017D, 2, 1},
    {0x0181, 0x0181, 1, 210}, {0x0182, 0x0184, 2, 1}, {0x0186, 0x0186, 1, 206},
    {0x0187, 0x0187, 1, 1}, {0x0189, 0x018A, 1, 205}, {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 1, 79}, {0x018F, 0x018F, 1, 202}, {0x0190, 0x0190, 1, 203},
    {0x0191, 0x0191, 1, 1}, {0x0193, 0x0193, 1, 205}, {0x0194, 0x0194, 1, 207},
    {0x0196, 0x0196, 1, 211}, {0x0197, 0x0197, 1, 209}, {0x0198, 0x0198, 1, 1},
    {0x019C, 0x019C, 1, 211}, {0x019D, 0x019D, 1, 213}, {0x019F, 0x019F, 1, 214},
    {0x01A0, 0x01A4, 2, 1}, {0x01A6, 0x01A6, 1, 218}, {0x01A7, 0x01A7, 1, 1},
    {0x01A9, 0x01A9, 1, 218}, {0x01AC, 0x01AC, 1, 1}, {0x01AE, 0x01AE, 1, 218},
    {0x01AF, 0x01AF, 1, 1}, {0x01B1, 0x01B2, 1, 217}, {0x01B3, 0x01B5, 2, 1},
    {0x01B7, 0x01B7, 1, 219}, {0x01B8, 0x01B8, 1, 1}, {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 1, 2}, {0x01C5, 0x01C5, 1, 1}, {0x01C7, 0x01C7, 1, 2},
    {0x01C8, 0x01C8, 1, 1}, {0x01CA, 0x01CA, 1, 2}, {0x01CB, 0x01DB, 2, 1},
    {0x01DE, 0x01EE, 2, 1}, {0x01F1, 0x01F1, 1, 2}, {0x01F2, 0x01F4, 2, 1},
    {0x01F6, 0x01F6, 1, -97}, {0x01F7, 0x01F7, 1, -56}, {0x01F8, 0x021E, 2, 1},
    {0x0220, 0x0220, 1, -130}, {0x0222, 0x0232, 2, 1}, {0x023A, 0x023A, 1, 10795},
    {0x023B, 0x023B, 1, 1}, {0x023D, 0x023D, 1, -163}, {0x023E, 0x023E, 1, 10792},
    {0x0241, 0x0241, 1, 1}, {0x0243, 0x0243, 1, -195}, {0x0244, 0x0244, 1, 69},
    {0x0245, 0x0245, 1, 71}, {0x0246, 0x024E, 2, 1}, {0x0370, 0x0372, 2, 1},
    {0x0376, 0x0376, 1, 1}, {0x037F, 0x037F, 1, 116}, {0x0386, 0x0386, 1, 38},
    {0x0388, 0x038A, 1, 37}, {0x038C, 0x038C, 1, 64}, {0x038E, 0x038F, 1, 63},
    {0x0391, 0x03A1, 1, 32}, {0x03A3, 0x03AB, 1, 32}, {0x03CF, 0x03CF, 1, 8},
    {0x03D8, 0x03EE, 2, 1}, {0x03F4, 0x03F4, 1, -60}, {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, 1, -7}, {0x03FA, 0x03FA, 1, 1}, {0x03FD, 0x03FF, 1, -130},
    {0x0400, 0x040F, 1, 80}, {0x0410, 0x042F, 1, 32}, {0x0460, 0x0480, 2, 1},
    {0x048A, 0x04BE, 2, 1}, {0x04C0, 0x04C0, 1, 15}, {0x04C1, 0x04CD, 2, 1},
    {0x04D0, 0x052E, 2, 1}, {0x0531, 0x0556, 1, 48}, {0x10A0, 0x10C5, 1, 7264},
    {0x10C7, 0x10C7, 1, 7264}, {0x10CD, 0x10CD, 1, 7264}, {0x13A0, 0x13EF, 1, 38864},
    {0x13F0, 0x13F5, 1, 8}, {0x1C90, 0x1CBA, 1, -3008}, {0x1CBD, 0x1CBF, 1, -3008},
    {0x1E00, 0x1E94, 2, 1}, {0x1E9E, 0x1E9E, 1, -7615}, {0x1EA0, 0x1EFE, 2, 1},
    {0x1F08, 0x1F0F, 1, -8}, {0x1F18, 0x1F1D, 1, -8}, {0x1F28, 0x1F2F, 1, -8},
    {0x1F38, 0x1F3F, 1, -8}, {0x1F48, 0x1F4D, 1, -8}, {0x1F59, 0x1F59, 1, -8},
    {0x1F5B, 0x1F5B, 1, -8}, {0x1F5D, 0x1F5D, 1, -8}, {0x1F5F, 0x1F5F, 1, -8},
    {0x1F68, 0x1F6F, 1, -8}, {0x1F88, 0x1F8F, 1, -8}, {0x1F98, 0x1F9F, 1, -8},
    {0x1FA8, 0x1FAF, 1, -8}, {0x1FB8, 0x1FB9, 1, -8}, {0x1FBA, 0x1FBB, 1, -74},
    {0x1FBC, 0x1FBC, 1, -9}, {0x1FC8, 0x1FCB, 1, -86}, {0x1FCC, 0x1FCC, 1, -9},
    {0x1FD8, 0x1FD9, 1, -8}, {0x1FDA, 0x1FDB, 1, -100}, {0x1FE8, 0x1FE9, 1, -8},
    {0x1FEA, 0x1FEB, 1, -112}, {0x1FEC, 0x1FEC, 1, -7}, {0x1FF8, 0x1FF9, 1, -128},
    {0x1FFA, 0x1FFB, 1, -126}, {0x1FFC, 0x1FFC, 1, -9}, {0x2126, 0x2126, 1, -7517},
    {0x212A, 0x212A, 1, -8383}, {0x212B, 0x212B, 1, -8262}, {0x2132, 0x2132, 1, 28},
    {0x2160, 0x216F, 1, 16}, {0x2183, 0x2183, 1, 1}, {0x24B6, 0x24CF, 1, 26},
    {0x2C00, 0x2C2F, 1, 48}, {0x2C60, 0x2C60, 1, 1}, {0x2C62, 0x2C62, 1, -10743},
    {0x2C63, 0x2C63, 1, -3814}, {0x2C64, 0x2C64, 1, -10727}, {0x2C67, 0x2C6B, 2, 1},
    {0x2C6D, 0x2C6D, 1, -10780}, {0x2C6E, 0x2C6E, 1, -10749}, {0x2C6F, 0x2C6F, 1, -10783},
    {0x2C70, 0x2C70, 1, -10782}, {0x2C72, 0x2C72, 1, 1}, {0x2C75, 0x2C75, 1, 1},
    {0x2C7E, 0x2C7F, 1, -10815}, {0x2C80, 0x2CE2, 2, 1}, {0x2CEB, 0x2CED, 2, 1},
    {0x2CF2, 0x2CF2, 1, 1}, {0xA640, 0xA66C, 2, 1}, {0xA680, 0xA69A, 2, 1},
    {0xA722, 0xA72E, 2, 1}, {0xA732, 0xA76E, 2, 1}, {0xA779, 0xA77B, 2, 1},
    {0xA77D, 0xA77D, 1, -35332}, {0xA77E, 0xA786, 2, 1}, {0xA78B, 0xA78B, 1, 1},
    {0xA78D, 0xA78D, 1, -42280}, {0xA790, 0xA792, 2, 1}, {0xA796, 0xA7A8, 2, 1},
    {0xA7AA, 0xA7AA, 1, -42308}, {0xA7AB, 0xA7AB, 1, -42319}, {0xA7AC, 0xA7AC, 1, -42315},
    {0xA7AD, 0xA7AD, 1, -42305}, {0xA7AE, 0xA7AE, 1, -42308}, {0xA7B0, 0xA7B0, 1, -42258},
    {0xA7B1, 0xA7B1, 1, -42282}, {0xA7B2, 0xA7B2, 1, -42261}, {0xA7B3, 0xA7B3, 1, 928},
    {0xA7B4, 0xA7C2, 2, 1}, {0xA7C4, 0xA7C4, 1, -48}, {0xA7C5, 0xA7C5, 1, -42307},
    {0xA7C6, 0xA7C6, 1, -35384}, {0xA7C7, 0xA7C9, 2, 1}, {0xA7D0, 0xA7D0, 1, 1},
    {0xA7D6, 0xA7D8, 2, 1}, {0xA7F5, 0xA7F5, 1, 1}, {0xFF21, 0xFF3A, 1, 32},
    {0x10400, 0x10427, 1, 40}, {0x104B0, 0x104D3, 1, 40}, {0x10570, 0x1057A, 1, 39},
    {0x1057C, 0x1058A, 1, 39}, {0x1058C, 0x10592, 1, 39}, {0x10594, 0x10595, 1, 39},
    {0x10C80, 0x10CB2, 1, 64}, {0x118A0, 0x118BF, 1, 32}, {0x16E40, 0x16E5F, 1, 32},
    {0x1E900, 0x1E921, 1, 34},  
};

// Characters that do not print: C1 controls, separators other than the ASCII space, format
// characters, surrogates, private use and noncharacters. Unassigned code points are treated
// as printable.
struct RuneRange {
  // Inclusive bounds. The table is sorted by lo without overlaps, which upper_bound relies on.
  char32_t lo;
  char32_t hi;
};
constexpr RuneRange kNonPrintable[] = {
    {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x1680, 0x1680}, {0x180E, 0x180E},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000},
    {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD},
    {0x100000, 0x10FFFD},
};
// clang-format on

char32_t lowerRune(char32_t r) {
  // ASCII takes a direct path: only A to Z change, by 32.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // upper_bound finds the first range starting above r, so the range just before it is the only
  // one that can hold r.
  auto it = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), r,
                             [](char32_t v, const CaseRange& c) { return v < c.lo; });
  if (it == std::begin(kLowerRanges)) return r;
  const CaseRange& c = *std::prev(it);
  // r may fall in the gap after that range, or on a skipped step. With stride 2 and lower bound L,
  // L+1 is returned unchanged.
  if (r > c.hi || (r - c.lo) % static_cast<char32_t>(c.stride) != 0) return r;
  // Done in signed arithmetic so that negative deltas work.
  return static_cast<char32_t>(static_cast<std::int32_t>(r) + c.delta);
}

bool isPrintRune(char32_t r) {
  // Printable ASCII runs from space to tilde. 0x7F and the control characters are excluded.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), r,
                             [](char32_t v, const RuneRange& c) { return v < c.lo; });
  if (it == std::begin(kNonPrintable)) return true;
  // Printable unless r lies inside the preceding non-printable range.
  return r > std::prev(it)->hi;
}

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly digits lower-case hex digits, highest nibble first. 0x7 with 2 digits gives "07".
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
  }
}

}  // namespace

// Precondition: s is not empty. Bytes past the end read as 0, which is never a continuation byte,
// so a truncated sequence decodes as an error of size 1.
DecodedRune decodeRune(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
  // Lead bytes 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms.
  if (in(b0, 0xC2, 0xDF)) {
    if (!isCont(at(1))) return {kRuneError, 1};
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (at(1) & 0x3F)), 2};
  }
  if (in(b0, 0xE0, 0xEF)) {
    // The allowed second-byte range is narrowed after E0 to reject overlong forms, and after ED to
    // reject surrogates.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!in(at(1), lo, hi) || !isCont(at(2))) return {kRuneError, 1};
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F)), 3};
  }
  if (in(b0, 0xF0, 0xF4)) {
    // After F0 the second byte is narrowed against overlong forms, and after F4 against values
    // above 0x10FFFF. Lead bytes above F4 fall through to the error.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!in(at(1), lo, hi) || !isCont(at(2)) || !isCont(at(3))) return {kRuneError, 1};
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                                  (at(3) & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

// The white-space set used by trim and splitFields. The default case adds one contiguous block of
// code points.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Removes white-space runes from both ends. An invalid byte decodes as the replacement rune, which
// is not space, so it stops the trim.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (!isSpaceRune(d.rune)) break;
    s.remove_prefix(d.size);
  }
  // Uses decodeLastRune so that a multi-byte space at the end is removed whole.
  while (!s.empty()) {
    DecodedRune d = decodeLastRune(s);
    if (!isSpaceRune(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

bool isBlank(std::string_view s) { return trim(s).empty(); }

// Splits on runs of white space and drops empty fields. " a  b " gives ["a", "b"], and an
// all-space or empty text gives no fields.
std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  // npos means the scan is not inside a field.
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = decodeRune(s.substr(i));
    if (isSpaceRune(d.rune)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  // Emits the last field when the text does not end in space.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // ASCII bytes are lowered directly, without decoding.
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    DecodedRune d = decodeRune(s.substr(i));
    // An invalid byte decodes as the replacement rune and is kept as it is, neither lowered nor
    // replaced.
    char32_t lower = d.rune == kRuneError ? d.rune : lowerRune(d.rune);
    if (lower == d.rune) {
      out.append(s.substr(i, d.size));  // unchanged, invalid bytes included
    } else {
      // Re-encoded only when the mapping changes the rune, so the output can differ in length from
      // the input.
      appendRune(out, lower);
    }
    i += d.size;
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = decodeRune(s.substr(i));
    char32_t r = d.rune;
    // An invalid byte shows as the replacement rune with size 1. A real encoded U+FFFD has size 3
    // and is copied as printable.
    if (r == kRuneError && d.size == 1) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintRune(r)) {
      out.append(s.substr(i, d.size));
    } else {
      switch (r) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          // 0x01 becomes \x01, a non-printable rune below 0x10000 gets four hex digits, and a
          // higher one gets eight.
          if (r < 0x20 || r == 0x7F) {
            out.append("\\x");
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            appendHex(out, r, 4);
          } else {
            out.append("\\U");
            appendHex(out, r, 8);
          }
      }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

// Joins with single spaces inside brackets: {"a", "b"} gives "[a b]", and an empty list gives
// "[]".
std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(items[i]);
  }
  out.push_back(']');
  return out;
}

std::string_view firstLineTrimmed(std::string_view contents) {
  // These three bytes are dropped when they open the text, before the first line is taken.
  if (contents.substr(0, 3) == "\xEF\xBB\xBF") contents.remove_prefix(3);
  // With no line feed, find returns npos and substr keeps the whole text.
  return trim(contents.substr(0, contents.find('\n')));
}

// Does not stop at the first difference. The loop always runs over the full length of expected, so
// the number of iterations depends only on expected.
bool constantTimeEquals(std::string_view given, std::string_view expected) {
  // A length mismatch sets diff, but the loop still runs. Bytes missing from given compare as 0.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  // Keep the compiler from turning the loop into an early exit.
  volatile unsigned char sink = diff;
  return sink == 0;
}

}  // namespace corvane
