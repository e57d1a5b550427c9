// BC7 (modes 6, 5 and 1) and unsigned BC6H (mode 11) encoders: endpoints from the principal axis of the
// block's texels, refined by least squares on the chosen indices, quantised to each mode's endpoint bits.
#include "platform/nvtt/bptc_encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "platform/nvtt/level_compressor.h"
#include "platform/os/interrupt_check.h"

namespace tarvi::nvtt::bptc {

// Writes the low field.width bits of value to bits field.offset upward, one bit at a time: bit N
// lives in words_[N / 64] at position N % 64, so a field may straddle the two words (offset 62,
// width 4 touches bits 62 and 63 of word 0 and bits 0 and 1 of word 1). Bits are cleared as well
// as set, so a field can be written again, and bits of value above the width are ignored.
void Block128::set(BitField field, std::uint32_t value) {
  for (unsigned b = 0; b < field.width; ++b) {
    const unsigned bit = field.offset + b;
    const std::uint64_t mask = std::uint64_t{1} << (bit & 63u);
    std::uint64_t& word = words_[bit >> 6];
    if (((value >> b) & 1u) != 0) {
      word |= mask;
    } else {
      word &= ~mask;
    }
  }
}

// Reads a field back bit by bit with the same layout as set, so get(f) returns what set(f, v)
// stored, masked to f.width bits.
std::uint32_t Block128::get(BitField field) const {
  std::uint32_t value = 0;
  for (unsigned b = 0; b < field.width; ++b) {
    const unsigned bit = field.offset + b;
    value |= static_cast<std::uint32_t>((words_[bit >> 6] >> (bit & 63u)) & 1u) << b;
  }
  return value;
}

// Serialises the 128 bits little-endian: byte i holds bits 8i to 8i + 7, so bytes 0 to 7 come from
// words_[0], lowest first.
void Block128::store(std::uint8_t out[16]) const {
  for (unsigned i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(words_[i / 8] >> (8 * (i % 8)));
}

// Rounds a float to the bit pattern of a non-negative half, to nearest with ties to even,
// saturating at 0x7BFF (65504, the largest finite half) rather than producing infinity. Example:
// 1.0 has biased exponent 127, so the half exponent is 15, 13 bits are dropped, kept is 0x400 and
// the result is 15 << 10 = 0x3C00.
std::uint16_t FloatToUnsignedHalf(float value) {
  // Written as a negated comparison so that NaN, which fails every comparison, also lands here.
  if (!(value > 0.0f)) return 0;  // NaN, zeros and negative values
  if (value >= 65504.0f) return 0x7BFF;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const int exponent = static_cast<int>((bits >> 23) & 0xFFu);       // biased by 127
  const std::uint32_t significand = (bits & 0x7FFFFFu) | 0x800000u;  // 24 bits, value = s * 2^(e - 150)
  // Half units: 2^(e - 25) for a normal half of exponent e - 127 + 15 >= 1, 2^-24 below that.
  const int half_exponent = exponent - 127 + 15;
  // A normal half keeps 11 of the 24 significand bits, so 13 are dropped. Below that a half unit
  // is 2^-24 while the float's unit is 2^(e - 150), so 126 - e bits go. Example: 2^-20 has e =
  // 107, so 19 bits are dropped, leaving 16 units of 2^-24.
  const int shift = half_exponent >= 1 ? 13 : 126 - exponent;  // bits of the significand dropped
  // With more than 24 bits dropped the value is under half the smallest subnormal and rounds to 0;
  // the return also keeps every later shift below 32 bits.
  if (shift > 24) return 0;
  std::uint32_t kept = significand >> shift;
  const std::uint32_t rest = significand & ((std::uint32_t{1} << shift) - 1);
  const std::uint32_t half_way = std::uint32_t{1} << (shift - 1);
  // A carry out of the 11 kept bits (kept reaching 0x800) lands in the exponent field when added
  // below, giving the next power of two correctly.
  if (rest > half_way || (rest == half_way && (kept & 1u) != 0)) ++kept;  // may carry into the exponent
  std::uint32_t result = 0;
  if (half_exponent >= 1) {
    // kept still carries the implicit leading bit 0x400, which the exponent field stands for, so
    // it is taken off.
    result = (static_cast<std::uint32_t>(half_exponent) << 10) + (kept - 0x400u);
  } else {
    result = kept;  // a subnormal, or the smallest normal after a carry
  }
  // Keeps the result within the finite non-negative halves.
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(result, 0x7BFFu));
}

namespace {

// Error of a candidate not yet scored: any real error is lower, so the first scored candidate
// always replaces it.
constexpr std::int64_t kNoBlock = std::numeric_limits<std::int64_t>::max();

// Blends two endpoints with a weight out of 64, rounding to nearest. Example: e0 = 0, e1 = 255,
// weight 21 gives (5355 + 32) >> 6 = 84.
int interpolate(int e0, int e1, int weight) {
  return ((64 - weight) * e0 + weight * e1 + 32) >> 6;
}

// Writes 16 indices of `bits` bits from bit `base`, texel 0 (the anchor) one bit shorter.
void setIndices(Block128* block, unsigned base, unsigned bits, const std::uint8_t indices[16]) {
  // Texel i > 0 starts at base + (bits - 1) + bits * (i - 1); with 4-bit indices that is 3 + 15 *
  // 4 = 63 bits in all. indices[0] must fit in bits - 1 bits, which the pack functions ensure by
  // swapping endpoints first.
  block->set({base, bits - 1}, indices[0]);
  for (unsigned i = 1; i < 16; ++i) block->set({base + bits - 1 + bits * (i - 1), bits}, indices[i]);
}

// Mean and principal axis (unit length; zero when the points are all equal) of n points (1..16), channels
// [0, dims) of each. out_residual (when given) receives the points' summed squared distance from that line.
void principalAxis(const float (*points)[4], int n, int dims, float mean[4], float axis[4],
                   double* out_residual = nullptr) {
  // The covariance is the unnormalised sum of products over all points, kept in double, so its
  // trace is the summed squared distance of the points from their mean.
  if (out_residual != nullptr) *out_residual = 0.0;
  for (int c = 0; c < 4; ++c) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += points[i][c];
    mean[c] = c < dims ? sum / static_cast<float>(n) : 0.0f;
    axis[c] = 0.0f;
  }
  double cov[4][4] = {};
  for (int i = 0; i < n; ++i) {
    for (int a = 0; a < dims; ++a) {
      for (int b = 0; b < dims; ++b) {
        cov[a][b] +=
            static_cast<double>(points[i][a] - mean[a]) * static_cast<double>(points[i][b] - mean[b]);
      }
    }
  }
  // Power iteration from the column of the channel that varies most.
  int start = 0;
  for (int c = 1; c < dims; ++c) {
    if (cov[c][c] > cov[start][start]) start = c;
  }
  // No variance at all: every point equals the mean, so the axis stays zero and the residual 0.
  if (!(cov[start][start] > 0.0)) return;
  double v[4] = {};
  for (int c = 0; c < dims; ++c) v[c] = cov[c][start];
  // Eight rounds of power iteration; dividing by the largest component each round keeps the
  // vector's scale bounded without changing its direction.
  for (int iteration = 0; iteration < 8; ++iteration) {
    double w[4] = {};
    double largest = 0.0;
    for (int a = 0; a < dims; ++a) {
      for (int b = 0; b < dims; ++b) w[a] += cov[a][b] * v[b];
      largest = std::max(largest, std::fabs(w[a]));
    }
    if (!(largest > 0.0)) break;
    for (int c = 0; c < dims; ++c) v[c] = w[c] / largest;
  }
  double length = 0.0;
  for (int c = 0; c < dims; ++c) length += v[c] * v[c];
  length = std::sqrt(length);
  // The vector is not normalised during iteration, so along is divided by its squared length
  // below; since the Rayleigh quotient never exceeds the largest eigenvalue, an unconverged axis
  // can only overstate the residual.
  if (!(length > 0.0)) return;
  for (int c = 0; c < dims; ++c) axis[c] = static_cast<float>(v[c] / length);
  if (out_residual != nullptr) {
    // The variance off the line: the trace less the variance along it.
    double along = 0.0, trace = 0.0;
    for (int a = 0; a < dims; ++a) {
      trace += cov[a][a];
      for (int b = 0; b < dims; ++b) along += v[a] * cov[a][b] * v[b];
    }
    *out_residual = std::max(0.0, trace - along / (length * length));
  }
}

// Endpoints along the axis through mean spanning the projections of n points, channels [0, dims), each
// clamped to [0, high].
void axisEndpoints(const float (*points)[4], int n, int dims, float high, float out[2][4]) {
  float mean[4], axis[4];
  principalAxis(points, n, dims, mean, axis);
  // Both extremes start at 0, so the span always includes the mean; with a zero axis both
  // endpoints come out as the mean.
  float low_t = 0.0f, high_t = 0.0f;
  for (int i = 0; i < n; ++i) {
    float t = 0.0f;
    for (int c = 0; c < dims; ++c) t += (points[i][c] - mean[c]) * axis[c];
    low_t = std::min(low_t, t);
    high_t = std::max(high_t, t);
  }
  for (int c = 0; c < 4; ++c) {
    // Channels from dims upward are zeroed, so callers only read channels [0, dims).
    out[0][c] = c < dims ? std::clamp(mean[c] + low_t * axis[c], 0.0f, high) : 0.0f;
    out[1][c] = c < dims ? std::clamp(mean[c] + high_t * axis[c], 0.0f, high) : 0.0f;
  }
}

// Least-squares endpoints of channels [first, first + count) of n points for the given indices (weights /
// 64); false when every point has the same weight. Each endpoint is clamped to [0, high].
bool leastSquares(const float (*points)[4], int n, int first, int count, const std::uint8_t* indices,
                  const int* weights, float high, float out[2][4]) {
  // Solves the 2 x 2 normal equations [a b; b c][E0 E1] = [r0 r1] per channel by Cramer's rule,
  // minimising the squared distance of each point from (1 - t) E0 + t E1. Example: two points with
  // weights 0 and 64 give a = c = 1, b = 0, so E0 and E1 are the points themselves.
  double a = 0.0, b = 0.0, c = 0.0, r0[4] = {}, r1[4] = {};
  for (int i = 0; i < n; ++i) {
    const double t = weights[indices[i]] / 64.0;
    a += (1.0 - t) * (1.0 - t);
    b += (1.0 - t) * t;
    c += t * t;
    for (int ch = first; ch < first + count; ++ch) {
      r0[ch] += (1.0 - t) * points[i][ch];
      r1[ch] += t * points[i][ch];
    }
  }
  const double det = a * c - b * b;
  // If every t is the same, a * c equals b * b and the system has no single solution. Channels
  // outside [first, first + count) of out are left as they were, so callers may fit colour and
  // alpha into one array.
  if (!(det > 1e-6)) return false;
  for (int ch = first; ch < first + count; ++ch) {
    out[0][ch] = std::clamp(static_cast<float>((c * r0[ch] - b * r1[ch]) / det), 0.0f, high);
    out[1][ch] = std::clamp(static_cast<float>((a * r1[ch] - b * r0[ch]) / det), 0.0f, high);
  }
  return true;
}

// The nearest palette entry of each of n texels over channels [first, first + count) (palette entry k =
// interpolate(e0, e1, weights[k])); returns the summed squared error. Ties take the lowest index.
std::int64_t chooseIndices(const int (*texels)[4], int n, int first, int count, const int e0[4],
                           const int e1[4], const int* weights, int levels, std::uint8_t* indices) {
  // Builds the palette once per call (levels is at most 16), then scores each texel against every
  // entry in integer space.
  int palette[16][4];
  for (int k = 0; k < levels; ++k) {
    for (int ch = first; ch < first + count; ++ch) palette[k][ch] = interpolate(e0[ch], e1[ch], weights[k]);
  }
  std::int64_t total = 0;
  for (int i = 0; i < n; ++i) {
    int best = 0;
    int best_error = std::numeric_limits<int>::max();
    for (int k = 0; k < levels; ++k) {
      int error = 0;
      for (int ch = first; ch < first + count; ++ch) {
        const int d = palette[k][ch] - texels[i][ch];
        error += d * d;
      }
      if (error < best_error) {
        best_error = error;
        best = k;
      }
    }
    indices[i] = static_cast<std::uint8_t>(best);
    total += best_error;
  }
  return total;
}

// ---- BC7 mode 6 ----

struct Mode6Block {
  // Each 8-bit endpoint channel decodes as (c << 1) | p, with one p-bit per endpoint shared by all
  // four channels.
  int c[2][4] = {};  // 7-bit endpoints, red, green, blue, alpha
  int p[2] = {};
  std::uint8_t indices[16] = {};
  std::int64_t error = kNoBlock;
};

// Picks the nearest of the 16 palette entries for every texel and stores both the indices and
// their summed squared error in the block.
std::int64_t scoreMode6(const int (*texels)[4], Mode6Block* block) {
  int e[2][4];
  for (int j = 0; j < 2; ++j) {
    for (int ch = 0; ch < 4; ++ch) e[j][ch] = (block->c[j][ch] << 1) | block->p[j];
  }
  block->error = chooseIndices(texels, 16, 0, 4, e[0], e[1], kWeights4, 16, block->indices);
  return block->error;
}

// The best p-bits and 7-bit values for float endpoints; an opaque block keeps alpha 127 with p-bits 1
// (alpha 255).
Mode6Block quantiseMode6(const int (*texels)[4], const float ends[2][4], bool opaque) {
  // Tries each pair of p-bits (bit j of pbits is endpoint j's p-bit) and rounds (v - p) / 2 to 7
  // bits. Example: v = 200 gives c = 100 decoding to 201 with p = 1, and c = 100 decoding to 200
  // with p = 0. Ties keep the earlier candidate.
  Mode6Block best;
  for (int pbits = opaque ? 3 : 0; pbits < 4; ++pbits) {
    Mode6Block candidate;
    for (int j = 0; j < 2; ++j) {
      candidate.p[j] = (pbits >> j) & 1;
      for (int ch = 0; ch < 4; ++ch) {
        candidate.c[j][ch] = std::clamp(
            static_cast<int>(std::lround((ends[j][ch] - static_cast<float>(candidate.p[j])) / 2.0f)), 0, 127);
      }
      // (127 << 1) | 1 = 255, so with pbits 3 an opaque block decodes alpha 255 at every index.
      if (opaque) candidate.c[j][3] = 127;
    }
    if (scoreMode6(texels, &candidate) < best.error) best = candidate;
  }
  return best;
}

// Least-squares refinement passes by quality: none at 0, one at 1, two at 2, four at 3 or more.
int refinementPasses(int quality) {
  return quality <= 0 ? 0 : quality == 1 ? 1 : quality == 2 ? 2 : 4;
}

// Starts from the principal axis, then alternates a least-squares fit on the current indices with
// requantising, stopping as soon as the fit degenerates or the error fails to fall.
Mode6Block encodeMode6(const int (*texels)[4], const float (*points)[4], bool opaque, int quality) {
  float ends[2][4];
  axisEndpoints(points, 16, 4, 255.0f, ends);
  Mode6Block best = quantiseMode6(texels, ends, opaque);
  for (int pass = 0; pass < refinementPasses(quality); ++pass) {
    // leastSquares overwrites ends, so each pass starts from the previous fit.
    if (!leastSquares(points, 16, 0, 4, best.indices, kWeights4, 255.0f, ends)) break;
    const Mode6Block candidate = quantiseMode6(texels, ends, opaque);
    if (candidate.error >= best.error) break;
    best = candidate;
  }
  // At quality 3 a hill climb on single 7-bit values follows; opaque blocks leave alpha fixed at
  // 127. Each accepted step strictly lowers a non-negative integer error, so the loop ends.
  if (quality >= 3) {
    // Each endpoint value one step up or down, kept while it lowers the error.
    for (bool improved = true; improved && best.error > 0;) {
      improved = false;
      for (int j = 0; j < 2; ++j) {
        for (int ch = 0; ch < (opaque ? 3 : 4); ++ch) {
          for (int step : {-1, 1}) {
            Mode6Block candidate = best;
            candidate.c[j][ch] += step;
            if (candidate.c[j][ch] < 0 || candidate.c[j][ch] > 127) continue;
            if (scoreMode6(texels, &candidate) < best.error) {
              best = candidate;
              improved = true;
            }
          }
        }
      }
    }
  }
  return best;
}

void packMode6(Mode6Block block, std::uint8_t out[16]) {
  // Swapping the endpoints and p-bits and taking 15 - k for each index k reads the same palette
  // from the other end, bringing the anchor index below 8. The block is taken by value, so the
  // caller's copy is unchanged.
  if (block.indices[0] >= 8) {  // the anchor's top bit is not stored: swap the endpoints
    for (int ch = 0; ch < 4; ++ch) std::swap(block.c[0][ch], block.c[1][ch]);
    std::swap(block.p[0], block.p[1]);
    for (std::uint8_t& index : block.indices) index = static_cast<std::uint8_t>(15 - index);
  }
  Block128 bits;
  bits.set(Bc7Mode6::kMode, Bc7Mode6::kModeValue);
  const BitField fields[2][4] = {{Bc7Mode6::kR0, Bc7Mode6::kG0, Bc7Mode6::kB0, Bc7Mode6::kA0},
                                 {Bc7Mode6::kR1, Bc7Mode6::kG1, Bc7Mode6::kB1, Bc7Mode6::kA1}};
  for (int j = 0; j < 2; ++j) {
    for (int ch = 0; ch < 4; ++ch) bits.set(fields[j][ch], static_cast<std::uint32_t>(block.c[j][ch]));
  }
  bits.set(Bc7Mode6::kP0, static_cast<std::uint32_t>(block.p[0]));
  bits.set(Bc7Mode6::kP1, static_cast<std::uint32_t>(block.p[1]));
  setIndices(&bits, Bc7Mode6::kIndices, 4, block.indices);
  bits.store(out);
}

// ---- BC7 mode 5 ----

int expand7(int c) {
  // Widens 7 bits to 8 by repeating the top bit as the new low bit: 127 gives 255 and 64 gives
  // 129.
  return (c << 1) | (c >> 6);
}

// The 7-bit value whose expansion is nearest v.
int quantise7(float v) {
  // The scaled rounding can miss the nearest expansion by one step because of the repeated bit, so
  // the neighbours on both sides are compared as well; ties keep the earlier choice.
  const int guess = std::clamp(static_cast<int>(std::lround(v * 127.0f / 255.0f)), 0, 127);
  int best = guess;
  for (int c = std::max(0, guess - 1); c <= std::min(127, guess + 1); ++c) {
    if (std::fabs(static_cast<float>(expand7(c)) - v) < std::fabs(static_cast<float>(expand7(best)) - v))
      best = c;
  }
  return best;
}

// Colour and alpha keep separate indices and separate errors because mode 5 chooses them
// independently.
struct Mode5Block {
  int rotation = 0;
  int c[2][3] = {};  // 7-bit colour endpoints
  int a[2] = {};     // 8-bit alpha endpoints
  std::uint8_t colour_indices[16] = {}, alpha_indices[16] = {};
  std::int64_t colour_error = kNoBlock, alpha_error = kNoBlock;
};

// Scores only channels 0 to 2 against four colour levels; alpha is scored apart in
// scoreMode5Alpha.
std::int64_t scoreMode5Colour(const int (*texels)[4], Mode5Block* block) {
  int e[2][4] = {};
  for (int j = 0; j < 2; ++j) {
    for (int ch = 0; ch < 3; ++ch) e[j][ch] = expand7(block->c[j][ch]);
  }
  block->colour_error = chooseIndices(texels, 16, 0, 3, e[0], e[1], kWeights2, 4, block->colour_indices);
  return block->colour_error;
}

// Scores only channel 3, with the two 8-bit alpha endpoints unexpanded.
std::int64_t scoreMode5Alpha(const int (*texels)[4], Mode5Block* block) {
  const int e0[4] = {0, 0, 0, block->a[0]}, e1[4] = {0, 0, 0, block->a[1]};
  block->alpha_error = chooseIndices(texels, 16, 3, 1, e0, e1, kWeights2, 4, block->alpha_indices);
  return block->alpha_error;
}

// Mode 5 with the given rotation: texels here are already rotated (the channel swapped with alpha sits in
// channel 3).
Mode5Block encodeMode5(const int (*texels)[4], const float (*points)[4], int rotation, int quality) {
  Mode5Block best;
  best.rotation = rotation;
  float ends[2][4];
  axisEndpoints(points, 16, 3, 255.0f, ends);
  for (int j = 0; j < 2; ++j) {
    for (int ch = 0; ch < 3; ++ch) best.c[j][ch] = quantise7(ends[j][ch]);
  }
  scoreMode5Colour(texels, &best);
  // Alpha endpoints start at the block's minimum and maximum alpha.
  int low = 255, high = 0;
  for (int i = 0; i < 16; ++i) {
    low = std::min(low, texels[i][3]);
    high = std::max(high, texels[i][3]);
  }
  best.a[0] = low;
  best.a[1] = high;
  scoreMode5Alpha(texels, &best);
  for (int pass = 0; pass < refinementPasses(quality); ++pass) {
    bool improved = false;
    if (leastSquares(points, 16, 0, 3, best.colour_indices, kWeights2, 255.0f, ends)) {
      Mode5Block candidate = best;
      for (int j = 0; j < 2; ++j) {
        for (int ch = 0; ch < 3; ++ch) candidate.c[j][ch] = quantise7(ends[j][ch]);
      }
      if (scoreMode5Colour(texels, &candidate) < best.colour_error) {
        best = candidate;
        improved = true;
      }
    }
    // With constant alpha every alpha index is 0, so the fit would degenerate and is skipped. The
    // fit writes only ends[.][3], leaving the colour ends alone.
    if (low != high && leastSquares(points, 16, 3, 1, best.alpha_indices, kWeights2, 255.0f, ends)) {
      Mode5Block candidate = best;
      // leastSquares has clamped the ends to [0, 255], so the rounded values stay within 8 bits.
      for (int j = 0; j < 2; ++j) candidate.a[j] = static_cast<int>(std::lround(ends[j][3]));
      if (scoreMode5Alpha(texels, &candidate) < best.alpha_error) {
        best = candidate;
        improved = true;
      }
    }
    if (!improved) break;
  }
  // At quality 3 the hill climb covers the colour endpoints only.
  if (quality >= 3) {
    for (bool improved = true; improved && best.colour_error > 0;) {
      improved = false;
      for (int j = 0; j < 2; ++j) {
        for (int ch = 0; ch < 3; ++ch) {
          for (int step : {-1, 1}) {
            Mode5Block candidate = best;
            candidate.c[j][ch] += step;
            if (candidate.c[j][ch] < 0 || candidate.c[j][ch] > 127) continue;
            if (scoreMode5Colour(texels, &candidate) < best.colour_error) {
              best = candidate;
              improved = true;
            }
          }
        }
      }
    }
  }
  return best;
}

void packMode5(Mode5Block block, std::uint8_t out[16]) {
  // The colour anchor index is stored in one bit, so it must be 0 or 1; colour and alpha are
  // flipped independently with 3 - index.
  if (block.colour_indices[0] >= 2) {
    for (int ch = 0; ch < 3; ++ch) std::swap(block.c[0][ch], block.c[1][ch]);
    for (std::uint8_t& index : block.colour_indices) index = static_cast<std::uint8_t>(3 - index);
  }
  if (block.alpha_indices[0] >= 2) {
    std::swap(block.a[0], block.a[1]);
    for (std::uint8_t& index : block.alpha_indices) index = static_cast<std::uint8_t>(3 - index);
  }
  Block128 bits;
  bits.set(Bc7Mode5::kMode, Bc7Mode5::kModeValue);
  bits.set(Bc7Mode5::kRotation, static_cast<std::uint32_t>(block.rotation));
  const BitField fields[2][3] = {{Bc7Mode5::kR0, Bc7Mode5::kG0, Bc7Mode5::kB0},
                                 {Bc7Mode5::kR1, Bc7Mode5::kG1, Bc7Mode5::kB1}};
  for (int j = 0; j < 2; ++j) {
    for (int ch = 0; ch < 3; ++ch) bits.set(fields[j][ch], static_cast<std::uint32_t>(block.c[j][ch]));
  }
  bits.set(Bc7Mode5::kA0, static_cast<std::uint32_t>(block.a[0]));
  bits.set(Bc7Mode5::kA1, static_cast<std::uint32_t>(block.a[1]));
  setIndices(&bits, Bc7Mode5::kColourIndices, 2, block.colour_indices);
  setIndices(&bits, Bc7Mode5::kAlphaIndices, 2, block.alpha_indices);
  bits.store(out);
}

// A block of one colour: mode 5 reaches every 8-bit colour value exactly at colour index 1 (weight 21) from
// some pair of 7-bit endpoints, and alpha exactly with both 8-bit endpoints equal.
struct SolidPair {
  std::uint8_t c0, c1;
};

// Built once on first use (a function-local static). Each 8-bit value records the first pair,
// lowest c0 then lowest c1, whose blend at colour index 1 gives that value exactly.
const SolidPair* solidPairs() {
  static const auto table = [] {
    std::array<SolidPair, 256> pairs{};
    std::array<bool, 256> found{};
    for (int c0 = 0; c0 < 128; ++c0) {
      for (int c1 = 0; c1 < 128; ++c1) {
        const int v = interpolate(expand7(c0), expand7(c1), kWeights2[1]);
        if (!found[static_cast<std::size_t>(v)]) {
          found[static_cast<std::size_t>(v)] = true;
          pairs[static_cast<std::size_t>(v)] = {static_cast<std::uint8_t>(c0), static_cast<std::uint8_t>(c1)};
        }
      }
    }
    return pairs;
  }();
  return table.data();
}

// Rotation 0, every colour index 1 and every alpha index 0, so packMode5 never swaps; the errors
// are set to 0 rather than scored.
Mode5Block solidMode5(const int rgba[4]) {
  Mode5Block block;
  const SolidPair* pairs = solidPairs();
  for (int ch = 0; ch < 3; ++ch) {
    block.c[0][ch] = pairs[rgba[ch]].c0;
    block.c[1][ch] = pairs[rgba[ch]].c1;
  }
  block.a[0] = block.a[1] = rgba[3];
  for (int i = 0; i < 16; ++i) {
    block.colour_indices[i] = 1;
    block.alpha_indices[i] = 0;
  }
  block.colour_error = block.alpha_error = 0;
  return block;
}

// ---- BC7 mode 1 ----

// The 64 two-subset partitions of BC7 (and BC6H): bit i is the subset of texel i.
constexpr std::uint16_t kPartitions2[64] = {
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80, 0xE800, 0xFFE8,
    0xFF00, 0xFFF0, 0xF000, 0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310, 0x3100, 0x8CCE, 0x088C, 0x3110,
    0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C, 0xAAAA, 0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696,
    0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC, 0x6996, 0xC33C, 0x9966, 0x0660, 0x0272, 0x04E4, 0x4E40, 0x2720,
    0xC936, 0x936C, 0x39C6, 0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22};
// The anchor texel of subset 1 of each two-subset partition (subset 0's anchor is texel 0).
constexpr std::uint8_t kAnchor2[64] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
                                       15, 2,  8,  2,  2,  8,  8,  15, 2,  8,  2,  2,  8,  8,  2,  2,
                                       15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,  2,  15, 15, 6,
                                       6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2,  15};

