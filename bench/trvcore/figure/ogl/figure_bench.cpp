// Figures on Mesa (EGL, no surface): loading a figure image and submitting a figure's draws.
//
// Loading (figureLoad/..., bytes of the image per second; the image is written once by the test writer into
// the scratch directory and stays in the page cache):
//   RuntimeFigure:  a tarviFigure of the image built (its shaders found built), posed and drawn once in the
//                   opaque pass, which uploads every mesh's buffers; then glFinish. The view puts the figure
//                   outside the clip volume, so the draw adds vertex shading but no rasterisation.
//   RuntimeFigureBuild: the same build without the draw (the rest of RuntimeFigure is the first draw).
//   ReadAndUpload:  the file read into a 16-byte aligned block, then glBufferData of the same vertex and
//                   index ranges, one buffer each per mesh; then glFinish.
//   EditableFigure: tarviEditableFigure::LoadFigureImage of the image (float attributes, 32-bit indices,
//                   skeleton and decoded animations).
//   FloatConversion: the file read into an aligned block, then every mesh's attributes converted to floats
//                   (UNSIGNED_BYTE / 255, SHORT / 32767, HALF_FLOAT, FLOAT) into the default layout, Indices
//                   looked up in the palette, indices widened to 32 bits.
// Both figure rows also report the heap (glibc mallinfo2, arenas and mapped chunks) one more figure of the
// image holds after its build, against the image's size.
//
// Draw submission (drawSubmission/..., meshes per second): 1000 meshes of 64 triangles over 8 materials,
// each skinned to a palette of 8 of 100 joints, into a 64x64 framebuffer, glFinish per frame:
//   RuntimeFigure:  tarviFigure::Render of the figure's image.
//   EditableFigure: tarviEditableFigure::Render of the figure the image was written from.
//   HandWritten:    the run-time figure's programs and vertex arrays drawn by a plain loop: skinning
//                   matrices, then per mesh glUseProgram when the program changes, glUniform4fv of the
//                   palette rows and of DiffuseColor, glBindVertexArray and glDrawElements.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include "animation/world_matrices.h"
#include "base/name_hash.h"
#include "bench/animation/benchmark_clip.h"
#include "bench/support/interleaved_flags.h"
#include "platform/gl/gl_api.h"
#include "platform/gl/gl_enums.h"
#include "platform/gl/offscreen_target.h"
#include "platform/os/aligned_memory.h"
#include "tests/support/figure_image_writer.h"
#include "trvcore/figure/figure_image.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigure.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/tarviShaderDescriptor.h"

