// COLLADA materials: common and CG profiles into figure materials, their parameters and texture sources,
// on the hand-written documents of tests/fixtures/collada_materials.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "platform/collada/fcollada.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "tests/trvtools/collada_load_test_support.h"
#include "tests/trvtools/collada_test_documents.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvtools/collada_load_context.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

using testing::ExportOptions;

std::string Fixture(const char* name) {
  return std::string(TRV_FIXTURES_DIR) + "/collada_materials/" + name;
}

// The full material code of cg.dae: one directional lamp, ambient, colour and normal textures, alpha test.
constexpr const char kFullCode[] = "10A_______DN_____11111________________T";

class ColladaMaterials : public ::testing::Test {
 protected:
  // As the module's start-up: the resource manager builds the materials' shaders.
  static void SetUpTestSuite() {
    tarviResourceManager::Create();
    tarviRenderContext::CreateInstance(nullptr);
  }

  void Load(const char* name) {
    figure_ = testing::NewFigure();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(tarviColladaLoader().LoadCollada(Fixture(name).c_str(), figure_.get()));
    ::testing::internal::GetCapturedStdout();
  }

  const FigureMaterial* Material(const char* name) const {
    for (const FigureMaterial* material : figure_->materials)
      if (material->nameHash == NameHash(name)) return material;
    return nullptr;
  }

  // The parameter (not render state) named parameter of the material named material; null when none.
  const FigureMaterialParam* Param(const char* material, const char* parameter) const {
    const FigureMaterial* record = Material(material);
    if (record == nullptr) return nullptr;
    for (int i = 0; i < record->numParams; ++i)
      if (record->Entries()[i].nameHash == NameHash(parameter)) return &record->Entries()[i];
    return nullptr;
  }

  std::vector<float> Floats(const char* material, const char* parameter) const {
    const FigureMaterialParam* param = Param(material, parameter);
    if (param == nullptr) return {};
    return {param->value.floats, param->value.floats + 4};
  }

  // The texture source a sampler parameter names, or null.
  const TextureSource* Source(const char* material, const char* parameter) const {
    const FigureMaterialParam* param = Param(material, parameter);
    if (param == nullptr || param->type != MaterialParamSampler) return nullptr;
    const uint32_t index = param->value.sampler.textureSourceIndex;
    return index < figure_->textureSources.size() ? &figure_->textureSources[index] : nullptr;
  }

  bool HasSource(const char* path) const {
    for (const TextureSource& source : figure_->textureSources)
      if (std::strcmp(source.path, path) == 0) return true;
    return false;
  }

  ExportOptions options_;
  testing::LogCapture log_;
  std::unique_ptr<tarviEditableFigure> figure_;
};

// The descriptor words a material stores for a descriptor the loader set up: options applied, derived.
std::vector<uint32_t> Stored(tarviShaderDescriptor descriptor) {
  tarviFigureExportConfigManager::Instance().ApplyToShaderDescriptor(descriptor);
  descriptor.UpdateDerivedFields();
  return {descriptor.GetValue(), descriptor.GetValue() + 8};
}

std::vector<uint32_t> Words(const FigureMaterial* material) {
  if (material == nullptr) return {};
  return {material->descriptor, material->descriptor + 8};
}

tarviShaderDescriptor FromCode(const char* code) {
  tarviShaderDescriptor descriptor;
  descriptor.SetFromShaderCode(code);
  return descriptor;
}

using Floats4 = std::vector<float>;

