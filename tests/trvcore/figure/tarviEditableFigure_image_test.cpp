// The editable figure's figure-image reader: the format's edge cases, failures that leave the figure empty,
// the build by resource name, and round trips figure -> writer -> LoadFigureImage (-> writer again).
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/name_hash.h"
#include "platform/gl/gl_enums.h"
#include "tests/support/figure_image_fixtures.h"
#include "tests/support/figure_image_writer.h"
#include "tests/support/frame_set_sampling.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/scripted_resource.h"
#include "trvcore/figure/figure_image.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

using testing::FigureImageLayout;
using testing::FigureImageOptions;
using testing::ScratchDirectory;
using testing::WriteFigureImage;

// Copies the bytes one for one into a string, zero bytes included, because ScratchDirectory::write
// takes the file's contents as a std::string.
std::string AsText(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The result of one write, patch and load cycle. bytes and layout are the image as written and
// then patched, figure is the freshly loaded figure and ok is what LoadFigureImage returned.
// figure is set even when the load fails, so the failure tests can check that it was left empty.
struct Loaded {
  std::vector<uint8_t> bytes;
  FigureImageLayout layout;
  std::unique_ptr<tarviEditableFigure> figure;
  bool ok = false;
};

// Writes source's image, lets patch change it, and loads it into a new figure from a scratch file.
template <typename Patch>
Loaded WriteAndLoad(tarviEditableFigure& source, const FigureImageOptions& options, Patch patch) {
  // The sampler tests look textures up through tarviResourceManager::Instance() after loading, so
  // the manager is created before anything is written or loaded.
  tarviResourceManager::Create();
  Loaded out;
  std::string error;
  // EXPECT and not ASSERT, since gtest's ASSERT macros only work in functions returning void. A
  // failed write is recorded, and the patch and the load still run on whatever bytes came out.
  EXPECT_TRUE(WriteFigureImage(&source, options, &out.bytes, &out.layout, &error)) << error;
  // The patch runs after the writer and before the file is saved, so it edits exactly the bytes
  // that are loaded. out.bytes keeps the patched copy, and the layout's offsets let a patch find a
  // record without hard-coding positions in the image.
  patch(out.bytes, out.layout);
  ScratchDirectory scratch;
  const std::filesystem::path file = scratch.write("figure.trvf", AsText(out.bytes));
  out.figure = testing::NewFigure();
  // Holds the log output of the load, so that expected format errors do not print. The captured
  // text is never read here.
  testing::LogCapture quiet;
  out.ok = out.figure->LoadFigureImage(file.c_str());
  return out;
}
// The plain case: the writer's image is loaded unchanged, with the default options unless others
// are given.
Loaded WriteAndLoad(tarviEditableFigure& source, const FigureImageOptions& options = {}) {
  return WriteAndLoad(source, options, [](std::vector<uint8_t>&, const FigureImageLayout&) {});
}

// The first offset where two images differ, or -1 when they are equal.
int64_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Scans the common prefix. For a = {1, 2, 3} and b = {1, 2} nothing differs in the first two
  // bytes, so the size check below returns 2, the shorter length.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) return static_cast<int64_t>(i);
  return a.size() == b.size() ? -1 : static_cast<int64_t>(std::min(a.size(), b.size()));
}

// mesh.vertices is indexed in 32-bit words: stride, attribute offsets and the word argument are
// all counted in words. memcpy reinterprets the word as a float without breaking aliasing rules.
// For example, with stride 9, vertex 2 word 3 is element 21.
float Word(const EditableMesh& mesh, uint32_t vertex, uint32_t word) {
  float f;
  std::memcpy(&f, mesh.vertices + vertex * mesh.stride + word, 4);
  return f;
}
// The raw 32-bit word, for the Indices attribute, whose words hold integers (palette positions or
// kJointIndexNone) and not floats.
uint32_t UWord(const EditableMesh& mesh, uint32_t vertex, uint32_t word) {
  return mesh.vertices[vertex * mesh.stride + word];
}
// Widens the triangle list to 32 bits whatever its stored width. It reads 3 × numTriangles entries
// as uint16_t when indexSize is 2 and as uint32_t otherwise.
std::vector<uint32_t> Indices32(const EditableMesh& mesh) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < 3 * mesh.numTriangles; ++i)
    out.push_back(mesh.indexSize == 2 ? static_cast<const uint16_t*>(mesh.indices)[i]
                                      : static_cast<const uint32_t*>(mesh.indices)[i]);
  return out;
}

// ---- Edge cases of the format ----

TEST(EditableFigureImage, OneAnimationLoadsTheBaseAndNamesJointsFromT) {
  auto source = testing::TinyFigure();
  // TinyFigure has only a base animation, so the loaded figure has baseAnimation set and both the
  // named-animation lists empty.
  Loaded l = WriteAndLoad(*source);
  ASSERT_TRUE(l.ok);
  tarviEditableFigure& f = *l.figure;
  ASSERT_TRUE(f.baseAnimation);
  EXPECT_EQ(f.baseAnimation->numFrames, 3);
  EXPECT_TRUE(f.animations.empty());
  EXPECT_TRUE(f.animationNames.empty());
  ASSERT_TRUE(f.skeleton);
  EXPECT_EQ(f.skeleton->jointNames, (std::vector<std::string>{"root"}));
  EXPECT_EQ(f.skeleton->jointNameHashes, (std::vector<uint32_t>{NameHash("root")}));
  EXPECT_EQ(f.skeleton->parents, (std::vector<int32_t>{-1}));
  EXPECT_EQ(f.skeleton->dirty, 1);
  EXPECT_EQ(f.meshNames, (std::vector<std::string>{"tri"}));
  EXPECT_EQ(f.materialNames, (std::vector<std::string>{"matA", "matB"}));
  ASSERT_EQ(f.textureSources.size(), 1u);
  EXPECT_STREQ(f.textureSources[0].path, "tex/stone");
  EXPECT_EQ(f.textureSources[0].normalMap, 0);
  EXPECT_EQ(f.textureSources[0].wrapRepeat, 0);
  ASSERT_EQ(f.inverseBindMatrices.size(), 1u);
  EXPECT_EQ(f.inverseBindMatrices[0].P()[3], -1.0f);
  EXPECT_EQ(f.inverseBindMatrices[0].P()[11], -3.0f);
}