// A 6-bit endpoint with its p-bit becomes 7 bits and is then widened to 8. Example: c = 63, p = 1
// gives 127, then 255.
int expandMode1(int c, int p) {
  return expand7((c << 1) | p);
}

// The 6-bit value whose expansion with p-bit p is nearest v.
int quantise6(float v, int p) {
  // Scales to the 7-bit range, takes off the p-bit and halves, then checks the neighbours.
  // Example: v = 255, p = 1 gives (127 - 1) / 2 = 63.
  const int guess =
      std::clamp(static_cast<int>(std::lround((v * 127.0f / 255.0f - static_cast<float>(p)) / 2.0f)), 0, 63);
  int best = guess;
  for (int c = std::max(0, guess - 1); c <= std::min(63, guess + 1); ++c) {
    if (std::fabs(static_cast<float>(expandMode1(c, p)) - v)
        < std::fabs(static_cast<float>(expandMode1(best, p)) - v))
      best = c;
  }
  return best;
}

// One subset of a mode 1 block: its texels gathered in texel order.
struct Mode1Subset {
  // Mode 1 shares one p-bit between both endpoints of a subset, so the fit tries p = 0 and p = 1
  // for the whole subset.
  int c[2][3] = {};  // 6-bit endpoints
  int p = 0;         // the subset's shared p-bit
  std::uint8_t indices[16] = {};
  std::int64_t error = kNoBlock;
};

