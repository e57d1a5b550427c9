// The checks that let a COLLADA document take the in-place route: a scan of the bytes before pugixml
// parses them and a walk of the tree after. Anything they are not sure of goes to libxml2.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(TRV_NO_SIMD)
#define TRV_PLAIN_AVX2 1
#include <immintrin.h>
#endif

#include "platform/collada/detail/reader.h"

namespace tarvi::colladaxml {

namespace {

// libxml2 refuses deeper documents (256 levels without XML_PARSE_HUGE, 2048 with): stay well inside.
constexpr int kMaxPlainDepth = 200;
// Longer names go to libxml2, whose name limits then decide.
constexpr size_t kMaxPlainName = 1000;

// Name bytes: 1 may follow the first byte (letters, digits, '_', '-', '.'), 2 may start a name (letters,
// '_').
constexpr std::array<uint8_t, 256> kNameBytes = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    table[static_cast<size_t>(c)] =
        static_cast<uint8_t>((start ? 3 : 0) | ((c >= '0' && c <= '9') || c == '-' || c == '.' ? 1 : 0));
  }
  return table;
}();

// ASCII letters, digits, '_', '-', '.', not starting with a digit, '-' or '.'; no ':' and no byte >= 0x80.
bool PlainName(std::string_view name) {
  if (name.empty() || name.size() > kMaxPlainName || !(kNameBytes[static_cast<unsigned char>(name[0])] & 2))
    return false;
  for (const char c : name.substr(1))
    if (!(kNameBytes[static_cast<unsigned char>(c)] & 1)) return false;
  return true;
}