TEST_F(ColladaMaterials, CommonProfileColoursTransparencyAndLighting) {
  Load("common.dae");
  // Every triangle set's material, in order of first use.
  const char* const names[] = {"lambertRed",   "halfRed", "glow",    "clampMirror", "wrapped",
                               "emissionOnly", "bumpy",   "noImage", "longPath"};
  ASSERT_EQ(figure_->materials.size(), std::size(names));
  for (size_t i = 0; i < std::size(names); ++i)
    EXPECT_EQ(figure_->materials[i]->nameHash, NameHash(names[i]));

  tarviShaderDescriptor lit;
  lit.SetAmbientType(1);
  lit.SetNumDirLamp(1);
  EXPECT_EQ(Words(Material("lambertRed")), Stored(lit));
  EXPECT_EQ(Floats("lambertRed", "DiffuseColor"), (Floats4{0.8f, 0.2f, 0.2f, 1.0f}));
  EXPECT_EQ(Material("lambertRed")->pass, kMaterialPassOpaque);

  // A transparent colour whose red is 0.5 becomes the alpha: blended, drawn in the transparent pass.
  EXPECT_EQ(Floats("halfRed", "DiffuseColor"), (Floats4{1.0f, 0.0f, 0.0f, 0.5f}));
  tarviShaderDescriptor blended = lit;
  blended.SetAlphaBlendEnable(true);
  EXPECT_EQ(Words(Material("halfRed")), Stored(blended));
  EXPECT_EQ(Material("halfRed")->pass, kMaterialPassTransparent);

  // Constant lighting: no lamps, the colour is the emission.
  EXPECT_EQ(Words(Material("glow")), Stored(tarviShaderDescriptor()));
  EXPECT_EQ(Floats("glow", "DiffuseColor"), (Floats4{0.1f, 0.9f, 0.3f, 1.0f}));
}

// Polygon sets whose symbol is not bound each get a white "default" material; a run of them is converted
// once, as the figure holds the same material after each. A material of the document that is also named
// "default" (red here) between two such sets is converted in its turn and the later white one after it, so
// the figure's "default" material is always that of the last set in the order of first use.
TEST_F(ColladaMaterials, UnboundDefaultMaterialsBesideOneOfTheSameName) {
  const std::string effects =
      "<library_effects><effect id=\"redFx\"><profile_COMMON><technique sid=\"t\"><lambert><diffuse><color>1 "
      "0 "
      "0 1</color></diffuse></lambert></technique></profile_COMMON></effect></library_effects>"
      "<library_materials><material id=\"redMat\" name=\"default\"><instance_effect url=\"#redFx\"/>"
      "</material></library_materials>";
  const struct {
    const char* sets;  // the symbols of the sets, in order: "red" is bound, "none" is not
    Floats4 color;     // DiffuseColor of the figure's "default" material
  } cases[] =
      {
          {"none none none", {1, 1, 1, 1}},    {"none red none", {1, 1, 1, 1}},
          {"none none red", {1, 0, 0, 1}},     {"red none none", {1, 1, 1, 1}},
          {"none red none red", {1, 1, 1, 1}},  // the red one is converted at its first use only
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sets);
    std::string primitives;
    std::istringstream symbols(c.sets);
    for (std::string symbol; symbols >> symbol;)
      primitives +=
          "<triangles count=\"1\" material=\"" + symbol
          + "\"><input semantic=\"VERTEX\" source=\"#tri-v\" offset=\"0\"/><p>0 1 2</p></triangles>";
    const std::string nodes =
        "<node id=\"n\" name=\"n\"><instance_geometry url=\"#tri\"><bind_material><technique_common>"
        "<instance_material symbol=\"red\" target=\"#redMat\"/></technique_common></bind_material>"
        "</instance_geometry></node>";
    figure_ = testing::NewFigure();
    const auto result = testing::LoadColladaText(
        testing::Document(testing::Geometry("tri", "0 0 0 1 0 0 0 1 0", "", primitives), nodes, "", effects),
        *figure_);
    ASSERT_TRUE(result.ok) << result.log;
    ASSERT_EQ(figure_->materials.size(), 1u);
    EXPECT_EQ(figure_->materialNames[0], "default");
    EXPECT_EQ(Floats("default", "DiffuseColor"), c.color);
    EXPECT_EQ(figure_->meshes.size(),
              static_cast<size_t>(std::count(c.sets, c.sets + std::strlen(c.sets), ' ') + 1));
  }
}