// Eight palette levels (3-bit indices); indices follow the gathered texel order, not block order.
std::int64_t scoreMode1Subset(const int (*texels)[4], int n, Mode1Subset* subset) {
  int e[2][4] = {};
  for (int j = 0; j < 2; ++j) {
    for (int ch = 0; ch < 3; ++ch) e[j][ch] = expandMode1(subset->c[j][ch], subset->p);
  }
  subset->error = chooseIndices(texels, n, 0, 3, e[0], e[1], kWeights3, 8, subset->indices);
  return subset->error;
}

Mode1Subset quantiseMode1Subset(const int (*texels)[4], int n, const float ends[2][4]) {
  Mode1Subset best;
  for (int p = 0; p < 2; ++p) {
    Mode1Subset candidate;
    candidate.p = p;
    for (int j = 0; j < 2; ++j) {
      for (int ch = 0; ch < 3; ++ch) candidate.c[j][ch] = quantise6(ends[j][ch], p);
    }
    if (scoreMode1Subset(texels, n, &candidate) < best.error) best = candidate;
  }
  return best;
}

// The same fit-and-refine scheme as mode 6, without the hill climb.
Mode1Subset fitMode1Subset(const int (*texels)[4], const float (*points)[4], int n, int quality) {
  float ends[2][4];
  axisEndpoints(points, n, 3, 255.0f, ends);
  Mode1Subset best = quantiseMode1Subset(texels, n, ends);
  for (int pass = 0; pass < refinementPasses(quality); ++pass) {
    if (!leastSquares(points, n, 0, 3, best.indices, kWeights3, 255.0f, ends)) break;
    const Mode1Subset candidate = quantiseMode1Subset(texels, n, ends);
    if (candidate.error >= best.error) break;
    best = candidate;
  }
  return best;
}

