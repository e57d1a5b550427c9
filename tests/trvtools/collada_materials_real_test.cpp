// COLLADA materials of the assimp test models: exact values of a few, invariants of every file, and every
// shader they ask for compiled and linked on the GL test context.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/gl_test_context.h"
#include "tests/support/log_capture.h"
#include "tests/support/requirements.h"
#include "tests/trvtools/collada_load_test_support.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/render/tarviResourceCreator.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

// Both material tests read the assimp COLLADA models from this folder; when it is absent or holds
// no .dae files, the fixture and the shader test skip or fail through TRV_SKIP_OR_FAIL.
const std::string kModels = "/usr/share/assimp/models/Collada/";

// Returns the full paths of the folder's .dae and .DAE files. The error_code overload leaves the
// loop empty when the folder is missing, so the caller sees an empty list instead of an exception.
std::vector<std::string> ColladaFiles() {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(kModels, error)) {
    const std::string extension = entry.path().extension().string();
    if (extension == ".dae" || extension == ".DAE") out.push_back(entry.path().string());
  }
  // Sorted so files are visited in a fixed order, and so the same file is recorded for a
  // descriptor on every run.
  std::sort(out.begin(), out.end());
  return out;
}

// Loads path with BASE_SCALE 1 into a built figure, the render context made as the module's start-up makes
// it; null when the load fails.
std::unique_ptr<tarviEditableFigure> Load(const std::string& path) {
  // Each load first makes the resource manager and render context, so it does not depend on which
  // test ran before.
  tarviResourceManager::Create();
  tarviRenderContext::CreateInstance(nullptr);
  // Resets every option and sets BASE_SCALE to 1 for this load, then resets them again when Load
  // returns.
  testing::ExportOptions options;
  auto figure = testing::NewFigure();
  testing::LogCapture quiet;
  ::testing::internal::CaptureStdout();
  // The log and standard output are captured and discarded, so only the load's result matters
  // here.
  const bool ok = tarviColladaLoader().LoadCollada(path.c_str(), figure.get());
  ::testing::internal::GetCapturedStdout();
  return ok ? std::move(figure) : nullptr;
}

// Matches by name hash and returns the first match, or null when no material has that name.
const FigureMaterial* Material(const tarviEditableFigure& figure, const char* name) {
  for (const FigureMaterial* material : figure.materials)
    if (material->nameHash == NameHash(name)) return material;
  return nullptr;
}

const FigureMaterialParam* Param(const FigureMaterial* material, const char* name) {
  // Returns null for a null material. A lookup through Material(...) that found nothing then fails
  // the expectation without dereferencing null.
  if (material == nullptr) return nullptr;
  // Only the first numParams entries are parameters, so the scan stops there.
  for (int i = 0; i < material->numParams; ++i)
    if (material->Entries()[i].nameHash == NameHash(name)) return &material->Entries()[i];
  return nullptr;
}

std::vector<float> Floats(const FigureMaterial* material, const char* name) {
  const FigureMaterialParam* param = Param(material, name);
  if (param == nullptr) return {};
  // Copies all four floats of the value whatever the parameter's type. A one-float parameter is
  // therefore read through element 0.
  return {param->value.floats, param->value.floats + 4};
}

std::string SourcePath(const tarviEditableFigure& figure, const FigureMaterial* material, const char* name) {
  const FigureMaterialParam* param = Param(material, name);
  // Returns placeholder text instead of null, so a failed lookup shows up in the EXPECT_EQ
  // message.
  if (param == nullptr || param->type != MaterialParamSampler) return "(no sampler)";
  const uint32_t index = param->value.sampler.textureSourceIndex;
  return index < figure.textureSources.size() ? figure.textureSources[index].path : "(bad index)";
}

tarviShaderDescriptor DescriptorOf(const FigureMaterial& material) {
  tarviShaderDescriptor key;
  // Copies the material's stored descriptor bytes into a key descriptor, then builds the returned
  // descriptor from that key through SetValue.
  std::memcpy(key.GetValue(), material.descriptor, tarviShaderDescriptor::DescSize());
  tarviShaderDescriptor descriptor;
  descriptor.SetValue(key);
  return descriptor;
}

class ColladaMaterialsReal : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked in SetUp, so every TEST_F of this fixture skips or fails when the models are absent.
    if (ColladaFiles().empty()) TRV_SKIP_OR_FAIL("no COLLADA test models in " + kModels);
  }
};

using Floats4 = std::vector<float>;