TEST_F(ColladaMaterials, CommonProfileTexturesAndReflectiveValues) {
  Load("common.dae");
  // CLAMP / MIRROR: 0x5140 | 2 | 1 << 3; the path as written, its backslash turned.
  const FigureMaterialParam* color = Param("clampMirror", "ColorSampler");
  ASSERT_NE(color, nullptr);
  EXPECT_EQ(color->value.sampler.samplerBits, 0x514A);
  const TextureSource* checker = Source("clampMirror", "ColorSampler");
  ASSERT_NE(checker, nullptr);
  EXPECT_STREQ(checker->path, "textures/checker.png");
  EXPECT_EQ(checker->normalMap, 0);
  EXPECT_EQ(checker->wrapRepeat, 0);
  // Reflective: the fixed specular values whatever the shininess (10 here, 80 for "wrapped").
  EXPECT_EQ(Floats("clampMirror", "SpecularStrength")[0], 1.0f);
  EXPECT_EQ(Floats("clampMirror", "SpecularPower")[0], 60.0f);
  tarviShaderDescriptor textured;
  textured.SetAmbientType(1);
  textured.SetNumDirLamp(1);
  textured.SetSpecular(true, 0);
  textured.SetColorTexture(true);
  EXPECT_EQ(Words(Material("clampMirror")), Stored(textured));
  // A colour given only by a texture reads white, so the texture is not darkened.
  EXPECT_EQ(Floats("clampMirror", "DiffuseColor"), (Floats4{1.0f, 1.0f, 1.0f, 1.0f}));

  EXPECT_EQ(Param("wrapped", "ColorSampler")->value.sampler.samplerBits, 0x5140);
  const TextureSource* stone = Source("wrapped", "ColorSampler");
  ASSERT_NE(stone, nullptr);
  EXPECT_STREQ(stone->path, "./stone.png");
  EXPECT_EQ(stone->wrapRepeat, 1);
  EXPECT_EQ(Param("wrapped", "SpecularPower"), nullptr);  // not reflective: no specular in the shader

  // An emission texture alone is the colour texture; stone.png stays one source for both materials.
  const FigureMaterialParam* emission = Param("emissionOnly", "ColorSampler");
  ASSERT_NE(emission, nullptr);
  EXPECT_EQ(emission->value.sampler.samplerBits, 0x5142);
  EXPECT_EQ(emission->value.sampler.textureSourceIndex,
            Param("wrapped", "ColorSampler")->value.sampler.textureSourceIndex);
  EXPECT_EQ(Floats("emissionOnly", "DiffuseColor"), (Floats4{0.5f, 0.5f, 0.5f, 1.0f}));

  // A bump texture is the normal map; reflective through <reflectivity>.
  const TextureSource* normals = Source("bumpy", "NormalSampler");
  ASSERT_NE(normals, nullptr);
  EXPECT_STREQ(normals->path, "C:/maps/normals.tga");
  EXPECT_EQ(normals->normalMap, 1);
  EXPECT_EQ(normals->wrapRepeat, 0);  // MIRROR
  EXPECT_EQ(Param("bumpy", "NormalSampler")->value.sampler.samplerBits, 0x5141);
  EXPECT_EQ(Floats("bumpy", "Bumpiness")[0], 2.0f);
  EXPECT_EQ(Source("bumpy", "ColorSampler"), checker);

  EXPECT_EQ(figure_->textureSources.size(), 3u);  // checker, stone, normals
}

TEST_F(ColladaMaterials, TexturesWithoutAUsablePathKeepAZeroSampler) {
  Load("common.dae");
  const FigureMaterialParam zero{};
  for (const char* name : {"noImage", "longPath"}) {
    const FigureMaterialParam* sampler = Param(name, "ColorSampler");
    ASSERT_NE(sampler, nullptr) << name;
    EXPECT_EQ(std::memcmp(&sampler->value, &zero.value, sizeof zero.value), 0) << name;
    EXPECT_EQ(Floats(name, "DiffuseColor"), (Floats4{1.0f, 1.0f, 1.0f, 1.0f})) << name;
  }
  for (const TextureSource& source : figure_->textureSources) EXPECT_LT(std::strlen(source.path), 260u);
  EXPECT_NE(log_.text().find("Material longPath: its texture path is 260 characters long"), std::string::npos)
      << log_.text();
}