struct Mode1Block {
  int partition = 0;
  Mode1Subset subsets[2];
  std::int64_t error = kNoBlock;
};

// The texels and points of one subset of a partition, in texel order; returns their count.
int gatherSubset(const int (*values)[4], const float (*points)[4], int partition, int subset,
                 int out_values[16][4], float out_points[16][4]) {
  // Texel i belongs to subset 1 when bit i of the partition mask is set, else to subset 0.
  // packMode1 relies on this same texel order when scattering indices back.
  int n = 0;
  for (int i = 0; i < 16; ++i) {
    if (static_cast<int>((kPartitions2[partition] >> i) & 1u) != subset) continue;
    for (int ch = 0; ch < 4; ++ch) {
      out_values[n][ch] = values[i][ch];
      out_points[n][ch] = points[i][ch];
    }
    ++n;
  }
  return n;
}

// Mode 1 over the partitions whose subsets lie nearest one line each (2 of them at quality 2, 8 above).
Mode1Block encodeMode1(const int (*values)[4], const float (*points)[4], int quality) {
  // Ranks all 64 partitions by the summed off-line residual of their two subsets and fully fits
  // only the best few. The pairs sort by residual, then by partition number on ties.
  std::pair<double, int> ranked[64];
  for (int partition = 0; partition < 64; ++partition) {
    double total = 0.0;
    for (int subset = 0; subset < 2; ++subset) {
      int subset_values[16][4];
      float subset_points[16][4], mean[4], axis[4];
      const int n = gatherSubset(values, points, partition, subset, subset_values, subset_points);
      double residual = 0.0;
      principalAxis(subset_points, n, 3, mean, axis, &residual);
      total += residual;
    }
    ranked[partition] = {total, partition};
  }
  // Two candidates below quality 3, eight at 3.
  const int tried = quality >= 3 ? 8 : 2;
  std::partial_sort(ranked, ranked + tried, ranked + 64);
  Mode1Block best;
  for (int k = 0; k < tried; ++k) {
    Mode1Block candidate;
    candidate.partition = ranked[k].second;
    candidate.error = 0;
    for (int subset = 0; subset < 2; ++subset) {
      int subset_values[16][4];
      float subset_points[16][4];
      const int n = gatherSubset(values, points, candidate.partition, subset, subset_values, subset_points);
      candidate.subsets[subset] = fitMode1Subset(subset_values, subset_points, n, quality);
      candidate.error += candidate.subsets[subset].error;
    }
    if (candidate.error < best.error) best = candidate;
  }
  return best;
}

