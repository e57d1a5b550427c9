// PVRTC image decoder and encoder. The encoder starts each block's two colours at the ends of the principal
// axis of its texels, then refines them in passes: with the modulation of every texel a block touches held
// fixed, the block's colours are solved by least squares, quantised, and kept when the exactly decoded
// error over those texels drops; from effort 2 the later passes also try single stored steps of each
// channel. Blocks are refined in four phases by the parity of their coordinates, so no two blocks refined
// together share a texel: the result does not depend on the thread count. The final modulation picks each
// texel's best weight.
#include "platform/pvrtex/pvrtc_block.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/pvrtex/detail/parallel_for.h"

namespace tarvi::pvrtex {
namespace {

using B = PvrtcBlock;

// A colour widened to 5 bits per RGB channel and 4 bits of alpha, with its stored form.
struct Endpoint {
  int c[4] = {0, 0, 0, 15};  // r, g, b (0..31), a (0..15)
  bool opaque = true;
  uint32_t fields[4] = {0, 0, 0, 0};  // stored r, g, b, a (alpha unused when opaque)
};

int widen4to5(int v) {
  return (v << 1) | (v >> 3);
}
int widen3to5(int v) {
  return (v << 2) | (v >> 1);
}
int to8From5(int v) {
  return (v << 3) | (v >> 2);
}
int to8From4(int v) {
  return v * 17;
}

// Stored widths of colour A and B channels, opaque and translucent: {r, g, b, a}.
constexpr int kBitsA[2][4] = {{4, 4, 3, 3}, {5, 5, 4, 0}};  // [opaque]
constexpr int kBitsB[2][4] = {{4, 4, 4, 3}, {5, 5, 5, 0}};

int widenTo5(int v, int bits) {
  return bits == 5 ? v : (bits == 4 ? widen4to5(v) : widen3to5(v));
}

Endpoint makeEndpoint(bool is_b, bool opaque, const int* stored) {
  Endpoint e;
  e.opaque = opaque;
  const int* bits = is_b ? kBitsB[opaque] : kBitsA[opaque];
  for (int ch = 0; ch < 3; ++ch) e.c[ch] = widenTo5(stored[ch], bits[ch]);
  e.c[3] = opaque ? 15 : 2 * stored[3];
  for (int ch = 0; ch < 4; ++ch) e.fields[ch] = static_cast<uint32_t>(stored[ch]);
  return e;
}

// The 8-bit value of a widened channel (alpha: index 3).
int endpoint8(const Endpoint& e, int ch) {
  return ch == 3 ? to8From4(e.c[3]) : to8From5(e.c[ch]);
}

// Nearest stored value of `bits` bits to an 8-bit target, by the value it widens back to.
int nearestStored(float target, int bits, bool alpha) {
  if (alpha) return std::clamp(static_cast<int>(std::lround(target / 34.0f)), 0, 7);  // 8-bit 34 * A
  const int maxq = (1 << bits) - 1;
  const int guess = std::clamp(static_cast<int>(target * static_cast<float>(maxq) / 255.0f), 0, maxq);
  int best = guess;
  float best_d = std::numeric_limits<float>::max();
  for (int q = std::max(0, guess - 1); q <= std::min(maxq, guess + 1); ++q) {
    const float d = std::fabs(static_cast<float>(to8From5(widenTo5(q, bits))) - target);
    if (d < best_d) best_d = d, best = q;
  }
  return best;
}

Endpoint quantise(bool is_b, bool allow_translucent, const float* target) {
  Endpoint best;
  float best_err = std::numeric_limits<float>::max();
  for (int opaque = 1; opaque >= (allow_translucent ? 0 : 1); --opaque) {
    const int* bits = is_b ? kBitsB[opaque] : kBitsA[opaque];
    int stored[4];
    for (int ch = 0; ch < 3; ++ch)
      stored[ch] = nearestStored(std::clamp(target[ch], 0.0f, 255.0f), bits[ch], false);
    stored[3] = opaque ? 0 : nearestStored(std::clamp(target[3], 0.0f, 255.0f), 3, true);
    const Endpoint e = makeEndpoint(is_b, opaque != 0, stored);
    float err = 0;
    for (int ch = 0; ch < (allow_translucent ? 4 : 3); ++ch) {
      const float d = static_cast<float>(endpoint8(e, ch)) - target[ch];
      err += d * d;
    }
    if (err < best_err) best_err = err, best = e;
  }
  return best;
}

// The endpoint one stored step away in channel ch (dir +-1), or false at the end of the range.
bool stepEndpoint(bool is_b, const Endpoint& e, int ch, int dir, Endpoint& out) {
  const int* bits = is_b ? kBitsB[e.opaque] : kBitsA[e.opaque];
  if (ch == 3 && e.opaque) return false;
  int stored[4] = {int(e.fields[0]), int(e.fields[1]), int(e.fields[2]), int(e.fields[3])};
  const int maxq = (1 << (ch == 3 ? 3 : bits[ch])) - 1;
  stored[ch] += dir;
  if (stored[ch] < 0 || stored[ch] > maxq) return false;
  out = makeEndpoint(is_b, e.opaque, stored);
  return true;
}

struct Grid {
  uint32_t width, height;  // texels
  uint32_t bw, bh;         // block size in texels
  uint32_t blocks_x, blocks_y;
  int colour_shift, alpha_shift;  // blend sum (weights total bw * bh) to 8-bit-with-top-bits
  bool with_alpha;
};

Grid makeGrid(const PvrtcImageDesc& d, bool with_alpha) {
  Grid g{};
  g.width = d.width;
  g.height = d.height;
  g.bw = d.two_bpp ? 8 : 4;
  g.bh = 4;
  g.blocks_x = d.width / g.bw;
  g.blocks_y = d.height / g.bh;
  g.colour_shift = d.two_bpp ? 2 : 1;  // sum * 8 / 32 or sum * 8 / 16
  g.alpha_shift = d.two_bpp ? 1 : 0;   // sum * 16 / 32 or sum * 16 / 16
  g.with_alpha = with_alpha;
  return g;
}

// The four blocks a texel blends and their weights (total bw * bh).
struct Taps {
  uint32_t block[4];
  int weight[4];
};

Taps tapsFor(const Grid& g, uint32_t x, uint32_t y) {
  const uint32_t gx = x + g.width - g.bw / 2, gy = y + g.height - g.bh / 2;
  const uint32_t x0 = (gx / g.bw) % g.blocks_x, y0 = (gy / g.bh) % g.blocks_y;
  const uint32_t x1 = (x0 + 1) % g.blocks_x, y1 = (y0 + 1) % g.blocks_y;
  const int fx = static_cast<int>(gx % g.bw), fy = static_cast<int>(gy % g.bh);
  const int bw = static_cast<int>(g.bw), bh = static_cast<int>(g.bh);
  return {{y0 * g.blocks_x + x0, y0 * g.blocks_x + x1, y1 * g.blocks_x + x0, y1 * g.blocks_x + x1},
          {(bw - fx) * (bh - fy), fx * (bh - fy), (bw - fx) * fy, fx * fy}};
}

// A blend sum (weights total bw * bh) widened to 8 bits by repeating its top bits.
int blendTo8(const Grid& g, int sum, int ch) {
  if (ch == 3) {
    sum >>= g.alpha_shift;
    return sum | (sum >> 4);
  }
  sum >>= g.colour_shift;
  return sum | (sum >> 5);
}

// The blended, 8-bit colours A and B at a texel.
void blend(const Grid& g, const Taps& t, const Endpoint* a, const Endpoint* b, int* out_a, int* out_b) {
  for (int ch = 0; ch < 4; ++ch) {
    int sa = 0, sb = 0;
    for (int k = 0; k < 4; ++k)
      sa += t.weight[k] * a[t.block[k]].c[ch], sb += t.weight[k] * b[t.block[k]].c[ch];
    out_a[ch] = blendTo8(g, sa, ch), out_b[ch] = blendTo8(g, sb, ch);
  }
}

// The texels one block blends into, with the other blocks' part of each blend summed once, so that
// candidate colours for the block are scored without re-blending.
struct WindowTexel {
  int other_a[4], other_b[4];
  int own;  // the block's weight in the blend
  const uint8_t* texel;
};
struct Window {
  WindowTexel t[128];  // 2 bw x 2 bh texels, at most 16 x 8
  int count = 0;
};

constexpr int kWeights4bpp[4] = {0, 3, 5, 8};
constexpr int kWeights2bpp[2] = {0, 8};

// Best modulation value of a texel and its squared error.
uint32_t bestModulation(const Grid& g, const int* a8, const int* b8, const uint8_t* texel,
                        uint32_t& out_value) {
  const int* weights = g.bw == 8 ? kWeights2bpp : kWeights4bpp;
  const int count = g.bw == 8 ? 2 : 4;
  const int channels = g.with_alpha ? 4 : 3;
  uint32_t best = std::numeric_limits<uint32_t>::max();
  for (int m = 0; m < count; ++m) {
    uint32_t err = 0;
    for (int ch = 0; ch < channels; ++ch) {
      const int v = (a8[ch] * (8 - weights[m]) + b8[ch] * weights[m] + 4) >> 3;
      const int d = v - texel[ch];
      err += static_cast<uint32_t>(d * d);
    }
    if (err < best) best = err, out_value = static_cast<uint32_t>(m);
  }
  return best;
}

// bestModulation for the refinement's scoring, 4 bpp: the error along A..B is close to a convex parabola
// in the weight, so only the two weights around the texel's projection onto A..B are tried (the final
// modulation still tries all four).
uint32_t nearModulationError(const Grid& g, const int* a8, const int* b8, const uint8_t* texel) {
  if (g.bw == 8) {
    uint32_t m;
    return bestModulation(g, a8, b8, texel, m);
  }
  const int channels = g.with_alpha ? 4 : 3;
  int dot = 0, len = 0;
  for (int ch = 0; ch < channels; ++ch) {
    const int d = b8[ch] - a8[ch];
    dot += (texel[ch] - a8[ch]) * d, len += d * d;
  }
  int first = 0;  // weights kWeights4bpp[first] and [first + 1] bracket 8 * dot / len
  if (len > 0 && dot > 0) first = 8 * dot < 3 * len ? 0 : (8 * dot < 5 * len ? 1 : 2);
  uint32_t best = std::numeric_limits<uint32_t>::max();
  for (int m = first; m <= first + 1; ++m) {
    uint32_t err = 0;
    for (int ch = 0; ch < channels; ++ch) {
      const int v = (a8[ch] * (8 - kWeights4bpp[m]) + b8[ch] * kWeights4bpp[m] + 4) >> 3;
      err += static_cast<uint32_t>((v - texel[ch]) * (v - texel[ch]));
    }
    best = std::min(best, err);
  }
  return best;
}

class Encoder {
 public:
  Encoder(const Grid& g, const uint8_t* rgba)
      : g_(g), rgba_(rgba), a_(g.blocks_x * g.blocks_y), b_(a_.size()), translucent_(a_.size()) {}