TEST_F(ColladaMaterials, CgProfileCodesAndBindings) {
  Load("cg.dae");
  // The material code is the base name of the first code's file, however the path is written.
  for (const char* name : {"cgWin", "cgUri"})
    EXPECT_EQ(Words(Material(name)), Stored(FromCode("pL1A"))) << name;
  for (const char* name : {"cgNoCode", "cgInline"})
    EXPECT_EQ(Words(Material(name)), Stored(tarviShaderDescriptor())) << name;

  const std::vector<uint32_t> full = Stored(FromCode(kFullCode));
  EXPECT_EQ(Words(Material("cgFull")), full);
  // DiffuseColor from a float3 with alpha 1, then DiffuseAlpha into its component 3.
  EXPECT_EQ(Floats("cgFull", "DiffuseColor"), (Floats4{0.2f, 0.4f, 0.6f, 0.25f}));
  const FigureMaterialParam* color = Param("cgFull", "ColorSampler");
  ASSERT_NE(color, nullptr);
  // BORDER 3 | CLAMP 2 << 3 | NEAREST_MIPMAP_LINEAR 4 << 6 | NEAREST 1 << 9 | LINEAR_MIPMAP_LINEAR 5 << 12.
  EXPECT_EQ(color->value.sampler.samplerBits, 0x5313);
  const TextureSource* color_source = Source("cgFull", "ColorSampler");
  ASSERT_NE(color_source, nullptr);
  EXPECT_STREQ(color_source->path, "maps/color.png");
  EXPECT_EQ(color_source->normalMap, 0);
  EXPECT_EQ(color_source->wrapRepeat, 0);
  const TextureSource* normal_source = Source("cgFull", "NormalSampler");
  ASSERT_NE(normal_source, nullptr);
  EXPECT_STREQ(normal_source->path, "maps/normal.png");
  EXPECT_EQ(normal_source->normalMap, 1);  // its reference contains "NormalSampler"
  EXPECT_EQ(normal_source->wrapRepeat, 1);
  EXPECT_EQ(Floats("cgFull", "AlphaRef"), (Floats4{0.25f, 0.0f, 0.0f, 0.0f}));  // alpha_func's reference
  // Symbols the render context supplies are not read: their samplers enter no texture source.
  EXPECT_FALSE(HasSource("skipped_viewproj.png"));
  EXPECT_FALSE(HasSource("skipped_lamp.png"));
}

TEST_F(ColladaMaterials, CgParametersThatAreNotConverted) {
  Load("cg.dae");
  // DiffuseAlpha alone makes a DiffuseColor record: the value in component 3, the first kept as well.
  EXPECT_EQ(Floats("cgOdd", "DiffuseColor"), (Floats4{0.75f, 0.0f, 0.0f, 0.75f}));
  // int, bool, matrix and string parameters, a sampler without surface and one without image: no value.
  const FigureMaterialParam zero{};
  for (const char* parameter : {"ColorSampler", "NormalSampler"}) {
    const FigureMaterialParam* param = Param("cgOdd", parameter);
    ASSERT_NE(param, nullptr) << parameter;
    EXPECT_EQ(std::memcmp(&param->value, &zero.value, sizeof zero.value), 0) << parameter;
  }
  EXPECT_EQ(Floats("cgOdd", "AlphaRef"), (Floats4{0.5f, 0.0f, 0.0f, 0.0f}));  // no alpha_func
  // The search stops at the profile's parameter count (cgBound: 2 of 4) and at the material's last
  // parameter (cgFew: 1 of 4).
  EXPECT_EQ(Floats("cgBound", "DiffuseColor"), (Floats4{2.0f, 0.0f, 0.0f, 1.0f}));
  EXPECT_FALSE(HasSource("beyond.png"));
  EXPECT_EQ(Floats("cgFew", "DiffuseColor"), (Floats4{0.1f, 0.2f, 0.3f, 1.0f}));
  // Sources: color.png, normal.png only.
  EXPECT_EQ(figure_->textureSources.size(), 2u);
}

// GetMaterialParam on the parameters of cg.dae's unused material "kinds".
class ColladaMaterialParam : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(context_.LoadDocument(Fixture("cg.dae").c_str()));
    material_ = context_.document->GetMaterialLibrary()->FindDaeId("kinds");
    ASSERT_NE(material_, nullptr);
    figure_ = testing::NewFigure();
  }

  FCDEffectParameter* Parameter(const std::string& reference) const {
    for (size_t i = 0; i < material_->GetEffectParameterCount(); ++i)
      if (material_->GetEffectParameter(i)->GetReference() == reference)
        return material_->GetEffectParameter(i);
    return nullptr;
  }

  ExportOptions options_;
  ColladaLoadContext context_;
  FCDMaterial* material_ = nullptr;
  std::unique_ptr<tarviEditableFigure> figure_;
};