void packMode1(const Mode1Block& block, std::uint8_t out[16]) {
  const int partition = block.partition;
  Mode1Subset subsets[2] = {block.subsets[0], block.subsets[1]};
  std::uint8_t indices[16];
  int subset_of[16];
  int next[2] = {0, 0};
  // next[s] counts the texels of subset s seen so far, which undoes gatherSubset's ordering.
  for (int i = 0; i < 16; ++i) {
    subset_of[i] = static_cast<int>((kPartitions2[partition] >> i) & 1u);
    indices[i] = subsets[subset_of[i]].indices[next[subset_of[i]]++];
  }
  // Every anchor in kAnchor2 is 2, 6, 8 or 15, so the two anchors never coincide with texel 0.
  const int anchors[2] = {0, kAnchor2[partition]};
  for (int subset = 0; subset < 2; ++subset) {
    // Each anchor index is stored in two bits and must be below 4; flipping to 7 - index applies
    // only to that subset's texels.
    if (indices[anchors[subset]] < 4) continue;  // the anchor's top bit is not stored: swap the endpoints
    for (int ch = 0; ch < 3; ++ch) std::swap(subsets[subset].c[0][ch], subsets[subset].c[1][ch]);
    for (int i = 0; i < 16; ++i) {
      if (subset_of[i] == subset) indices[i] = static_cast<std::uint8_t>(7 - indices[i]);
    }
  }
  Block128 bits;
  bits.set(Bc7Mode1::kMode, Bc7Mode1::kModeValue);
  bits.set(Bc7Mode1::kPartition, static_cast<std::uint32_t>(partition));
  for (int ch = 0; ch < 3; ++ch) {
    for (unsigned k = 0; k < 4; ++k) {
      // Endpoint k of a channel is subset k / 2, endpoint k % 2, giving the order subset 0 first,
      // subset 1 first, subset 0 second, subset 1 second.
      bits.set(Bc7Mode1::endpoint(static_cast<unsigned>(ch), k),
               static_cast<std::uint32_t>(subsets[k / 2].c[k % 2][ch]));
    }
  }
  bits.set(Bc7Mode1::kP0, static_cast<std::uint32_t>(subsets[0].p));
  bits.set(Bc7Mode1::kP1, static_cast<std::uint32_t>(subsets[1].p));
  unsigned position = Bc7Mode1::kIndices;
  for (int i = 0; i < 16; ++i) {
    // 14 texels with 3 bits and 2 anchors with 2 bits fill 46 index bits.
    const unsigned width = i == anchors[0] || i == anchors[1] ? 2 : 3;
    bits.set({position, width}, indices[i]);
    position += width;
  }
  bits.store(out);
}