  void initialise(uint32_t bx, uint32_t by);
  void refine(uint32_t bx, uint32_t by, int step_rounds);
  void writeBlockRow(uint32_t by, uint8_t* out) const;

 private:
  const uint8_t* texel(uint32_t x, uint32_t y) const { return rgba_ + 4 * (size_t{y} * g_.width + x); }
  void buildWindow(uint32_t bx, uint32_t by, Window& w) const;
  uint64_t windowError(const Window& w, const Endpoint& a, const Endpoint& b, uint64_t limit) const;

  Grid g_;
  const uint8_t* rgba_;
  std::vector<Endpoint> a_, b_;
  // Per block: whether any texel it blends into is translucent; only then may its colours be (they lose
  // a bit of colour precision for their alpha).
  std::vector<uint8_t> translucent_;
};

void Encoder::initialise(uint32_t bx, uint32_t by) {
  const int channels = g_.with_alpha ? 4 : 3;
  const uint32_t n = g_.bw * g_.bh;
  float mean[4] = {0, 0, 0, 255};
  for (int ch = 0; ch < channels; ++ch) mean[ch] = 0;
  for (uint32_t y = 0; y < g_.bh; ++y)
    for (uint32_t x = 0; x < g_.bw; ++x)
      for (int ch = 0; ch < channels; ++ch) mean[ch] += texel(bx * g_.bw + x, by * g_.bh + y)[ch];
  for (int ch = 0; ch < channels; ++ch) mean[ch] /= static_cast<float>(n);
  float cov[4][4] = {};
  for (uint32_t y = 0; y < g_.bh; ++y)
    for (uint32_t x = 0; x < g_.bw; ++x) {
      const uint8_t* t = texel(bx * g_.bw + x, by * g_.bh + y);
      for (int i = 0; i < channels; ++i)
        for (int j = 0; j < channels; ++j) cov[i][j] += (t[i] - mean[i]) * (t[j] - mean[j]);
    }
  int col = 0;
  for (int i = 1; i < channels; ++i)
    if (cov[i][i] > cov[col][col]) col = i;
  float axis[4] = {cov[0][col], cov[1][col], cov[2][col], cov[3][col]};
  for (int it = 0; it < 8; ++it) {
    float w[4] = {}, len = 0;
    for (int i = 0; i < channels; ++i) {
      for (int j = 0; j < channels; ++j) w[i] += cov[i][j] * axis[j];
      len += w[i] * w[i];
    }
    len = std::sqrt(len);
    if (len < 1e-6f) break;
    for (int i = 0; i < channels; ++i) axis[i] = w[i] / len;
  }
  float lo = 0, hi = 0;
  for (uint32_t y = 0; y < g_.bh; ++y)
    for (uint32_t x = 0; x < g_.bw; ++x) {
      const uint8_t* t = texel(bx * g_.bw + x, by * g_.bh + y);
      float p = 0;
      for (int ch = 0; ch < channels; ++ch) p += (t[ch] - mean[ch]) * axis[ch];
      lo = std::min(lo, p), hi = std::max(hi, p);
    }
  float ca[4], cb[4];
  for (int ch = 0; ch < 4; ++ch) ca[ch] = mean[ch] + axis[ch] * lo, cb[ch] = mean[ch] + axis[ch] * hi;
  const uint32_t i = by * g_.blocks_x + bx;
  bool translucent = false;
  if (g_.with_alpha) {
    const uint32_t x_start = bx * g_.bw + g_.width - g_.bw / 2, y_start = by * g_.bh + g_.height - g_.bh / 2;
    for (uint32_t wy = 0; wy < 2 * g_.bh && !translucent; ++wy)
      for (uint32_t wx = 0; wx < 2 * g_.bw && !translucent; ++wx)
        translucent = texel((x_start + wx) % g_.width, (y_start + wy) % g_.height)[3] < 255;
  }
  translucent_[i] = translucent;
  if (!translucent) ca[3] = cb[3] = 255;
  a_[i] = quantise(false, translucent, ca);
  b_[i] = quantise(true, translucent, cb);
}

void Encoder::buildWindow(uint32_t bx, uint32_t by, Window& w) const {
  const uint32_t self = by * g_.blocks_x + bx;
  const uint32_t x_start = bx * g_.bw + g_.width - g_.bw / 2, y_start = by * g_.bh + g_.height - g_.bh / 2;
  w.count = 0;
  for (uint32_t wy = 0; wy < 2 * g_.bh; ++wy)
    for (uint32_t wx = 0; wx < 2 * g_.bw; ++wx) {
      const uint32_t x = (x_start + wx) % g_.width, y = (y_start + wy) % g_.height;
      const Taps taps = tapsFor(g_, x, y);
      WindowTexel& t = w.t[w.count++];
      t = {{0, 0, 0, 0}, {0, 0, 0, 0}, 0, texel(x, y)};
      for (int k = 0; k < 4; ++k) {
        if (taps.block[k] == self) {
          t.own += taps.weight[k];
          continue;
        }
        for (int ch = 0; ch < 4; ++ch) {
          t.other_a[ch] += taps.weight[k] * a_[taps.block[k]].c[ch];
          t.other_b[ch] += taps.weight[k] * b_[taps.block[k]].c[ch];
        }
      }
    }
}

uint64_t Encoder::windowError(const Window& w, const Endpoint& a, const Endpoint& b, uint64_t limit) const {
  uint64_t total = 0;
  for (int i = 0; i < w.count && total < limit; ++i) {
    const WindowTexel& t = w.t[i];
    int a8[4], b8[4];
    for (int ch = 0; ch < 4; ++ch) {
      a8[ch] = blendTo8(g_, t.other_a[ch] + t.own * a.c[ch], ch);
      b8[ch] = blendTo8(g_, t.other_b[ch] + t.own * b.c[ch], ch);
    }
    total += nearModulationError(g_, a8, b8, t.texel);
  }
  return total;
}

void Encoder::refine(uint32_t bx, uint32_t by, int step_rounds) {
  const uint32_t self = by * g_.blocks_x + bx;
  Window window;
  buildWindow(bx, by, window);
  uint64_t current = windowError(window, a_[self], b_[self], std::numeric_limits<uint64_t>::max());
  if (current == 0) return;
  // Least squares for this block's A and B, with every texel's modulation and the other blocks fixed.
  const int* weights = g_.bw == 8 ? kWeights2bpp : kWeights4bpp;
  const float total_weight = static_cast<float>(g_.bw * g_.bh);
  double suu = 0, suv = 0, svv = 0, sur[4] = {}, svr[4] = {};
  const uint32_t x_start = bx * g_.bw + g_.width - g_.bw / 2, y_start = by * g_.bh + g_.height - g_.bh / 2;
  for (uint32_t wy = 0; wy < 2 * g_.bh; ++wy)
    for (uint32_t wx = 0; wx < 2 * g_.bw; ++wx) {
      const uint32_t x = (x_start + wx) % g_.width, y = (y_start + wy) % g_.height;
      const Taps t = tapsFor(g_, x, y);
      int a8[4], b8[4];
      blend(g_, t, a_.data(), b_.data(), a8, b8);
      uint32_t m;
      bestModulation(g_, a8, b8, texel(x, y), m);
      const float mw = static_cast<float>(weights[m]) / 8.0f;
      float own = 0;
      float rest[4] = {0, 0, 0, 0};
      for (int k = 0; k < 4; ++k) {
        const float w = static_cast<float>(t.weight[k]) / total_weight;
        if (t.block[k] == self) {
          own += w;
        } else {
          for (int ch = 0; ch < 4; ++ch)
            rest[ch] += w
                        * ((1 - mw) * static_cast<float>(endpoint8(a_[t.block[k]], ch))
                           + mw * static_cast<float>(endpoint8(b_[t.block[k]], ch)));
        }
      }
      const double u = own * (1 - mw), v = own * mw;
      suu += u * u, suv += u * v, svv += v * v;
      const uint8_t* tx = texel(x, y);
      for (int ch = 0; ch < 4; ++ch) {
        const double r = tx[ch] - rest[ch];
        sur[ch] += u * r, svr[ch] += v * r;
      }
    }
  float ca[4], cb[4];
  const double det = suu * svv - suv * suv;
  for (int ch = 0; ch < 4; ++ch) {
    double va = endpoint8(a_[self], ch), vb = endpoint8(b_[self], ch);
    if (det > 1e-9 * (suu * svv + 1e-12)) {
      va = (sur[ch] * svv - svr[ch] * suv) / det;
      vb = (svr[ch] * suu - sur[ch] * suv) / det;
    } else if (suu > svv && suu > 0) {
      va = (sur[ch] - suv * vb) / suu;
    } else if (svv > 0) {
      vb = (svr[ch] - suv * va) / svv;
    }
    ca[ch] = static_cast<float>(va), cb[ch] = static_cast<float>(vb);
  }
  const bool translucent = translucent_[self] != 0;
  if (!translucent) ca[3] = cb[3] = 255;
  const Endpoint solved_a = quantise(false, translucent, ca), solved_b = quantise(true, translucent, cb);
  const uint64_t solved = windowError(window, solved_a, solved_b, current);
  if (solved < current) {
    current = solved;
    a_[self] = solved_a, b_[self] = solved_b;
  }
  // Single stored steps of each channel of either colour, kept while they lower the error.
  for (int round = 0; round < step_rounds && current > 0; ++round) {
    bool improved = false;
    for (int which = 0; which < 2; ++which)
      for (int ch = 0; ch < (g_.with_alpha ? 4 : 3); ++ch)
        for (int dir = -1; dir <= 1; dir += 2) {
          Endpoint stepped;
          if (!stepEndpoint(which == 1, which ? b_[self] : a_[self], ch, dir, stepped)) continue;
          const uint64_t err = which ? windowError(window, a_[self], stepped, current)
                                     : windowError(window, stepped, b_[self], current);
          if (err < current) {
            current = err;
            (which ? b_[self] : a_[self]) = stepped;
            improved = true;
          }
        }
    if (!improved) break;
  }
}

void Encoder::writeBlockRow(uint32_t by, uint8_t* out) const {
  for (uint32_t bx = 0; bx < g_.blocks_x; ++bx) {
    const uint32_t i = by * g_.blocks_x + bx;
    PvrtcBlock block;
    const Endpoint& a = a_[i];
    const Endpoint& b = b_[i];
    block.set(B::kAOpaque, a.opaque);
    if (a.opaque) {
      block.set(B::kAR5, a.fields[0]), block.set(B::kAG5, a.fields[1]), block.set(B::kAB4, a.fields[2]);
    } else {
      block.set(B::kAR4, a.fields[0]), block.set(B::kAG4, a.fields[1]), block.set(B::kAB3, a.fields[2]);
      block.set(B::kAA3, a.fields[3]);
    }
    block.set(B::kBOpaque, b.opaque);
    if (b.opaque) {
      block.set(B::kBR5, b.fields[0]), block.set(B::kBG5, b.fields[1]), block.set(B::kBB5, b.fields[2]);
    } else {
      block.set(B::kBR4, b.fields[0]), block.set(B::kBG4, b.fields[1]), block.set(B::kBB4, b.fields[2]);
      block.set(B::kBA3, b.fields[3]);
    }
    uint32_t modulation = 0;
    for (uint32_t y = 0; y < g_.bh; ++y)
      for (uint32_t x = 0; x < g_.bw; ++x) {
        const uint32_t tx = bx * g_.bw + x, ty = by * g_.bh + y;
        int a8[4], b8[4];
        blend(g_, tapsFor(g_, tx, ty), a_.data(), b_.data(), a8, b8);
        uint32_t m = 0;
        bestModulation(g_, a8, b8, texel(tx, ty), m);
        modulation |= g_.bw == 8 ? m << (8 * y + x) : m << (2 * (4 * y + x));
      }
    block.set(B::kModulation, modulation);
    block.toBytes(out + 8 * size_t{pvrtcBlockIndex(bx, by, g_.blocks_x, g_.blocks_y)});
  }
}

}  // namespace

PvrtcBlock PvrtcBlock::fromBytes(const uint8_t* in8) {
  PvrtcBlock b;
  for (int i = 7; i >= 0; --i) b.word = (b.word << 8) | in8[i];
  return b;
}

void PvrtcBlock::toBytes(uint8_t* out8) const {
  for (int i = 0; i < 8; ++i) out8[i] = static_cast<uint8_t>(word >> (8 * i));
}

uint32_t pvrtcBlockIndex(uint32_t bx, uint32_t by, uint32_t blocks_x, uint32_t blocks_y) {
  const uint32_t shorter = std::min(blocks_x, blocks_y);
  uint32_t index = 0;
  uint32_t shift = 0;
  for (uint32_t bit = 1; bit < shorter; bit <<= 1, shift += 2) {
    if (by & bit) index |= 1u << shift;
    if (bx & bit) index |= 1u << (shift + 1);
  }
  const uint32_t high = blocks_x > blocks_y ? bx : by;
  return index | ((high / shorter) << shift);
}

bool isValidPvrtcImage(const PvrtcImageDesc& d) {
  auto pow2 = [](uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
  return pow2(d.width) && pow2(d.height) && d.width >= (d.two_bpp ? 16u : 8u) && d.height >= 8u
         && d.width <= 65536 && d.height <= 65536;
}

size_t pvrtcImageBytes(const PvrtcImageDesc& d) {
  return size_t{d.width / (d.two_bpp ? 8u : 4u)} * (d.height / 4u) * 8u;
}

void encodePvrtcImage(const PvrtcImageDesc& desc, const uint8_t* rgba, bool with_alpha, int effort,
                      unsigned threads, uint8_t* out) {
  const Grid g = makeGrid(desc, with_alpha);
  Encoder encoder(g, rgba);
  detail::parallelFor(g.blocks_y, threads, [&](size_t by) {
    for (uint32_t bx = 0; bx < g.blocks_x; ++bx) encoder.initialise(bx, static_cast<uint32_t>(by));
  });
  // Least-squares passes first; single-step searches only in the later passes (taken early, they settle
  // blocks in local minima that the least-squares fits of their neighbours would have left).
  const int passes = effort <= 1 ? 1 : (effort == 2 ? 3 : (effort == 3 ? 4 : 6));
  const int first_step_pass = effort <= 1 ? passes : passes / 2;
  const int step_rounds = effort >= 4 ? 3 : 1;
  for (int pass = 0; pass < passes; ++pass)
    for (uint32_t phase = 0; phase < 4; ++phase) {
      const int rounds = pass >= first_step_pass ? step_rounds : 0;
      const uint32_t px = phase & 1, py = phase >> 1;
      detail::parallelFor(g.blocks_y / 2, threads, [&](size_t row) {
        const uint32_t by = static_cast<uint32_t>(2 * row + py);
        for (uint32_t bx = px; bx < g.blocks_x; bx += 2) encoder.refine(bx, by, rounds);
      });
    }
  detail::parallelFor(g.blocks_y, threads,
                      [&](size_t by) { encoder.writeBlockRow(static_cast<uint32_t>(by), out); });
}

bool decodePvrtcImage(const PvrtcImageDesc& desc, const uint8_t* data, uint8_t* out_rgba) {
  const Grid g = makeGrid(desc, true);
  const size_t count = size_t{g.blocks_x} * g.blocks_y;
  std::vector<Endpoint> a(count), b(count);
  std::vector<uint32_t> modulation(count);
  std::vector<uint8_t> mode(count);
  for (uint32_t by = 0; by < g.blocks_y; ++by)
    for (uint32_t bx = 0; bx < g.blocks_x; ++bx) {
      const PvrtcBlock block =
          PvrtcBlock::fromBytes(data + 8 * size_t{pvrtcBlockIndex(bx, by, g.blocks_x, g.blocks_y)});
      const size_t i = size_t{by} * g.blocks_x + bx;
      const bool a_opaque = block.get(B::kAOpaque) != 0, b_opaque = block.get(B::kBOpaque) != 0;
      const int sa[4] = {
          int(block.get(a_opaque ? B::kAR5 : B::kAR4)), int(block.get(a_opaque ? B::kAG5 : B::kAG4)),
          int(block.get(a_opaque ? B::kAB4 : B::kAB3)), a_opaque ? 0 : int(block.get(B::kAA3))};
      const int sb[4] = {
          int(block.get(b_opaque ? B::kBR5 : B::kBR4)), int(block.get(b_opaque ? B::kBG5 : B::kBG4)),
          int(block.get(b_opaque ? B::kBB5 : B::kBB4)), b_opaque ? 0 : int(block.get(B::kBA3))};
      a[i] = makeEndpoint(false, a_opaque, sa);
      b[i] = makeEndpoint(true, b_opaque, sb);
      modulation[i] = block.get(B::kModulation);
      mode[i] = static_cast<uint8_t>(block.get(B::kModeFlag));
      if (desc.two_bpp && mode[i]) return false;
    }
  for (uint32_t y = 0; y < desc.height; ++y)
    for (uint32_t x = 0; x < desc.width; ++x) {
      int a8[4], b8[4];
      blend(g, tapsFor(g, x, y), a.data(), b.data(), a8, b8);
      const size_t i = size_t{y / g.bh} * g.blocks_x + x / g.bw;
      const uint32_t lx = x % g.bw, ly = y % g.bh;
      int m;
      bool punch = false;
      if (desc.two_bpp) {
        m = ((modulation[i] >> (8 * ly + lx)) & 1) ? 8 : 0;
      } else {
        const uint32_t v = (modulation[i] >> (2 * (4 * ly + lx))) & 3;
        if (mode[i]) {
          constexpr int kPunchWeights[4] = {0, 4, 4, 8};
          m = kPunchWeights[v];
          punch = v == 2;
        } else {
          m = kWeights4bpp[v];
        }
      }
      uint8_t* o = out_rgba + 4 * (size_t{y} * desc.width + x);
      for (int ch = 0; ch < 4; ++ch) o[ch] = static_cast<uint8_t>((a8[ch] * (8 - m) + b8[ch] * m + 4) >> 3);
      if (punch) o[3] = 0;
    }
  return true;
}

}  // namespace tarvi::pvrtex
