// A writer of version-13 figure images from compiled editable figures, for tests, benchmarks and fuzz
// seeds (the engine only reads figure images). It returns where it put every section so that tests can
// patch single fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "trvcore/figure/figure_image.h"
#include "trvcore/figure/tarviEditableFigure.h"

namespace tarvi::testing {

struct FigureImageOptions {
  // The stored type of each attribute id: kGlFloat (0 counts as float), kGlHalfFloat, kGlShort (value x
  // 32767, rounded) or kGlUnsignedByte (value x 255, rounded, clamped to 0..1). Indices are always stored
  // as UNSIGNED_BYTE palette positions.
  std::array<uint16_t, kAttributeIDCount> storedTypes{};
  // Store every mesh's triangles as one strip (flag bit 0), joined by degenerate triangles that keep the
  // winding.
  bool strips = false;
};

// Offsets of every section from the image start.
struct FigureImageLayout {
  struct Mesh {
    uint64_t record = 0;
    uint64_t vertices = 0;
    uint64_t indices = 0;
    uint64_t palette = 0;
    uint64_t attributes = 0;
  };
  uint64_t header = 0;
  uint64_t skeletonBlob = 0;
  uint64_t animationTable = 0;
  std::vector<uint64_t> animationBlocks;
  uint64_t meshes = 0;
  std::vector<Mesh> meshData;
  uint64_t inverseBinds = 0;
  std::vector<uint64_t> materials;
  uint64_t strings = 0;
  uint64_t lights = 0;
  uint64_t cameras = 0;
};

// Writes the image of figure (UpdateAnimationInfo is called first): the skeleton blob followed by the
// animation table, the base animation's block then one per animation with its name hash at block byte 92,
// the mesh area (records, then each mesh's attributes, vertices, indices and palette), inverse binds,
// materials at the overlapping stride (a material without spare entries gets one), strings, lights and
// cameras, each section 16-byte aligned. A mesh's palette is its own when it has one, else the ascending
// joints its first boneInfluences slots use (boneInfluences: the mesh's, else the most used slots); flag bit
// 1 is imageFlag, bit 3 set for a run of consecutive joints. False with the reason when the figure has no
// compiled skeleton, animations without a base animation, a count past its field, a joint outside the
// palette, or when the image would pass 4 GiB.
bool WriteFigureImage(tarviEditableFigure* figure, const FigureImageOptions& options,
                      std::vector<uint8_t>* out, FigureImageLayout* layout, std::string* error);

// IEEE 754 binary16 of a float, rounded to nearest even.
uint16_t FloatToHalf(float value);

// A 16-byte aligned copy of bytes (what a reader loads an image into).
class AlignedImage {
 public:
  explicit AlignedImage(const std::vector<uint8_t>& bytes);
  AlignedImage(const uint8_t* bytes, std::size_t size);
  uint8_t* Data() const { return data_.get(); }
  std::size_t Size() const { return size_; }

 private:
  struct Free {
    void operator()(uint8_t* block) const;
  };
  std::unique_ptr<uint8_t, Free> data_;
  std::size_t size_;
};

}  // namespace tarvi::testing