// The length of the strictly valid UTF-8 sequence at p (a lead byte >= 0x80), or 0: no overlong forms,
// no surrogates, nothing past U+10FFFF, not U+FFFE or U+FFFF.
size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
  const size_t left = static_cast<size_t>(end - p);
  auto tail = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && tail(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !tail(p[1]) || !tail(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;                                     // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;                                    // surrogates
    if (c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) return 0;  // U+FFFE, U+FFFF
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !tail(p[1]) || !tail(p[2]) || !tail(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

bool StartsWith(const unsigned char* p, const unsigned char* end, std::string_view text) {
  return static_cast<size_t>(end - p) >= text.size() && std::memcmp(p, text.data(), text.size()) == 0;
}

// The length of the reference at p ('&') that both parsers expand alike, or 0: one of the five predefined
// entities, or a character reference ("&#" decimal digits ';' or "&#x" hexadecimal digits ';') of a
// character XML allows other than tab, LF and CR (libxml2 keeps those in an attribute value, where the
// walk could not tell them from the ones written out, which become spaces). *code is the character.
size_t ReferenceLength(const unsigned char* p, const unsigned char* end, uint32_t* code) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (const auto& [entity, character] : kEntities)
    if (StartsWith(p, end, entity)) {
      *code = static_cast<unsigned char>(character);
      return entity.size();
    }
  if (!StartsWith(p, end, "&#")) return 0;
  const bool hex = p + 2 != end && p[2] == 'x';
  const unsigned char* s = p + (hex ? 3 : 2);
  const unsigned char* const digits = s;
  uint32_t value = 0;
  for (; s != end; ++s) {
    const unsigned c = *s;
    unsigned digit;
    if (c - '0' < 10)
      digit = c - '0';
    else if (hex && (c | 0x20) - 'a' < 6)
      digit = (c | 0x20) - 'a' + 10;
    else
      break;
    value = value * (hex ? 16 : 10) + digit;
    if (value > 0x10FFFF) return 0;
  }
  if (s == digits || s == end || *s != ';') return 0;
  const bool allowed = (value >= 0x20 && value <= 0xD7FF) || (value >= 0xE000 && value <= 0xFFFD)
                       || (value >= 0x10000 && value <= 0x10FFFF);
  if (!allowed) return 0;
  *code = value;
  return static_cast<size_t>(s + 1 - p);
}

// The plain declaration at p ("<?xml"), its length or 0: version 1.0, then optionally encoding UTF-8 (or
// utf-8), then optionally standalone yes or no, in that order, either quote.
size_t PlainDeclaration(const unsigned char* p, const unsigned char* end) {
  const unsigned char* s = p;
  auto spaces = [&] {
    const unsigned char* start = s;
    while (s != end && (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r')) ++s;
    return s != start;
  };
  // name, optional spaces, '=', optional spaces, a quoted value out of values.
  auto pair = [&](std::string_view name, std::initializer_list<std::string_view> values) {
    if (!StartsWith(s, end, name)) return false;
    s += name.size();
    spaces();
    if (s == end || *s != '=') return false;
    ++s;
    spaces();
    if (s == end || (*s != '"' && *s != '\'')) return false;
    const unsigned char quote = *s++;
    for (const std::string_view value : values)
      if (StartsWith(s, end, value) && s + value.size() != end && s[value.size()] == quote) {
        s += value.size() + 1;
        return true;
      }
    return false;
  };
  s += 5;  // "<?xml"
  if (!spaces() || !pair("version", {"1.0"})) return 0;
  bool spaced = spaces();
  if (spaced && StartsWith(s, end, "encoding")) {
    if (!pair("encoding", {"UTF-8", "utf-8"})) return 0;
    spaced = spaces();
  }
  if (spaced && StartsWith(s, end, "standalone")) {
    if (!pair("standalone", {"yes", "no"})) return 0;
    spaces();
  }
  if (!StartsWith(s, end, "?>")) return 0;
  return static_cast<size_t>(s + 2 - p);
}

#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
// 0xFF in each lane of p[0..15] that needs a closer look: '&', ']', control bytes, bytes >= 0x80 and a '<'
// that p[1..16] shows to start "<?" or "<!" (a tag's '<' needs none); reads 17 bytes.
__m128i SpecialBytes(const unsigned char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  // Signed: bytes >= 0x80 are negative, so one compare finds them with the control bytes.
  const __m128i low = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  // '\t' | 4 and '\r' | 4 are both '\r'; no other byte below 0x20 gives it.
  const __m128i allowed =
      _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(bytes, _mm_set1_epi8(4)), _mm_set1_epi8('\r')),
                   _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')));
  const __m128i markup = _mm_and_si128(
      _mm_cmpeq_epi8(bytes, _mm_set1_epi8('<')),
      _mm_or_si128(_mm_cmpeq_epi8(next, _mm_set1_epi8('?')), _mm_cmpeq_epi8(next, _mm_set1_epi8('!'))));
  const __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('&')), markup),
                                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8(']')));
  return _mm_or_si128(_mm_andnot_si128(allowed, low), marks);
}

// The bits of p[0..15] that need a closer look (see SpecialBytes); reads 17 bytes.
uint32_t SpecialMask(const unsigned char* p) {
  return static_cast<uint32_t>(_mm_movemask_epi8(SpecialBytes(p)));
}

// 0xFF in each lane of p[0..15] that SpecialBytes marks, and also in the lane of every other '?' and '!'
// (rare outside markup), which spares the look at the next byte; reads 16 bytes.
[[gnu::always_inline]] inline __m128i RoughSpecialBytes(const unsigned char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i low = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  const __m128i allowed =
      _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(bytes, _mm_set1_epi8(4)), _mm_set1_epi8('\r')),
                   _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')));
  const __m128i marks = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('&')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8(']'))),
      _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('?')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('!'))));
  return _mm_or_si128(_mm_andnot_si128(allowed, low), marks);
}

// Whether p[0..63] may hold a byte that needs a closer look: false only when none does. A '<' in the last
// lane counts, as its '?' or '!' would be the next block's first byte; reads 64 bytes.
bool AnySpecial64(const unsigned char* p) {
  const __m128i any = _mm_or_si128(_mm_or_si128(RoughSpecialBytes(p), RoughSpecialBytes(p + 16)),
                                   _mm_or_si128(RoughSpecialBytes(p + 32), RoughSpecialBytes(p + 48)));
  return _mm_movemask_epi8(any) != 0 || p[63] == '<';
}

