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
#include "reference_text.h"

using namespace fuzzref;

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