TEST(EditableFigureImage, ThreeAnimationsNameTheirClipsBeforeTheJoints) {
  auto source = testing::TinyFigure();
  // Two named clips together with the base animation make three animation blocks. The loaded
  // figure keeps the base apart, so animations and animationNames list only the two named clips,
  // in the order written.
  source->animations.push_back(testing::TurningClip(*source, 4, 0.2f));
  source->animationNames.emplace_back("wave");
  source->animations.push_back(testing::TurningClip(*source, 5, -0.1f));
  source->animationNames.emplace_back("nod");
  Loaded l = WriteAndLoad(*source);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.figure->animationNames, (std::vector<std::string>{"wave", "nod"}));
  ASSERT_EQ(l.figure->animations.size(), 2u);
  EXPECT_EQ(l.figure->animations[0]->numFrames, 4);
  EXPECT_EQ(l.figure->animations[1]->numFrames, 5);
  EXPECT_EQ(l.figure->skeleton->jointNames, (std::vector<std::string>{"root"}));  // string T + 2
  // The name hashes the writer put at block byte 92.
  uint32_t hash;
  // animationBlocks[2] is the third block: base at 0, "wave" at 1, "nod" at 2. memcpy reads the
  // word because the offset need not be 4-byte aligned.
  std::memcpy(&hash, l.bytes.data() + l.layout.animationBlocks[2] + 92, 4);
  EXPECT_EQ(hash, NameHash("nod"));
}

TEST(EditableFigureImage, HalfPositionAdvancesEightBytes) {
  auto source = testing::TinyFigure();
  // TinyFigure's vertices have 9 words each, so word 9 starts vertex 1 and word 18 starts vertex
  // 2. The stride check further down confirms the 9.
  float* words = reinterpret_cast<float*>(source->meshes[0]->vertices);
  words[9 + 0] = 1.5f;     // vertex 1 Position x
  words[18 + 2] = -0.25f;  // vertex 2 Position z
  FigureImageOptions options;
  // Three half floats take 6 bytes. The offset read next shows that the second attribute starts at
  // byte 8, which is what the test name refers to.
  options.storedTypes[AttributePosition] = kGlHalfFloat;
  Loaded l = WriteAndLoad(*source, options);
  ASSERT_TRUE(l.ok);
  uint16_t texcoordOffset;
  // attributes + 8 is the second attribute record, as in the Indices patch of
  // IndicesGoThroughThePalette. Its 16-bit word at +6 is the offset checked here.
  std::memcpy(&texcoordOffset, l.bytes.data() + l.layout.meshData[0].attributes + 8 + 6, 2);
  EXPECT_EQ(texcoordOffset, 8u);
  const EditableMesh& mesh = *l.figure->meshes[0];
  ASSERT_EQ(mesh.numAttributes, 3u);
  // Back in the figure the position is 3 floats again. Offsets and stride count words: position 3,
  // Texcoord0 from word 3 for 2 words, the third attribute from word 5 for 4 words, 3 + 2 + 4 = 9.
  EXPECT_EQ(mesh.attributes[0].type, kGlFloat);
  EXPECT_EQ(mesh.attributes[0].components, 3u);
  EXPECT_EQ(mesh.attributes[1].offset, 3u);  // words
  EXPECT_EQ(mesh.attributes[2].offset, 5u);
  EXPECT_EQ(mesh.stride, 9u);
  EXPECT_EQ(Word(mesh, 1, 0), 1.5f);
  EXPECT_EQ(Word(mesh, 2, 2), -0.25f);
  // Texcoord0 of vertex 2 reading 0.5 and 1.0 shows that the reader took it from byte 8 of the
  // stored vertex, not from byte 6 right after the halves.
  EXPECT_EQ(Word(mesh, 2, 3), 0.5f);  // Texcoord0 read past the 8 bytes
  EXPECT_EQ(Word(mesh, 2, 4), 1.0f);
}

// Ten joints in a chain "j0".."j9", each one unit above its parent.
std::unique_ptr<tarviEditableFigure> ChainFigure(int joints) {
  auto figure = testing::NewFigure();
  for (int j = 0; j < joints; ++j) {
    Joint pose;
    if (j > 0) pose.translation = Vec<3>(0, 1, 0);
    // Parent j - 1 makes joint 0 a root (parent -1) and puts every other joint under the one
    // before it. The third argument is true only for joint 3, and IndicesGoThroughThePalette reads
    // it back as joint 3's noScaleCompensation bit.
    figure->AddJoint(j - 1, pose, j == 3, ("j" + std::to_string(j)).c_str());
  }
  // Every mesh appended in these tests names this material "paint".
  testing::AppendMaterial(*figure, "paint", 3, {{"DiffuseColor", 4, {0, 0, 0, 0}}}, {}, 2);
  return figure;
}

