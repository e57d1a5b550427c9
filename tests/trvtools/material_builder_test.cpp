// Material builder: uniform type names, the uniforms a material supplies (against the generated programs),
// the render states of the descriptor's bits, "AlphaRef", export options, and a refused or unbuilt material.
#include "trvtools/material_builder.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "tests/support/shader_matrix.h"
#include "tests/trvtools/collada_load_test_support.h"
#include "trvcore/render/render_state_ids.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvcore/shader/tarviShaderGen.h"

namespace tarvi {
namespace {

using testing::ExportOptions;
using testing::LogCapture;
using testing::NewFigure;
using testing::RegisterTestShader;
using testing::UniqueDescriptor;

// A comparable copy of one render-state entry: its id and its first two value words. The defaulted
// == lets EXPECT_EQ compare whole lists. A row such as {kEnable, {1}} leaves words[1] at zero, so
// a built entry must also carry zero there to match.
struct State {
  uint32_t id;
  uint32_t words[2];
  bool operator==(const State&) const = default;
};

// gtest finds this overload by argument-dependent lookup in the same namespace and uses it to
// print States in failure messages. The words are printed in hex and the id in decimal, and
// std::dec is restored so later output on the stream is not left in hex.
void PrintTo(const State& s, std::ostream* os) {
  *os << "{" << s.id << ", 0x" << std::hex << s.words[0] << ", 0x" << s.words[1] << std::dec << "}";
}

// Turns a State into a caller-supplied render-state entry for BuildFigureMaterial. The {}
// initialization zeroes value words 2 and 3 and every other field, so the checks in States() hold
// for the caller's own entry as well.
FigureMaterialParam StateEntry(const State& s) {
  FigureMaterialParam entry{};
  entry.value.words[0] = s.words[0];
  entry.value.words[1] = s.words[1];
  entry.nameHash = s.id;
  entry.type = MaterialParamRenderState;
  return entry;
}

// Reads a built state list back as States. Along the way it checks that every entry is a render
// state and that its value words 2 and 3 are zero, because State keeps only the first two. The
// checks are non-fatal EXPECTs, so every entry is still collected and compared.
std::vector<State> States(const std::vector<FigureMaterialParam>& entries) {
  std::vector<State> out;
  for (const FigureMaterialParam& e : entries) {
    EXPECT_EQ(e.type, MaterialParamRenderState);
    EXPECT_EQ(e.value.words[2], 0u);
    EXPECT_EQ(e.value.words[3], 0u);
    out.push_back({e.nameHash, {e.value.words[0], e.value.words[1]}});
  }
  return out;
}

// Linear search of a stored material by name hash. It returns the first match or nullptr. When
// state is true it searches States() over numStates, otherwise Entries() over numParams, so the
// same hash can be looked up in either list.
const FigureMaterialParam* FindEntry(const FigureMaterial& m, uint32_t hash, bool state) {
  const FigureMaterialParam* first = state ? m.States() : m.Entries();
  const int count = state ? m.numStates : m.numParams;
  for (int i = 0; i < count; ++i) {
    if (first[i].nameHash == hash) return &first[i];
  }
  return nullptr;
}

// The uniforms of both programs minus the context-supplied names, computed without the builder's caches.
std::vector<MaterialUniform> PlainUniforms(const tarviShaderDescriptor& d,
                                           std::vector<MaterialUniform>* all) {
  std::vector<MaterialUniform> out;
  // A generator local to this helper, so the expected list never comes from the builder's cached
  // results.
  tarviShaderGen gen;
  // The vertex target comes before the fragment target, so the expected list holds the vertex
  // program's uniforms first, in declaration order. Nothing is deduplicated here, so the builder's
  // list must match that exact sequence.
  for (const char* target : {"GL3VP", "GL3FP"}) {
    std::string source;
    // The failure is non-fatal and names the target, and the loop goes on with whatever source was
    // produced.
    EXPECT_TRUE(GenerateShaderProgram(d, target, &source)) << target;
    std::vector<ShaderDeclaration> decls;
    gen.CollectShaderDeclarations(source, decls, "uniform");
    for (const ShaderDeclaration& decl : decls) {
      // Every declaration is recorded, including the dropped ones, so the caller can prove that
      // context-supplied names really occur in the programs.
      all->push_back(decl);
      const RenderParameter* row = tarviRenderContext::FindParameter(decl.first.c_str());
      // A uniform is dropped only when the render context knows its name and that parameter's
      // scope has bit 0 set. Unknown names and names with bit 0 clear stay in the list.
      if (row == nullptr || (row->Scope() & 1u) == 0) out.push_back(decl);
    }
  }
  return out;
}

// The rows fix GetUniformParamType's mapping: 0 for sampler2D, the component count for float and
// vec2..vec4, 16 for mat4, and -1 otherwise. The match is exact, so "Float", a trailing space, the
// empty string, a null pointer and the longer "sampler2DShadow" all give -1.
TEST(MaterialUniforms, ParamTypesAreExactNames) {
  const struct {
    const char* type;
    int expected;
  } kRows[] = {
      {"sampler2D", 0},        {"float", 1}, {"vec2", 2},         {"vec3", 3},   {"vec4", 4}, {"mat4", 16},
      {"Float", -1},           {"mat3", -1}, {"samplerCube", -1}, {"vec4 ", -1}, {"", -1},    {nullptr, -1},
      {"sampler2DShadow", -1},
  };
  for (const auto& row : kRows) {
    EXPECT_EQ(GetUniformParamType(row.type), row.expected) << (row.type ? row.type : "(null)");
  }
}

// A default descriptor, once its derived fields are updated, asks for DiffuseColor as a vec4 and
// nothing else. The list is added after the entry already in the vector.
TEST(MaterialUniforms, ConstructedDescriptorNeedsOnlyDiffuseColor) {
  tarviShaderDescriptor d;
  d.UpdateDerivedFields();
  std::vector<MaterialUniform> out = {{"Kept", "float"}};  // appended to, never cleared
  CollectMaterialUniforms(d, out);
  EXPECT_EQ(out, (std::vector<MaterialUniform>{{"Kept", "float"}, {"DiffuseColor", "vec4"}}));
}

// This checks that the builder's list equals the directly computed one for every descriptor in the
// compile matrix, both on the first call and on a repeated one.
TEST(MaterialUniforms, MatchBothProgramsWithoutContextNamesOverTheCompileMatrix) {
  bool context_names_declared = false;
  for (const testing::NamedDescriptor& nd : testing::ShaderCompileMatrix()) {
    SCOPED_TRACE(nd.name);
    std::vector<MaterialUniform> all;
    const std::vector<MaterialUniform> expected = PlainUniforms(nd.descriptor, &all);
    std::vector<MaterialUniform> first;
    std::vector<MaterialUniform> again;  // a repeated descriptor: the cached list
    CollectMaterialUniforms(nd.descriptor, first);
    CollectMaterialUniforms(nd.descriptor, again);
    ASSERT_EQ(first, expected);
    // The second call for the same descriptor must give the same list as an uncached computation,
    // so a cache hit cannot change the result.
    ASSERT_EQ(again, expected);
    for (const MaterialUniform& u : first) {
      // These three names must be filtered out for every descriptor in the matrix.
      EXPECT_TRUE(u.first != "ViewProj" && u.first != "World" && u.first != "DirLamp01Dir") << u.first;
    }
    for (const MaterialUniform& u : all) {
      // The flag is set if any descriptor's programs declare one of these names, so the test above
      // cannot pass only because nothing was ever declared.
      if (u.first == "ViewProj" || u.first == "DirLamp01Dir") context_names_declared = true;
    }
  }
  EXPECT_TRUE(context_names_declared);  // the programs do declare what is dropped
}

TEST(MaterialUniforms, StaleDerivedWordsAreNotServedAnotherDescriptorsList) {
  tarviShaderDescriptor fresh;
  fresh.SetColorTexture(true);
  fresh.UpdateDerivedFields();
  std::vector<MaterialUniform> textured;
  CollectMaterialUniforms(fresh, textured);
  // The copy shares fresh's key, so a cache keyed on the key alone would return the textured list
  // for it.
  tarviShaderDescriptor stale = fresh;  // same key, derived words of the constructed descriptor
  tarviShaderDescriptor constructed;
  constructed.UpdateDerivedFields();
  // Overwrites the eight uint32 words starting at index 8 with the constructed descriptor's words,
  // which the test treats as derived fields.
  std::memcpy(stale.GetValue() + 8, constructed.GetValue() + 8, 8 * sizeof(uint32_t));
  std::vector<MaterialUniform> all;
  std::vector<MaterialUniform> out;
  CollectMaterialUniforms(stale, out);
  // The builder must derive its list from the stale descriptor's actual contents, matching what
  // generation gives for it.
  EXPECT_EQ(out, PlainUniforms(stale, &all));
  // This check shows that the overwritten words really change the uniforms, so the comparison
  // above is not trivially true.
  EXPECT_NE(out, textured);
}

// SetUp creates the resource manager before each test. Flags set on options_ reach
// BuildFigureMaterial even though options_ is never passed to it, as the export-option tests rely
// on.
class MaterialBuilder : public ::testing::Test {
 protected:
  void SetUp() override { tarviResourceManager::Create(); }

