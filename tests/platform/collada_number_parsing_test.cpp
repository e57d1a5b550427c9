// Number lists of the COLLADA reader: every float is the correctly rounded value of its decimal text.
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/collada/fcollada.h"

namespace tarvi {
namespace {

// The float a decimal token denotes: correctly rounded (std::from_chars), saturating past the float range
// and flushing values below it to zero, as the reader documents.
float Reference(const std::string& token) {
  // The reader takes a comma as the decimal point, as the "-21,920870" case shows, so the copy
  // swaps every comma for a point before std::from_chars, which knows only the point.
  std::string text = token;
  for (char& c : text)
    if (c == ',') c = '.';
  const char* begin = text.c_str();
  // std::from_chars rejects a leading '+' but parses '-' itself, so only the plus is stepped over.
  if (*begin == '+') ++begin;
  float value = 0.0f;
  // The default general format rounds correctly and also accepts "inf", ".5" and "1.".
  auto [ptr, ec] = std::from_chars(begin, text.c_str() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // On this error from_chars leaves value untouched, so the double from strtod supplies sign and
    // size. Below one in magnitude it is an underflow and gives positive zero; otherwise it
    // saturates. For example, "1e39" gives +HUGE_VALF and "1e-50" gives 0.0f.
    const double wide = std::strtod(begin, nullptr);
    return std::fabs(wide) < 1.0 ? 0.0f : (wide > 0 ? HUGE_VALF : -HUGE_VALF);
  }
  return value;
}

// Wraps the tokens in one minimal document, a single float_array read through an accessor of
// stride 1, and returns the source's floats in order. On a failed load it stores the load error
// and returns an empty vector, which is how callers detect failure.
std::vector<float> LoadFloats(const std::vector<std::string>& tokens, std::string* out_error) {
  std::string array;
  // The separator depends on the array's length before the token is added, so newlines, tabs and
  // spaces all appear between values and the reader's whitespace splitting is exercised.
  for (const std::string& token : tokens) array += token + (array.size() % 3 == 0 ? "\n\t" : " ");
  // Both count attributes carry the token count, so a good load yields exactly one value per
  // token.
  const std::string text =
      "<COLLADA><library_geometries><geometry id=\"g\"><mesh><source id=\"s\"><float_array id=\"a\" count=\""
      + std::to_string(tokens.size()) + "\">" + array
      + "</float_array><technique_common><accessor source=\"#a\" count=\"" + std::to_string(tokens.size())
      + "\" stride=\"1\"/></technique_common></source></mesh></geometry></library_geometries></COLLADA>";
  FCDocument doc;
  if (!doc.LoadFromMemory(text.data(), text.size())) {
    *out_error = doc.GetLoadError();
    return {};
  }
  // Index 0 at each level is the one geometry, mesh and source built above; this chain runs only
  // after a successful load.
  const FCDGeometrySource* source = doc.GetGeometryLibrary()->GetEntity(0)->GetMesh()->GetSource(0);
  return std::vector<float>(source->GetData(), source->GetData() + source->GetDataCount());
}

// Floats are compared by bit pattern so that 0 and -0 differ and infinities must match exactly.
uint32_t Bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

TEST(ColladaNumbers, FloatsAreCorrectlyRounded) {
  // Hand-picked tokens cover signs, missing digits on either side of the point, exponent
  // spellings, a comma point, values at and past both ends of the float range, long digit strings
  // that need rounding, and infinities.
  std::vector<std::string> tokens = {"0",
                                     "-0",
                                     "+1",
                                     "1.",
                                     ".5",
                                     "-.25",
                                     "0.000",
                                     "1e0",
                                     "1E+2",
                                     "2.5e-3",
                                     "-21,920870",
                                     "3.4028235e38",
                                     "3.4028236e38",
                                     "1e39",
                                     "-1e39",
                                     "1.17549435e-38",
                                     "1e-40",
                                     "1e-50",
                                     "16777217",
                                     "16777219",
                                     "33554434",
                                     "0.1",
                                     "0.2",
                                     "0.30000001",
                                     "123456789012345678901234567890",
                                     "9007199254740993",
                                     "1.00000005960464477539062500000001",
                                     "1.000000059604644775390625",
                                     "7.038531e-26",
                                     "inf",
                                     "-inf",
                                     "4.9406564584124654e-324",
                                     "1e22",
                                     "1e23",
                                     "123456789e-22",
                                     "1234567890123456789e-5"};
  // Random decimal texts: 1-24 digits, a point anywhere or none, sometimes an exponent, both signs.
  std::mt19937 random(5);
  // The fixed seed makes the 20000 random tokens identical on every run.
  for (int i = 0; i < 20000; ++i) {
    std::string token;
    // Half the tokens get a sign, and two in three of those are minus.
    if (random() % 2) token += random() % 3 ? '-' : '+';
    const int digits = 1 + static_cast<int>(random() % 24);
    // point runs from -1 to digits, but only 0 to digits-1 match a digit index, so the two ends
    // give no point. With 3 digits, point 0 gives ".ddd", point 2 gives "dd.d", and -1 or 3 give
    // "ddd".
    const int point = static_cast<int>(random() % (digits + 2)) - 1;
    for (int d = 0; d < digits; ++d) {
      if (d == point) token += '.';
      token += static_cast<char>('0' + random() % 10);
    }
    // One token in three gets an exponent from -45 to 44, enough to reach below and above the
    // float range.
    if (random() % 3 == 0)
      token += (random() % 2 ? "e" : "E") + std::to_string(static_cast<int>(random() % 90) - 45);
    tokens.push_back(token);
  }
  std::string error;
  // Every token goes through one document, so a single load checks them all.
  const std::vector<float> values = LoadFloats(tokens, &error);
  // An empty result means the load failed; the reader's error text is then printed.
  ASSERT_EQ(values.size(), tokens.size()) << error;
  int wrong = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (Bits(values[i]) == Bits(Reference(tokens[i]))) continue;
    // Only the first ten mismatches are reported, but every one is counted.
    if (++wrong <= 10)
      ADD_FAILURE() << tokens[i] << " read as " << values[i] << ", not " << Reference(tokens[i]);
  }
  EXPECT_EQ(wrong, 0);
}

// Each bad token sits between two good ones. The whole load must fail, and the error must quote
// the token in single quotes.
TEST(ColladaNumbers, BadTokensNameThemselves) {
  for (const char* bad : {"1.5x", "--1", "1e", "1e+", "0x10", "1..2", "nanx", "e5"}) {
    std::string error;
    EXPECT_TRUE(LoadFloats({"1", bad, "2"}, &error).empty()) << bad;
    EXPECT_NE(error.find(std::string("'") + bad + "'"), std::string::npos) << error;
  }
}

// Index tokens of a <p>: the digits are read whole, leading zeros included, and a value past 32 bits is
// refused, not wrapped (an index that fits but is past the source shows the value read).
TEST(ColladaNumbers, IndicesReadWholeAndRefuseOverflow) {
  const struct {
    const char* token;
    const char* message;  // a part of the load error; null when the document loads
  } kCases[] = {
      {"2", nullptr},
      {"+2", nullptr},
      {"00000000000000000000002", nullptr},
      {"0000000004294967295", "index 4294967295 "},
      {"4294967295", "index 4294967295 "},
      {"4294967296", "'4294967296' is not a valid number"},
      {"10000000000", "'10000000000' is not a valid number"},
      {"18446744073709551618", "'18446744073709551618' is not a valid number"},
      {"2x", "'2x' is not a valid number"},
      {"-0", "'-0' is not a valid number"},
  };
  // Each case loads a mesh of three positions (nine floats, stride 3) with one triangle whose
  // third index is the token, so only 0, 1 and 2 index a position.
  for (const auto& c : kCases) {
    const std::string text =
        "<COLLADA><library_geometries><geometry id=\"g\"><mesh><source id=\"s\"><float_array id=\"a\" "
        "count=\"9\">0 0 0 1 0 0 0 1 0</float_array><technique_common><accessor source=\"#a\" count=\"3\" "
        "stride=\"3\"/></technique_common></source><vertices id=\"v\"><input semantic=\"POSITION\" "
        "source=\"#s\"/></vertices><triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" "
        "offset=\"0\"/><p>0\n1 "
        + std::string(c.token) + "</p></triangles></mesh></geometry></library_geometries></COLLADA>";
    FCDocument doc;
    const bool loaded = doc.LoadFromMemory(text.data(), text.size());
    // A null message means the token must read as the index 2.
    if (!c.message) {
      ASSERT_TRUE(loaded) << c.token << ": " << doc.GetLoadError();
      const FCDGeometryPolygonsInput* input =
          doc.GetGeometryLibrary()->GetEntity(0)->GetMesh()->GetPolygons(0)->GetInput(0);
      // The third index must come out as 2, so leading zeros and a plus sign are read as part of
      // one whole value.
      ASSERT_EQ(input->GetIndexCount(), 3u) << c.token;
      EXPECT_EQ(input->GetIndices()[2], 2u) << c.token;
      continue;
    }
    // Otherwise the load must fail with the listed text. 4294967295 fits 32 bits and is refused as
    // an index past the source, while larger values are refused as numbers rather than wrapped.
    EXPECT_FALSE(loaded) << c.token;
    EXPECT_NE(doc.GetLoadError().find(c.message), std::string::npos) << c.token << ": " << doc.GetLoadError();
  }
}

}  // namespace
}  // namespace tarvi