TEST(EditableFigureImage, IndicesGoThroughThePalette) {
  auto source = ChainFigure(10);
  const uint32_t n = kJointIndexNone;
  // Three vertices of 7 words each: Position takes 3 and Indices 4. Their joint slots are {9, 7},
  // {7, 9}, {9, 7}, and only joints 7 and 9 are used, so the palette comes out as {7, 9}.
  testing::AppendMesh(*source, "skin", "paint", {AttributePosition, AttributeIndices},
                      {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
                      {9, 7, n, n, 7, 9, n, n, 9, 7, n, n}, {0, 1, 2});
  // The Indices attribute stored with 2 components (4 bytes padded, as the writer lays out 4 of them).
  Loaded l = WriteAndLoad(*source, {}, [](std::vector<uint8_t>& b, const FigureImageLayout& layout) {
    const uint16_t two = 2;
    // attributes + 8 is the Indices record, and its word at +2 holds the component count. Setting
    // it to 2 is what makes boneInfluences read 2.
    std::memcpy(b.data() + layout.meshData[0].attributes + 8 + 2, &two, 2);
  });
  ASSERT_TRUE(l.ok);
  const EditableMesh& mesh = *l.figure->meshes[0];
  ASSERT_EQ(mesh.numPaletteJoints, 2u);
  EXPECT_EQ(mesh.palette[0], 7u);
  EXPECT_EQ(mesh.palette[1], 9u);
  EXPECT_EQ(mesh.boneInfluences, 2u);
  EXPECT_EQ(mesh.paletteContiguous, 0);
  const uint32_t joints[4] = {mesh.jointIndices[0], mesh.jointIndices[1], mesh.jointIndices[2],
                              mesh.jointIndices[3]};
  // jointIndices holds skeleton joints and not palette positions. Slots past the two stored
  // components stay kJointIndexNone.
  EXPECT_EQ(std::vector<uint32_t>(joints, joints + 4), (std::vector<uint32_t>{9, 7, n, n}));
  const uint32_t words[4] = {UWord(mesh, 0, 3), UWord(mesh, 0, 4), UWord(mesh, 0, 5), UWord(mesh, 0, 6)};
  // The vertex words keep palette positions. Vertex 0's joints {9, 7} map through palette {7, 9}
  // to {1, 0}, and the two unused slots read kJointIndexNone.
  EXPECT_EQ(std::vector<uint32_t>(words, words + 4), (std::vector<uint32_t>{1, 0, n, n}));
  EXPECT_EQ(mesh.jointIndices[4], 7u);
  EXPECT_EQ(mesh.jointIndices[5], 9u);
  // The skeleton: parents, the scale-compensation bit of joint 3.
  EXPECT_EQ(l.figure->skeleton->parents[5], 4);
  EXPECT_TRUE(l.figure->skeleton->noScaleCompensation[3]);
  EXPECT_FALSE(l.figure->skeleton->noScaleCompensation[4]);
}

TEST(EditableFigureImage, NormalisedTypesReachTheirEnds) {
  auto source = ChainFigure(1);
  // Seven words per vertex: Normal 3, then Color 4. Vertex 0 is normal (-1, 1, 0) with colour (1,
  // 0, 0.5, 1); vertex 1 is normal (0, 0, -1) with colour (0, 1, 1, 0).
  testing::AppendMesh(*source, "m", "paint", {AttributeNormal, AttributeColor},
                      {-1, 1, 0, 1, 0, 0.5f, 1,  //
                       0, 0, -1, 0, 1, 1, 0},
                      {}, {0, 1, 1});
  FigureImageOptions options;
  options.storedTypes[AttributeNormal] = kGlShort;
  options.storedTypes[AttributeColor] = kGlUnsignedByte;
  Loaded l = WriteAndLoad(*source, options);
  ASSERT_TRUE(l.ok);
  int16_t stored;
  std::memcpy(&stored, l.bytes.data() + l.layout.meshData[0].vertices, 2);
  // A signed normalised short stores -1.0 as -32767 and not -32768, so both ends of the range come
  // back as exactly ±1.0, as the reads below check.
  EXPECT_EQ(stored, -32767);
  // Three shorts take 6 bytes and Color starts at byte 8, the same rounding as with half
  // positions. 1.0 is stored as 255.
  EXPECT_EQ(l.bytes[l.layout.meshData[0].vertices + 8], 255);  // Color r of vertex 0
  const EditableMesh& mesh = *l.figure->meshes[0];
  EXPECT_EQ(Word(mesh, 0, 0), -1.0f);
  EXPECT_EQ(Word(mesh, 0, 1), 1.0f);
  EXPECT_EQ(Word(mesh, 0, 3), 1.0f);  // 255
  EXPECT_EQ(Word(mesh, 0, 4), 0.0f);
  // 0.5 × 255 = 127.5 is stored as 128 and read back as 128/255, not as 0.5.
  EXPECT_EQ(Word(mesh, 0, 5), 128.0f / 255.0f);
  EXPECT_EQ(Word(mesh, 1, 2), -1.0f);
}

TEST(EditableFigureImage, MissingComponentsReadAsGlDoes) {
  auto source = ChainFigure(1);
  testing::AppendMesh(*source, "m", "paint", {AttributeColor}, {0.25f, 0.5f, 0.75f, 0.0f}, {}, {});
  // Color stored with 2 FLOAT components.
  Loaded l = WriteAndLoad(*source, {}, [](std::vector<uint8_t>& b, const FigureImageLayout& layout) {
    const uint16_t two = 2;
    // attributes + 2 is the first (and only) attribute record's component count. The reader sees 2
    // of Color's components and fills the rest as GL does: z = 0, w = 1.
    std::memcpy(b.data() + layout.meshData[0].attributes + 2, &two, 2);
  });
  ASSERT_TRUE(l.ok);
  const EditableMesh& mesh = *l.figure->meshes[0];
  EXPECT_EQ(Word(mesh, 0, 0), 0.25f);
  EXPECT_EQ(Word(mesh, 0, 1), 0.5f);
  EXPECT_EQ(Word(mesh, 0, 2), 0.0f);
  EXPECT_EQ(Word(mesh, 0, 3), 1.0f);
  // A sized type the reader does not convert (BYTE) reads 0.
  Loaded other = WriteAndLoad(*source, {}, [](std::vector<uint8_t>& b, const FigureImageLayout& layout) {
    const uint16_t byteType = 0x1400;
    // Overwrites the type word at attributes + 4. Unlike missing components, every component reads
    // 0 here, w included.
    std::memcpy(b.data() + layout.meshData[0].attributes + 4, &byteType, 2);
  });
  ASSERT_TRUE(other.ok);
  for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(Word(*other.figure->meshes[0], 0, c), 0.0f) << c;
}

TEST(EditableFigureImage, IndexWidthFollowsTheVertexCount) {
  // 65535 vertices still fit 16-bit indices. 65536 and 70000 do not, even though 65536's largest
  // index, 65535, would fit in 16 bits: the width follows the vertex count.
  for (const uint32_t count : {65535u, 65536u, 70000u}) {
    auto source = ChainFigure(1);
    std::vector<float> words(3 * std::size_t{count}, 0.0f);
    // Only the last vertex has a non-zero word, so reading it back shows that vertex data reached
    // the far end of the mesh.
    words[3 * (count - 1)] = 1.0f;
    testing::AppendMesh(*source, "big", "paint", {AttributePosition}, words, {}, {0, count - 2, count - 1});
    Loaded l = WriteAndLoad(*source);
    ASSERT_TRUE(l.ok) << count;
    const uint64_t at = l.layout.meshData[0].indices;
    // The third stored index sits at byte 4 when indices are 2 bytes wide and at byte 8 when they
    // are 4 bytes wide.
    if (count <= 0xFFFF) {
      uint16_t last;
      std::memcpy(&last, l.bytes.data() + at + 4, 2);
      EXPECT_EQ(last, count - 1) << count;
    } else {
      uint32_t last;
      std::memcpy(&last, l.bytes.data() + at + 8, 4);
      EXPECT_EQ(last, count - 1) << count;
    }
    const EditableMesh& mesh = *l.figure->meshes[0];
    // Whatever the stored width, the loaded mesh holds 4-byte indices: 3 indices × 4 bytes = 12.
    EXPECT_EQ(mesh.indexSize, 4u);
    EXPECT_EQ(mesh.indexBytes, 12u);
    EXPECT_EQ(Indices32(mesh), (std::vector<uint32_t>{0, count - 2, count - 1})) << count;
    EXPECT_EQ(Word(mesh, count - 1, 0), 1.0f);
  }
}

TEST(EditableFigureImage, LastFrameComesFromTheNextSet) {
  auto source = ChainFigure(2);
  // Eleven frames of two joints. The writer splits them into two frame sets, which is checked from
  // the block bytes next.
  source->baseAnimation = testing::TurningClip(*source, 11, 0.3f);
  Loaded l = WriteAndLoad(*source);
  ASSERT_TRUE(l.ok);
  const uint8_t* block = l.bytes.data() + l.layout.animationBlocks[0];
  const std::span<const uint8_t> span(block, l.bytes.size() - l.layout.animationBlocks[0]);
  ASSERT_EQ(testing::BlockU16(span, 18), 2u) << "frame sets";
  // The 32-bit word at byte 52 is an offset counted from byte 52 itself. The first frame set's
  // four 16-bit info words are read there.
  const std::size_t info = 52 + testing::BlockU32(span, 52);
  EXPECT_EQ(testing::BlockU16(span, info), 0u);
  EXPECT_EQ(testing::BlockU16(span, info + 2), 9u);
  EXPECT_EQ(testing::BlockU16(span, info + 4), 10u);
  EXPECT_EQ(testing::BlockU16(span, info + 6), 0u);

  const EditableAnimation& animation = *l.figure->baseAnimation;
  EXPECT_EQ(animation.numFrames, 11);
  // Frame f is at time f/30, so the last of 11 frames, index 10, gives an endTime of 10/30.
  EXPECT_FLOAT_EQ(animation.period, 1.0f / 30.0f);
  EXPECT_FLOAT_EQ(animation.endTime, 10.0f / 30.0f);
  const std::vector<Joint>& base = l.figure->skeleton->basePose;
  for (uint32_t f = 0; f < 11; ++f) {
    std::vector<Joint> joints;
    std::vector<float> user;
    // Decodes frame f straight from the block bytes with the test sampler. The loaded rotation
    // keys must equal that decoding exactly.
    testing::SampleBlockFrame(span, base, 0, f, 0.0f, &joints, &user);
    for (uint32_t j = 0; j < 2; ++j) {
      const JointTrack& track = animation.jointTracks[j];
      ASSERT_EQ(track.rotationKeys.size(), 11u);
      const AnimKey& key = track.rotationKeys[f];
      EXPECT_FLOAT_EQ(key.time, static_cast<float>(f) / 30.0f);
      for (int c = 0; c < 4; ++c) EXPECT_EQ((&key.x)[c], joints[j].rotation[c]) << f << " " << j;
      // And the clip's own key, within the compiler's tolerance (the sign of a quaternion is free).
      const AnimKey& original = source->baseAnimation->jointTracks[j].rotationKeys[f];
      // q and -q describe the same rotation, so only |dot| is compared with 1.
      const float dot = key.x * original.x + key.y * original.y + key.z * original.z + key.w * original.w;
      EXPECT_NEAR(std::fabs(dot), 1.0f, 1e-3f) << f;
    }
  }
}

TEST(EditableFigureImage, OtherVersionFailsLoggedAndEmpty) {
  auto source = testing::TinyFigure();
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(WriteFigureImage(source.get(), {}, &bytes, nullptr, nullptr));
  // The first byte is changed to another value. The load must fail with ResourceErrorFileVersion.
  bytes[0] = 12;
  ScratchDirectory scratch;
  const auto file = scratch.write("old.trvf", AsText(bytes));
  tarviResourceManager::Create();
  auto figure = testing::NewFigure();
  figure->SetResourceName("old");
  testing::LogCapture log;
  EXPECT_FALSE(figure->LoadFigureImage(file.c_str()));
  EXPECT_EQ(figure->GetErrorCode(), ResourceErrorFileVersion);
  // The resource name set above, "old", prefixes the logged message as "name : message".
  EXPECT_NE(log.text().find("old : " + std::string(ResourceErrorMessage(ResourceErrorFileVersion)) + "\n"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(figure->meshes.empty());
  EXPECT_TRUE(figure->materials.empty());
  EXPECT_FALSE(figure->skeleton);
}

TEST(EditableFigureImage, MissingFileRecordsNothing) {
  tarviResourceManager::Create();
  ScratchDirectory scratch;
  auto figure = testing::NewFigure();
  testing::LogCapture log;
  EXPECT_FALSE(figure->LoadFigureImage((scratch.path() / "none.trvf").c_str()));
  // A file that does not exist is a plain failure: no error code is recorded and the figure stays
  // empty.
  EXPECT_EQ(figure->GetErrorCode(), ResourceErrorNone);
  EXPECT_TRUE(figure->meshes.empty());
  EXPECT_FALSE(figure->skeleton);
}

TEST(EditableFigureImage, UnsoundImageLeavesTheFigureEmptyAndTakesNoTexture) {
  auto source = testing::TinyFigure();
  std::string texture = "tex/never_made_" + std::to_string(::getpid());
  std::strcpy(source->textureSources[0].path, texture.c_str());
  Loaded l = WriteAndLoad(*source, {}, [](std::vector<uint8_t>& b, const FigureImageLayout& layout) {
    // The load is expected to fail before anything is kept. The lists come back empty, and no
    // texture resource exists under the name the material refers to.
    b[layout.meshData[0].record + 54] = 5;  // more bone influences than Indices components
  });
  EXPECT_FALSE(l.ok);
  EXPECT_EQ(l.figure->GetErrorCode(), ResourceErrorInvalidFormat);
  EXPECT_TRUE(l.figure->materials.empty());
  EXPECT_TRUE(l.figure->meshes.empty());
  EXPECT_TRUE(l.figure->textureSources.empty());
  EXPECT_FALSE(l.figure->skeleton);
  EXPECT_EQ(tarviResourceManager::Instance()->FindResource(texture.c_str(), ResourceTypeTexture, 1), nullptr);
}

TEST(EditableFigureImage, SamplersTakeATextureReference) {
  auto source = testing::TinyFigure();
  const std::string name = "tex/made_" + std::to_string(::getpid());
  std::strcpy(source->textureSources[0].path, name.c_str());
  Loaded first = WriteAndLoad(*source);
  ASSERT_TRUE(first.ok);
  const FigureMaterial& material = *first.figure->materials[0];
  // The sampler's texture is the resource registered under the texture source's path, as the
  // FindResource check shows.
  tarviResource* texture = material.Entries()[0].value.sampler.texture;
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture, tarviResourceManager::Instance()->FindResource(name.c_str(), ResourceTypeTexture, 1));
  EXPECT_TRUE(texture->IsBuidEnd());  // built at once (its file is missing here)
  EXPECT_EQ(material.Entries()[0].value.sampler.textureUnit, 0xFFFF);
  EXPECT_EQ(material.Entries()[0].value.sampler.textureSourceIndex, 0u);
  // One reference per holder: the texture made for the first figure holds that figure's only.
  EXPECT_EQ(texture->ReferenceCount(), 1);
  Loaded second = WriteAndLoad(*source);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.figure->materials[0]->Entries()[0].value.sampler.texture, texture);  // found, not made
  EXPECT_EQ(texture->ReferenceCount(), 2);
  second.figure.reset();
  EXPECT_EQ(texture->ReferenceCount(), 1);
  // The record: 48 + 24 x 4 bytes, the copied 136 and 8 zero bytes after them.
  EXPECT_EQ(material.numSpare, 1);
  const auto* raw = reinterpret_cast<const uint8_t*>(&material);
  for (int i = 136; i < 144; ++i) EXPECT_EQ(raw[i], 0) << i;
  first.figure->Clear();
  EXPECT_EQ(texture->ReferenceCount(), 0);
}

TEST(EditableFigureImage, SamplersTakeNoResourceOfAnotherKind) {
  // A texture name carrying another type's extension reaches a registered resource of that type: drawing
  // would wait on it as a texture. The sampler is left without a texture (white).
  tarviResourceManager::Create();
  testing::ScriptRecord record;
  const std::string name = "lib/shader_" + std::to_string(::getpid()) + ".trvs";
  auto shader = std::make_unique<testing::ScriptedResource>(name.c_str(), ResourceTypeShader,
                                                            testing::BuildScript{}, &record);
  ASSERT_TRUE(tarviResourceManager::Instance()->AddResource(shader.get()));
  // Released only after AddResource succeeded. If the ASSERT fails, the unique_ptr still deletes
  // the shader.
  tarviResource* registered = shader.release();  // the registry's now
  auto source = testing::TinyFigure();
  std::strcpy(source->textureSources[0].path, name.c_str());
  Loaded l = WriteAndLoad(*source);
  ASSERT_TRUE(l.ok);
  // The name resolves to a registered shader. The sampler stays null and takes no reference, so
  // the count stays at 1.
  EXPECT_EQ(l.figure->materials[0]->Entries()[0].value.sampler.texture, nullptr);
  EXPECT_EQ(registered->ReferenceCount(), 1);  // the registry's alone
}

TEST(EditableFigureImage, BuildLoadsTheImageOfItsName) {
  tarviResourceManager::Create();
  auto source = testing::TinyFigure();
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(WriteFigureImage(source.get(), {}, &bytes, nullptr, nullptr));
  ScratchDirectory scratch;
  scratch.write("hero.trvf", AsText(bytes));
  // Changed after hero.trvf has been written, so only bad.trvf carries the wrong first byte.
  bytes[0] = 99;
  scratch.write("bad.trvf", AsText(bytes));
  {
    tarviEditableFigure figure;
    figure.SetResourceName((scratch.path() / "hero").c_str());
    // Build looks for the file named by the resource name followed by ".trvf", here hero.trvf in
    // the scratch directory.
    figure.Build();
    EXPECT_TRUE(figure.IsBuidSuccess());
    EXPECT_EQ(figure.NumMeshes(), 1);
    EXPECT_EQ(figure.NumJoints(), 1);
  }
  {
    tarviEditableFigure figure;  // no name: no ".trvf" is looked for
    figure.Build();
    EXPECT_TRUE(figure.IsBuidSuccess());
    EXPECT_EQ(figure.NumMeshes(), 0);
  }
  {
    tarviEditableFigure figure;
    const std::string name = (scratch.path() / "bad").string();
    figure.SetResourceName(name.c_str());
    testing::LogCapture log;
    figure.Build();
    // Even with a wrong version Build reports success. The failure shows only in the error code,
    // the empty figure and the log line prefixed with the full name.
    EXPECT_TRUE(figure.IsBuidSuccess());
    EXPECT_EQ(figure.GetErrorCode(), ResourceErrorFileVersion);
    EXPECT_EQ(figure.NumMeshes(), 0);
    EXPECT_NE(log.text().find(name + " : "), std::string::npos) << log.text();
  }
}

// ---- Round trips ----

// Compares what an image carries of two figures: meshes (within tolerance), materials byte for byte but
// sampler pointers and units, skeleton, inverse binds, names.
void ExpectSameFigure(tarviEditableFigure& a, tarviEditableFigure& b, float tolerance) {
  ASSERT_EQ(a.meshes.size(), b.meshes.size());
  EXPECT_EQ(a.meshNames, b.meshNames);
  for (std::size_t m = 0; m < a.meshes.size(); ++m) {
    const EditableMesh& x = *a.meshes[m];
    const EditableMesh& y = *b.meshes[m];
    EXPECT_EQ(x.nameHash, y.nameHash);
    EXPECT_EQ(x.materialHash, y.materialHash);
    ASSERT_EQ(x.numVertices, y.numVertices);
    ASSERT_EQ(x.numAttributes, y.numAttributes);
    ASSERT_EQ(x.stride, y.stride);
    for (uint32_t i = 0; i < x.numAttributes; ++i) {
      const VertexAttribute& attribute = x.attributes[i];
      EXPECT_EQ(attribute.id, y.attributes[i].id);
      // The Indices words hold palette positions and are not floats. Joints are compared through
      // jointIndices below.
      if (attribute.id == AttributeIndices) continue;
      for (uint32_t v = 0; v < x.numVertices; ++v)
        for (uint32_t c = 0; c < attribute.components; ++c)
          ASSERT_NEAR(Word(x, v, attribute.offset + c), Word(y, v, attribute.offset + c), tolerance)
              << "mesh " << m << " attribute " << i << " vertex " << v << " component " << c;
    }
    EXPECT_EQ(Indices32(x), Indices32(y)) << "mesh " << m;
    // A slot without a joint is stored as palette position 0 (its weight is 0): it reads back as that joint.
    for (uint32_t v = 0; v < x.numVertices && x.jointIndices != nullptr; ++v)
      for (uint32_t s = 0; s < y.boneInfluences; ++s) {
        const uint32_t joint = x.jointIndices[4 * v + s];
        ASSERT_EQ(joint == kJointIndexNone ? y.palette[0] : joint, y.jointIndices[4 * v + s])
            << "mesh " << m << " vertex " << v;
      }
  }
  ASSERT_EQ(a.materials.size(), b.materials.size());
  EXPECT_EQ(a.materialNames, b.materialNames);
  for (std::size_t k = 0; k < a.materials.size(); ++k) {
    // Copies, because numSpare and flags are changed before the byte comparison. memcmp compares
    // the whole struct, padding included.
    FigureMaterial x = *a.materials[k], y = *b.materials[k];
    x.numSpare = y.numSpare = 0;  // a material without spare entries gained one
    // Only the source copy's drawn flag is cleared, so the loaded material must have that bit
    // clear.
    x.flags = static_cast<uint8_t>(x.flags & ~kMaterialFlagDrawn);
    EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << "material head " << k;
    // The entry count comes from the source material. The loop also reads the same number of
    // entries from the loaded one.
    const std::size_t entries = std::size_t{a.materials[k]->numParams} + a.materials[k]->numStates;
    for (std::size_t i = 0; i < entries; ++i) {
      FigureMaterialParam p = a.materials[k]->Entries()[i], q = b.materials[k]->Entries()[i];
      if (p.type == MaterialParamSampler) {
        // The texture pointer and unit are cleared on both copies, so a sampler entry is compared
        // only on what the image stores.
        p.value.sampler.texture = q.value.sampler.texture = nullptr;
        p.value.sampler.textureUnit = q.value.sampler.textureUnit = 0;
      }
      EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0) << "material " << k << " entry " << i;
    }
  }
  ASSERT_TRUE(a.skeleton && b.skeleton);
  EXPECT_EQ(a.skeleton->parents, b.skeleton->parents);
  EXPECT_EQ(a.skeleton->jointNames, b.skeleton->jointNames);
  EXPECT_EQ(a.skeleton->jointNameHashes, b.skeleton->jointNameHashes);
  // A root's bit is not stored (its parent word is 0xFFFF, and it has no parent scale to take): it reads
  // back clear. Every other joint's bit is kept.
  ASSERT_EQ(a.skeleton->noScaleCompensation.size(), b.skeleton->noScaleCompensation.size());
  for (std::size_t j = 0; j < a.skeleton->noScaleCompensation.size(); ++j)
    EXPECT_EQ(a.skeleton->parents[j] >= 0 && a.skeleton->noScaleCompensation[j],
              bool(b.skeleton->noScaleCompensation[j]))
        << "joint " << j;
  ASSERT_EQ(a.skeleton->basePose.size(), b.skeleton->basePose.size());
  // The blob stores the translation's spare float as 1.0: rotation, translation and scale are compared.
  for (std::size_t j = 0; j < a.skeleton->basePose.size(); ++j) {
    const float* p = a.skeleton->basePose[j].P();
    const float* q = b.skeleton->basePose[j].P();
    for (const int i : {0, 1, 2, 3, 4, 5, 6, 8, 9, 10})
      EXPECT_EQ(p[i], q[i]) << "joint " << j << " float " << i;
  }
  ASSERT_EQ(a.inverseBindMatrices.size(), b.inverseBindMatrices.size());
  for (std::size_t j = 0; j < a.inverseBindMatrices.size(); ++j)
    EXPECT_EQ(std::memcmp(a.inverseBindMatrices[j].P(), b.inverseBindMatrices[j].P(), 48), 0) << j;
  EXPECT_EQ(a.animationNames, b.animationNames);
  // Paths are compared over the shorter list only. Callers check the counts where they matter.
  for (std::size_t t = 0; t < a.textureSources.size() && t < b.textureSources.size(); ++t)
    EXPECT_STREQ(a.textureSources[t].path, b.textureSources[t].path);
}