namespace {

using namespace tarvi;
namespace sf = shader_field;

constexpr int kTargetSize = 64;

// The loaded figure: meshes of a kLoadGridSide x kLoadGridSide vertex grid, every quad two triangles.
constexpr uint32_t kLoadMeshes = 256;
constexpr uint32_t kLoadGridSide = 128;  // 16384 vertices
constexpr int32_t kLoadClipFrames = 60;
// The drawn figure: meshes of a 9 x 5 vertex grid (64 triangles).
constexpr uint32_t kDrawMeshes = 1000;
constexpr uint32_t kDrawGridWidth = 9;
constexpr uint32_t kDrawGridHeight = 5;
constexpr uint32_t kDrawMaterials = 8;
constexpr uint32_t kPaletteJoints = 8;
constexpr int32_t kDrawClipFrames = 30;

constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Heap bytes in use: every arena's chunks and the chunks mapped on their own.
std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

struct AlignedDeleter {
  void operator()(uint8_t* block) const { os::AlignedFree(block); }
};
using AlignedBytes = std::unique_ptr<uint8_t, AlignedDeleter>;

// The whole file at path in a 16-byte aligned block; null when it cannot be read.
AlignedBytes ReadFile(const std::string& path, std::size_t* size) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return nullptr;
  const off_t end = lseek(fd, 0, SEEK_END);
  lseek(fd, 0, SEEK_SET);
  AlignedBytes block(
      static_cast<uint8_t*>(os::AlignedAlloc(static_cast<std::size_t>(std::max<off_t>(end, 1)), 16)));
  std::size_t done = 0;
  while (block != nullptr && done < static_cast<std::size_t>(end)) {
    const ssize_t n = read(fd, block.get() + done, static_cast<std::size_t>(end) - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  if (done != static_cast<std::size_t>(end)) return nullptr;
  *size = done;
  return block;
}

// The eight materials: the default program with 0-3 directional lamps, with and without specular light.
tarviShaderDescriptor MaterialDescriptor(uint32_t k) {
  tarviShaderDescriptor descriptor;
  descriptor.setField(sf::kNumDirLamp, k % 4);
  descriptor.setField(sf::kSpecular, k / 4);
  descriptor.UpdateDerivedFields();
  return descriptor;
}

std::string MaterialName(uint32_t k) {
  return "material" + std::to_string(k);
}

// A new, built, empty editable figure.
std::unique_ptr<tarviEditableFigure> EmptyFigure() {
  auto figure = std::make_unique<tarviEditableFigure>();
  figure->Build();
  return figure;
}

// A figure with the benchmark clip's 100 joints, its clip (frames long) as the base animation and a second
// clip named "walk", and the eight materials with their own DiffuseColor. Empty when anything fails.
std::unique_ptr<tarviEditableFigure> SkeletonAndMaterials(int32_t frames, std::string* error) {
  auto figure = EmptyFigure();
  bench::BenchmarkClipShape shape;
  shape.frames = frames;
  bench::BenchmarkClip clip = bench::MakeBenchmarkClip(11, shape);
  for (uint32_t j = 0; j < clip.skeleton.numJoints; ++j) {
    if (!figure->AddJoint(clip.skeleton.parents[j], clip.skeleton.basePose[j], false,
                          clip.skeleton.jointNames[j].c_str())) {
      *error = "joint " + std::to_string(j) + " cannot be added";
      return nullptr;
    }
  }
  figure->baseAnimation = std::make_unique<EditableAnimation>(std::move(clip.animation));
  figure->animations.push_back(
      std::make_unique<EditableAnimation>(bench::MakeBenchmarkClip(12, shape).animation));
  figure->animationNames.emplace_back("walk");
  for (uint32_t k = 0; k < kDrawMaterials; ++k) {
    if (!figure->SetMaterial(MaterialName(k).c_str(), MaterialDescriptor(k))) {
      *error = "material " + std::to_string(k) + " cannot be made";
      return nullptr;
    }
    const float colour[4] = {0.2f + 0.1f * static_cast<float>(k), 0.8f, 0.6f, 1.0f};
    figure->SetMaterialParam(static_cast<int>(k), NameHash("DiffuseColor"), colour, 4);
  }
  return figure;
}

// Adds a mesh of a width x height vertex grid of material k at (x, y) with the given spacing: Position,
// Normal, Texcoord0, one joint per vertex from palette (in turn), with weights (1, 0, 0, 0) when weighted
// (else the one joint is the vertex's own), every quad two triangles.
bool AddGridMesh(tarviEditableFigure& figure, const std::string& name, uint32_t k, uint32_t width,
                 uint32_t height, float x, float y, float spacing, const std::vector<uint32_t>& palette,
                 bool weighted) {
  if (!figure.AddMesh(name.c_str(), MaterialName(k).c_str())) return false;
  const int mesh = figure.NumMeshes() - 1;
  const uint32_t count = width * height;
  std::vector<float> positions, normals, texcoords, weights;
  std::vector<uint32_t> joints;
  positions.reserve(std::size_t{count} * 3);
  for (uint32_t row = 0; row < height; ++row) {
    for (uint32_t column = 0; column < width; ++column) {
      const uint32_t joint = palette[(std::size_t{row} * width + column) % palette.size()];
      positions.insert(positions.end(), {x + spacing * static_cast<float>(column),
                                         y + spacing * static_cast<float>(row), 0.0f});
      normals.insert(normals.end(), {0.0f, 0.6f, 0.8f});
      texcoords.insert(texcoords.end(), {static_cast<float>(column) / static_cast<float>(width - 1),
                                         static_cast<float>(row) / static_cast<float>(height - 1)});
      joints.insert(joints.end(), {joint, kJointIndexNone, kJointIndexNone, kJointIndexNone});
      weights.insert(weights.end(), {1.0f, 0.0f, 0.0f, 0.0f});
    }
  }
  std::vector<uint32_t> triangles;
  for (uint32_t row = 0; row + 1 < height; ++row) {
    for (uint32_t column = 0; column + 1 < width; ++column) {
      const uint32_t a = row * width + column;
      triangles.insert(triangles.end(), {a, a + 1, a + width + 1, a, a + width + 1, a + width});
    }
  }
  return figure.SetMeshVertices(mesh, positions.data(), count, AttributePosition, 0, 1)
         && figure.SetMeshVertices(mesh, normals.data(), count, AttributeNormal, 0, 1)
         && figure.SetMeshVertices(mesh, texcoords.data(), count, AttributeTexcoord0, 0, 1)
         && figure.SetMeshVertices(mesh, joints.data(), count, AttributeIndices, 0, 1)
         && (!weighted || figure.SetMeshVertices(mesh, weights.data(), count, AttributeWeights, 0, 1))
         && figure.SetMeshIndices(mesh, 0, triangles.data(), static_cast<uint32_t>(triangles.size() / 3), 4,
                                  1);
}

// Eight joints for mesh m, spread over the skeleton.
std::vector<uint32_t> PaletteOf(uint32_t m) {
  std::vector<uint32_t> palette;
  for (uint32_t i = 0; i < kPaletteJoints; ++i) palette.push_back((m * 7 + i * 12) % bench::kClipJoints);
  std::sort(palette.begin(), palette.end());
  return palette;
}

// The loaded figure: Position FLOAT, Normal SHORT, Texcoord0 HALF_FLOAT and Indices UNSIGNED_BYTE, 28 bytes a
// vertex (a 16-bit index list of two triangles a quad beside it).
std::unique_ptr<tarviEditableFigure> LoadFigure(std::string* error) {
  auto figure = SkeletonAndMaterials(kLoadClipFrames, error);
  if (figure == nullptr) return nullptr;
  const float spacing = 2.0f / static_cast<float>(kLoadGridSide);
  for (uint32_t m = 0; m < kLoadMeshes; ++m) {
    if (!AddGridMesh(*figure, "mesh" + std::to_string(m), m % kDrawMaterials, kLoadGridSide, kLoadGridSide,
                     -1.0f, -1.0f, spacing, PaletteOf(m), false)) {
      *error = "load mesh " + std::to_string(m) + " cannot be made";
      return nullptr;
    }
  }
  return figure;
}

// The drawn figure: meshes of a tenth of a unit in a row-major spread over [-1, 1], material by blocks of
// 125 meshes.
std::unique_ptr<tarviEditableFigure> DrawFigure(std::string* error) {
  auto figure = SkeletonAndMaterials(kDrawClipFrames, error);
  if (figure == nullptr) return nullptr;
  for (uint32_t m = 0; m < kDrawMeshes; ++m) {
    const float x = -1.0f + 0.06f * static_cast<float>(m % 32);
    const float y = -1.0f + 0.06f * static_cast<float>(m / 32);
    if (!AddGridMesh(*figure, "mesh" + std::to_string(m), m * kDrawMaterials / kDrawMeshes, kDrawGridWidth,
                     kDrawGridHeight, x, y, 0.1f / static_cast<float>(kDrawGridWidth - 1), PaletteOf(m),
                     true)) {
      *error = "draw mesh " + std::to_string(m) + " cannot be made";
      return nullptr;
    }
  }
  return figure;
}

// A figure image file in the scratch directory: its resource name (the path without ".trvf"), its path,
// size and sections.
struct ImageFile {
  std::string name;
  std::string path;
  std::size_t size = 0;
  testing::FigureImageLayout layout;
};

// The render context with its own OpenGL context and a 64x64 RGBA8 + depth framebuffer; made for one
// benchmark run and taken down after it (with the resource manager and every shader in it).
class Scene {
 public:
  Scene() {
    tarviResourceManager::Create();
    context_ = tarviRenderContext::CreateInstance(nullptr);
    static int device = 0;  // any handle but null and -1 asks for a context
    if (context_ == nullptr || !context_->CreateGLContext(&device)) {
      error_ = "no OpenGL 3.3 context";
      return;
    }
    target_ = std::make_unique<gl::OffscreenTarget>(kTargetSize, kTargetSize, true);
    if (!target_->Complete()) error_ = "framebuffer incomplete";
    setMatrix("World", kIdentity);
    setMatrix("WorldInverse", kIdentity);
    setView(false);
    context_->SetCurrentPassFilter(kMaterialPassOpaque);
    if (glGetError() != GL_NO_ERROR && error_.empty()) error_ = "OpenGL error while setting up";
  }
  ~Scene() {
    target_.reset();
    tarviRenderContext::DestroyInstance();
    delete tarviResourceManager::Instance();
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  const std::string& error() const { return error_; }

  // The view: [-2, 2] squared in view, or everything pushed behind the far plane (vertices are shaded,
  // nothing is rasterised).
  void setView(bool outside) {
    float view_projection[16] = {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.1f, 0, 0, 0, 0, 1};
    if (outside) view_projection[14] = 10.0f;
    setMatrix("ViewProj", view_projection);
  }

  static void clear() {
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }

 private:
  void setMatrix(const char* name, const float* values) {
    const RenderParameter* parameter = tarviRenderContext::FindParameter(name);
    if (parameter == nullptr || !context_->SetParameterValue(parameter->id, values)) {
      error_ = std::string("render parameter ") + name + " cannot be set";
    }
  }

  tarviRenderContext* context_ = nullptr;
  std::string error_;
  std::unique_ptr<gl::OffscreenTarget> target_;
};

// Writes figure's image to "<stem>.trvf" in the current (scratch) directory.
bool WriteImageFile(tarviEditableFigure* figure, const testing::FigureImageOptions& options,
                    const std::string& stem, ImageFile* out, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!testing::WriteFigureImage(figure, options, &bytes, &out->layout, error)) return false;
  out->name = (std::filesystem::current_path() / stem).string();
  out->path = out->name + ".trvf";
  std::FILE* file = std::fopen(out->path.c_str(), "wb");
  const bool written = file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  if (file != nullptr) std::fclose(file);
  if (!written) {
    *error = "cannot write " + out->path;
    return false;
  }
  out->size = bytes.size();
  return true;
}

// The loaded image, written once (the first call needs a scene: the materials' shaders are generated).
const ImageFile* LoadImage(std::string* error) {
  static ImageFile file;
  static std::string failure;
  static bool done = false;
  if (!done) {
    done = true;
    auto figure = LoadFigure(&failure);
    testing::FigureImageOptions options;
    options.storedTypes[AttributePosition] = kGlFloat;
    options.storedTypes[AttributeNormal] = kGlShort;
    options.storedTypes[AttributeTexcoord0] = kGlHalfFloat;
    if (figure != nullptr) WriteImageFile(figure.get(), options, "load", &file, &failure);
  }
  *error = failure;
  return failure.empty() ? &file : nullptr;
}

// The drawn image (all attributes FLOAT), written once.
const ImageFile* DrawImage(std::string* error) {
  static ImageFile file;
  static std::string failure;
  static bool done = false;
  if (!done) {
    done = true;
    auto figure = DrawFigure(&failure);
    if (figure != nullptr) WriteImageFile(figure.get(), {}, "draw", &file, &failure);
  }
  *error = failure;
  return failure.empty() ? &file : nullptr;
}

// A built, posed run-time figure of image (null, with the reason, when it fails).
std::unique_ptr<tarviFigure> BuildRuntimeFigure(const ImageFile& image, std::string* error) {
  auto figure = std::make_unique<tarviFigure>(image.name.c_str(), 0);
  figure->Build();
  if (!figure->WaitBuild()) {
    *error = "the run-time figure of " + image.path + " did not build";
    return nullptr;
  }
  figure->Pose();
  return figure;
}

// ---- Loading ----

void LoadRuntimeFigure(benchmark::State& state) {
  Scene scene;
  std::string error = scene.error();
  const ImageFile* image = error.empty() ? LoadImage(&error) : nullptr;
  if (image == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  scene.setView(true);
  // Once untimed: the shaders built, the file in the page cache. Then one more build for the heap it holds.
  for (int round = 0; round < 2; ++round) {
    const std::size_t before = HeapInUse();
    auto figure = BuildRuntimeFigure(*image, &error);
    if (figure == nullptr) {
      state.SkipWithError(error.c_str());
      return;
    }
    const std::size_t held = HeapInUse() - before;
    state.counters["held_bytes"] = static_cast<double>(held);
    state.counters["held_ratio"] = static_cast<double>(held) / static_cast<double>(image->size);
    figure->Render();
    glFinish();
  }
  for (auto _ : state) {
    auto figure = BuildRuntimeFigure(*image, &error);
    if (figure == nullptr) {
      state.SkipWithError(error.c_str());
      return;
    }
    figure->Render();
    glFinish();
    state.PauseTiming();
    figure.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image->size));
  state.counters["image_bytes"] = static_cast<double>(image->size);
  if (glGetError() != GL_NO_ERROR) state.SkipWithError("OpenGL error while loading");
}

// The build alone, without the first draw (what the draw adds is Mesa's vertex processing of every mesh).
void LoadRuntimeFigureBuild(benchmark::State& state) {
  Scene scene;
  std::string error = scene.error();
  const ImageFile* image = error.empty() ? LoadImage(&error) : nullptr;
  if (image == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    auto figure = BuildRuntimeFigure(*image, &error);
    if (figure == nullptr) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.PauseTiming();
    figure.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image->size));
}

void LoadReadAndUpload(benchmark::State& state) {
  Scene scene;
  std::string error = scene.error();
  const ImageFile* image = error.empty() ? LoadImage(&error) : nullptr;
  if (image == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<GLuint> buffers(2 * image->layout.meshData.size());
  for (auto _ : state) {
    std::size_t size = 0;
    AlignedBytes block = ReadFile(image->path, &size);
    if (block == nullptr) {
      state.SkipWithError("the image cannot be read");
      return;
    }
    glGenBuffers(static_cast<GLsizei>(buffers.size()), buffers.data());
    for (std::size_t m = 0; m < image->layout.meshData.size(); ++m) {
      const testing::FigureImageLayout::Mesh& mesh = image->layout.meshData[m];
      FigureMeshRecord record;
      std::memcpy(&record, block.get() + mesh.record, sizeof(record));
      glBindBuffer(GL_ARRAY_BUFFER, buffers[2 * m]);
      glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(std::size_t{record.stride} * record.numVertices),
                   block.get() + mesh.vertices, GL_STATIC_DRAW);
      glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[2 * m + 1]);
      glBufferData(
          GL_ELEMENT_ARRAY_BUFFER,
          static_cast<GLsizeiptr>(std::size_t{FigureIndexSize(record.numVertices)} * record.numIndices),
          block.get() + mesh.indices, GL_STATIC_DRAW);
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glFinish();
    state.PauseTiming();
    glDeleteBuffers(static_cast<GLsizei>(buffers.size()), buffers.data());
    block.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image->size));
  if (glGetError() != GL_NO_ERROR) state.SkipWithError("OpenGL error while uploading");
}