// Where the run of 64-byte blocks at p that AnySpecial64 passes ends: the first block it does not pass, or
// the place where fewer than 64 bytes are left.
const unsigned char* PastPlainBlocks(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 64 && !AnySpecial64(p)) p += 64;
  return p;
}

#endif

#ifdef TRV_PLAIN_AVX2
// The bytes of p[0..31] that need a closer look as in RoughSpecialBytes, for processors with AVX2: non-zero
// lanes. A byte's class comes from two table look-ups, one by its low and one by its high four bits: it
// needs a closer look when the two entries share a bit. Bits: 1 bytes 0x00-0x0F but tab, LF and CR; 2 bytes
// 0x10-0x1F; 4 '!' and '&'; 8 '?'; 16 ']'; 32 bytes >= 0x80.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i RoughSpecialBytesAvx2(const unsigned char* p) {
  const __m256i by_low = _mm256_broadcastsi128_si256(_mm_setr_epi8(
      0x23, 0x27, 0x23, 0x23, 0x23, 0x23, 0x27, 0x23, 0x23, 0x22, 0x22, 0x23, 0x23, 0x32, 0x23, 0x2B));
  const __m256i by_high =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(1, 2, 4, 8, 0, 16, 0, 0, 32, 32, 32, 32, 32, 32, 32, 32));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i low = _mm256_shuffle_epi8(by_low, _mm256_and_si256(bytes, nibble));
  const __m256i high = _mm256_shuffle_epi8(by_high, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
  return _mm256_and_si256(low, high);
}

// PastPlainBlocks with AVX2.
[[gnu::target("avx2")]] const unsigned char* PastPlainBlocksAvx2(const unsigned char* p,
                                                                 const unsigned char* end) {
  while (end - p >= 64) {
    const __m256i any = _mm256_or_si256(RoughSpecialBytesAvx2(p), RoughSpecialBytesAvx2(p + 32));
    if (!_mm256_testz_si256(any, any) || p[63] == '<') break;
    p += 64;
  }
  return p;
}

// PastPlainBlocksAvx2 where the processor has AVX2, else PastPlainBlocks; decided at the first call.
using PlainBlocksFunction = const unsigned char* (*)(const unsigned char*, const unsigned char*);
std::atomic<bool> g_avx2_allowed{true};

PlainBlocksFunction PlainBlocks() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2 && g_avx2_allowed.load(std::memory_order_relaxed) ? PastPlainBlocksAvx2 : PastPlainBlocks;
}
#endif

#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
// The bits of p[0..15] that are '<' or below ' ' (NUL among them), and those that are NUL; reads 16 bytes.
void ValueMasks(const char* p, uint32_t* marks, uint32_t* nul) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);  // bytes <= 0x1F
  *marks =
      static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('<')), low)));
  *nul = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
}

#endif

}  // namespace

bool UsePlainScanAvx2(bool allowed) {
#ifdef TRV_PLAIN_AVX2
  return g_avx2_allowed.exchange(allowed, std::memory_order_relaxed);
#else
  (void)allowed;
  return false;
#endif
}

bool ScanPlainBytes(const char* data, size_t size, size_t* body, bool* cdata_end, bool* ampersand,
                    bool* less_than) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* const end = begin + size;
  const unsigned char* p = begin;
  *cdata_end = false;
  *ampersand = false;
  *less_than = false;
  if (StartsWith(p, end, "\xEF\xBB\xBF")) p += 3;
  *body = static_cast<size_t>(p - begin);
  const unsigned char* const start = p;
#ifdef TRV_PLAIN_AVX2
  const PlainBlocksFunction past_plain_blocks = PlainBlocks();
#elif defined(__SSE2__) && !defined(TRV_NO_SIMD)
  const PlainBlocksFunction past_plain_blocks = PastPlainBlocks;