// ---- BC6H one-region modes 11-14 ----

// Endpoint bits and delta bits (0: the second endpoint is stored whole) of modes 11, 12, 13, 14.
struct RegionMode {
  // value is the mode field, bits the endpoint precision, and delta_bits the width of the second
  // endpoint stored as a signed difference from the first.
  std::uint32_t value;
  int bits, delta_bits;
};
// Mode 11 stores both 10-bit endpoints whole; modes 12, 13 and 14 store an 11-, 12- or 16-bit
// first endpoint and a 9-, 8- or 4-bit delta.
constexpr RegionMode kRegionModes[4] = {{Bc6hMode11::kModeValue, 10, 0},
                                        {Bc6hRegionMode::kMode12Value, 11, 9},
                                        {Bc6hRegionMode::kMode13Value, 12, 8},
                                        {Bc6hRegionMode::kMode14Value, 16, 4}};

// Maps an endpoint onto 16 bits: 0 stays 0, the top code becomes 0xFFFF, and other codes land at
// the centre of their span. Example: 10 bits, e = 512 gives (33554432 + 32768) >> 10 = 32800. At
// 16 bits the value is already in range.
int unquantise(int e, int bits) {
  if (bits >= 15) return e;
  if (e == 0) return 0;
  if (e == (1 << bits) - 1) return 0xFFFF;
  return ((e << 16) + 0x8000) >> bits;
}

// Scales a 16-bit interpolated value by 31/64 into half bit patterns: 65535 * 31 >> 6 = 31743 =
// 0x7BFF, the largest finite half.
int finishUnsigned(int u) {
  return (u * 31) >> 6;
}

// The endpoint of `bits` bits whose unquantised value is nearest u.
int quantiseEndpoint(float u, int bits) {
  // Inverts unquantise approximately (u * 2^bits / 65536 - 0.5), then compares the neighbours
  // because of the end codes and rounding.
  const int top = (1 << bits) - 1;
  const int guess =
      std::clamp(static_cast<int>(std::lround(u * static_cast<float>(1 << bits) / 65536.0f - 0.5f)), 0, top);
  int best = guess;
  for (int e = std::max(0, guess - 1); e <= std::min(top, guess + 1); ++e) {
    if (std::fabs(static_cast<float>(unquantise(e, bits)) - u)
        < std::fabs(static_cast<float>(unquantise(best, bits)) - u))
      best = e;
  }
  return best;
}

struct RegionBlock {
  int mode = 0;  // index into kRegionModes
  int e[2][3] = {};
  std::uint8_t indices[16] = {};
  std::int64_t error = kNoBlock;
};

// Whether the second endpoint of every channel lies within the mode's delta of the first, both ways round
// (the anchor may swap them).
bool deltasFit(const RegionBlock& block) {
  // The delta must lie strictly inside (-2^(d-1), 2^(d-1)), one short of the signed range at the
  // negative end, so negating it when the endpoints swap still fits. Example: 4 delta bits allow
  // -7 to 7.
  const int delta_bits = kRegionModes[block.mode].delta_bits;
  if (delta_bits == 0) return true;
  const int limit = 1 << (delta_bits - 1);
  for (int ch = 0; ch < 3; ++ch) {
    const int d = block.e[1][ch] - block.e[0][ch];
    if (d <= -limit || d >= limit) return false;
  }
  return true;
}

// The palette is finished into half bit patterns and compared with the texels' bit patterns, so
// the error is measured in half-pattern steps and summed in 64 bits.
std::int64_t scoreRegion(const int (*halves)[4], RegionBlock* block) {
  const int bits = kRegionModes[block->mode].bits;
  int palette[16][3];
  for (int ch = 0; ch < 3; ++ch) {
    const int u0 = unquantise(block->e[0][ch], bits), u1 = unquantise(block->e[1][ch], bits);
    for (int k = 0; k < 16; ++k) palette[k][ch] = finishUnsigned(interpolate(u0, u1, kWeights4[k]));
  }
  std::int64_t total = 0;
  for (int i = 0; i < 16; ++i) {
    int best = 0;
    std::int64_t best_error = kNoBlock;
    for (int k = 0; k < 16; ++k) {
      std::int64_t error = 0;
      for (int ch = 0; ch < 3; ++ch) {
        const std::int64_t d = palette[k][ch] - halves[i][ch];
        error += d * d;
      }
      if (error < best_error) {
        best_error = error;
        best = k;
      }
    }
    block->indices[i] = static_cast<std::uint8_t>(best);
    total += best_error;
  }
  block->error = total;
  return total;
}

// The mode's endpoints nearest ends; in the delta modes the second endpoint is drawn within the delta's
// reach of the first.
RegionBlock quantiseRegion(const int (*halves)[4], const float ends[2][4], int mode) {
  RegionBlock block;
  block.mode = mode;
  const RegionMode& m = kRegionModes[mode];
  for (int ch = 0; ch < 3; ++ch) {
    block.e[0][ch] = quantiseEndpoint(ends[0][ch], m.bits);
    block.e[1][ch] = quantiseEndpoint(ends[1][ch], m.bits);
    if (m.delta_bits > 0) {
      // The same limit as deltasFit; the second clamp keeps e1 within the endpoint range, and
      // since e0 is in range the result stays within the limit.
      const int limit = (1 << (m.delta_bits - 1)) - 1;
      block.e[1][ch] = std::clamp(block.e[1][ch], block.e[0][ch] - limit, block.e[0][ch] + limit);
      block.e[1][ch] = std::clamp(block.e[1][ch], 0, (1 << m.bits) - 1);
    }
  }
  scoreRegion(halves, &block);
  return block;
}

}  // namespace