void LoadEditableFigure(benchmark::State& state) {
  Scene scene;
  std::string error = scene.error();
  const ImageFile* image = error.empty() ? LoadImage(&error) : nullptr;
  if (image == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (int round = 0; round < 2; ++round) {
    const std::size_t before = HeapInUse();
    auto figure = EmptyFigure();
    if (!figure->LoadFigureImage(image->path.c_str())) {
      state.SkipWithError("the editable figure did not load the image");
      return;
    }
    const std::size_t held = HeapInUse() - before;
    state.counters["held_bytes"] = static_cast<double>(held);
    state.counters["held_ratio"] = static_cast<double>(held) / static_cast<double>(image->size);
  }
  for (auto _ : state) {
    auto figure = EmptyFigure();
    if (!figure->LoadFigureImage(image->path.c_str())) {
      state.SkipWithError("the editable figure did not load the image");
      return;
    }
    state.PauseTiming();
    figure.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image->size));
  state.counters["image_bytes"] = static_cast<double>(image->size);
}

float Component(const uint8_t* at, uint32_t type, uint32_t c) {
  switch (type) {
    case kGlUnsignedByte:
      return static_cast<float>(at[c]) / 255.0f;
    case kGlShort: {
      int16_t s;
      std::memcpy(&s, at + 2 * c, 2);
      return static_cast<float>(s) / 32767.0f;
    }
    case kGlHalfFloat: {
      uint16_t h;
      std::memcpy(&h, at + 2 * c, 2);
      return HalfToFloat(h);
    }
    case kGlFloat: {
      float f;
      std::memcpy(&f, at + 4 * c, 4);
      return f;
    }
    default:
      return 0.0f;
  }
}