#endif
  while (p != end) {
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
    // Sixty-four, then sixteen ordinary bytes at a time (a tag's '<' counts as ordinary: the loop below
    // passes it over too); the loop below looks at the others one by one.
    p = past_plain_blocks(p, end);
    if (p == end) break;
    if (end - p >= 17) {
      const uint32_t mask = SpecialMask(p);
      if (mask == 0) {
        p += 16;
        continue;
      }
      p += __builtin_ctz(mask);
    }
#endif
    const unsigned char c = *p;
    if (c >= 0x80) {
      const size_t length = Utf8Length(p, end);
      if (length == 0) return false;
      p += length;
    } else if (c < 0x20) {
      if (c != '\t' && c != '\n' && c != '\r') return false;
      ++p;
    } else if (c == '&') {
      uint32_t code = 0;
      const size_t length = ReferenceLength(p, end, &code);
      if (length == 0) return false;
      *ampersand = true;
      if (code == '<') *less_than = true;
      p += length;
    } else if (c == ']') {
      if (StartsWith(p, end, "]]>")) *cdata_end = true;
      ++p;
    } else if (c == '<' && p + 1 != end && p[1] == '?') {
      if (p != start || !StartsWith(p, end, "<?xml")) return false;
      const size_t length = PlainDeclaration(p, end);
      if (length == 0) return false;
      p += length;
    } else if (c == '<' && p + 1 != end && p[1] == '!') {
      if (StartsWith(p, end, "<![CDATA[")) {
        p += 9;
      } else if (StartsWith(p, end, "<!--")) {
        // The first "--" of the body must close the comment; its bytes are scanned as any others.
        const std::string_view rest(reinterpret_cast<const char*>(p + 4), static_cast<size_t>(end - p - 4));
        const size_t dashes = rest.find("--");
        if (dashes == std::string_view::npos || dashes + 2 >= rest.size() || rest[dashes + 2] != '>')
          return false;
        p += 4;
      } else {
        return false;  // DOCTYPE and other declarations
      }
    } else {
      ++p;
    }
  }
  return true;
}

bool LessThanWrittenInValue(const char* data, size_t size) {
  const std::string_view text(data, size);
  size_t p = 0;
  // The end of what starts at from and closes with close, or npos.
  auto past = [&](size_t from, std::string_view close) {
    const size_t found = text.find(close, from);
    return found == std::string_view::npos ? found : found + close.size();
  };
  while ((p = text.find('<', p)) != std::string_view::npos) {
    const std::string_view rest = text.substr(p);
    if (rest.starts_with("<!--")) {
      p = past(p + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      p = past(p + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      p = past(p + 2, "?>");
    } else if (rest.starts_with("</")) {
      p += 2;
    } else {  // a start tag: a quote opens a value, which its own quote closes
      for (++p; p < text.size() && text[p] != '>'; ++p) {
        if (text[p] != '"' && text[p] != '\'') continue;
        const size_t close = text.find(text[p], p + 1);
        if (close == std::string_view::npos) return true;
        if (text.substr(p + 1, close - p - 1).find('<') != std::string_view::npos) return true;
        p = close;
      }
      if (p >= text.size()) return true;  // an unclosed tag
    }
    if (p == std::string_view::npos) return true;  // an unclosed comment, section or declaration
  }
  return false;
}

namespace {

// The bytes of tags: 1 a double quote, 2 a single quote, 4 '<', 8 tab, LF or CR, 16 a space, 32 NUL.
constexpr std::array<uint8_t, 256> kTagBytes = [] {
  std::array<uint8_t, 256> table{};
  table['\0'] = 32;
  table['"'] = 1;
  table['\''] = 2;
  table['<'] = 4;
  table['\t'] = table['\n'] = table['\r'] = 8;
  table[' '] = 16;
  return table;
}();

// Tab, LF, CR and space: the whitespace both parsers skip inside tags.
bool TagSpace(char c) {
  return (kTagBytes[static_cast<unsigned char>(c)] & 24) != 0;
}

// The first '<' in [p, end), or null.
[[gnu::always_inline]] inline const char* NextLessThan(const char* p, const char* end) {
  if (*p == '<') return p;  // most often a tag follows the one before right away
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  // The gaps between tags are mostly short: a block or two of them in place of a call.
  for (int block = 0; block < 2 && end - p >= 16; ++block, p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const uint32_t found =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('<'))));
    if (found != 0) return p + __builtin_ctz(found);
  }
#endif
  return static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
}

