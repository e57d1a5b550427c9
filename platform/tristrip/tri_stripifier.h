// Triangle-strip generator: the triangles in vertex-cache order strung into strips, optionally stitched into
// one strip with degenerate triangles, so that the strip's non-degenerate triangles are exactly the input's.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvi {

struct TriStripSettings {
  // Joins all strips into one with repeated indices (degenerate triangles); default on.
  bool stitch_strips = true;
};

// One primitive group: a triangle strip (GL_TRIANGLE_STRIP order: triangle k is (s[k], s[k+1], s[k+2]) for
// even k and (s[k+1], s[k], s[k+2]) for odd k).
struct TriStripGroup {
  std::vector<uint32_t> indices;
};

// Turns a triangle list (three indices per triangle, counter-clockwise or not: the winding of every input
// triangle is kept) into strips. The triangles are first reordered for the post-transform vertex cache,
// then strung into strips across shared edges. Triangles that repeat an index (degenerate ones) draw
// nothing and are left out. With stitching the result is one group (none for an empty input), at most
// 5 indices per input triangle; without it one group per strip, where a strip whose first triangle would be
// drawn reversed is read backwards or, when that does not keep the windings, starts with its first index
// repeated (one leading degenerate triangle). False, with a message, when the index count is not a
// multiple of 3.
bool GenerateTriangleStrips(std::span<const uint32_t> triangle_indices, const TriStripSettings& settings,
                            std::vector<TriStripGroup>* out_groups, std::string* out_error);

// The non-degenerate triangles of a strip, each in its drawn winding, rotated so that its smallest index
// comes first (so that equal triangles compare equal).
std::vector<std::array<uint32_t, 3>> StripTriangles(std::span<const uint32_t> strip);

}  // namespace tarvi