// A mesh converted to floats: the vertices in the default layout, 4 joint indices per vertex, 32-bit
// indices.
struct ConvertedMesh {
  std::vector<float> vertices;
  std::vector<uint32_t> joints;
  std::vector<uint32_t> indices;
};

void LoadFloatConversion(benchmark::State& state) {
  Scene scene;
  std::string error = scene.error();
  const ImageFile* image = error.empty() ? LoadImage(&error) : nullptr;
  if (image == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    std::size_t size = 0;
    AlignedBytes block = ReadFile(image->path, &size);
    if (block == nullptr) {
      state.SkipWithError("the image cannot be read");
      return;
    }
    std::vector<ConvertedMesh> meshes(image->layout.meshData.size());
    for (std::size_t m = 0; m < meshes.size(); ++m) {
      const testing::FigureImageLayout::Mesh& at = image->layout.meshData[m];
      FigureMeshRecord record;
      std::memcpy(&record, block.get() + at.record, sizeof(record));
      std::vector<VertexAttribute> attributes(record.numAttributes);
      std::memcpy(attributes.data(), block.get() + at.attributes,
                  attributes.size() * sizeof(VertexAttribute));
      std::vector<uint32_t> offsets;
      uint32_t stride = 0;
      for (const VertexAttribute& a : attributes) {
        offsets.push_back(stride);
        stride += DefaultVertexAttribute(a.id).components;
      }
      ConvertedMesh& out = meshes[m];
      out.vertices.resize(std::size_t{stride} * record.numVertices);
      out.joints.assign(std::size_t{4} * record.numVertices, kJointIndexNone);
      const auto* palette = reinterpret_cast<const uint32_t*>(block.get() + at.palette);
      const uint8_t* vertices = block.get() + at.vertices;
      for (uint32_t v = 0; v < record.numVertices; ++v) {
        const uint8_t* vertex = vertices + std::size_t{v} * record.stride;
        float* to = out.vertices.data() + std::size_t{v} * stride;
        for (std::size_t i = 0; i < attributes.size(); ++i) {
          const VertexAttribute& a = attributes[i];
          const uint8_t* from = vertex + a.offset;
          if (a.id == AttributeIndices) {
            for (uint32_t s = 0; s < record.boneInfluences; ++s)
              out.joints[std::size_t{4} * v + s] = palette[from[s]];
            for (uint32_t c = 0; c < a.components; ++c) to[offsets[i] + c] = static_cast<float>(from[c]);
            continue;
          }
          for (uint32_t c = 0; c < a.components; ++c) to[offsets[i] + c] = Component(from, a.type, c);
        }
      }
      out.indices.resize(record.numIndices);
      const uint8_t* indices = block.get() + at.indices;
      if (FigureIndexSize(record.numVertices) == 2) {
        for (uint32_t i = 0; i < record.numIndices; ++i) {
          uint16_t index;
          std::memcpy(&index, indices + 2 * std::size_t{i}, 2);
          out.indices[i] = index;
        }
      } else {
        std::memcpy(out.indices.data(), indices, 4 * std::size_t{record.numIndices});
      }
    }
    benchmark::DoNotOptimize(meshes.data());
    state.PauseTiming();
    meshes.clear();
    block.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image->size));
}