// The length of the plain name (see PlainName) that starts at p and ends at a byte no name holds (the NUL
// after the bytes is one), or 0 when none starts there or it is longer than plain names may be.
[[gnu::always_inline]] inline size_t PlainNameAt(const char* p) {
  if (!(kNameBytes[static_cast<unsigned char>(*p)] & 2)) return 0;
  const auto name_byte = [](char c) { return (kNameBytes[static_cast<unsigned char>(c)] & 1) != 0; };
  // Four bytes a round, each read only after the one before it was a name's (so never past the NUL).
  const char* s = p + 1;
  while (true) {
    if (!name_byte(s[0])) break;
    if (!name_byte(s[1])) {
      s += 1;
      break;
    }
    if (!name_byte(s[2])) {
      s += 2;
      break;
    }
    if (!name_byte(s[3])) {
      s += 3;
      break;
    }
    s += 4;
  }
  const size_t length = static_cast<size_t>(s - p);
  return length <= kMaxPlainName ? length : 0;
}

// Reads the value that starts at p up to its closing quote: that quote's position, or null when the value
// holds a '<' or a NUL (*end is one) first. *whitespace is set when it holds a tab, LF or CR.
// A byte at a time, four a round, each read only after the one before it was a value's (so never past the
// NUL): where the values' lengths follow a pattern, the processor foresees the loop's end and goes on, where
// a search in blocks would have it wait for the blocks' compares.
const char* ValueEnd(const char* p, char quote, bool* whitespace) {
  const uint8_t closing = kTagBytes[static_cast<unsigned char>(quote)];
  const auto value_byte = [closing](char c) {
    const uint8_t kind = kTagBytes[static_cast<unsigned char>(c)] & 47;
    return kind == 0 || (kind < 4 && kind != closing);
  };
  while (true) {
    while (true) {
      if (!value_byte(p[0])) break;
      if (!value_byte(p[1])) {
        p += 1;
        break;
      }
      if (!value_byte(p[2])) {
        p += 2;
        break;
      }
      if (!value_byte(p[3])) {
        p += 3;
        break;
      }
      p += 4;
    }
    const uint8_t kind = kTagBytes[static_cast<unsigned char>(*p)] & 47;
    if (kind == closing) return p;
    if (kind != 8) return nullptr;  // a '<', or the end
    *whitespace = true;
    ++p;
  }
}

// Past this many attributes, a start tag's names are sorted to find one named twice rather than compared
// pair by pair, so that a tag of very many attributes costs n log n, not n squared.
constexpr size_t kPairwiseNames = 16;

// Whether a name stands twice among the first count of names, which count is at most kPairwiseNames: only
// names of one length are compared, and most names of a tag differ in length.
[[gnu::always_inline]] inline bool RepeatsAFewNames(const std::string_view* names, size_t count) {
  for (size_t a = 1; a < count; ++a)
    for (size_t b = 0; b < a; ++b)
      if (names[a].size() == names[b].size() && names[a][0] == names[b][0]
          && std::memcmp(names[a].data(), names[b].data(), names[a].size()) == 0)
        return true;
  return false;
}

// Whether a name stands twice in the many names of a tag (reordered).
bool RepeatsAName(std::vector<std::string_view>& names) {
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

}  // namespace