// texels holds 16 RGBA texels of 4 bytes each in row order within the block. The errors compared
// below are all summed squared 8-bit errors over the four channels: mode 1 counts only RGB because
// its alpha decodes to 255 and it is tried only on opaque blocks.
void EncodeBc7Block(const std::uint8_t texels[64], int quality, std::uint8_t out[16]) {
  int values[16][4];
  float points[16][4];
  bool opaque = true, alpha_constant = true;
  for (int i = 0; i < 16; ++i) {
    for (int ch = 0; ch < 4; ++ch) {
      values[i][ch] = texels[i * 4 + ch];
      points[i][ch] = static_cast<float>(values[i][ch]);
    }
    opaque = opaque && values[i][3] == 255;
    alpha_constant = alpha_constant && values[i][3] == values[0][3];
  }
  bool solid = true;
  for (int i = 1; i < 16; ++i) {
    for (int ch = 0; ch < 4; ++ch) solid = solid && values[i][ch] == values[0][ch];
  }
  // One colour throughout: mode 5 encodes it exactly, so no search is run.
  if (solid) {
    packMode5(solidMode5(values[0]), out);
    return;
  }
  const Mode6Block mode6 = encodeMode6(values, points, opaque, quality);
  std::int64_t best_error = mode6.error;
  Mode5Block best5;
  bool use5 = false;
  // Mode 1 (two subsets, no alpha: it decodes to 255) for opaque blocks.
  Mode1Block best1;
  bool use1 = false;
  // Quality 2 and up; the later modes must beat the running best strictly, so on a tie mode 6 wins
  // over mode 1 and mode 1 over mode 5.
  if (opaque && quality >= 2) {
    best1 = encodeMode1(values, points, quality);
    if (best1.error < best_error) {
      best_error = best1.error;
      use1 = true;
    }
  }
  // Mode 5 by rotation: rotation r keeps channel r - 1 (red, green, blue) in the alpha slot.
  const int rotations = quality >= 3 ? 4 : (quality == 2 && !alpha_constant ? 1 : 0);
  for (int rotation = 0; rotation < rotations; ++rotation) {
    int rotated[16][4];
    float rotated_points[16][4];
    for (int i = 0; i < 16; ++i) {
      for (int ch = 0; ch < 4; ++ch) rotated[i][ch] = values[i][ch];
      // Swaps channel rotation - 1 with alpha, so the channel that will decode into alpha is
      // fitted with mode 5's 8-bit alpha endpoints.
      if (rotation > 0) std::swap(rotated[i][rotation - 1], rotated[i][3]);
      for (int ch = 0; ch < 4; ++ch) rotated_points[i][ch] = static_cast<float>(rotated[i][ch]);
    }
    const Mode5Block candidate = encodeMode5(rotated, rotated_points, rotation, quality);
    // An opaque block keeps alpha 255: both endpoints of the channel that decodes into alpha are 255.
    if (opaque) {
      // For rotation r > 0 the original alpha sits in colour channel r - 1, so that channel's
      // endpoints must both be 127, expanding to 255; every blend of two 255s is 255.
      const bool exact = rotation == 0 ? candidate.a[0] == 255 && candidate.a[1] == 255
                                       : expand7(candidate.c[0][rotation - 1]) == 255
                                             && expand7(candidate.c[1][rotation - 1]) == 255;
      if (!exact) continue;
    }
    const std::int64_t error = candidate.colour_error + candidate.alpha_error;
    if (error < best_error) {
      best_error = error;
      best5 = candidate;
      use5 = true;
    }
  }
  // use5 is set only when mode 5 beat the best of modes 6 and 1 at that point, so it takes
  // precedence here.
  if (use5) {
    packMode5(best5, out);
  } else if (use1) {
    packMode1(best1, out);
  } else {
    packMode6(mode6, out);
  }
}

// halves holds 16 texels of three half bit patterns (RGB). Patterns above 0x7BFF become 0x7BFF
// before fitting.
void EncodeBc6hBlock(const std::uint16_t halves[48], int quality, std::uint8_t out[16]) {
  int values[16][4] = {};
  float points[16][4] = {};  // in the interpolation's domain: half bits * 64 / 31
  bool solid = true;
  for (int i = 0; i < 16; ++i) {
    for (int ch = 0; ch < 3; ++ch) {
      values[i][ch] = std::min<int>(halves[i * 3 + ch], 0x7BFF);
      // Scaled by 64/31 into the 16-bit domain that finishUnsigned maps back. Example: 0x3C00
      // (15360) becomes about 31711.
      points[i][ch] = static_cast<float>(values[i][ch]) * (64.0f / 31.0f);
      solid = solid && values[i][ch] == values[0][ch];
    }
  }
  RegionBlock best;
  if (solid) {
    // Mode 14 keeps 16 bits: u = ceil(half * 64 / 31) finishes to the half exactly.
    best.mode = 3;
    for (int ch = 0; ch < 3; ++ch) best.e[0][ch] = best.e[1][ch] = (values[0][ch] * 64 + 30) / 31;
    scoreRegion(values, &best);
  } else {
    float axis_ends[2][4];
    axisEndpoints(points, 16, 3, 65535.0f, axis_ends);
    // Mode 11 at every quality; from quality 2 also the delta modes, which keep more bits of blocks whose
    // ends lie close together.
    for (int mode = 0; mode < (quality >= 2 ? 4 : 1); ++mode) {
      float ends[2][4];
      // Each mode starts again from the principal-axis ends, because leastSquares overwrites ends
      // in place.
      std::memcpy(ends, axis_ends, sizeof(ends));
      RegionBlock fit = quantiseRegion(values, ends, mode);
      for (int pass = 0; pass < refinementPasses(quality); ++pass) {
        if (!leastSquares(points, 16, 0, 3, fit.indices, kWeights4, 65535.0f, ends)) break;
        const RegionBlock candidate = quantiseRegion(values, ends, mode);
        if (candidate.error >= fit.error) break;
        fit = candidate;
      }
      if (quality >= 3) {
        for (bool improved = true; improved && fit.error > 0;) {
          improved = false;
          for (int j = 0; j < 2; ++j) {
            for (int ch = 0; ch < 3; ++ch) {
              for (int step : {-1, 1}) {
                RegionBlock candidate = fit;
                candidate.e[j][ch] += step;
                // A step must stay inside the endpoint range and, in the delta modes, keep the
                // delta inside its limit.
                if (candidate.e[j][ch] < 0 || candidate.e[j][ch] >= (1 << kRegionModes[mode].bits)
                    || !deltasFit(candidate))
                  continue;
                if (scoreRegion(values, &candidate) < fit.error) {
                  fit = candidate;
                  improved = true;
                }
              }
            }
          }
        }
      }
      // Mode 11 has no delta limit and always has a finite error, so best always gets a mode.
      if (deltasFit(fit) && fit.error < best.error) best = fit;
    }
  }
  // The anchor index is stored in 3 bits; swapping negates each delta, which deltasFit has already
  // allowed for.
  if (best.indices[0] >= 8) {
    for (int ch = 0; ch < 3; ++ch) std::swap(best.e[0][ch], best.e[1][ch]);
    for (std::uint8_t& index : best.indices) index = static_cast<std::uint8_t>(15 - index);
  }
  const RegionMode& mode = kRegionModes[best.mode];
  Block128 bits;
  bits.set(Bc6hMode11::kMode, mode.value);
  const BitField base[3] = {Bc6hMode11::kRw, Bc6hMode11::kGw, Bc6hMode11::kBw};
  for (int ch = 0; ch < 3; ++ch) {
    const unsigned c = static_cast<unsigned>(ch);
    // The low 10 bits of the first endpoint go in the base fields; in modes 12 to 14 the higher
    // bits follow separately below.
    bits.set(base[ch], static_cast<std::uint32_t>(best.e[0][ch]) & 0x3FFu);
    if (mode.delta_bits == 0) {
      bits.set(Bc6hRegionMode::second(c, 10), static_cast<std::uint32_t>(best.e[1][ch]));
      continue;
    }
    const int delta = best.e[1][ch] - best.e[0][ch];
    const unsigned delta_bits = static_cast<unsigned>(mode.delta_bits);
    // The delta is stored in two's complement cut to delta_bits. Example: -3 in 4 bits is 0xD.
    bits.set(Bc6hRegionMode::second(c, delta_bits),
             static_cast<std::uint32_t>(delta) & ((1u << delta_bits) - 1));
    // Bits 10 to bits - 1 of the first endpoint, one field each.
    for (int high = 10; high < mode.bits; ++high) {
      bits.set(Bc6hRegionMode::highBit(c, static_cast<unsigned>(mode.bits), static_cast<unsigned>(high)),
               static_cast<std::uint32_t>(best.e[0][ch] >> high) & 1u);
    }
  }
  setIndices(&bits, Bc6hMode11::kIndices, 4, best.indices);
  bits.store(out);
}

