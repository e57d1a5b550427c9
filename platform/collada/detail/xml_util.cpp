// XML helpers of the COLLADA reader: element walking, attributes, text and number lists.
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/collada/detail/reader.h"

namespace tarvi::colladaxml {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

bool IsText(pugi::xml_node node) {
  const pugi::xml_node_type type = node.type();
  return type == pugi::node_pcdata || type == pugi::node_cdata;
}

// Calls visit(text) for the element's text as a C string: a single text child in place, several joined.
// The text holds no NUL of its own (a pugixml value ends at its first), so a reader may run to the NUL
// rather than measure it.
template <class Visit>
void WithTextUntilNul(pugi::xml_node node, Visit&& visit) {
  pugi::xml_node only;
  int count = 0;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (!IsText(child)) continue;
    only = child;
    ++count;
  }
  if (count == 0) {
    visit("");
  } else if (count == 1) {
    visit(only.value());
  } else {
    visit(Text(node).c_str());
  }
}

// Calls visit(chunk) for the element's text, measured.
template <class Visit>
void WithText(pugi::xml_node node, Visit&& visit) {
  WithTextUntilNul(node, [&](const char* text) { visit(std::string_view(text)); });
}

bool ParseFloatToken(std::string_view token, float& out) {
  // Some localised exporters write the decimal comma ("21,920870"); tokens are separated by whitespace,
  // so a comma inside one can only be that.
  if (token.find(',') != std::string_view::npos && token.size() < 64) {
    char dotted[64];
    for (size_t i = 0; i < token.size(); ++i) dotted[i] = token[i] == ',' ? '.' : token[i];
    return ParseFloatToken(std::string_view(dotted, token.size()), out);
  }
  const char* begin = token.data();
  const char* end = begin + token.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  if (ec == std::errc::result_out_of_range && ptr == end) {
    // Values beyond float range saturate; denormals flush to zero.
    double wide = 0.0;
    std::from_chars(begin, end, wide);
    out = std::fabs(wide) < 1.0 ? 0.0f : static_cast<float>(wide > 0 ? HUGE_VALF : -HUGE_VALF);
    return true;
  }
  return ec == std::errc() && ptr == end;
}

bool IsDigit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

// The digits from s while they last, appended to *mantissa (wrapping past 19 digits: callers count them
// first); returns the end of the run. The text ends in a NUL, which is not a digit, so the run stops there.
[[gnu::always_inline]] inline const char* AppendDigits(const char* s, uint64_t* mantissa) {
  uint64_t m = *mantissa;
  for (unsigned digit; (digit = static_cast<unsigned char>(*s) - unsigned{'0'}) < 10; ++s) m = m * 10 + digit;
  *mantissa = m;
  return s;
}

// The number readers below run over the text of ParseList: it ends in a NUL (a pugixml value or a
// std::string) and holds none before it, so they read up to the first byte that cannot continue the
// number, and the NUL is the text's end for the general parser and the messages.