bool ScanPlainTags(const char* data, size_t size, PlainTags* out) {
  *out = PlainTags{};
  const char* p = data;
  const char* const end = data + size;
  int depth = 0;
  bool first = true;  // the next start tag is the document's first
  // The attribute names of the start tag being read: the first kPairwiseNames in place, all of them in
  // many once there are more.
  std::array<std::string_view, kPairwiseNames> few;
  size_t count = 0;
  std::vector<std::string_view> many;
  auto skip_spaces = [&] {
    while (TagSpace(*p)) ++p;
  };
  while (true) {
    p = NextLessThan(p, end);
    if (!p) return depth == 0;
    if (++p == end) return false;
    if (*p == '/') {  // an end tag: the parse checks its name against the start tag's
      if (--depth < 0) return false;
      continue;
    }
    if (*p == '?') {  // the declaration (the byte scan lets no other "<?" through)
      const std::string_view rest(p, static_cast<size_t>(end - p));
      const size_t close = rest.find("?>");
      if (close == std::string_view::npos) return false;
      p += close + 2;
      continue;
    }
    if (*p == '!') {  // a comment, closed by its first "-->"; a CDATA section is left to the walk
      const std::string_view rest(p, static_cast<size_t>(end - p));
      if (!rest.starts_with("!--")) return false;
      const size_t close = rest.find("-->", 3);
      if (close == std::string_view::npos) return false;
      p += close + 3;
      continue;
    }
    // A start tag: its name, then attributes apart by whitespace, up to '>' or "/>".
    const size_t length = PlainNameAt(p);
    if (length == 0 || ++depth > kMaxPlainDepth) return false;
    p += length;
    count = 0;
    while (true) {
      if (*p == '>') {
        ++p;
        break;
      }
      if (*p == '/') {
        if (*++p != '>') return false;
        ++p;
        --depth;
        break;
      }
      if (!TagSpace(*p)) return false;
      ++p;
      skip_spaces();
      if (*p == '>' || *p == '/') continue;
      const size_t name_length = PlainNameAt(p);
      if (name_length == 0) return false;
      const std::string_view name(p, name_length);
      p += name_length;
      if (*p != '=') {  // spaces around '=' are rare
        skip_spaces();
        if (*p != '=') return false;
      }
      ++p;
      if (*p != '"' && *p != '\'') {
        skip_spaces();
        if (*p != '"' && *p != '\'') return false;
      }
      const char quote = *p++;
      p = ValueEnd(p, quote, &out->whitespace_in_values);
      if (!p) return false;
      ++p;
      if (name == "xmlns") {
        if (!first) return false;
        out->root_namespace = true;
      }
      if (count < kPairwiseNames) {
        few[count] = name;
      } else {
        if (count == kPairwiseNames) many.assign(few.begin(), few.end());
        many.push_back(name);
      }
      ++count;
    }
    // Most tags hold one attribute or none.
    if (count > kPairwiseNames ? RepeatsAName(many) : count > 1 && RepeatsAFewNames(few.data(), count))
      return false;
    first = false;
  }
}

namespace {

// The length of a plain name that ends at its NUL, or 0 when it is not one (see PlainName).
size_t PlainNameLength(const char* name) {
  if (!(kNameBytes[static_cast<unsigned char>(*name)] & 2)) return 0;
  const char* end = name + 1;
  while (kNameBytes[static_cast<unsigned char>(*end)] & 1) ++end;
  const size_t length = static_cast<size_t>(end - name);
  return *end == '\0' && length <= kMaxPlainName ? length : 0;
}

// What a value holds besides plain text.
struct ValueMarks {
  bool less_than = false;   // a '<'
  bool whitespace = false;  // a tab, LF or CR
};

// The marks of the NUL-terminated value. Bytes up to limit may be read (sixteen at a time); past it, one at
// a time up to the NUL.
ValueMarks ValueMarksOf(const char* text, const char* limit) {
  ValueMarks marks;
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  while (limit - text >= 16) {
    uint32_t found = 0, nul = 0;
    ValueMasks(text, &found, &nul);
    if (nul != 0) found &= (nul & (0u - nul)) - 1;  // before the first NUL
    if (found != 0) break;                          // the loop below tells which
    if (nul != 0) return marks;
    text += 16;
  }
#else
  (void)limit;
#endif
  for (; *text; ++text) {
    if (*text == '<') marks.less_than = true;
    if (*text == '\t' || *text == '\n' || *text == '\r') marks.whitespace = true;
  }
  return marks;
}

// One attribute of the element being checked, measured once for the duplicate test.
struct AttributeName {
  std::string_view name;
  size_t local;  // where the local name starts: after the first ':', else 0
  bool xmlns;    // the name starts with "xmlns"
};

// Checks every element below the root, in document order, and keeps what PlainTree applies afterwards.
class PlainWalker final : public pugi::xml_tree_walker {
 public:
  // Values that start in [text, text_end) may be read to text_end in blocks; the others byte by byte.
  // convert_whitespace: the tree was parsed without turning tabs, LFs and CRs in values into spaces, and
  // the walk does it (pugixml's end-of-line pass has already made each CR LF one LF).
  PlainWalker(bool check_cdata_end, bool convert_whitespace, bool less_than_in_values, const char* text,
              const char* text_end)
      : check_cdata_end_(check_cdata_end),
        convert_whitespace_(convert_whitespace),
        less_than_in_values_(less_than_in_values),
        text_(text),
        text_end_(text_end) {}