// A figure of ten joints with a mesh in every stored type, skinned to joints 5 and 9 only.
std::unique_ptr<tarviEditableFigure> QuantisedFigure() {
  auto figure = ChainFigure(10);
  const uint32_t n = kJointIndexNone;
  std::vector<float> words;
  std::vector<uint32_t> joints;
  for (int v = 0; v < 6; ++v) {
    const float x = 0.25f * static_cast<float>(v), s = std::sin(0.7f * static_cast<float>(v));
    // Position (half), Normal (short), Color (byte), Texcoord0 (float), Indices, Weights (byte).
    words.insert(words.end(), {x,
                               1.0f - x,
                               0.5f,
                               s,
                               std::cos(0.7f * static_cast<float>(v)),
                               0.0f,  //
                               0.1f * static_cast<float>(v),
                               0.5f,
                               1.0f,
                               0.2f,
                               x,
                               -x,  //
                               0,
                               0,
                               0,
                               0,
                               0.75f,
                               0.25f,
                               0.0f,
                               0.0f});
    // Even vertices put joint 5 first and odd vertices joint 9, always with weights 0.75 and 0.25,
    // so the palette is {5, 9}.
    joints.insert(joints.end(), {v % 2 == 0 ? 5u : 9u, v % 2 == 0 ? 9u : 5u, n, n});
  }
  EditableMesh* mesh = testing::AppendMesh(*figure, "quantised", "paint",
                                           {AttributePosition, AttributeNormal, AttributeColor,
                                            AttributeTexcoord0, AttributeIndices, AttributeWeights},
                                           words, joints, {0, 1, 2, 2, 1, 3, 3, 4, 5, 5, 4, 0});
  // Read back both as the kFigureMeshImageFlag bit of the stored mesh flags and as the loaded
  // mesh's imageFlag.
  mesh->imageFlag = 1;
  figure->baseAnimation = testing::TurningClip(*figure, 6, 0.2f);
  figure->animations.push_back(testing::TurningClip(*figure, 4, -0.3f));
  figure->animationNames.emplace_back("bow");
  return figure;
}