namespace {

// Calls encode(block texels, out) for every 4x4 block of a width x height image of texels of T, `per`
// values a texel; texels past the edge repeat the block's own columns and rows.
template <typename T, typename Encode>
std::vector<std::uint8_t> encodeImage(const T* texels, int width, int height, int per, Encode encode) {
  // Returns an empty vector for an empty image; callers read an empty result as interrupted.
  if (width < 1 || height < 1) return {};
  const std::size_t blocks_x = (static_cast<std::size_t>(width) + 3) / 4;
  const std::size_t blocks_y = (static_cast<std::size_t>(height) + 3) / 4;
  // Blocks in row order, 16 bytes each, ceil(width / 4) by ceil(height / 4) of them.
  std::vector<std::uint8_t> out(blocks_x * blocks_y * 16);
  T block[64];
  std::size_t index = 0;
  for (int by = 0; by < height; by += 4) {
    // The stop request is checked once per row of blocks; a stopped encode returns nothing rather
    // than a partial image.
    if (os::StopRequested()) return {};
    const int rows = std::min(4, height - by);
    for (int bx = 0; bx < width; bx += 4, ++index) {
      const int columns = std::min(4, width - bx);
      for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
          // y % rows and x % columns wrap inside the part of the block within the image. Example:
          // width 6 gives the second column of blocks 2 columns, so x = 0, 1, 2, 3 reads columns
          // bx, bx + 1, bx, bx + 1.
          const std::size_t source =
              (static_cast<std::size_t>(by + y % rows) * static_cast<std::size_t>(width)
               + static_cast<std::size_t>(bx + x % columns))
              * static_cast<std::size_t>(per);
          for (int c = 0; c < per; ++c)
            block[(y * 4 + x) * per + c] = texels[source + static_cast<std::size_t>(c)];
        }
      }
      encode(block, out.data() + index * 16);
    }
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> EncodeBc7Image(const std::uint8_t* rgba, int width, int height, int quality) {
  return encodeImage(rgba, width, height, 4, [quality](const std::uint8_t* block, std::uint8_t* out) {
    EncodeBc7Block(block, quality, out);
  });
}

// Each block's RGB floats become unsigned halves; the alpha float is skipped.
std::vector<std::uint8_t> EncodeBc6hImage(const float* rgba, int width, int height, int quality) {
  return encodeImage(rgba, width, height, 4, [quality](const float* block, std::uint8_t* out) {
    std::uint16_t halves[48];
    for (int i = 0; i < 16; ++i) {
      for (int ch = 0; ch < 3; ++ch) halves[i * 3 + ch] = FloatToUnsignedHalf(block[i * 4 + ch]);
    }
    EncodeBc6hBlock(halves, quality, out);
  });
}

namespace {

class BptcCompressor final : public CompressorInterface {
 public:
  // planes is planar: channel ch of texel i is planes[ch * width * height + i].
  bool compress(AlphaMode, int width, int height, int depth, std::span<const float> planes,
                const CompressionOptions& compression, OutputHandler& output,
                std::string* out_error) override {
    auto refuse = [out_error](const char* why) {
      if (out_error != nullptr) *out_error = why;
      return false;
    };
    if (width < 1 || height < 1 || depth != 1) return refuse("BPTC images are 2D");
    const std::size_t texels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (planes.size() < texels * 4) return refuse("fewer texels than the image's size");
    // Out-of-range quality values fall to 0 or 3.
    const int quality = std::clamp(static_cast<int>(compression.quality()), 0, 3);
    std::vector<std::uint8_t> blocks;
    if (compression.format() == Format_BC7) {
      std::vector<std::uint8_t> rgba(texels * 4);
      for (std::size_t i = 0; i < texels; ++i) {
        for (std::size_t ch = 0; ch < 4; ++ch) {
          const float v = planes[ch * texels + i];
          // Clamps to [0, 1] (NaN fails v >= 0 and becomes 0), then scales and rounds. Example:
          // 0.5 gives 127.5, rounded to 128.
          rgba[i * 4 + ch] =
              static_cast<std::uint8_t>(std::lround((v >= 0.0f ? std::min(v, 1.0f) : 0.0f) * 255.0f));
        }
      }
      blocks = EncodeBc7Image(rgba.data(), width, height, quality);
    } else if (compression.format() == Format_BC6) {
      // Only the unsigned variant is encoded; the float pixel type asks for signed BC6H and is
      // refused.
      if (compression.pixelType() == PixelType_Float) return refuse("signed BC6H is not supported");
      std::vector<float> rgba(texels * 4);
      for (std::size_t i = 0; i < texels; ++i) {
        for (std::size_t ch = 0; ch < 4; ++ch) rgba[i * 4 + ch] = planes[ch * texels + i];
      }
      blocks = EncodeBc6hImage(rgba.data(), width, height, quality);
    } else {
      return refuse("not a BPTC format");
    }
    // The size was checked above, so an empty result can only come from a stop request.
    if (blocks.empty()) return refuse("interrupted");
    // The whole image is handed to the output handler in a single write, its size given as an int.
    if (!output.writeData(blocks.data(), static_cast<int>(blocks.size())))
      return refuse("the output handler refused the blocks");
    return true;
  }
};

}  // namespace

std::unique_ptr<CompressorInterface> MakeBptcCompressor() {
  return std::make_unique<BptcCompressor>();
}

}  // namespace tarvi::nvtt::bptc