  ExportOptions options_;
};

// Each row sets the descriptor bits and lists the states built after the caller's entry. The rows
// pin down these rules: blend enable is always emitted, as 0 or 1. An op of 0 emits no equation or
// function, even when blending is on. Op 3 emits them even when blending is off. Depth states
// appear only when they are disabled. Double side suppresses the front-face cull entry.
TEST_F(MaterialBuilder, StatesFollowTheDescriptorBitsAfterTheCallersStates) {
  constexpr State kCaller{kRenderStateAlphaFunc, {0x0204, 0x3F000000}};
  constexpr uint32_t kEnable = kRenderStateBlendEnable, kEquation = kRenderStateBlendEquation,
                     kFunc = kRenderStateBlendFunc, kDepthTest = kRenderStateDepthTestEnable,
                     kDepthMask = kRenderStateDepthMask, kCullEnable = kRenderStateCullFaceEnable,
                     kCull = kRenderStateCullFace;
  const struct {
    const char* name;
    bool blend;
    int op;
    bool z_test, z_write, double_side, front_cull;
    std::vector<State> expected;  // after kCaller
  } kRows[] = {
      {"blend normal",
       true,
       3,
       true,
       true,
       false,
       false,
       {{kEnable, {1}}, {kEquation, {0x8006}}, {kFunc, {0x302, 0x303}}}},
      {"blend add",
       true,
       1,
       true,
       true,
       false,
       false,
       {{kEnable, {1}}, {kEquation, {0x8006}}, {kFunc, {0x302, 1}}}},
      {"blend subtract",
       true,
       2,
       true,
       true,
       false,
       false,
       {{kEnable, {1}}, {kEquation, {0x800B}}, {kFunc, {0x302, 1}}}},
      {"blend, op 0", true, 0, true, true, false, false, {{kEnable, {1}}}},
      {"opaque, depth on, back culling", false, 0, true, true, false, false, {{kEnable, {0}}}},
      {"opaque with op 3",
       false,
       3,
       true,
       true,
       false,
       false,
       {{kEnable, {0}}, {kEquation, {0x8006}}, {kFunc, {0x302, 0x303}}}},
      {"no z test", false, 0, false, true, false, false, {{kEnable, {0}}, {kDepthTest, {0}}}},
      {"no z write", false, 0, true, false, false, false, {{kEnable, {0}}, {kDepthMask, {0}}}},
      {"no z test or write",
       false,
       0,
       false,
       false,
       false,
       false,
       {{kEnable, {0}}, {kDepthTest, {0}}, {kDepthMask, {0}}}},
      {"double side", false, 0, true, true, true, false, {{kEnable, {0}}, {kCullEnable, {0}}}},
      {"front-face culling", false, 0, true, true, false, true, {{kEnable, {0}}, {kCull, {0x404}}}},
      {"double side wins over front-face culling",
       false,
       0,
       true,
       true,
       true,
       true,
       {{kEnable, {0}}, {kCullEnable, {0}}}},
      {"everything",
       true,
       2,
       false,
       false,
       true,
       true,
       {{kEnable, {1}},
        {kEquation, {0x800B}},
        {kFunc, {0x302, 1}},
        {kDepthTest, {0}},
        {kDepthMask, {0}},
        {kCullEnable, {0}}}},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    tarviShaderDescriptor d;
    d.SetAlphaBlendEnable(row.blend);
    d.SetAlphaBlendOP(row.op);
    d.SetZTestEnable(row.z_test);
    d.SetZWriteEnable(row.z_write);
    d.SetDoubleSide(row.double_side);
    d.SetFrontFaceCulling(row.front_cull);
    auto figure = NewFigure();
    std::vector<FigureMaterialParam> params;
    std::vector<FigureMaterialParam> states = {StateEntry(kCaller)};
    // params starts empty, and the alpha reference of 0.5 plays no part because alpha testing is
    // off here.
    BuildFigureMaterial(figure.get(), "m", d, params, states, 0.5f);

    // The caller's entry stays first, and the built entries are appended in a fixed order: blend,
    // equation, function, depth test, depth mask, culling.
    std::vector<State> expected = {kCaller};
    expected.insert(expected.end(), row.expected.begin(), row.expected.end());
    EXPECT_EQ(States(states), expected);

    // Stored: the record's blend_enable first, then one entry per other id, each with its value words.
    ASSERT_EQ(figure->materials.size(), 1u);
    const FigureMaterial& m = *figure->materials[0];
    ASSERT_EQ(m.numStates, expected.size());
    // The stored record puts blend enable first, even though the list begins with the caller's
    // entry. That is why the loop below finds entries by id instead of comparing by position.
    EXPECT_EQ(m.States()[0].nameHash, kRenderStateBlendEnable);
    for (const State& s : expected) {
      const FigureMaterialParam* stored = FindEntry(m, s.id, true);
      ASSERT_NE(stored, nullptr) << s.id;
      // Only as many words as RenderStateValueWords reports for the id are compared, capped at the
      // two that State holds.
      const int words = RenderStateValueWords(s.id);
      for (int w = 0; w < words && w < 2; ++w) EXPECT_EQ(stored->value.words[w], s.words[w]) << s.id;
    }
  }
}

TEST_F(MaterialBuilder, ZeroParametersAndAlphaRef) {
  const uint32_t kAlphaRef = NameHash("AlphaRef");
  const uint32_t kDiffuse = NameHash("DiffuseColor");
  const struct {
    const char* name;
    bool alpha_test;
    bool caller_alpha_ref;  // params holds AlphaRef = 0.75 already
    float alpha_ref;
    float expected;  // AlphaRef's value in the list and on the figure; < 0: no AlphaRef at all
  } kRows[] = {
      {"alpha test", true, false, 0.25f, 0.25f},
      {"alpha test, AlphaRef given", true, true, 0.25f, 0.75f},
      {"no alpha test", false, false, 0.9f, -1.0f},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    tarviShaderDescriptor d;
    d.SetAlphaTestEnable(row.alpha_test);
    d.SetColorTexture(true);
    std::vector<FigureMaterialParam> params;
    FigureMaterialParam diffuse{};
    diffuse.value.floats[0] = 0.5f;
    diffuse.nameHash = kDiffuse;
    // A type of 4 matches the vec4 code that GetUniformParamType returns, and type 1 below matches
    // float.
    diffuse.type = 4;
    params.push_back(diffuse);
    if (row.caller_alpha_ref) {
      FigureMaterialParam given{};
      given.value.floats[0] = 0.75f;
      given.nameHash = kAlphaRef;
      given.type = 1;
      params.push_back(given);
    }
    auto figure = NewFigure();
    std::vector<FigureMaterialParam> states;
    BuildFigureMaterial(figure.get(), "m", d, params, states, row.alpha_ref);

    // Expected: the caller's entries, then each uniform not yet listed, zero (AlphaRef: the reference).
    std::vector<MaterialUniform> uniforms;
    CollectMaterialUniforms(d, uniforms);
    // The expected list is built as the caller's entries in order, then each collected uniform
    // whose hash is not already listed. For example, in the second row AlphaRef is already
    // present, so it is not added again.
    std::vector<std::pair<uint32_t, int>> expected = {{kDiffuse, 4}};
    if (row.caller_alpha_ref) expected.push_back({kAlphaRef, 1});
    for (const MaterialUniform& u : uniforms) {
      const uint32_t h = NameHash(u.first.c_str());
      bool listed = false;
      for (const auto& e : expected) listed = listed || e.first == h;
      if (!listed) expected.push_back({h, GetUniformParamType(u.second.c_str())});
    }
    ASSERT_EQ(params.size(), expected.size());
    int alpha_refs = 0;
    for (std::size_t i = 0; i < params.size(); ++i) {
      EXPECT_EQ(params[i].nameHash, expected[i].first) << i;
      EXPECT_EQ(params[i].type, expected[i].second) << i;
      const bool is_alpha_ref = params[i].nameHash == kAlphaRef;
      alpha_refs += is_alpha_ref ? 1 : 0;
      // The expected first word is 0.5 for the caller's DiffuseColor at index 0, row.expected for
      // AlphaRef, and zero otherwise. In the second row the caller's 0.75 wins over the 0.25
      // argument. In the third row the 0.9 is unused because alpha testing is off.
      const float first = i == 0 ? 0.5f : is_alpha_ref ? row.expected : 0.0f;
      EXPECT_EQ(params[i].value.floats[0], first) << i;
      // Words 1 to 3 must be zero for every entry, including the caller's DiffuseColor, which set
      // only its first float.
      for (int w = 1; w < 4; ++w) EXPECT_EQ(params[i].value.words[w], 0u) << i;
    }
    EXPECT_EQ(alpha_refs, row.expected < 0 ? 0 : 1);
    EXPECT_EQ(params[0].value.floats[0], 0.5f);

    const FigureMaterial& m = *figure->materials[0];
    const FigureMaterialParam* stored = FindEntry(m, kAlphaRef, false);
    if (row.expected < 0) {
      EXPECT_EQ(stored, nullptr);
    } else {
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(stored->value.floats[0], row.expected);
    }
    const FigureMaterialParam* stored_diffuse = FindEntry(m, kDiffuse, false);
    ASSERT_NE(stored_diffuse, nullptr);
    EXPECT_EQ(stored_diffuse->value.floats[0], 0.5f);
  }
}

TEST_F(MaterialBuilder, ExportOptionsReachTheDescriptorAndTheStates) {
  options_.Set("RENDER_STATE_DOUBLESIDE").Set("RENDER_STATE_ALPHA_TEST");
  auto figure = NewFigure();
  // Two materials are built on one figure. Each descriptor asks for front-face culling, but the
  // double-side option overrides it, so no kRenderStateCullFace entry appears.
  for (const char* name : {"a", "b"}) {
    tarviShaderDescriptor d;
    d.SetFrontFaceCulling(true);
    std::vector<FigureMaterialParam> params;
    std::vector<FigureMaterialParam> states;
    BuildFigureMaterial(figure.get(), name, d, params, states, 0.3f);
    // The descriptor is taken by reference and the export options are written into it.
    EXPECT_TRUE(d.IsDoubleside());
    EXPECT_TRUE(d.IsAlphaTestEnable());
    EXPECT_EQ(States(states),
              (std::vector<State>{{kRenderStateBlendEnable, {0}}, {kRenderStateCullFaceEnable, {0}}}));
    bool alpha_ref = false;
    for (const FigureMaterialParam& p : params) alpha_ref = alpha_ref || p.nameHash == NameHash("AlphaRef");
    EXPECT_TRUE(alpha_ref);
  }
  ASSERT_EQ(figure->materials.size(), 2u);
  for (const FigureMaterial* m : figure->materials) {
    const FigureMaterialParam* cull = FindEntry(*m, kRenderStateCullFaceEnable, true);
    ASSERT_NE(cull, nullptr);
    EXPECT_EQ(cull->value.words[0], 0u);
  }
}

// Rebuilding an existing name replaces that material in place. The name order stays the same, and
// only index 1 gains the blend function state.
TEST_F(MaterialBuilder, ReplacedMaterialKeepsItsPosition) {
  auto figure = NewFigure();
  for (const char* name : {"first", "second", "third"}) {
    tarviShaderDescriptor d;
    std::vector<FigureMaterialParam> params;
    std::vector<FigureMaterialParam> states;
    BuildFigureMaterial(figure.get(), name, d, params, states, 0.5f);
  }
  tarviShaderDescriptor blended;
  blended.SetAlphaBlendEnable(true);
  blended.SetAlphaBlendOP(3);
  std::vector<FigureMaterialParam> params;
  std::vector<FigureMaterialParam> states;
  BuildFigureMaterial(figure.get(), "second", blended, params, states, 0.5f);
  ASSERT_EQ(figure->materialNames, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_NE(FindEntry(*figure->materials[1], kRenderStateBlendFunc, true), nullptr);
  EXPECT_EQ(FindEntry(*figure->materials[0], kRenderStateBlendFunc, true), nullptr);
  EXPECT_EQ(FindEntry(*figure->materials[2], kRenderStateBlendFunc, true), nullptr);
}

TEST_F(MaterialBuilder, RefusedMaterialIsLoggedAndTouchesNoOtherMaterial) {
  // Each unique descriptor is registered with exactly the parameters listed, so the builder sees
  // these shaders instead of generated ones.
  tarviShaderDescriptor small = UniqueDescriptor(0x4D420001);
  small.UpdateDerivedFields();
  ASSERT_NE(RegisterTestShader(small, {{"DiffuseColor", 4}}, {}), nullptr);
  tarviShaderDescriptor huge = UniqueDescriptor(0x4D420002);
  huge.SetDoubleSide(true);  // a state the kept material lacks
  huge.UpdateDerivedFields();
  std::vector<std::string> names;
  // The huge material gets 256 float parameters plus DiffuseColor, and the test expects the figure
  // to refuse a material of this size.
  for (int i = 0; i < 256; ++i) names.push_back("P" + std::to_string(i));
  std::vector<testing::TestShader::Param> many;
  for (const std::string& n : names) many.push_back({n.c_str(), 1});
  many.push_back({"DiffuseColor", 4});
  ASSERT_NE(RegisterTestShader(huge, many, {}), nullptr);

  auto figure = NewFigure();
  std::vector<FigureMaterialParam> params;
  std::vector<FigureMaterialParam> states;
  BuildFigureMaterial(figure.get(), "Small", small, params, states, 0.5f);
  ASSERT_EQ(figure->materials.size(), 1u);
  const FigureMaterial& kept = *figure->materials[0];
  // Snapshots the kept record's raw bytes, RecordSize(NumEntries()) long, before the refused build
  // is attempted.
  const std::vector<uint8_t> before(
      reinterpret_cast<const uint8_t*>(&kept),
      reinterpret_cast<const uint8_t*>(&kept) + FigureMaterial::RecordSize(kept.NumEntries()));

  LogCapture log;
  std::vector<FigureMaterialParam> huge_params;
  std::vector<FigureMaterialParam> huge_states;
  BuildFigureMaterial(figure.get(), "HugeMaterial", huge, huge_params, huge_states, 0.5f);
  EXPECT_NE(log.text().find("Material HugeMaterial: the figure refused it"), std::string::npos) << log.text();
  ASSERT_EQ(figure->materials.size(), 1u);
  EXPECT_EQ(figure->materialNames, std::vector<std::string>{"Small"});
  const FigureMaterial& after = *figure->materials[0];
  ASSERT_EQ(after.NumEntries(), kept.NumEntries());
  // Equal bytes show that the refused build neither resized nor overwrote the existing material.
  EXPECT_EQ(std::memcmp(before.data(), &after, before.size()), 0);
}

// A program generator that reports failure for every descriptor and target.
bool FailingGenerator(const tarviShaderDescriptor&, const char*, std::string*) {
  return false;
}

TEST_F(MaterialBuilder, UnbuiltShaderIsLoggedAndTheStatesAreStillStored) {
  tarviShader::SetProgramGenerator(FailingGenerator);
  tarviShaderDescriptor d = UniqueDescriptor(0x4D420003);
  d.SetAlphaBlendEnable(true);
  d.SetAlphaBlendOP(1);
  LogCapture log;
  auto figure = NewFigure();
  std::vector<FigureMaterialParam> params;
  std::vector<FigureMaterialParam> states;
  BuildFigureMaterial(figure.get(), "Unbuilt", d, params, states, 0.5f);
  // The default generator is restored before any ASSERT can return early, so later tests are not
  // left with the failing generator installed.
  tarviShader::SetProgramGenerator(nullptr);

  EXPECT_NE(log.text().find("Material Unbuilt: its shader " + d.ToHexString() + " did not build"),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(params.empty());  // the uniforms come from the generated programs, not the resource
  ASSERT_EQ(figure->materials.size(), 1u);
  const FigureMaterial& m = *figure->materials[0];
  // With the shader not built, the stored material has no parameters. It still stores the three
  // states for op 1: blend enable, equation and function.
  EXPECT_EQ(m.numParams, 0);
  EXPECT_EQ(m.numStates, 3);
  const FigureMaterialParam* func = FindEntry(m, kRenderStateBlendFunc, true);
  ASSERT_NE(func, nullptr);
  // These are the same function words as in the "blend add" row above.
  EXPECT_EQ(func->value.words[0], 0x302u);
  EXPECT_EQ(func->value.words[1], 1u);
}

// With a null figure nothing is stored, but the options still change the descriptor. params gets
// the single DiffuseColor that a default descriptor needs, and the state list is built as usual.
TEST_F(MaterialBuilder, NullFigureChangesOnlyTheDescriptorAndTheLists) {
  options_.Set("RENDER_STATE_DOUBLESIDE");
  tarviShaderDescriptor d;
  std::vector<FigureMaterialParam> params;
  std::vector<FigureMaterialParam> states;
  BuildFigureMaterial(nullptr, "m", d, params, states, 0.5f);
  EXPECT_TRUE(d.IsDoubleside());
  EXPECT_EQ(params.size(), 1u);
  EXPECT_EQ(States(states),
            (std::vector<State>{{kRenderStateBlendEnable, {0}}, {kRenderStateCullFaceEnable, {0}}}));
}

}  // namespace
}  // namespace tarvi