TEST_F(ColladaMaterialsReal, KnownMaterials) {
  {
    auto figure = Load(kModels + "duck.dae");
    ASSERT_TRUE(figure);
    const FigureMaterial* blinn = Material(*figure, "blinn3");
    ASSERT_NE(blinn, nullptr);
    EXPECT_EQ(SourcePath(*figure, blinn, "ColorSampler"), "./duckCM.tga");
    EXPECT_EQ(Param(blinn, "ColorSampler")->value.sampler.samplerBits, 0x5140);
    EXPECT_EQ(
        figure->textureSources[Param(blinn, "ColorSampler")->value.sampler.textureSourceIndex].wrapRepeat, 1);
    EXPECT_EQ(Floats(blinn, "DiffuseColor"), (Floats4{1.0f, 1.0f, 1.0f, 1.0f}));  // given by the texture
    EXPECT_EQ(Floats(blinn, "SpecularStrength")[0], 1.0f);
    EXPECT_EQ(Floats(blinn, "SpecularPower")[0], 60.0f);
  }
  {
    auto figure = Load(kModels + "COLLADA.dae");
    ASSERT_TRUE(figure);
    EXPECT_EQ(Floats(Material(*figure, "Stone"), "DiffuseColor"),
              (Floats4{0.521569f, 0.596078f, 0.658824f, 1.0f}));
    EXPECT_EQ(Floats(Material(*figure, "RedPlastic"), "DiffuseColor"),
              (Floats4{0.815686f, 0.345098f, 0.309804f, 1.0f}));
  }
  {
    // Images named through ./../X/: the paths as written.
    auto figure = Load(kModels + "kwxport_test_vcolors.dae");
    ASSERT_TRUE(figure);
    std::set<std::string> paths;
    for (const TextureSource& source : figure->textureSources) paths.insert(source.path);
    EXPECT_EQ(paths, (std::set<std::string>{"./../X/bottom.tga", "./../X/top.tga", "./../X/updown.tga"}));
  }
  {
    // A texture that names its image directly; a file URI with "..\" turned to "../".
    auto figure = Load(kModels + "teapots.DAE");
    ASSERT_TRUE(figure);
    std::set<std::string> paths;
    for (const TextureSource& source : figure->textureSources) paths.insert(source.path);
    EXPECT_EQ(paths, (std::set<std::string>{"../LWO/LWO2/MappingModes/earthSpherical.jpg"}));
  }
  {
    // Repeated image ids: one source for default.png.
    auto figure = Load(kModels + "regr01.dae");
    ASSERT_TRUE(figure);
    std::set<std::string> paths;
    for (const TextureSource& source : figure->textureSources) paths.insert(source.path);
    EXPECT_EQ(paths, (std::set<std::string>{"default.png", "transp.png"}));
    EXPECT_EQ(figure->textureSources.size(), 2u);
  }
}

// For each model that loads, every mesh must name a material the figure holds. Each material's
// parameters must match, entry by entry in order, the local parameter records of the shader built
// from its descriptor.
TEST_F(ColladaMaterialsReal, EveryFileGivesConsistentMaterials) {
  for (const std::string& path : ColladaFiles()) {
    SCOPED_TRACE(path);
    auto figure = Load(path);
    if (!figure) continue;  // documents that do not load are the loader tests' business
    std::set<uint32_t> names;
    for (const FigureMaterial* material : figure->materials) names.insert(material->nameHash);
    // The names are in a set, so a count of 1 means the mesh's material hash is present.
    for (const EditableMesh* mesh : figure->meshes) EXPECT_EQ(names.count(mesh->materialHash), 1u);
    for (const FigureMaterial* material : figure->materials) {
      tarviShader* shader = tarviResourceCreator::Instance()->CreateShader(DescriptorOf(*material));
      ASSERT_NE(shader, nullptr);
      ASSERT_TRUE(shader->WaitBuild());
      int count = 0;
      std::size_t stride = 0;
      // Records are spaced by the returned stride, which can differ from
      // sizeof(FigureMaterialParam). Each record is therefore memcpy'd from its own offset.
      const auto* records = static_cast<const uint8_t*>(shader->GetLocalParameterRecords(&count, &stride));
      ASSERT_EQ(material->numParams, count);
      for (int i = 0; i < count; ++i) {
        FigureMaterialParam local;
        std::memcpy(&local, records + static_cast<std::size_t>(i) * stride, sizeof local);
        const FigureMaterialParam& entry = material->Entries()[i];
        EXPECT_EQ(entry.nameHash, local.nameHash) << i;
        EXPECT_EQ(entry.type, local.type) << i;
        if (entry.type == MaterialParamSampler) {
          const uint32_t index = entry.value.sampler.textureSourceIndex;
          // Index 0 is accepted even when there are no texture sources, because a sampler without
          // a usable image keeps an all-zero value.
          EXPECT_TRUE(index == 0 || index < figure->textureSources.size()) << i;
        } else if (entry.type >= 1 && entry.type <= 4) {
          for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isfinite(entry.value.floats[k])) << i;
        }
      }
    }
  }
}

class ColladaMaterialShaders : public testing::GlContextTest {};

TEST_F(ColladaMaterialShaders, EveryDescriptorOfTheModelsCompilesAndLinks) {
  if (ColladaFiles().empty()) TRV_SKIP_OR_FAIL("no COLLADA test models in " + kModels);
  // Keyed by the descriptor's hex name, so each distinct shader is compiled once. emplace keeps
  // the first file, in sorted order, that uses it.
  std::map<std::string, std::string> descriptors;  // hexadecimal name -> a file using it
  for (const std::string& path : ColladaFiles()) {
    auto figure = Load(path);
    if (!figure) continue;
    for (const FigureMaterial* material : figure->materials)
      descriptors.emplace(DescriptorOf(*material).ToHexString(), path);
  }
  // Stops the test from passing with nothing compiled when no model loads.
  ASSERT_FALSE(descriptors.empty());
  for (const auto& [name, path] : descriptors) {
    tarviShader shader(name.c_str());
    shader.Build();
    ASSERT_TRUE(shader.IsBuidSuccess()) << name << " of " << path;
    // The log is captured only around Initialize, so its text can be reported when linking fails.
    testing::LogCapture log;
    shader.Initialize();
    EXPECT_TRUE(shader.IsInitializeSuccess()) << name << " of " << path << ": " << log.text();
  }
}

}  // namespace
}  // namespace tarvi