// The common decimal form [+-]digits[(.|,)digits][(e|E)[+-]digits] with at most 19 significant digits and a
// power of ten within 10^22, converted exactly: m and 10^|e| are exact doubles, so m * 10^e (or m / 10^-e)
// is the correctly rounded double (Clinger's fast path), and its rounding to float is correct unless the
// double lies exactly halfway between two floats, which is left to the general parser together with
// values outside the normal float range. Returns the end of the number, or null when the text at p is not
// of this form (the general parser then decides).
[[gnu::always_inline]] inline const char* ParseFloatFast(const char* p, float& out) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* s = p;
  const bool negative = *s == '-';
  if (negative || *s == '+') ++s;
  uint64_t mantissa = 0;
  const char* const whole = s;
  const char* const whole_end = s = AppendDigits(s, &mantissa);
  const char* fraction = s;
  const char* fraction_end = s;
  if (*s == '.' || *s == ',') {  // the decimal comma of localised exporters too
    fraction = s + 1;
    fraction_end = s = AppendDigits(fraction, &mantissa);
  }
  const ptrdiff_t whole_digits = whole_end - whole, fraction_digits = fraction_end - fraction;
  // One test for the rare cases: no digit at all, or more than 19.
  if (static_cast<size_t>(whole_digits + fraction_digits) - 1 >= 19) {
    if (whole_digits + fraction_digits == 0) return nullptr;
    if (fraction_digits > 1000) return nullptr;  // no written exponent can bring it back within 10^22
    // Leading zeros are not significant: the mantissa again from the first other digit.
    const char* first = whole;
    while (first != whole_end && *first == '0') ++first;
    mantissa = 0;
    if (first == whole_end) {
      const char* first_fraction = fraction;
      while (first_fraction != fraction_end && *first_fraction == '0') ++first_fraction;
      if (fraction_end - first_fraction > 19) return nullptr;
      AppendDigits(first_fraction, &mantissa);
    } else {
      if ((whole_end - first) + fraction_digits > 19) return nullptr;
      AppendDigits(first, &mantissa);
      AppendDigits(fraction, &mantissa);
    }
  }
  int exponent = -static_cast<int>(fraction_digits);
  if (*s == 'e' || *s == 'E') {
    ++s;
    const bool negative_exponent = *s == '-';
    if (negative_exponent || *s == '+') ++s;
    if (!IsDigit(*s)) return nullptr;
    int written = 0;
    for (; IsDigit(*s); ++s) {
      if (written > 1000) return nullptr;
      written = written * 10 + (*s - '0');
    }
    exponent += negative_exponent ? -written : written;
  }
  // A decimal comma, "inf", "nan", garbage; a control byte after the number ends it here and the list then
  // refuses it as it refuses any byte that is not whitespace.
  if (static_cast<unsigned char>(*s) > ' ') return nullptr;
  if (mantissa == 0) {
    out = negative ? -0.0f : 0.0f;
    return s;
  }
  if (mantissa > (uint64_t{1} << 53) || exponent < -22 || exponent > 22) return nullptr;
  // 1 <= m <= 2^53 and |e| <= 22 keep the value within [1e-22, 9.1e37], inside the normal float range.
  double value = static_cast<double>(mantissa);
  value = exponent < 0 ? value / kPowers[-exponent] : value * kPowers[exponent];
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if ((bits & ((uint64_t{1} << 29) - 1)) == (uint64_t{1} << 28)) return nullptr;  // a float midpoint
  const float magnitude = static_cast<float>(value);
  out = negative ? -magnitude : magnitude;
  return s;
}

// Unsigned decimal [+]digits within 32 bits; null when the text at p is not one (or overflows). Up to nine
// digits cannot overflow, so the digits are counted first and only longer runs are checked.
[[gnu::always_inline]] inline const char* ParseUIntAt(const char* p, uint32_t& out) {
  const char* s = p;
  if (*s == '+') ++s;
  uint64_t value = 0;
  const char* const digits = s;
  s = AppendDigits(s, &value);
  if (s == digits) return nullptr;
  if (s - digits > 9) {
    value = 0;
    for (const char* d = digits; d != s; ++d) {
      value = value * 10 + static_cast<uint64_t>(*d - '0');
      if (value > UINT32_MAX) return nullptr;
    }
  }
  out = static_cast<uint32_t>(value);
  return s;
}

const char* ParseIntAt(const char* p, int32_t& out) {
  const char* s = p;
  bool negative = false;
  if (*s == '-' || *s == '+') negative = *s++ == '-';
  if (!IsDigit(*s)) return nullptr;
  int64_t value = 0;
  for (; IsDigit(*s); ++s) {
    value = value * 10 + (*s - '0');
    if (value > int64_t{INT32_MAX} + 1) return nullptr;
  }
  value = negative ? -value : value;
  if (value > INT32_MAX) return nullptr;
  out = static_cast<int32_t>(value);
  return s;
}

// Whitespace-separated numbers in one pass over the text: parse_at(p, value) reads one number at p and
// returns its end, which must be the text's end (its NUL) or whitespace; null rejects the token. The values
// gather in a small block on the stack and go into out a block at a time (on a bad token too: the values
// before it stay).
// expected: the number of values the document announces (0 when unknown); trusted only up to what the text
// can hold, one value per two characters.
template <class T, class Allocator, class ParseAt>
bool ParseList(pugi::xml_node node, std::vector<T, Allocator>& out, std::string* out_error, size_t expected,
               ParseAt&& parse_at) {
  bool ok = true;
  WithTextUntilNul(node, [&](const char* text) {
    if (*text == '\0') return;
    if (expected != 0) out.reserve(out.size() + std::min(expected, std::strlen(text) / 2 + 1));
    constexpr size_t kBlock = 256;
    T block[kBlock];
    size_t held = 0;
    const char* p = text;
    while (true) {
      // Bytes above ' ' are neither whitespace nor the NUL at the end: one test for the common case.
      while (static_cast<unsigned char>(*p) <= ' ' && IsSpace(*p)) ++p;
      if (*p == '\0') break;
      const char* next = parse_at(p, block[held]);
      if (next == nullptr || static_cast<unsigned char>(*next) > ' ' || (*next != '\0' && !IsSpace(*next))) {
        if (out_error) {
          const char* token_end = p;
          while (*token_end != '\0' && !IsSpace(*token_end)) ++token_end;
          *out_error = "<" + std::string(Name(node)) + ">: '"
                       + std::string(p, std::min<size_t>(static_cast<size_t>(token_end - p), 32))
                       + "' is not a valid number";
        }
        ok = false;
        break;
      }
      if (++held == kBlock) {
        out.insert(out.end(), block, block + held);
        held = 0;
      }
      p = next;
    }
    if (held != 0) {
      const size_t size = out.size();
      out.resize(size + held);
      std::memcpy(out.data() + size, block, held * sizeof(T));
    }
  });
  return ok;
}

