// Shader key: bit positions of every setter and getter, hexadecimal names, shader codes and derived words.
// Expected words are written from the key layout (word, bit), not from the field constants.
#include "trvcore/shader/tarviShaderDescriptor.h"

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace tarvi {
namespace {

using Key = std::array<uint32_t, 8>;
using Derived = std::array<uint32_t, 4>;  // words 8-11

// Copies the eight key words, 32 bytes, out of the value array. The derived words 8 and up are
// left out, so key and derived parts are compared separately.
Key keyOf(const tarviShaderDescriptor& d) {
  Key k;
  std::memcpy(k.data(), d.GetValue(), sizeof(k));
  return k;
}

// Only words 8-11 are compared as derived; the tests check that words 12-15 stay zero on their
// own.
Derived derivedOf(const tarviShaderDescriptor& d) {
  return {d.GetValue()[8], d.GetValue()[9], d.GetValue()[10], d.GetValue()[11]};
}

// Overwrites words 0-7 only and derives nothing, so the derived words keep whatever they held;
// tests that need them call UpdateDerivedFields afterwards.
void setKey(tarviShaderDescriptor& d, const Key& k) {
  std::memcpy(d.GetValue(), k.data(), sizeof(k));
}

// Writes words 7 down to 0, each as eight hex digits and a space, for failure messages. The
// constructed key reads as six zero groups, then 60000000, then 00000000.
std::string hex(const Key& k) {
  std::string s;
  char buf[16];
  for (int w = 7; w >= 0; --w) {
    std::snprintf(buf, sizeof(buf), "%08x ", k[static_cast<size_t>(w)]);
    s += buf;
  }
  return s;
}

// Word 1 bits 29 and 30 are the depth-test and depth-write bits, on in a constructed descriptor;
// every other key bit starts off.
constexpr Key kConstructedKey = {0, 0x60000000, 0, 0, 0, 0, 0, 0};

TEST(tarviShaderDescriptor, ConstructorAndSizes) {
  tarviShaderDescriptor d;
  EXPECT_EQ(keyOf(d), kConstructedKey);
  // The value array holds sixteen words, and a new descriptor derives nothing, so words 8-15 start
  // at zero.
  for (int w = 8; w < 16; ++w) EXPECT_EQ(d.GetValue()[w], 0u) << w;
  // Both sizes are bytes of the key words only, 8 × 4 = 32, not of the sixteen-word array.
  EXPECT_EQ(d.GetValueSize(), 32);
  EXPECT_EQ(tarviShaderDescriptor::DescSize(), 32);
  EXPECT_TRUE(d.IsZTestEnable());
  EXPECT_TRUE(d.IsZWriteeEnable());
}

TEST(tarviShaderDescriptor, HexNames) {
  tarviShaderDescriptor d;
  // The name writes words from the highest nonzero one down to word 0, eight digits each. The
  // constructed key, whose top nonzero word is word 1, gives two groups: 60000000 then 00000000.
  EXPECT_EQ(d.ToHexString(), "6000000000000000");
  d.GetValue()[0] = 0x21;
  EXPECT_EQ(d.ToHexString(), "6000000000000021");
  setKey(d, Key{});
  // An all-zero key still gives one group, so a name is never empty.
  EXPECT_EQ(d.ToHexString(), "00000000");
  setKey(d, Key{1, 0, 0, 0, 0, 0, 0, 0xABCDEF01});
  EXPECT_EQ(d.ToHexString(), "abcdef01" + std::string(48, '0') + "00000001");
  // Word 2 is the top nonzero word, so three groups are written, and the zero words 1 and 0 inside
  // the name still take eight digits each.
  setKey(d, Key{0, 0, 0x10, 0, 0, 0, 0, 0});  // zero words below the top are written
  EXPECT_EQ(d.ToHexString(), "000000100000000000000000");

  tarviShaderDescriptor e;
  // Reading takes the last eight digits as word 0 and each earlier group of eight as the next word
  // up.
  e.SetFromHexString("e000000000000001");
  EXPECT_EQ(e.GetValue()[1], 0xE0000000u);
  EXPECT_EQ(e.GetValue()[0], 1u);
  EXPECT_EQ(e.ToHexString(), "e000000000000001");
}

// Names not made by ToHexString: a short first group, more than eight groups, stray characters.
TEST(tarviShaderDescriptor, HexNamesOfOtherShapes) {
  const struct {
    const char* name;
    const char* text;
    Key key;
  } cases[] = {
      {"empty", "", Key{}},
      {"one digit", "1", Key{1}},
      {"short first group", "100000002", Key{2, 1}},
      {"upper case", "00ABCDEF", Key{0xABCDEF}},
      {"stray characters read as 0", "12zz34", Key{0x120034}},
      {"only the last 64 characters",
       "ffffffff"
       "00000007"
       "00000000"
       "00000000"
       "00000000"
       "00000000"
       "00000000"
       "00000000"
       "00000003",
       Key{3, 0, 0, 0, 0, 0, 0, 7}},
  };
  // Groups are counted from the end of the text, so a short first group fills the low digits of
  // its word: "100000002" gives word 0 = 2 and word 1 = 1. With nine groups only the last eight
  // are read, and "ffffffff" is dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh descriptor has word 1 set, so expected keys that are zero outside what the text
    // gives also show that reading clears the key first.
    tarviShaderDescriptor d;
    d.SetFromHexString(c.text);
    EXPECT_EQ(keyOf(d), c.key) << hex(keyOf(d));
  }
  tarviShaderDescriptor d;
  // A null name is read like an empty one: the key is cleared and nothing else is set.
  d.SetFromHexString(nullptr);
  EXPECT_EQ(keyOf(d), Key{});
}

TEST(tarviShaderDescriptor, HexRoundTripOfRandomKeys) {
  // A fixed seed makes the 2000 keys the same on every run.
  std::mt19937 rng(1234);
  int failures = 0;
  for (int i = 0; i < 2000; ++i) {
    tarviShaderDescriptor d;
    Key k;
    // top picks the highest word that may be nonzero, so names of one to eight groups are all
    // produced; for example, top 2 leaves words 3-7 zero.
    const int top = static_cast<int>(rng() % 8);  // leave the words above top zero
    for (int w = 0; w < 8; ++w) k[static_cast<size_t>(w)] = w <= top ? static_cast<uint32_t>(rng()) : 0;
    // With the top word forced to zero the name ends below top. This checks that zero words above
    // the highest nonzero one are dropped when writing and come back as zero when reading.
    if (rng() % 4 == 0) k[static_cast<size_t>(top)] = 0;  // a zero top word too
    setKey(d, k);
    // Settle the key bits that deriving may add, so the name is final; the second pass derives from the
    // settled key, as reading the name back does.
    d.UpdateDerivedFields();
    d.UpdateDerivedFields();
    const Key settled = keyOf(d);
    const Derived derived = derivedOf(d);
    const std::string name = d.ToHexString();

    tarviShaderDescriptor back;
    // Reading the name also derives, since the read-back derived words are compared without any
    // UpdateDerivedFields call.
    back.SetFromHexString(name.c_str());
    if (keyOf(back) != settled || derivedOf(back) != derived || back.ToHexString() != name) {
      ADD_FAILURE() << "key " << hex(settled) << " name " << name << " read back " << hex(keyOf(back));
      // Stops after six reported keys, so one wrong rule does not produce up to 2000 failure
      // messages.
      if (++failures > 5) break;
    }
    // Each name is made of whole eight-digit groups with at least one group, which is "00000000"
    // for an all-zero key.
    EXPECT_EQ(name.size() % 8, 0u);
    EXPECT_GE(name.size(), 8u);
  }
}

// Word 0 bit 0 is the skinning flag and bits 1-3 the influence count, cut to three bits. One joint
// gives skinning with 0 influences, and 0 influences with 0 joints clears both. Either count alone
// turns skinning on: 3 influences with 0 joints gives 0x1 | 0x6.
TEST(tarviShaderDescriptor, SetSkinning) {
  const struct {
    int influences, joints;
    uint32_t bits;  // word 0 bits 0-3
  } cases[] = {
      {4, 1, 0x1},        // one joint: skinning with 0 influences
      {0, 0, 0x0},        // clears
      {9, 5, 0x1 | 0x2},  // 9 & 7 = 1 influence
      {4, 2, 0x1 | 0x8}, {7, 60, 0xF}, {0, 3, 0x1}, {3, 0, 0x1 | 0x6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.influences << " influences, " << c.joints << " joints");
    tarviShaderDescriptor d;
    // Bits 4-31 are preset on and the low four bits hold 0xA, so the expected value shows that
    // exactly bits 0-3 are replaced, not ORed, and the rest are kept.
    d.GetValue()[0] = 0xFFFFFFF0u | 0xAu;
    d.SetSkinning(c.influences, c.joints);
    EXPECT_EQ(d.GetValue()[0], 0xFFFFFFF0u | c.bits);
    EXPECT_EQ(d.IsSkiningEnable(), (c.bits & 1) != 0);
    // NumBoneInfluence reads bits 1-3 back: 0xF >> 1 = 7 in the 7-influence case.
    EXPECT_EQ(d.NumBoneInfluence(), static_cast<int>(c.bits >> 1));
  }
}

// Every setter sets exactly its bits (from a zero key) and clears exactly its bits (from an all-ones key).
TEST(tarviShaderDescriptor, SettersTouchOnlyTheirBits) {
  using Setter = std::function<void(tarviShaderDescriptor&, bool)>;
  // Each mask lists, word by word from word 0, the bits that setter owns. An empty mask, as for
  // index 3 or -1, means an index outside the field's range changes no bit at all.
  const struct {
    const char* name;
    // For a count, the largest value is the field's all-ones value: 3 for the two-bit directional
    // lamp count and 7 for the three-bit point lamp count.
    Setter set;  // true: the field's largest value; false: 0
    Key mask;
  } cases[] = {
      {"SetSkinning", [](auto& d, bool on) { on ? d.SetSkinning(7, 2) : d.SetSkinning(0, 0); }, {0xF}},
      {"SetCalcBinormal", [](auto& d, bool on) { d.SetCalcBinormal(on); }, {0x10}},
      {"SetNumDirLamp", [](auto& d, bool on) { d.SetNumDirLamp(on ? 3 : 0); }, {0x60}},
      {"SetNumPointLamp", [](auto& d, bool on) { d.SetNumPointLamp(on ? 7 : 0); }, {0x380}},
      {"SetAmbientType", [](auto& d, bool on) { d.SetAmbientType(on ? 3 : 0); }, {0xC00}},
      {"SetSpecular", [](auto& d, bool on) { d.SetSpecular(on, on ? 15 : 0); }, {0x3E000}},
      {"SetVertexColor", [](auto& d, bool on) { d.SetVertexColor(on); }, {0x400000}},
      {"SetColorTexture", [](auto& d, bool on) { d.SetColorTexture(on); }, {0x800000}},
      {"SetNormalTexture", [](auto& d, bool on) { d.SetNormalTexture(on); }, {0x1000000}},
      {"SetLightTexture", [](auto& d, bool on) { d.SetLightTexture(on); }, {0x2000000}},
      {"SetOverlayColorTexture", [](auto& d, bool on) { d.SetOverlayColorTexture(on); }, {0x4000000}},
      {"SetOverlayNormalTexture", [](auto& d, bool on) { d.SetOverlayNormalTexture(on); }, {0x8000000}},
      {"SetAlphaBlendEnable", [](auto& d, bool on) { d.SetAlphaBlendEnable(on); }, {0, 0x1000000}},
      {"SetAlphaBlendOP", [](auto& d, bool on) { d.SetAlphaBlendOP(on ? 3 : 0); }, {0, 0xC000000}},
      {"SetDoubleSide", [](auto& d, bool on) { d.SetDoubleSide(on); }, {0, 0x10000000}},
      {"SetZTestEnable", [](auto& d, bool on) { d.SetZTestEnable(on); }, {0, 0x20000000}},
      {"SetZWriteEnable", [](auto& d, bool on) { d.SetZWriteEnable(on); }, {0, 0x40000000}},
      {"SetColorMask", [](auto& d, bool on) { d.SetColorMask(on); }, {0, 0x80000000}},
      {"SetShadow", [](auto& d, bool on) { d.SetShadow(on, on, on); }, {0, 0, 0xC0, 0, 0, 0x800}},
      {"SetAlphaTestEnable", [](auto& d, bool on) { d.SetAlphaTestEnable(on); }, {0, 0, 0x1000}},
      {"SetUVScroll 0", [](auto& d, bool on) { d.SetUVScroll(0, on); }, {0, 0, 0x4000}},
      {"SetUVScroll 1", [](auto& d, bool on) { d.SetUVScroll(1, on); }, {0, 0, 0x8000}},
      {"SetUVScroll 2", [](auto& d, bool on) { d.SetUVScroll(2, on); }, {0, 0, 0x10000}},
      {"SetUVScroll 3", [](auto& d, bool on) { d.SetUVScroll(3, on); }, {}},
      {"SetUVScroll -1", [](auto& d, bool on) { d.SetUVScroll(-1, on); }, {}},
      {"SetUVOffset 0", [](auto& d, bool on) { d.SetUVOffset(0, on); }, {0, 0, 0x20000}},
      {"SetUVOffset 1", [](auto& d, bool on) { d.SetUVOffset(1, on); }, {0, 0, 0x800000}},
      {"SetUVOffset 2", [](auto& d, bool on) { d.SetUVOffset(2, on); }, {0, 0, 0x1000000}},
      {"SetUVOffset 3", [](auto& d, bool on) { d.SetUVOffset(3, on); }, {}},
      {"SetAlphaMapChannel",
       [](auto& d, bool on) { d.SetAlphaMapChannel(on ? 15 : 0); },
       {0, 0, 0, 0xF000000}},
      {"SetProjectionMapping 0",
       [](auto& d, bool on) { d.SetProjectionMapping(0, on); },
       {0, 0, 0, 0, 0x2000}},
      {"SetProjectionMapping 1",
       [](auto& d, bool on) { d.SetProjectionMapping(1, on); },
       {0, 0, 0, 0, 0x4000}},
      {"SetProjectionMapping 2",
       [](auto& d, bool on) { d.SetProjectionMapping(2, on); },
       {0, 0, 0, 0, 0x8000}},
      {"SetProjectionMapping 3", [](auto& d, bool on) { d.SetProjectionMapping(3, on); }, {}},
      {"SetDistortion", [](auto& d, bool on) { d.SetDistortion(on); }, {0, 0, 0, 0, 0x4000000}},
      {"SetNumSpotLamp", [](auto& d, bool on) { d.SetNumSpotLamp(on ? 7 : 0); }, {0, 0, 0, 0, 0, 0x700000}},
      {"SetMakeShadowShader",
       [](auto& d, bool on) { d.SetMakeShadowShader(on, on); },
       {0, 0, 0, 0, 0, 0x1800}},
      {"SetFrontFaceCulling", [](auto& d, bool on) { d.SetFrontFaceCulling(on); }, {0, 0, 0, 0, 0, 0x2000}},
      {"SetScissorTestEnable", [](auto& d, bool on) { d.SetScissorTestEnable(on); }, {0, 0, 0, 0, 0, 0x4000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarviShaderDescriptor d;
    // Setting from a zero key shows exactly the bits the setter writes.
    setKey(d, Key{});
    c.set(d, true);
    EXPECT_EQ(keyOf(d), c.mask) << hex(keyOf(d));
    Key ones;
    ones.fill(0xFFFFFFFF);
    // Clearing from an all-ones key shows that the setter clears its own bits and no others,
    // including bits in other words such as word 5 bit 11 for SetShadow.
    setKey(d, ones);
    c.set(d, false);
    Key cleared;
    for (size_t w = 0; w < 8; ++w) cleared[w] = ~c.mask[w];
    EXPECT_EQ(keyOf(d), cleared) << hex(keyOf(d));
    // Setters change key words only; deriving is left to UpdateDerivedFields and to the name and
    // code readers.
    for (int w = 8; w < 16; ++w) EXPECT_EQ(d.GetValue()[w], 0u) << "setters never derive";
  }
}

// Each count is masked to its field width before it is stored, so an oversized or negative number
// keeps only its low bits instead of reaching the next field.
TEST(tarviShaderDescriptor, SettersCutNumbersToTheFieldWidth) {
  tarviShaderDescriptor d;
  setKey(d, Key{});
  d.SetNumDirLamp(5);       // 5 & 3
  d.SetNumPointLamp(9);     // 9 & 7
  d.SetAmbientType(-2);     // -2 & 3
  d.SetSpecular(true, 17);  // 17 & 15
  d.SetAlphaBlendOP(-1);    // -1 & 3
  d.SetNumSpotLamp(12);     // 12 & 7
  d.SetAlphaMapChannel(0x1F);
  // Traced: directional 5 & 3 = 1 at bit 5, and point 9 & 7 = 1 at bit 7. Ambient -2 & 3 = 2 lands
  // at bit 10, the specular flag at bit 13, and map 17 & 15 = 1 at bit 14.
  EXPECT_EQ(d.GetValue()[0], (1u << 5) | (1u << 7) | (2u << 10) | (1u << 13) | (1u << 14));
  // The blend op -1 & 3 = 3 lands at word 1 bits 26-27.
  EXPECT_EQ(d.GetValue()[1], 3u << 26);
  // The channel 0x1F & 15 = 15 lands at word 3 bits 24-27.
  EXPECT_EQ(d.GetValue()[3], 15u << 24);
  // The spot lamp count 12 & 7 = 4 lands at word 5 bits 20-22.
  EXPECT_EQ(d.GetValue()[5], 4u << 20);
  EXPECT_EQ(d.GetSpecularMap(), 1);
  EXPECT_EQ(d.GetAlphaBlendOP(), 3);
}

TEST(tarviShaderDescriptor, UVSetCodes) {
  using Set = void (tarviShaderDescriptor::*)(int, int);
  using Get = int (tarviShaderDescriptor::*)() const;
  const struct {
    const char* name;
    Set set;
    Get rgb, alpha;
    // Each texture keeps a four-bit UV code in word 1, at bits shift to shift + 3, holding its RGB
    // and alpha sets together.
    int shift;  // word 1
  } textures[] = {
      {"colour", &tarviShaderDescriptor::SetColorTextureUVSet,
       &tarviShaderDescriptor::GetColorTextureRGBUVSet, &tarviShaderDescriptor::GetColorTextureAlphaUVSet, 0},
      {"normal", &tarviShaderDescriptor::SetNormalTextureUVSet,
       &tarviShaderDescriptor::GetNormalTextureRGBUVSet, &tarviShaderDescriptor::GetNormalTextureAlphaUVSet,
       4},
      {"light", &tarviShaderDescriptor::SetLightTextureUVSet, &tarviShaderDescriptor::GetLightTextureRGBUVSet,
       &tarviShaderDescriptor::GetLightTextureAlphaUVSet, 8},
      {"overlay colour", &tarviShaderDescriptor::SetOverlayColorTextureUVSet,
       &tarviShaderDescriptor::GetOverlayColorTextureRGBUVSet,
       &tarviShaderDescriptor::GetOverlayColorTextureAlphaUVSet, 12},
      {"overlay normal", &tarviShaderDescriptor::SetOverlayNormalTextureUVSet,
       &tarviShaderDescriptor::GetOverlayNormalTextureRGBUVSet,
       &tarviShaderDescriptor::GetOverlayNormalTextureAlphaUVSet, 16},
  };
  for (const auto& t : textures) {
    SCOPED_TRACE(t.name);
    for (int rgb = -1; rgb <= 5; ++rgb) {
      for (int alpha = -1; alpha <= 5; ++alpha) {
        tarviShaderDescriptor d;
        // Word 1 starts all ones, so the expected value shows this texture's four bits replaced
        // and every other bit of word 1 kept.
        d.GetValue()[1] = 0xFFFFFFFF;
        (d.*t.set)(rgb, alpha);
        // Sets outside 0-2 do not exist on any mesh: they count as set 0.
        const int r = (rgb >= 0 && rgb <= 2) ? rgb : 0;
        const int a = (alpha >= 0 && alpha <= 2) ? alpha : 0;
        // The code packs the two sets as rgb × 3 + alpha, so the nine valid pairs give codes 0-8;
        // rgb 2 with alpha 1 gives 7.
        const uint32_t code = static_cast<uint32_t>(r * 3 + a);
        EXPECT_EQ(d.GetValue()[1], (0xFFFFFFFFu & ~(0xFu << t.shift)) | (code << t.shift))
            << rgb << "," << alpha;
        EXPECT_EQ((d.*t.rgb)(), r);
        EXPECT_EQ((d.*t.alpha)(), a);
      }
    }
    // Codes 9-15 in a key (from a name) read as code 0.
    for (uint32_t code = 9; code <= 15; ++code) {
      tarviShaderDescriptor d;
      d.GetValue()[1] = code << t.shift;
      EXPECT_EQ((d.*t.rgb)(), 0) << code;
      EXPECT_EQ((d.*t.alpha)(), 0) << code;
    }
  }
  tarviShaderDescriptor d;
  d.SetColorTextureUVSet(1, 1);
  // Set 1 for both channels gives 1 × 3 + 1 = 4.
  EXPECT_EQ(d.GetValue()[1] & 0xF, 4u);
  d.SetColorTextureUVSet(2, 1);
  EXPECT_EQ(d.GetValue()[1] & 0xF, 7u);
}

TEST(tarviShaderDescriptor, GettersReadTheirBits) {
  using Get = std::function<int(const tarviShaderDescriptor&)>;
  const struct {
    const char* name;
    Get get;
    int word;
    uint32_t mask;
    int full;  // value with every bit of the mask set
  } cases[] = {
      {"IsSkiningEnable", [](const auto& d) { return int{d.IsSkiningEnable()}; }, 0, 0x1, 1},
      {"NumBoneInfluence", [](const auto& d) { return d.NumBoneInfluence(); }, 0, 0xE, 7},
      {"IsSpecular", [](const auto& d) { return int{d.IsSpecular()}; }, 0, 0x2000, 1},
      {"GetSpecularMap", [](const auto& d) { return d.GetSpecularMap(); }, 0, 0x3C000, 15},
      {"IsAlphaBlendEnable", [](const auto& d) { return int{d.IsAlphaBlendEnable()}; }, 1, 0x1000000, 1},
      {"GetAlphaBlendOP", [](const auto& d) { return d.GetAlphaBlendOP(); }, 1, 0xC000000, 3},
      {"IsDoubleside", [](const auto& d) { return int{d.IsDoubleside()}; }, 1, 0x10000000, 1},
      {"IsZTestEnable", [](const auto& d) { return int{d.IsZTestEnable()}; }, 1, 0x20000000, 1},
      {"IsZWriteeEnable", [](const auto& d) { return int{d.IsZWriteeEnable()}; }, 1, 0x40000000, 1},
      {"IsColorMaskEnable", [](const auto& d) { return int{d.IsColorMaskEnable()}; }, 1, 0x80000000, 1},
      {"IsStencilEnable", [](const auto& d) { return int{d.IsStencilEnable()}; }, 2, 0x1, 1},
      {"IsMakeShadow", [](const auto& d) { return int{d.IsMakeShadow()}; }, 2, 0x40, 1},
      {"IsReceiveShadow", [](const auto& d) { return int{d.IsReceiveShadow()}; }, 2, 0x80, 1},
      {"IsAlphaTestEnable", [](const auto& d) { return int{d.IsAlphaTestEnable()}; }, 2, 0x1000, 1},
      {"IsBillboardEnable", [](const auto& d) { return int{d.IsBillboardEnable()}; }, 2, 0x2000000, 1},
      {"IsFogEnable", [](const auto& d) { return int{d.IsFogEnable()}; }, 2, 0x8000000, 1},
      {"IsDepthShadow", [](const auto& d) { return int{d.IsDepthShadow()}; }, 5, 0x800, 1},
      {"IsFrontFaceCulling", [](const auto& d) { return int{d.IsFrontFaceCulling()}; }, 5, 0x2000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarviShaderDescriptor d;
    setKey(d, Key{});
    // Only the field's bits are set, so the getter must reach its largest value from them alone;
    // 0x3C000 gives specular map 15.
    d.GetValue()[c.word] = c.mask;
    EXPECT_EQ(c.get(d), c.full);
    Key ones;
    ones.fill(0xFFFFFFFF);
    setKey(d, ones);
    // Every other bit of all eight words is set and only the field is clear, so a getter reading
    // any neighbouring bit would return nonzero.
    d.GetValue()[c.word] = ~c.mask;
    EXPECT_EQ(c.get(d), 0);
  }
}

TEST(tarviShaderDescriptor, CompareAndSetValueUseTheKeyOnly) {
  tarviShaderDescriptor a;
  tarviShaderDescriptor b;
  a.SetColorTexture(true);
  b.SetColorTexture(true);
  b.UpdateDerivedFields();
  // Comparison reads words 0-7 only, so derived words that b has and a lacks do not count.
  EXPECT_TRUE(tarviShaderDescriptor::CompareShaderValue(a.GetValue(), b.GetValue()));  // derived words differ
  // Word 7 is the last key word, and it is still compared.
  b.GetValue()[7] = 1;
  EXPECT_FALSE(tarviShaderDescriptor::CompareShaderValue(a.GetValue(), b.GetValue()));

  tarviShaderDescriptor c;
  // Puts junk in a derived word and in word 14, beyond the derived range.
  c.GetValue()[8] = 0x12345678;
  c.GetValue()[14] = 9;
  // SetValue copies the other key and derives again. c's derived words become those of a
  // colour-texture key even though a was never derived, matching the "colour texture" case of the
  // derived-word table.
  c.SetValue(a);
  EXPECT_EQ(keyOf(c), keyOf(a));
  EXPECT_EQ(derivedOf(c), (Derived{0x02800206, 0x7FFFFC00, 0x027FFFFF, 8}));
  // Words beyond 8-11 are cleared as well, as word 14 shows.
  EXPECT_EQ(c.GetValue()[14], 0u);

  tarviShaderDescriptor copy = c;  // copies all sixteen words
  // memcmp over 64 bytes covers all sixteen words.
  EXPECT_EQ(std::memcmp(copy.GetValue(), c.GetValue(), 64), 0);
}

// UpdateDerivedFields, one case per step or interplay of steps. Key bits are poked by (word, bit).
TEST(tarviShaderDescriptor, DerivedWords) {
  using Setup = std::function<void(uint32_t*)>;
  // Each case pokes key bits into the constructed key and derives once. It lists the four derived
  // words and the key as it stands afterwards, which may hold bits the derivation added.
  const struct {
    const char* name;
    Setup setup;  // on the constructed key
    Derived derived;
    Key key;  // the key afterwards
  } cases[] = {
      {"constructed", [](uint32_t*) {}, {0x00800000, 0x7FFFFF80, 0x027FFFFF, 8}, kConstructedKey},
      {"colour texture",
       [](uint32_t* w) { w[0] |= 1u << 23; },
       {0x02800206, 0x7FFFFC00, 0x027FFFFF, 8},
       {1u << 23, 0x60000000}},
      {"fog, one directional lamp",
       [](uint32_t* w) { w[2] |= 1u << 27, w[0] |= 1u << 5; },
       {0x80000000, 0x7FFFFF80, 0x0A9FFFFF, 8},
       {1u << 5, 0x60000000, 1u << 27}},
      // Step 9 adds the normal texture to the key; steps 16, 21, 22 follow from it.
      {"ambient occlusion 3, one directional lamp",
       [](uint32_t* w) { w[0] |= (3u << 18) | (1u << 5); },
       {0x8200000A, 0x7FF8FF83, 0x027FFFFF, 0x18},
       {(3u << 18) | (1u << 5) | (1u << 24), 0x60000000}},
      // Step 9 adds the colour texture before step 12, whose channel-1 rule then gives transparency 0.
      {"ambient occlusion 1",
       [](uint32_t* w) { w[0] |= 1u << 18; },
       {0x02800006, 0x7FFFFC00, 0x027FFFFF, 0x18},
       {(1u << 18) | (1u << 23), 0x60000000}},
      {"fog unlit, untextured",
       [](uint32_t* w) { w[2] |= 1u << 27; },
       {0x00800000, 0x7FFFFFC0, 0x027FFFFF, 8},
       {0, 0x60000000, 1u << 27}},
      {"fog in the first UV",
       [](uint32_t* w) { w[2] |= 1u << 27, w[0] |= 1u << 23; },
       {0x02800206, 0x7FFFFC00, 0x137FFFFF, 8},
       {1u << 23, 0x60000000, 1u << 27}},
      {"alpha map channel 9",
       [](uint32_t* w) { w[3] |= 9u << 24; },
       {0x02801222, 0x7FFFFF80, 0x027FFFC7, 8},
       {0, 0x60000000, 0, 9u << 24}},
      // Step 11 reads alpha blending before step 13 adds it for the glass map.
      {"glass map",
       [](uint32_t* w) { w[1] |= 1u << 23; },
       {0x80800000, 0x7FFFFF8C, 0x027FFFFF, 8},
       {0, 0x61800000}},
      {"alpha blending",
       [](uint32_t* w) { w[1] |= 1u << 24; },
       {0x00880000, 0x7FFFFF80, 0x027FFFFF, 8},
       {0, 0x61000000}},
      // Steps 5-7: the overlay colour texture gets transparency channel 9 in the key.
      {"overlay colour texture",
       [](uint32_t* w) { w[0] |= 1u << 26; },
       {0x02820022, 0x7FFFFF80, 0x027FFFC7, 8},
       {1u << 26, 0x60000000, 0, 0, 0, 9u << 15}},
      // Step 4 gives overlay specular channel 9, so step 5 leaves the key alone.
      {"overlay colour texture with overlay specular",
       [](uint32_t* w) { w[0] |= (1u << 26) | (1u << 28); },
       {0x02832022, 0x7FFFFF80, 0x027FFFC7, 8},
       {(1u << 26) | (1u << 28), 0x60000000}},
      {"colour UV code 5 (rgb 1, alpha 2)",
       [](uint32_t* w) { w[0] |= 1u << 23, w[1] |= 5; },
       {0x0C800206, 0x7FFF4780, 0x027FFFFF, 8},
       {1u << 23, 0x60000005}},
      {"colour RGB discarded",
       [](uint32_t* w) { w[0] |= 1u << 23, w[1] |= 5, w[5] |= 1u << 9; },
       {0x0C800206, 0x7FFF5F80, 0x027FFFFF, 8},
       {1u << 23, 0x60000005, 0, 0, 0, 1u << 9}},
      {"colour UV code 12 reads as 0",
       [](uint32_t* w) { w[0] |= 1u << 23, w[1] |= 12; },
       {0x02800206, 0x7FFFFC00, 0x027FFFFF, 8},
       {1u << 23, 0x6000000C}},
      // Steps 3 and 20: distortion samples the normal map, normal distortion then the overlay normal map;
      // neither texture is in the key, so no tangent frame.
      {"distortion, normal distortion",
       [](uint32_t* w) { w[4] |= (1u << 26) | (1u << 28); },
       {0x0280004A, 0x7FF8FF80, 0x027F8FFF, 8},
       {0, 0x60000000, 0, 0, (1u << 26) | (1u << 28)}},
      {"distortion from the overlay",
       [](uint32_t* w) { w[4] |= (1u << 26) | (1u << 27) | (1u << 28); },
       {0x02800042, 0x7FFFFF80, 0x027F8FFF, 8},
       {0, 0x60000000, 0, 0, (1u << 26) | (1u << 27) | (1u << 28)}},
      {"spot lamp only",
       [](uint32_t* w) { w[5] |= 1u << 20; },
       {0x90800000, 0x7FFFFF80, 0x027FFFFF, 8},
       {0, 0x60000000, 0, 0, 0, 1u << 20}},
      {"point lamps",
       [](uint32_t* w) { w[0] |= 2u << 7; },
       {0x90000000, 0x7FFFFF80, 0x027FFFFF, 8},
       {2u << 7, 0x60000000}},
      {"hemisphere ambient",
       [](uint32_t* w) { w[0] |= 2u << 10; },
       {0x80800000, 0x7FFFFF80, 0x027FFFFF, 8},
       {2u << 10, 0x60000000}},
      {"glow A with offset",
       [](uint32_t* w) { w[4] |= 1u << 20, w[5] |= 1u << 7; },
       {0x80B00000, 0x7FFFFF98, 0x427FFFFF, 8},
       {0, 0x60000000, 0, 0, 1u << 20, 1u << 7}},
      {"parallax",
       [](uint32_t* w) { w[2] |= 1u << 1; },
       {0x80C00000, 0x7FFFFF8B, 0x027FFFFF, 8},
       {0, 0x60000000, 1u << 1}},
      {"cover map",
       [](uint32_t* w) { w[2] |= 1u << 9; },
       {0x40800082, 0x7FFFFF80, 0x027FFFFF, 8},
       {0, 0x60000000, 1u << 9}},
      {"UV scroll of set 1",
       [](uint32_t* w) { w[2] |= 1u << 15; },
       {0x00800001, 0x7FFFFF80, 0x027FFFFF, 8},
       {0, 0x60000000, 1u << 15}},
      {"billboard",
       [](uint32_t* w) { w[2] |= 1u << 25; },
       {0x01800000, 0x7FFFFF80, 0x027FFFFF, 8},
       {0, 0x60000000, 1u << 25}},
      {"vertex colour",
       [](uint32_t* w) { w[0] |= 1u << 22; },
       {0x00840000, 0x7FFFFF80, 0x827FFFFF, 8},
       {1u << 22, 0x60000000}},
      {"fat paint",
       [](uint32_t* w) { w[5] |= 1u << 5; },
       {0x00800000, 0x7FFFFF80, 0x827FFFFF, 8},
       {0, 0x60000000, 0, 0, 0, 1u << 5}},
      {"specular, map channel 7",
       [](uint32_t* w) { w[0] |= (1u << 13) | (7u << 14); },
       {0x00840000, 0x7FFFFF88, 0xC27FFFFF, 8},
       {(1u << 13) | (7u << 14), 0x60000000}},
      // SAMPLER_ENABLE counts word 8 bits 2-7 only, not the colour-lookup sampler (bit 8).
      {"CLUT lighting",
       [](uint32_t* w) { w[0] |= 1u << 12; },
       {0x00800100, 0x7FFFFF80, 0x027FFFFF, 8},
       {1u << 12, 0x60000000}},
      {"shadow-map shader",
       [](uint32_t* w) { w[5] |= 1u << 12; },
       {0x00800000, 0x7FFFFF80, 0x027FFFFF, 0x12},
       {0, 0x60000000, 0, 0, 0, 1u << 12}},
      {"depth shadow-map shader",
       [](uint32_t* w) { w[5] |= (1u << 12) | (1u << 11); },
       {0x20800000, 0x7FFFFF80, 0x027FFFFF, 3},
       {0, 0x60000000, 0, 0, 0, (1u << 12) | (1u << 11)}},
      {"receive shadow",
       [](uint32_t* w) { w[2] |= 1u << 7; },
       {0x00800000, 0x7FFFFFA0, 0x027FFFFF, 0x1C},
       {0, 0x60000000, 1u << 7}},
      {"receive depth shadow in a depth shadow-map shader",
       [](uint32_t* w) { w[2] |= 1u << 7, w[5] |= (1u << 12) | (1u << 11); },
       {0x20800000, 0x7FFFFFA0, 0x027FFFFF, 0x17},
       {0, 0x60000000, 1u << 7, 0, 0, (1u << 12) | (1u << 11)}},
      {"light texture on set 2, diffuse strength from it",
       [](uint32_t* w) { w[0] |= 1u << 25, w[1] |= 8u << 8, w[3] |= 1u << 29, w[4] |= 5; },
       {0x08800012, 0x75FFFF80, 0x027FFFFF, 8},
       {1u << 25, 0x60000800, 0, 1u << 29, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarviShaderDescriptor d;
    // The setup gets the raw word array, so bits without a setter, such as fog or the glass map,
    // can be turned on directly.
    c.setup(d.GetValue());
    d.UpdateDerivedFields();
    const Derived got = derivedOf(d);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(got[i], c.derived[i])
          << "word " << 8 + i << std::hex << ": 0x" << got[i] << " expected 0x" << c.derived[i];
    }
    // The key is checked too because some steps write to it; ambient occlusion 3, for one, gains
    // word 0 bit 24, the normal-texture bit.
    EXPECT_EQ(keyOf(d), c.key) << hex(keyOf(d));
    // Derivation fills words 8-11 only, and 12-15 stay zero.
    for (int w = 12; w < 16; ++w) EXPECT_EQ(d.GetValue()[w], 0u);
    // Deriving again leaves the key alone: the key bits it adds are settled.
    d.UpdateDerivedFields();
    EXPECT_EQ(keyOf(d), c.key);
  }
}

// The glass map adds alpha blending to the key after the blend state has been decided (steps 11, 13), so
// the blend state appears only when the settled key is derived again, as the shader rebuilt from the
// material's name does.
TEST(tarviShaderDescriptor, GlassMapBlendStateOnTheSecondDerivation) {
  tarviShaderDescriptor d;
  // Word 1 bit 23 is the glass-map bit, and nothing else is poked.
  d.GetValue()[1] |= 1u << 23;
  d.UpdateDerivedFields();
  // After one derivation the key holds alpha blending, added by the derivation itself.
  EXPECT_TRUE(d.IsAlphaBlendEnable());
  // Word 8 bit 19 is the bit the table's "alpha blending" case adds to word 8 (0x00880000 against
  // 0x00800000). It is absent here because the blend state was decided before the key gained alpha
  // blending.
  EXPECT_EQ(d.GetValue()[8] & (1u << 19), 0u);
  tarviShaderDescriptor rebuilt;
  rebuilt.SetFromHexString(d.ToHexString().c_str());
  // The name carries the settled key, and reading it derives from a key that already has alpha
  // blending, so bit 19 appears and nothing else in word 8 changes.
  EXPECT_EQ(rebuilt.GetValue()[8], d.GetValue()[8] | (1u << 19));
}

// A shader code whose every position is off: directional and point lamps '0', UV codes and wraps '1'.
std::string neutralCode(size_t length = 98) {
  // '_' is an off value at every other position; only the lamp counts and the UV and wrap
  // positions need a specific off character.
  std::string code(length, '_');
  code[0] = '0';
  code[1] = '0';
  // Positions 17-21 are the UV codes of the colour, normal, light, overlay colour and overlay
  // normal textures. The cases read a code as the character minus '1' in four bits, so '1' is 0,
  // '5' is 4, ':' is 9 and '0' is 15.
  for (size_t i = 17; i <= 21; ++i) code[i] = '1';
  // Positions 55-59 hold the texture wraps, colour at 55 and overlay normal at 59. The bound keeps
  // codes shorter than 60 characters in range.
  for (size_t i = 55; i <= 59 && i < length; ++i) code[i] = '1';
  return code;
}

// Each case edits a few positions of the neutral code and lists the whole expected key. Most
// letters turn a feature on, but 'Z' at 30 and 'W' at 31 clear the constructed depth-test and
// depth-write bits. A map letter, as at 6 or 61, counts only when its switch position, 5 or 60, is
// on.
TEST(tarviShaderDescriptor, ShaderCodePositions) {
  const struct {
    const char* name;
    std::vector<std::pair<size_t, char>> edits;
    Key key;  // the key after SetFromShaderCode (which also derives)
  } cases[] = {
      {"neutral", {}, kConstructedKey},
      {"directional lamps '3'", {{0, '3'}}, {3u << 5, 0x60000000}},
      {"directional lamps 'a'", {{0, 'a'}}, {1u << 5, 0x60000000}},
      {"point lamps '9'", {{1, '9'}}, {1u << 7, 0x60000000}},
      {"hemisphere", {{2, 'H'}}, {2u << 10, 0x60000000}},
      {"ambient", {{2, 'A'}}, {1u << 10, 0x60000000}},
      {"CLUT", {{3, 'C'}}, {1u << 12, 0x60000000}},
      {"specular with map n", {{4, 'S'}, {5, 'm'}, {6, 'n'}}, {(1u << 13) | (3u << 14), 0x60000000}},
      {"specular with map a", {{4, 'S'}, {5, 'm'}, {6, 'a'}}, {(1u << 13) | (7u << 14), 0x60000000}},
      {"specular map without specular", {{5, 'm'}, {6, 'n'}}, kConstructedKey},
      {"ambient occlusion c", {{7, 'A'}, {8, 'c'}}, {8u << 18, 0x60000000}},
      {"ambient occlusion d adds the colour texture",
       {{7, 'A'}, {8, 'd'}},
       {(1u << 18) | (1u << 23), 0x60000000}},
      {"vertex colour", {{9, 'C'}}, {1u << 22, 0x60000000}},
      {"textures", {{10, 'D'}, {11, 'N'}, {12, 'L'}}, {7u << 23, 0x60000000}},
      {"overlay normal, specular, vertex alpha",
       {{14, 'n'}, {15, 'a'}, {16, 'v'}},
       {(1u << 27) | (1u << 28) | (1u << 29), 0x60000000}},
      {"colour UV '5' (code 4)", {{17, '5'}}, {0, 0x60000004}},
      {"colour UV '9' (code 8)", {{17, '9'}}, {0, 0x60000008}},
      {"colour UV ':' (code 9) is kept", {{17, ':'}}, {0, 0x60000009}},
      {"colour UV '0' (code 15) is kept", {{17, '0'}}, {0, 0x6000000F}},
      {"overlay normal UV '3'", {{21, '3'}}, {0, 0x60020000}},
      {"reflection ... vertex alpha",
       {{22, 'R'}, {23, 'f'}, {24, 'V'}, {26, 'B'}, {27, 'A'}},
       {0, 0x60000000 | (7u << 20) | (3u << 24)}},
      {"glass adds alpha blending", {{25, 'G'}}, {0, 0x61800000}},
      {"blend op m", {{28, 'm'}}, {0, 0x6C000000}},
      {"blend op s", {{28, 's'}}, {0, 0x68000000}},
      {"double side", {{29, 'D'}}, {0, 0x70000000}},
      {"no depth test", {{30, 'Z'}}, {0, 0x40000000}},
      {"no depth write", {{31, 'W'}}, {0, 0x20000000}},
      {"parallax, height n", {{32, 'P'}, {33, 'n'}}, {0, 0x60000000, 0x2 | (3u << 2)}},
      {"shadows, point particle", {{34, 'S'}, {35, 'S'}, {36, 'P'}}, {0, 0x60000000, 0x1C0}},
      {"cover map D", {{37, 'D'}}, {0, 0x60000000, 0x600}},
      {"cover map C", {{37, 'C'}}, {0, 0x60000000, 0x200}},
      {"alpha test, point sampling", {{38, 'T'}, {39, 'p'}}, {0, 0x60000000, 0x3000}},
      {"scrolls and offsets",
       {{40, '1'}, {41, '2'}, {42, '3'}, {43, '4'}, {47, '5'}, {48, '6'}},
       {0, 0x60000000, 0x183C000}},
      {"distortion", {{44, 'D'}}, {0, 0x60000000, 0, 0, 1u << 26}},
      {"overlay parallax, height d", {{45, 'P'}, {46, 'd'}}, {0, 0x60000000, (1u << 18) | (1u << 19)}},
      {"billboard, y lock, fog, height fog",
       {{49, 'B'}, {50, 'Y'}, {51, 'F'}, {52, 'h'}},
       {0, 0x60000000, 0x1E000000}},
      {"fog map n", {{53, 'm'}, {54, 'n'}}, {0, 0x60000000, 1u << 29, 3}},
      {"fog map other", {{53, 'm'}, {54, 'x'}}, {0, 0x60000000, 1u << 29, 1}},
      {"colour wrap '2'", {{55, '2'}}, {0, 0x60000000, 0, 0x40}},
      {"colour wrap '4'", {{55, '4'}}, {0, 0x60000000, 0, 0x10}},
      {"colour wrap '9'", {{55, '9'}}, {0, 0x60000000, 0, 0xA0}},
      {"colour wrap '<' (S 3 becomes 0)", {{55, '<'}}, {0, 0x60000000, 0, 0x80}},
      {"colour wrap '0'", {{55, '0'}}, {0, 0x60000000, 0, 0x10}},
      {"overlay normal wrap '9'", {{59, '9'}}, {0, 0x60000000, 0, 0xA00000}},
      {"alpha map r", {{60, 'C'}, {61, 'r'}}, {0, 0x60000000, 0, 4u << 24}},
      {"alpha map other", {{60, 'C'}, {61, 'x'}}, {0, 0x60000000, 0, 6u << 24}},
      {"alpha map without C", {{61, 'd'}}, kConstructedKey},
      {"mask, stencil, halftone", {{62, 'M'}, {63, 'S'}, {64, 'B'}}, {0, 0xE0000000, 1, 1u << 28}},
      {"diffuse strength l", {{65, 'D'}, {66, 'l'}}, {0, 0x60000000, 0, 0, 5}},
      {"saturation ... opaque", {{67, 'S'}, {68, 'F'}, {69, 'O'}}, {0, 0x60000000, 0, 0, 0x70}},
      {"rotation, scale, projection",
       {{70, '1'}, {71, '2'}, {72, '3'}, {73, '1'}, {74, '2'}, {75, '3'}, {76, '0'}, {77, '1'}, {78, '2'}},
       {0, 0x60000000, 0, 0, 0xFF80}},
      {"z bias, light calc s", {{79, 'Z'}, {80, 's'}}, {0, 0x60000000, 0, 0, (1u << 16) | (2u << 17)}},
      {"light calc a", {{80, 'a'}}, {0, 0x60000000, 0, 0, 1u << 17}},
      {"sphere map and glows",
       {{81, 'S'}, {82, 'A'}, {83, 's'}, {84, 't'}, {85, 'B'}, {86, 's'}, {87, 't'}},
       {0, 0x60000000, 0, 0, 0x7Fu << 19}},
      {"overlay distortion, normal distortion, intensity",
       {{88, 'd'}, {89, 'D'}, {90, 'I'}},
       {0, 0x60000000, 0, 0, 7u << 27}},
      {"diffuse light map n", {{91, 'D'}, {92, 'n'}}, {0, 0x60000000, 0, 0, 0, 3}},
      {"reflection alpha ... overlay add",
       {{93, 'R'}, {94, 'F'}, {95, 'S'}, {96, 'o'}, {97, 'a'}},
       {0, 0x60000000, 0, 0, 0, 0x1F0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string code = neutralCode();
    for (const auto& [position, ch] : c.edits) code[position] = ch;
    tarviShaderDescriptor d;
    d.GetValue()[6] = 0xFFFFFFFF;  // cleared first
    EXPECT_TRUE(d.SetFromShaderCode(code.c_str()));
    EXPECT_EQ(keyOf(d), c.key) << hex(keyOf(d));
    // Every case of the derived-word table has a nonzero word 10, while an underived descriptor
    // has zero, so a nonzero word 10 shows that reading the code also derived.
    EXPECT_NE(d.GetValue()[10], 0u) << "SetFromShaderCode derives";
  }
}

// A UV code above 8 stays in the key, so the name is what the code gave, and every reader takes it as
// set 0: the getters, the derived UV routing and the define text match those of code 0 ('1').
TEST(tarviShaderDescriptor, UVCodesAboveEightAreKeptAndReadAsSetZero) {
  tarviShaderDescriptor plain;
  std::string code = neutralCode();
  // '0' at the colour UV position is code 15, which no setter writes.
  code[17] = '0';
  plain.SetFromShaderCode(code.c_str());
  // The name keeps that code: word 1 is 0x6000000F, the depth bits plus code 15 in the low four
  // bits.
  EXPECT_EQ(plain.ToHexString(), "6000000f00000000");

  const struct {
    size_t position;
    char letter;  // the texture that samples through the UV code at position
    int (tarviShaderDescriptor::*rgb_set)() const;
    int (tarviShaderDescriptor::*alpha_set)() const;
  } textures[] = {
      {17, 'D', &tarviShaderDescriptor::GetColorTextureRGBUVSet,
       &tarviShaderDescriptor::GetColorTextureAlphaUVSet},
      {18, 'N', &tarviShaderDescriptor::GetNormalTextureRGBUVSet,
       &tarviShaderDescriptor::GetNormalTextureAlphaUVSet},
      {19, 'L', &tarviShaderDescriptor::GetLightTextureRGBUVSet,
       &tarviShaderDescriptor::GetLightTextureAlphaUVSet},
      {20, 'd', &tarviShaderDescriptor::GetOverlayColorTextureRGBUVSet,
       &tarviShaderDescriptor::GetOverlayColorTextureAlphaUVSet},
      {21, 'n', &tarviShaderDescriptor::GetOverlayNormalTextureRGBUVSet,
       &tarviShaderDescriptor::GetOverlayNormalTextureAlphaUVSet},
  };
  for (const auto& t : textures) {
    for (const char uv : {':', '0'}) {
      SCOPED_TRACE(std::string(1, t.letter) + " " + uv);
      std::string with = neutralCode();
      with[t.position - 7] = t.letter;  // positions 10 to 14 turn the textures on
      // set0 is copied before the UV edit, so it has the same texture on with the neutral '1',
      // code 0.
      std::string set0 = with;
      with[t.position] = uv;
      tarviShaderDescriptor kept, first;
      kept.SetFromShaderCode(with.c_str());
      first.SetFromShaderCode(set0.c_str());
      EXPECT_NE(keyOf(kept), keyOf(first));  // the key keeps the code
      EXPECT_EQ((kept.*t.rgb_set)(), 0);
      EXPECT_EQ((kept.*t.alpha_set)(), 0);
      // Equal derived words show that derivation treats codes 9-15 as code 0.
      EXPECT_EQ(derivedOf(kept), derivedOf(first));
      // Both GL3 targets, vertex and fragment, must give the same define text for the kept code as
      // for code 0.
      for (const char* target : {"GL3VP", "GL3FP"}) {
        std::ostringstream kept_text, first_text;
        kept.GenerateDefines(target, kept_text);
        first.GenerateDefines(target, first_text);
        EXPECT_EQ(kept_text.str(), first_text.str()) << target;
      }
    }
  }
}

// A code of 122 characters or more has a skinning tail. Position 121 sets the skinning flag and
// influence count in word 0 bits 0-3, and 'B' at 122 sets bit 4, the bit SetCalcBinormal owns. '_'
// at 121 leaves skinning off while 'B' still applies, and positions 98-120 are skipped.
TEST(tarviShaderDescriptor, ShaderCodeSkinningTail) {
  const struct {
    const char* name;
    size_t length;
    std::vector<std::pair<size_t, char>> edits;
    uint32_t word0;
  } cases[] = {
      {"98 characters", 98, {}, 0},
      {"121 characters", 121, {}, 0},
      {"122 characters, '3' at 121", 122, {{121, '3'}}, 0x1 | (3u << 1)},
      {"123 characters, '4' then 'B'", 123, {{121, '4'}, {122, 'B'}}, 0x1 | (4u << 1) | 0x10},
      {"123 characters, '_' then 'B'", 123, {{121, '_'}, {122, 'B'}}, 0x10},
      {"123 characters, 'A' then 'x'", 123, {{121, 'A'}, {122, 'x'}}, 0x1 | (1u << 1)},
      {"positions 98-120 are not read", 123, {{98, 'S'}, {110, 'D'}, {120, 'B'}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string code = neutralCode(c.length);
    for (const auto& [position, ch] : c.edits) code[position] = ch;
    tarviShaderDescriptor d;
    d.SetFromShaderCode(code.c_str());
    // Only word 0 varies; word 1 keeps the constructed depth bits because the neutral code leaves
    // positions 30 and 31 off.
    EXPECT_EQ(keyOf(d), (Key{c.word0, 0x60000000})) << hex(keyOf(d));
  }
}

// Every prefix of a code with every position on, each in an exact-size buffer so that AddressSanitizer
// sees any read past the terminator. A missing position reads as off.
TEST(tarviShaderDescriptor, ShortShaderCodesReadNothingPastTheEnd) {
  // 123 characters, so both tail positions exist.
  std::string full = neutralCode(123);
  // Positions 0-97 with every switch on, checked against the 98-character body by the next line.
  const char* on =
      "11HCSmnAnCDNLdnav99999RfVGBAmDZWPnSSPDTp1234DPn56BYFhmn99999CdMSBDdSFO123123012Zs"
      "SAstBstdDIDdRFSoa";
  ASSERT_EQ(std::strlen(on), 98u);
  std::memcpy(full.data(), on, std::strlen(on));
  // The tail: '4' influences at 121 and 'B' at 122.
  full[121] = '4';
  full[122] = 'B';
  tarviShaderDescriptor whole;
  whole.SetFromShaderCode(full.c_str());
  // The full code must set something in word 0, so cutting it removes real bits.
  EXPECT_NE(whole.GetValue()[0], 0u);

  // n runs up to and including the full length, so 124 codes, from empty to complete, are read.
  for (size_t n = 0; n <= full.size(); ++n) {
    // A separate heap buffer of exactly n + 1 bytes, with nothing after the terminator.
    auto buffer = std::make_unique<char[]>(n + 1);
    std::memcpy(buffer.get(), full.data(), n);
    buffer[n] = '\0';
    tarviShaderDescriptor d;
    // Every prefix is accepted, so a short code is not an error.
    EXPECT_TRUE(d.SetFromShaderCode(buffer.get())) << n;
    if (n == 0) {
      EXPECT_EQ(keyOf(d), kConstructedKey) << "an empty code is all off, depth test and write on";
    }
    // A 30-character prefix holds positions 0-29, so the 'Z' at 30 is missing and depth testing
    // keeps its on state.
    if (n == 30) {
      EXPECT_TRUE(d.IsZTestEnable()) << "position 30 missing";
    }
    // One more character brings in the 'Z' at position 30, which turns depth testing off.
    if (n == 31) {
      EXPECT_FALSE(d.IsZTestEnable()) << "position 30 is 'Z'";
    }
  }
  tarviShaderDescriptor d;
  // A null code reads like an empty one and gives the constructed key.
  d.SetFromShaderCode(nullptr);
  EXPECT_EQ(keyOf(d), kConstructedKey);
}

}  // namespace
}  // namespace tarvi
