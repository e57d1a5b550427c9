// Images for the run-time figure's tests: the example arm loaded from COLLADA (optionally with its clip and
// with changes to the document), extra meshes added through the editable figure, the figure image written
// from it, patched at the writer's offsets and put in a scratch directory where a tarviFigure finds it.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/figure_image_writer.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_directory.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi::testing {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string AssetPath(const std::string& relative) {
  return std::string(TRV_FIXTURES_DIR) + "/../../examples/assets/" + relative;
}

// The arm of the examples (scenes/arm.dae), as text.
inline std::string ArmDocument() {
  return ReadText(AssetPath("scenes/arm.dae"));
}

inline void ReplaceOnce(std::string* text, const std::string& from, const std::string& to) {
  const std::size_t at = text->find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text->replace(at, from.size(), to);
}

// The arm's glass effect wearing the paint's checker texture too: two materials, one texture.
inline std::string ArmWithSharedTexture() {
  std::string text = ArmDocument();
  ReplaceOnce(&text,
              "<profile_COMMON><technique sid=\"common\"><lambert>\n"
              "        <diffuse><color>0.3 0.5 0.9 1</color></diffuse>",
              "<profile_COMMON>"
              "<newparam sid=\"glass-surface\"><surface type=\"2D\"><init_from>checker</init_from></surface>"
              "</newparam><newparam sid=\"glass-sampler\"><sampler2D><source>glass-surface</source>"
              "</sampler2D></newparam><technique sid=\"common\"><lambert>\n"
              "        <diffuse><texture texture=\"glass-sampler\" texcoord=\"UV0\"/></diffuse>");
  ReplaceOnce(
      &text, "<instance_material symbol=\"armGlass\" target=\"#armGlass\"/>",
      "<instance_material symbol=\"armGlass\" target=\"#armGlass\"><bind_vertex_input semantic=\"UV0\" "
      "input_semantic=\"TEXCOORD\" input_set=\"0\"/></instance_material>");
  return text;
}

// An editable figure loaded from document (written next to the example's textures) and the clips, with
// BASE_SCALE 1; null, with a failure, when a load fails.
inline std::unique_ptr<tarviEditableFigure> LoadArm(const std::string& document,
                                                    const std::vector<std::string>& clips = {}) {
  tarviResourceManager::Create();
  tarviRenderContext::CreateInstance(nullptr);
  tarviFigureExportConfigManager::Instance().Reset();
  tarviFigureExportConfigManager::Instance().SetBaseScale("BASE_SCALE", 1.0f);
  ScratchDirectory directory;
  const std::string path = directory.write("scenes/arm.dae", document).string();
  auto figure = NewFigure();
  LogCapture quiet;
  ::testing::internal::CaptureStdout();
  bool ok = tarviColladaLoader().LoadCollada(path.c_str(), figure.get());
  for (const std::string& clip : clips) {
    ok = ok && tarviColladaLoader().LoadColladaAnimation(AssetPath("scenes/" + clip).c_str(), figure.get());
  }
  ::testing::internal::GetCapturedStdout();
  tarviFigureExportConfigManager::Instance().Reset();
  EXPECT_TRUE(ok) << "the arm did not load";
  return ok ? std::move(figure) : nullptr;
}

struct WrittenImage {
  std::vector<uint8_t> bytes;
  FigureImageLayout layout;
};

inline WrittenImage WriteImage(tarviEditableFigure* figure, const FigureImageOptions& options = {}) {
  WrittenImage image;
  std::string error;
  EXPECT_TRUE(WriteFigureImage(figure, options, &image.bytes, &image.layout, &error)) << error;
  return image;
}

template <class T>
void Put(std::vector<uint8_t>* bytes, uint64_t offset, T value) {
  ASSERT_LE(offset + sizeof(T), bytes->size());
  std::memcpy(bytes->data() + offset, &value, sizeof(T));
}

template <class T>
T Get(const std::vector<uint8_t>& bytes, uint64_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// A scratch directory holding "<dir>/<stem>.trvf"; Name() is the resource name that finds it.
class FigureFile {
 public:
  explicit FigureFile(const std::vector<uint8_t>& bytes, const std::string& stem = "figure")
      : name_((directory_.path() / stem).string()) {
    directory_.write(stem + ".trvf", std::string(bytes.begin(), bytes.end()));
  }
  const char* Name() const { return name_.c_str(); }

 private:
  ScratchDirectory directory_;
  std::string name_;
};

// A built figure of the image in file (built on this thread, as the build thread would).
inline std::unique_ptr<tarviFigure> BuildFigure(const FigureFile& file, uint8_t clone_copy_flags = 0) {
  auto figure = std::make_unique<tarviFigure>(file.Name(), clone_copy_flags);
  LogCapture quiet;
  figure->Build();
  return figure;
}

}  // namespace tarvi::testing