  // The root element itself, at depth 1.
  bool Element(pugi::xml_node element, int depth) {
    if (depth > kMaxPlainDepth || PlainNameLength(element.name()) == 0) return false;
    names_.clear();
    bool colons = false;  // a namespace declaration or a prefixed name
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
      const char* raw = attribute.name();
      const char* value = attribute.value();
      const ValueMarks marks = ValueMarksOf(value, Limit(value));
      if (marks.less_than && !less_than_in_values_) return false;
      if (marks.whitespace && convert_whitespace_) {
        std::string spaced = value;
        for (char& c : spaced)
          if (c == '\t' || c == '\n' || c == '\r') c = ' ';
        if (!attribute.set_value(spaced.c_str())) return false;
      }
      const bool xmlns = raw[0] == 'x' && raw[1] == 'm' && raw[2] == 'l' && raw[3] == 'n' && raw[4] == 's';
      if (xmlns && (raw[5] == '\0' || raw[5] == ':')) {
        colons = true;
        const std::string_view name = raw;
        if (raw[5] == ':') {
          const std::string_view prefix = name.substr(6);
          if (!PlainName(prefix) || prefix.starts_with("xml") || *value == '\0') return false;
        }
        names_.push_back({name, raw[5] == ':' ? size_t{6} : size_t{0}, true});
        declarations_.emplace_back(element, attribute);
        continue;
      }
      const size_t length = PlainNameLength(raw);
      if (length != 0) {
        names_.push_back({std::string_view(raw, length), 0, xmlns});
        continue;
      }
      const std::string_view name = raw;
      const size_t colon = name.find(':');
      if (colon == std::string_view::npos) return false;
      const std::string_view prefix = name.substr(0, colon);
      if (!PlainName(prefix) || !PlainName(name.substr(colon + 1)) || prefix.starts_with("xml")
          || !Declared(element, prefix))
        return false;
      colons = true;
      names_.push_back({name, colon + 1, xmlns});
      prefixed_.push_back(attribute);
    }
    // Duplicates, also of local names once the prefixes go (libxml2 refuses or keeps both: either way not
    // this route).
    // An attribute repeats a local name when one before it that is no declaration has it.
    if (names_.size() <= kPairwiseNames) {
      for (size_t a = 0; a + 1 < names_.size(); ++a)
        for (size_t b = a + 1; b < names_.size(); ++b) {
          if (names_[a].name == names_[b].name) return false;
          if (colons && !names_[a].xmlns
              && names_[a].name.substr(names_[a].local) == names_[b].name.substr(names_[b].local))
            return false;
        }
      return true;
    }
    sorted_.clear();
    for (const AttributeName& attribute : names_) sorted_.push_back(attribute.name);
    if (RepeatsAName(sorted_)) return false;
    if (!colons) return true;
    // Each attribute's local name and place, sorted: in a run of one local name, any attribute after a
    // non-declaration repeats it.
    locals_.clear();
    for (size_t i = 0; i < names_.size(); ++i) locals_.push_back({names_[i].name.substr(names_[i].local), i});
    std::sort(locals_.begin(), locals_.end());
    for (size_t i = 0; i < locals_.size();) {
      size_t j = i;
      bool declared_only = true;  // so far in the run, declarations alone
      for (; j < locals_.size() && locals_[j].first == locals_[i].first; ++j) {
        if (!declared_only) return false;
        declared_only = names_[locals_[j].second].xmlns;
      }
      i = j;
    }
    return true;
  }