// The general parser over the whole token at p, for what the fast path leaves.
[[gnu::noinline]] const char* ParseFloatSlow(const char* p, float& out) {
  const char* token_end = p;
  while (*token_end != '\0' && !IsSpace(*token_end)) ++token_end;
  return ParseFloatToken(std::string_view(p, static_cast<size_t>(token_end - p)), out) ? token_end : nullptr;
}

// One float at p: the exact fast path, else the general parser.
[[gnu::always_inline]] inline const char* ParseFloatAt(const char* p, float& out) {
  if (const char* next = ParseFloatFast(p, out)) return next;
  return ParseFloatSlow(p, out);
}

// A whole number's fault, if any.
enum class WholeFault { kNone, kNotANumber, kOutOfRange };

// [+-]digits with surrounding whitespace; *negative and *magnitude hold the value. A magnitude past 64 bits
// is out of range (checked after the junk, so "99999999999999999999x" is not a number).
WholeFault ParseWhole(std::string_view text, bool* negative, uint64_t* magnitude) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  *negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    *negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return WholeFault::kNotANumber;
  uint64_t value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (!IsDigit(c)) return WholeFault::kNotANumber;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  *magnitude = value;
  return overflow ? WholeFault::kOutOfRange : WholeFault::kNone;
}

// A value that is in [min, max], else the fault.
WholeFault ReadWhole(std::string_view text, int64_t min, uint64_t max, bool* negative, uint64_t* magnitude) {
  const WholeFault fault = ParseWhole(text, negative, magnitude);
  if (fault != WholeFault::kNone) return fault;
  if (*negative && *magnitude != 0) {
    // min <= 0 here: -min as unsigned is its magnitude.
    const uint64_t limit = min < 0 ? uint64_t{0} - static_cast<uint64_t>(min) : 0;
    return *magnitude > limit ? WholeFault::kOutOfRange : WholeFault::kNone;
  }
  return *magnitude > max ? WholeFault::kOutOfRange : WholeFault::kNone;
}

// "<accessor count=\"12x\">: not a number"; subject is the element and attribute as written, value cut
// to 32 characters.
bool WholeFailure(WholeFault fault, const std::string& subject, int64_t min, uint64_t max,
                  std::string* out_error) {
  if (out_error) {
    *out_error = subject + ": ";
    *out_error += fault == WholeFault::kNotANumber
                      ? "not a number"
                      : "out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")";
  }
  return false;
}

std::string Shown(std::string_view value) {
  return std::string(value.substr(0, 32));
}

bool ReadAttrWhole(pugi::xml_node node, const char* name, int64_t min, uint64_t max, bool* negative,
                   uint64_t* magnitude, bool* present, std::string* out_error) {
  const pugi::xml_attribute attribute = node.attribute(name);
  *present = !attribute.empty();
  if (!*present) return true;
  const std::string_view value = attribute.value();
  const WholeFault fault = ReadWhole(value, min, max, negative, magnitude);
  if (fault == WholeFault::kNone) return true;
  return WholeFailure(fault, "<" + std::string(Name(node)) + " " + name + "=\"" + Shown(value) + "\">", min,
                      max, out_error);
}

}  // namespace

namespace {

// found when it is an element, else the first element among its following siblings; with a name, found
// and the siblings searched are the nodes of that name (pugixml's own sibling loop, one call for a run of
// other elements, as after a mesh's last <input> before its <p> lists), and a match of another kind (a
// processing instruction's target) searches on.
pugi::xml_node ElementFrom(pugi::xml_node found, const char* name) {
  while (found && found.type() != pugi::node_element)
    found = name ? found.next_sibling(name) : found.next_sibling();
  return found;
}

}  // namespace

pugi::xml_node FirstChild(pugi::xml_node parent, const char* name) {
  return ElementFrom(name ? parent.child(name) : parent.first_child(), name);
}