// ---- Draw submission ----

void DrawFrame(tarviFigureBase& figure) {
  Scene::clear();
  figure.Render();
  glFinish();
}

void SetDrawCounters(benchmark::State& state) {
  const double meshes = static_cast<double>(state.iterations()) * kDrawMeshes;
  state.SetItemsProcessed(static_cast<int64_t>(meshes));
  state.counters["us_per_mesh"] =
      benchmark::Counter(1e-6 * meshes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (glGetError() != GL_NO_ERROR) state.SkipWithError("OpenGL error while drawing");
}

void DrawRuntimeFigure(benchmark::State& state) {
  Scene scene;
  std::string error = scene.error();
  const ImageFile* image = error.empty() ? DrawImage(&error) : nullptr;
  auto figure = image != nullptr ? BuildRuntimeFigure(*image, &error) : nullptr;
  if (figure == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  DrawFrame(*figure);  // once untimed: buffers uploaded, programs linked
  for (auto _ : state) DrawFrame(*figure);
  SetDrawCounters(state);
}

void DrawEditableFigure(benchmark::State& state) {
  Scene scene;
  std::string error = scene.error();
  auto figure = error.empty() ? DrawFigure(&error) : nullptr;
  if (figure == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  figure->UpdateAnimationInfo();
  figure->Pose();
  DrawFrame(*figure);
  for (auto _ : state) DrawFrame(*figure);
  SetDrawCounters(state);
}

void DrawHandWritten(benchmark::State& state) {
  Scene scene;
  std::string error = scene.error();
  const ImageFile* image = error.empty() ? DrawImage(&error) : nullptr;
  auto figure = image != nullptr ? BuildRuntimeFigure(*image, &error) : nullptr;
  if (figure == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  DrawFrame(*figure);  // the figure's objects made, its programs' global uniforms uploaded
  // What the loop draws with, per mesh.
  struct Mesh {
    GLuint program;
    GLint palette_location;
    GLint diffuse_location;
    GLuint vertex_array;
    GLsizei count;
    const uint32_t* palette;
    const float* diffuse;
  };
  std::vector<Mesh> meshes;
  const FigureHeader& header = *figure->GetHeader();
  const auto* records = reinterpret_cast<const FigureMeshRecord*>(static_cast<uintptr_t>(header.meshes));
  for (uint32_t m = 0; m < header.numMeshes; ++m) {
    const FigureMeshRecord& record = records[m];
    tarviShader* shader = figure->meshRenderInfo[m].shader;
    const FigureMaterial& material = *figure->materials[record.materialHash];
    const float* diffuse = nullptr;
    for (uint32_t p = 0; p < material.numParams; ++p) {
      if (material.Entries()[p].nameHash == kDiffuseColorNameHash)
        diffuse = material.Entries()[p].value.floats;
    }
    if (shader == nullptr || diffuse == nullptr || record.paletteSize != kPaletteJoints) {
      state.SkipWithError("a mesh of the drawn figure is not as made");
      return;
    }
    meshes.push_back({shader->Program(), shader->MatrixPaletteLocation(),
                      glGetUniformLocation(shader->Program(), "DiffuseColor"),
                      figure->meshBuffers[m].vertexArray, static_cast<GLsizei>(record.numIndices),
                      reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(record.palette)), diffuse});
  }
  const uint32_t joints = bench::kClipJoints;
  std::vector<float> skinning(std::size_t{joints} * 12);
  std::vector<float> rows(std::size_t{kPaletteJoints} * 12);
  const auto* inverse_binds =
      reinterpret_cast<const float*>(static_cast<uintptr_t>(header.inverseBindMatrices));
  auto frame = [&] {
    Scene::clear();
    ComputeSkinningMatrices(skinning.data(), figure->poseMatrices, inverse_binds, joints);
    GLuint current = 0;
    for (const Mesh& mesh : meshes) {
      if (mesh.program != current) {
        glUseProgram(mesh.program);
        current = mesh.program;
      }
      for (uint32_t i = 0; i < kPaletteJoints; ++i) {
        std::memcpy(rows.data() + 12 * i, skinning.data() + std::size_t{mesh.palette[i]} * 12, 48);
      }
      glUniform4fv(mesh.palette_location, 3 * kPaletteJoints, rows.data());
      glUniform4fv(mesh.diffuse_location, 1, mesh.diffuse);
      glBindVertexArray(mesh.vertex_array);
      glDrawElements(GL_TRIANGLES, mesh.count, GL_UNSIGNED_SHORT, nullptr);
    }
    glBindVertexArray(0);
    glFinish();
  };
  frame();
  for (auto _ : state) frame();
  SetDrawCounters(state);
}

// Every row: real time, three repetitions.
void InMilliseconds(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
}
void InMicroseconds(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);
}

BENCHMARK(LoadRuntimeFigure)->Name("figureLoad/RuntimeFigure")->Apply(InMilliseconds);
BENCHMARK(LoadRuntimeFigureBuild)->Name("figureLoad/RuntimeFigureBuild")->Apply(InMilliseconds);
BENCHMARK(LoadReadAndUpload)->Name("figureLoad/ReadAndUpload")->Apply(InMilliseconds);
BENCHMARK(LoadEditableFigure)->Name("figureLoad/EditableFigure")->Apply(InMilliseconds);
BENCHMARK(LoadFloatConversion)->Name("figureLoad/FloatConversion")->Apply(InMilliseconds);
BENCHMARK(DrawRuntimeFigure)->Name("drawSubmission/RuntimeFigure")->Apply(InMicroseconds);
BENCHMARK(DrawEditableFigure)->Name("drawSubmission/EditableFigure")->Apply(InMicroseconds);
BENCHMARK(DrawHandWritten)->Name("drawSubmission/HandWritten")->Apply(InMicroseconds);

}  // namespace

int main(int argc, char** argv) {
  // The resource manager mounts the database files under the current directory: an empty one, which
  // also holds the written images.
  char directory[] = "/tmp/trv_figure_bench_XXXXXX";
  // The heap keeps what is freed (no mapped chunks, no trimming): repeated loads then measure reading,
  // converting and uploading rather than the kernel faulting in fresh mappings of a few hundred MB.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  if (mkdtemp(directory) == nullptr || chdir(directory) != 0) return 1;
  int result = 0;
  if (!tarvi::bench::InitializeInterleaved(argc, argv)) {
    result = 1;
  } else {
    {
      // Which OpenGL the figures draw with.
      tarvi::tarviResourceManager::Create();
      tarvi::tarviRenderContext* context = tarvi::tarviRenderContext::CreateInstance(nullptr);
      static int device = 0;
      if (context != nullptr && context->CreateGLContext(&device)) {
        const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        std::printf("GL_RENDERER: %s\n", renderer != nullptr ? renderer : "(none)");
      } else {
        std::printf("GL_RENDERER: no OpenGL 3.3 context\n");
      }
      std::fflush(stdout);
      tarvi::tarviRenderContext::DestroyInstance();
      delete tarvi::tarviResourceManager::Instance();
    }
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(directory);
  return result;
}