TEST(EditableFigureImageRoundTrip, QuantisedStripFigure) {
  auto source = QuantisedFigure();
  FigureImageOptions options;
  options.storedTypes[AttributePosition] = kGlHalfFloat;
  options.storedTypes[AttributeNormal] = kGlShort;
  options.storedTypes[AttributeColor] = kGlUnsignedByte;
  options.storedTypes[AttributeWeights] = kGlUnsignedByte;
  options.strips = true;
  Loaded l = WriteAndLoad(*source, options);
  ASSERT_TRUE(l.ok);
  // The stored mesh flags at record + 55 must carry both the strip and the image bits.
  uint8_t flags = l.bytes[l.layout.meshData[0].record + 55];
  EXPECT_EQ(flags, kFigureMeshStrip | kFigureMeshImageFlag);
  // Half a step of an unsigned normalised byte, (1/255)/2 = 1/510, plus slack. Short normals round
  // to far less, and half floats for positions up to 1.25 round to under 1/510.
  ExpectSameFigure(*source, *l.figure, 1.0f / 510.0f + 1e-6f);
  const EditableMesh& mesh = *l.figure->meshes[0];
  EXPECT_EQ(mesh.imageFlag, 1);
  // The 12 indices are stored as strips but come back as 4 triangles.
  EXPECT_EQ(mesh.numTriangles, 4u);
  EXPECT_EQ(mesh.numPaletteJoints, 2u);
  EXPECT_EQ(mesh.palette[0], 5u);
  EXPECT_EQ(mesh.palette[1], 9u);
  // Keys within the compiler's tolerance.
  ASSERT_EQ(l.figure->animations.size(), 1u);
  const EditableAnimation& bow = *l.figure->animations[0];
  const EditableAnimation& original = *source->animations[0];
  // The chain has 10 joints. Only x and y of the translation keys are compared, within the
  // compiler's tolerance.
  for (std::size_t j = 0; j < 10; ++j) {
    ASSERT_EQ(bow.jointTracks[j].translationKeys.size(), original.jointTracks[j].translationKeys.size());
    for (std::size_t f = 0; f < original.jointTracks[j].translationKeys.size(); ++f) {
      const AnimKey& p = bow.jointTracks[j].translationKeys[f];
      const AnimKey& q = original.jointTracks[j].translationKeys[f];
      EXPECT_NEAR(p.x, q.x, 1e-3f) << j << " " << f;
      EXPECT_NEAR(p.y, q.y, 1e-3f) << j << " " << f;
    }
  }
  // The loaded figure writes the same image.
  std::vector<uint8_t> again;
  FigureImageLayout layout;
  std::string error;
  ASSERT_TRUE(WriteFigureImage(l.figure.get(), options, &again, &layout, &error)) << error;
  // Rewriting the loaded figure with the same options gives the same quantised bytes. Loading
  // keeps everything the writer reads.
  EXPECT_EQ(FirstDifference(again, l.bytes), -1);
}