pugi::xml_node NextSibling(pugi::xml_node node, const char* name) {
  return ElementFrom(name ? node.next_sibling(name) : node.next_sibling(), name);
}

std::string Attr(pugi::xml_node node, const char* name) {
  return std::string(node.attribute(name).value());
}

bool HasAttr(pugi::xml_node node, const char* name) {
  return !node.attribute(name).empty();
}

std::string Text(pugi::xml_node node) {
  std::string text;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
    if (IsText(child)) text += child.value();
  return text;
}

bool ParseFloat(std::string_view text, float& out) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return ParseFloatToken(text, out);
}

namespace {

template <class Floats>
bool ParseFloatList(pugi::xml_node node, Floats& out, std::string* out_error, size_t expected) {
  return ParseList(node, out, out_error, expected,
                   [](const char* p, float& value) { return ParseFloatAt(p, value); });
}

template <class UInts>
bool ParseUIntList(pugi::xml_node node, UInts& out, std::string* out_error, size_t expected) {
  return ParseList(node, out, out_error, expected,
                   [](const char* p, uint32_t& value) { return ParseUIntAt(p, value); });
}

}  // namespace

bool ParseFloats(pugi::xml_node node, std::vector<float>& out, std::string* out_error, size_t expected) {
  return ParseFloatList(node, out, out_error, expected);
}

bool ParseFloats(pugi::xml_node node, os::ScratchVector<float>& out, std::string* out_error,
                 size_t expected) {
  return ParseFloatList(node, out, out_error, expected);
}

bool ParseUInts(pugi::xml_node node, std::vector<uint32_t>& out, std::string* out_error, size_t expected) {
  return ParseUIntList(node, out, out_error, expected);
}

bool ParseUInts(pugi::xml_node node, os::ScratchVector<uint32_t>& out, std::string* out_error,
                size_t expected) {
  return ParseUIntList(node, out, out_error, expected);
}

bool ParseInts(pugi::xml_node node, std::vector<int32_t>& out, std::string* out_error) {
  return ParseList(node, out, out_error, 0, ParseIntAt);
}

bool ReadUIntAttr(pugi::xml_node node, const char* name, uint64_t* out, std::string* out_error) {
  bool negative = false, present = false;
  uint64_t magnitude = 0;
  if (!ReadAttrWhole(node, name, 0, UINT64_MAX, &negative, &magnitude, &present, out_error)) return false;
  if (present) *out = magnitude;
  return true;
}

bool ReadIntAttr(pugi::xml_node node, const char* name, int32_t* out, std::string* out_error) {
  bool negative = false, present = false;
  uint64_t magnitude = 0;
  if (!ReadAttrWhole(node, name, INT32_MIN, INT32_MAX, &negative, &magnitude, &present, out_error))
    return false;
  if (present)
    *out =
        static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude));
  return true;
}

bool ReadIntText(pugi::xml_node node, int32_t* out, std::string* out_error) {
  const std::string text = Text(node);
  bool negative = false;
  uint64_t magnitude = 0;
  const WholeFault fault = ReadWhole(text, INT32_MIN, INT32_MAX, &negative, &magnitude);
  if (fault != WholeFault::kNone) {
    const std::string element = Name(node);
    return WholeFailure(fault, "<" + element + ">" + Shown(text) + "</" + element + ">", INT32_MIN, INT32_MAX,
                        out_error);
  }
  *out = static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude));
  return true;
}

void ForEachToken(pugi::xml_node node, const std::function<void(std::string_view)>& visit) {
  WithText(node, [&](std::string_view text) {
    size_t i = 0;
    while (true) {
      while (i < text.size() && IsSpace(text[i])) ++i;
      if (i >= text.size()) break;
      size_t end = i;
      while (end < text.size() && !IsSpace(text[end])) ++end;
      visit(text.substr(i, end - i));
      i = end;
    }
  });
}

std::vector<std::string> ParseTokens(pugi::xml_node node) {
  std::vector<std::string> tokens;
  ForEachToken(node, [&](std::string_view token) { tokens.emplace_back(token); });
  return tokens;
}

void ReadFloatsInto(pugi::xml_node node, float* out, size_t count) {
  if (!node) return;
  std::vector<float> values;
  ParseFloats(node, values, nullptr);  // a bad token ends the list; the values before it still count
  for (size_t i = 0; i < count && i < values.size(); ++i) out[i] = values[i];
}

std::string_view LocalId(std::string_view url) {
  if (url.empty() || url[0] != '#') return std::string_view();
  return url.substr(1);
}

}  // namespace tarvi::colladaxml
