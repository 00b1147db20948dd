// Fuzzes the UTF-8 text helpers against literal readings of their rules: the White_Space
// list for trimming and field splitting, Go's UTF-8 decoding (invalid or truncated bytes
// decode one at a time as U+FFFD), lower-casing as a rune-for-rune mapping, and quoting
// into one printable line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "check.h"

namespace {

bool referenceSpace(char32_t r) {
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
Rune referenceDecode(std::string_view s) {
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

std::vector<Rune> runes(std::string_view s) {
  std::vector<Rune> out;
  for (size_t i = 0; i < s.size();) {
    Rune r = referenceDecode(s.substr(i));
    out.push_back(r);
    i += r.size;
  }
  return out;
}

// True when every byte comes from a valid rune (no U+FFFD of size 1 from a bad byte).
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = referenceDecode(s.substr(i));
    if (r.r == 0xFFFD && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

std::string_view referenceTrim(std::string_view s) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  std::string_view s(reinterpret_cast<const char*>(data), size);

  // Decoding.
  for (size_t i = 0; i < s.size();) {
    DecodedRune got = decodeRune(s.substr(i));
    Rune want = referenceDecode(s.substr(i));
    FUZZ_CHECK(got.rune == want.r);
    FUZZ_CHECK(got.size == want.size);
    FUZZ_CHECK(isSpaceRune(got.rune) == referenceSpace(got.rune));
    i += want.size;
  }

  // Trimming: a view into the argument, as the reference cuts it.
  std::string_view t = trim(s);
  FUZZ_CHECK(t == referenceTrim(s));
  FUZZ_CHECK(t.empty() || (t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size()));
  FUZZ_CHECK(trim(t) == t);
  FUZZ_CHECK(isBlank(s) == t.empty());

  // Fields: no field is empty or holds white space, and together they are the text without
  // its white space.
  std::string withoutSpace;
  for (size_t i = 0; i < s.size();) {
    Rune r = referenceDecode(s.substr(i));
    bool badByte = r.r == 0xFFFD && r.size == 1;
    if (badByte || !referenceSpace(r.r)) withoutSpace.append(s.substr(i, r.size));
    i += r.size;
  }
  std::string joined;
  for (const std::string& f : splitFields(s)) {
    FUZZ_CHECK(!f.empty());
    for (size_t i = 0; i < f.size();) {
      Rune r = referenceDecode(std::string_view(f).substr(i));
      FUZZ_CHECK((r.r == 0xFFFD && r.size == 1) || !referenceSpace(r.r));
      i += r.size;
    }
    joined += f;
  }
  FUZZ_CHECK(joined == withoutSpace);

  // Lower-casing maps rune for rune, is stable, and is plain ASCII folding on ASCII text.
  std::string lower = toLower(s);
  FUZZ_CHECK(runes(lower).size() == runes(s).size());
  FUZZ_CHECK(toLower(lower) == lower);
  FUZZ_CHECK(validUtf8(lower) == validUtf8(s));
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string folded(s);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    FUZZ_CHECK(lower == folded);
  }

  // Quoting gives one printable, valid UTF-8 line in double quotes.
  std::string q = quote(s);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  FUZZ_CHECK(validUtf8(q));
  for (unsigned char c : q) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
  for (Rune r : runes(q)) FUZZ_CHECK(!referenceSpace(r.r) || r.r == ' ');
  if (ascii) {
    bool plain = true;
    for (char c : s) plain = plain && c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    if (plain) FUZZ_CHECK(q == "\"" + std::string(s) + "\"");
  }
  return 0;
}