class EditableFigureImageArm : public ::testing::Test {
 protected:
  static std::unique_ptr<tarviEditableFigure> LoadArm() {
    tarviResourceManager::Create();
    tarviRenderContext::CreateInstance(nullptr);
    auto figure = testing::NewFigure();
    testing::LogCapture quiet;
    ::testing::internal::CaptureStdout();
    std::string error;
    const bool ok = tarviSceneLoader().LoadModel(TRV_FIXTURES_DIR "/../../examples/assets/scenes/arm.dae",
                                                 figure.get(), &error);
    ::testing::internal::GetCapturedStdout();
    // EXPECT, since this helper returns a value. The test's ASSERT on meshes stops it if the load
    // failed.
    EXPECT_TRUE(ok) << error;
    return figure;
  }
};

TEST_F(EditableFigureImageArm, RoundTrip) {
  auto source = LoadArm();
  ASSERT_FALSE(source->meshes.empty());
  {
    // Lights and cameras are stored (pose pointers null); the editable reader does not load them.
    ASSERT_FALSE(source->lights.empty());
    ASSERT_FALSE(source->cameras.empty());
    std::vector<uint8_t> bytes;
    FigureImageLayout layout;
    ASSERT_TRUE(WriteFigureImage(source.get(), {}, &bytes, &layout, nullptr));
    for (std::size_t i = 0; i < source->lights.size(); ++i) {
      FigureLight light = source->lights[i];
      light.poseMatrix = nullptr;
      // Each light is an 80-byte record written as the light struct with its pose pointer null.
      // The camera record is 40 bytes.
      EXPECT_EQ(std::memcmp(bytes.data() + layout.lights + 80 * i, &light, 80), 0) << i;
    }
    FigureCamera camera = source->cameras[0];
    camera.poseMatrix = nullptr;
    EXPECT_EQ(std::memcmp(bytes.data() + layout.cameras, &camera, 40), 0);
    // The loaded figure gets no lights or cameras, so the source drops them. Otherwise its image
    // would not match the loaded figure's rewrite.
    source->lights.clear();
    source->cameras.clear();
  }
  // User channels (the arm's animated paint colour) are not loaded into an editable figure either: the
  // round trip is made without them, so that writing the loaded figure gives the same bytes.
  ASSERT_GT(source->skeleton->numUserChannels, 0u);
  source->skeleton->userChannels.clear();
  source->skeleton->numUserChannels = 0;
  source->skeleton->dirty = 1;
  source->baseAnimation->userChannelTracks.clear();
  Loaded l = WriteAndLoad(*source);
  ASSERT_TRUE(l.ok);
  // Zero tolerance: with default options the attributes are stored at full width.
  ExpectSameFigure(*source, *l.figure, 0.0f);
  ASSERT_TRUE(l.figure->baseAnimation);
  EXPECT_EQ(l.figure->textureSources.size(), source->textureSources.size());
  std::vector<uint8_t> again;
  std::string error;
  FigureImageLayout layout;
  ASSERT_TRUE(WriteFigureImage(l.figure.get(), {}, &again, &layout, &error)) << error;
  // On a mismatch the offsets of the first block, the meshes and the first material help place the
  // differing byte.
  EXPECT_EQ(FirstDifference(again, l.bytes), -1)
      << "blocks at " << layout.animationBlocks[0] << ", meshes at " << layout.meshes << ", materials at "
      << layout.materials[0];
}

}  // namespace
}  // namespace tarvi