  bool for_each(pugi::xml_node& node) override {
    switch (node.type()) {
      case pugi::node_element:
        return Element(node, depth() + 2);
      case pugi::node_pcdata:
        return !check_cdata_end_ || !std::strstr(node.value(), "]]>");
      case pugi::node_cdata:
        return true;
      default:
        return false;
    }
  }

  // Renames the prefixed attributes and takes the namespace declarations out.
  bool Apply() {
    for (pugi::xml_attribute attribute : prefixed_) {
      const std::string local(
          std::string_view(attribute.name()).substr(std::string_view(attribute.name()).find(':') + 1));
      if (!attribute.set_name(local.c_str())) return false;
    }
    for (auto& [element, attribute] : declarations_) element.remove_attribute(attribute);
    return true;
  }

 private:
  // How far blocks may be read from a string at s: the text's end when s lies in the text, else s itself.
  const char* Limit(const char* s) const {
    return std::less_equal<>()(text_, s) && std::less<>()(s, text_end_) ? text_end_ : s;
  }

  static bool Declared(pugi::xml_node element, std::string_view prefix) {
    for (; element.type() == pugi::node_element; element = element.parent())
      for (pugi::xml_attribute attribute : element.attributes()) {
        const std::string_view name = attribute.name();
        if (name.size() == prefix.size() + 6 && name.starts_with("xmlns:") && name.substr(6) == prefix)
          return true;
      }
    return false;
  }

  bool check_cdata_end_;
  bool convert_whitespace_;
  bool less_than_in_values_;
  const char* text_;
  const char* text_end_;
  std::vector<AttributeName> names_;  // of the element being checked, reused
  // The duplicate test's names of an element of many attributes, reused.
  std::vector<std::string_view> sorted_;
  std::vector<std::pair<std::string_view, size_t>> locals_;
  // Namespace declarations to take out and prefixed attributes to rename, applied after the walk so the
  // declarations stay visible to the prefix look-ups.
  std::vector<std::pair<pugi::xml_node, pugi::xml_attribute>> declarations_;
  std::vector<pugi::xml_attribute> prefixed_;
};

}  // namespace

namespace {

// The one top-level element, with only whitespace text beside it; else a null node.
pugi::xml_node PlainRoot(pugi::xml_document& tree) {
  pugi::xml_node root;
  for (pugi::xml_node child = tree.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) {
      if (root) return pugi::xml_node();
      root = child;
    } else if (child.type() == pugi::node_pcdata) {
      for (const char* c = child.value(); *c; ++c)
        if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r') return pugi::xml_node();
    } else {
      return pugi::xml_node();
    }
  }
  return root;
}

}  // namespace

bool PlainTop(pugi::xml_document& tree, bool root_namespace) {
  pugi::xml_node root = PlainRoot(tree);
  return root && (!root_namespace || root.remove_attribute("xmlns"));
}

bool PlainTree(pugi::xml_document& tree, bool check_cdata_end, bool convert_whitespace,
               bool less_than_in_values, const char* text, size_t text_size) {
  pugi::xml_node root = PlainRoot(tree);
  if (!root) return false;

  PlainWalker walker(check_cdata_end, convert_whitespace, less_than_in_values, text,
                     text ? text + text_size : nullptr);
  return walker.Element(root, 1) && root.traverse(walker) && walker.Apply();
}

}  // namespace tarvi::colladaxml