TEST_F(ColladaMaterialParam, EveryWrapAndFilterValueHasItsCode) {
  // The document model's values in order, each with the code the sampler word stores.
  // wrap: NONE, WRAP, MIRROR, CLAMP, BORDER, UNKNOWN ("SIDEWAYS").
  const uint16_t wrap_codes[] = {0, 0, 1, 2, 3, 0};
  // filter: NONE, NEAREST, LINEAR, NEAREST_MIPMAP_NEAREST, LINEAR_MIPMAP_NEAREST, NEAREST_MIPMAP_LINEAR,
  // LINEAR_MIPMAP_LINEAR, UNKNOWN ("CUBIC").
  const uint16_t filter_codes[] = {0, 1, 0, 2, 3, 4, 5, 0};
  for (int i = 0; i < 8; ++i) {
    FCDEffectParameter* parameter = Parameter("k" + std::to_string(i));
    ASSERT_NE(parameter, nullptr) << i;
    const auto* sampler = static_cast<const FCDEffectParameterSampler*>(parameter);
    ASSERT_EQ(sampler->GetWrapS(), i % 6) << i;  // the fixture's values reach the model as written
    ASSERT_EQ(sampler->GetMinFilter(), i) << i;
    FigureMaterialParam out{};
    out.value.words[0] = 0xFFFFFFFFu;  // cleared
    ASSERT_TRUE(tarviColladaLoader::GetMaterialParam(parameter, out, figure_.get(), "kinds")) << i;
    const uint16_t expected =
        static_cast<uint16_t>(wrap_codes[i % 6] | wrap_codes[(i + 3) % 6] << 3 | filter_codes[i] << 6
                              | filter_codes[(i + 1) % 8] << 9 | filter_codes[(i + 2) % 8] << 12);
    EXPECT_EQ(out.value.sampler.samplerBits, expected) << i;
    EXPECT_EQ(out.value.sampler.texture, nullptr) << i;
    EXPECT_EQ(out.value.sampler.textureSourceIndex, 0u) << i;  // one image for all
    EXPECT_EQ(out.value.sampler.textureUnit, 0u) << i;
    EXPECT_EQ(out.type, MaterialParamSampler) << i;
  }
  ASSERT_EQ(figure_->textureSources.size(), 1u);
  EXPECT_STREQ(figure_->textureSources[0].path, "maps/color.png");
  EXPECT_EQ(figure_->textureSources[0].wrapRepeat, 1);  // k0: NONE
  EXPECT_EQ(figure_->textureSources[0].normalMap, 0);
}

TEST_F(ColladaMaterialParam, ValueKindsNonFiniteNumbersAndRefusedPaths) {
  const struct {
    const char* reference;
    bool converted;
    int type;
    Floats4 value;
  } cases[] = {
      {"f1", true, 1, {0.0f, 0.0f, 0.0f, 0.0f}},  // nan reads 0
      {"f2", true, 2, {0.5f, 0.0f, 0.0f, 0.0f}},  // inf reads 0
      {"f3", true, 3, {1.0f, 2.0f, 3.0f, 0.0f}},
      {"f4", true, 4, {1.0f, 0.0f, 3.0f, 4.0f}},
      {"kindSurface", false, -7, {0.0f, 0.0f, 0.0f, 0.0f}},
      {"longSampler", false, -7, {0.0f, 0.0f, 0.0f, 0.0f}},
  };
  testing::LogCapture log;
  for (const auto& c : cases) {
    FCDEffectParameter* parameter = Parameter(c.reference);
    ASSERT_NE(parameter, nullptr) << c.reference;
    FigureMaterialParam out{};
    out.type = -7;
    out.value.floats[3] = 9.0f;
    EXPECT_EQ(tarviColladaLoader::GetMaterialParam(parameter, out, figure_.get(), "kinds"), c.converted)
        << c.reference;
    EXPECT_EQ(out.type, c.type) << c.reference;
    EXPECT_EQ(Floats4(out.value.floats, out.value.floats + 4), c.value) << c.reference;
  }
  EXPECT_TRUE(figure_->textureSources.empty());
  EXPECT_NE(log.text().find("Material kinds: its texture path is 260 characters long"), std::string::npos)
      << log.text();

  // A reference containing "NormalSampler" enters a normal map.
  FigureMaterialParam out{};
  ASSERT_TRUE(tarviColladaLoader::GetMaterialParam(Parameter("NormalSamplerRef"), out, figure_.get()));
  ASSERT_EQ(figure_->textureSources.size(), 1u);
  EXPECT_EQ(figure_->textureSources[0].normalMap, 1);
}

}  // namespace
}  // namespace tarvi
