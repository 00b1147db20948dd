// Literal readings of the text rules for the fuzz targets' oracles: the Unicode White_Space
// list, Go's UTF-8 decoding and trimming by it. Kept apart from base/text so that an oracle
// never shares a mistake with the code it checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzref {

inline bool referenceSpace(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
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

struct Rune {
  char32_t r;
  size_t size;
};

// Go's utf8.DecodeRune: shortest form only, no surrogates, nothing above U+10FFFF.
inline Rune referenceDecode(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {char32_t((c & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {0xFFFD, 1};
}

inline std::vector<Rune> runes(std::string_view s) {
  std::vector<Rune> out;
  for (size_t i = 0; i < s.size();) {
    Rune r = referenceDecode(s.substr(i));
    out.push_back(r);
    i += r.size;
  }
  return out;
}

// True when every byte comes from a valid rune (no U+FFFD of size 1 from a bad byte).
inline bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = referenceDecode(s.substr(i));
    if (r.r == 0xFFFD && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

inline std::string_view referenceTrim(std::string_view s) {
  std::vector<Rune> rs = runes(s);
  size_t begin = 0, end = s.size();
  size_t i = 0;
  for (; i < rs.size() && rs[i].size && referenceSpace(rs[i].r) &&
         !(rs[i].r == 0xFFFD && rs[i].size == 1);
       ++i) {
    begin += rs[i].size;
  }
  for (size_t j = rs.size();
       j > i && referenceSpace(rs[j - 1].r) && !(rs[j - 1].r == 0xFFFD && rs[j - 1].size == 1);
       --j) {
    end -= rs[j - 1].size;
  }
  return s.substr(begin, end - begin);
}

}  // namespace fuzzref
