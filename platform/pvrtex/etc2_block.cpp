// ETC2 RGB block decoder and encoder. The encoder fits each mode separately (sub-block averages with a
// neighbourhood search for the individual and differential modes, principal-axis splits for T and H, a
// least-squares plane for planar) and keeps the block of least squared error.
#include "platform/pvrtex/etc2_block.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "platform/pvrtex/detail/etc2_block_stats.h"

namespace tarvi::pvrtex {
namespace {

using detail::BlockStats;
using detail::blockStats;

using B = Etc2RgbBlock;

// Intensity modifier tables of the individual and differential modes: {small, large}; the index selects
// +small, +large, -small, -large.
constexpr int kEtc1Modifiers[8][2] = {{2, 8},   {5, 17},  {9, 29},   {13, 42},
                                      {18, 60}, {24, 80}, {33, 106}, {47, 183}};
// Distance table of the T and H modes.
constexpr int kThDistances[8] = {3, 6, 11, 16, 23, 32, 41, 64};

constexpr uint32_t kNoError = std::numeric_limits<uint32_t>::max();

int clamp255(int v) {
  return v < 0 ? 0 : (v > 255 ? 255 : v);
}
int expand4(int v) {
  return v * 17;
}
int expand5(int v) {
  return (v << 3) | (v >> 2);
}
int expand6(int v) {
  return (v << 2) | (v >> 4);
}
int expand7(int v) {
  return (v << 1) | (v >> 6);
}
int signExtend3(uint32_t v) {
  return v >= 4 ? static_cast<int>(v) - 8 : static_cast<int>(v);
}
// kModifiers[table][index]: +small, +large, -small, -large.
constexpr auto kModifiers = [] {
  std::array<std::array<int, 4>, 8> m{};
  for (int t = 0; t < 8; ++t)
    m[t] = {kEtc1Modifiers[t][0], kEtc1Modifiers[t][1], -kEtc1Modifiers[t][0], -kEtc1Modifiers[t][1]};
  return m;
}();
int modifierFor(int table, uint32_t index) {
  return kModifiers[table][index & 3];
}
uint32_t sq(int v) {
  return static_cast<uint32_t>(v * v);
}
uint32_t colourError(const int* a, const int* b) {
  return sq(a[0] - b[0]) + sq(a[1] - b[1]) + sq(a[2] - b[2]);
}

bool overflows(int base5, int delta3) {
  const int sum = base5 + delta3;
  return sum < 0 || sum > 31;
}

// Block pixels as ints, index p = 4y + x (row-major).
struct Pixels {
  int c[16][3];
};

Pixels toPixels(const uint8_t* rgba64) {
  Pixels px;
  for (int p = 0; p < 16; ++p)
    for (int ch = 0; ch < 3; ++ch) px.c[p][ch] = rgba64[4 * p + ch];
  return px;
}

// Pixels of the two sub-blocks: flip 0 splits left | right, flip 1 top / bottom.
struct SubblockIds {
  int ids[2][8];
};
constexpr SubblockIds makeSubblockIds(int flip) {
  SubblockIds s{};
  int n[2] = {0, 0};
  for (int p = 0; p < 16; ++p) {
    const int x = p & 3, y = p >> 2;
    const int sub = flip ? (y >= 2) : (x >= 2);
    s.ids[sub][n[sub]++] = p;
  }
  return s;
}
constexpr SubblockIds kSubblocks[2] = {makeSubblockIds(0), makeSubblockIds(1)};

// ---------------------------------------------------------------------------------------------------
// Individual and differential modes.

// What the error of a sub-block against one base colour needs whatever the table: per texel, with
// e = base - texel, the squared distance |e|^2 and |2 sum(e)|; and the base's channel range.
struct BaseTerms {
  int dist2[8];
  int twice_sum[8];
  int lo, hi;
};

BaseTerms baseTerms(const Pixels& px, const int* ids, const int* base) {
  BaseTerms terms;
  terms.lo = std::min({base[0], base[1], base[2]});
  terms.hi = std::max({base[0], base[1], base[2]});
  for (int i = 0; i < 8; ++i) {
    const int* p = px.c[ids[i]];
    const int e0 = base[0] - p[0], e1 = base[1] - p[1], e2 = base[2] - p[2];
    terms.dist2[i] = e0 * e0 + e1 * e1 + e2 * e2;
    terms.twice_sum[i] = std::abs(2 * (e0 + e1 + e2));
  }
  return terms;
}

// Squared error of a sub-block with the given base and table, each texel taking its best modifier. Once
// the running total reaches `limit` it is returned as it stands (a value >= limit).
uint32_t subblockError(const Pixels& px, const int* ids, const int* base, const BaseTerms& terms, int table,
                       uint32_t limit) {
  const int small = kEtc1Modifiers[table][0], large = kEtc1Modifiers[table][1];
  uint32_t total = 0;
  if (terms.lo - large >= 0 && terms.hi + large <= 255) {
    // No channel clamps, so modifier m adds m (2 sum(e) + 3m) to |e|^2: of +-m the sign that opposes
    // sum(e) is the better one, leaving 3m^2 - m |2 sum(e)| per magnitude. Each texel's term is its
    // squared error, never negative, so the running total only grows.
    const int small3 = 3 * small, large3 = 3 * large;
    for (int i = 0; i < 8; ++i) {
      const int t = terms.twice_sum[i];
      total += static_cast<uint32_t>(terms.dist2[i] + std::min(small * (small3 - t), large * (large3 - t)));
      if (total >= limit) return total;
    }
    return total;
  }
  // Some channel clamps: the four paint colours, channel-major so that the four errors of a texel are
  // computed side by side.
  int cand[3][4];
  for (uint32_t k = 0; k < 4; ++k)
    for (int ch = 0; ch < 3; ++ch) cand[ch][k] = clamp255(base[ch] + modifierFor(table, k));
  for (int i = 0; i < 8; ++i) {
    const int* p = px.c[ids[i]];
    int err[4];
    for (int k = 0; k < 4; ++k) {
      const int d0 = cand[0][k] - p[0], d1 = cand[1][k] - p[1], d2 = cand[2][k] - p[2];
      err[k] = d0 * d0 + d1 * d1 + d2 * d2;
    }
    total += static_cast<uint32_t>(std::min(std::min(err[0], err[1]), std::min(err[2], err[3])));
    if (total >= limit) return total;
  }
  return total;
}

struct SubFit {
  int q[3] = {0, 0, 0};  // quantised base colour (4 or 5 bits per channel)
  int table = 0;
  uint32_t err = kNoError;
};

// Best base colour and table of one sub-block with bases of `bits` bits, each channel kept in [lo, hi].
// The sub-block's mean colour quantised to `bits` bits per channel, each channel kept in [lo, hi].
// sum: the sub-block's channel sums.
void subblockCentre(const int* sum, int bits, const int* lo, const int* hi, int* centre) {
  const int maxq = (1 << bits) - 1;
  for (int ch = 0; ch < 3; ++ch)
    centre[ch] = std::clamp((sum[ch] * maxq + 8 * 255 / 2) / (8 * 255), lo[ch], hi[ch]);
}

// At effort 1 (the centre's best table only) a caller that has no use for a fit of error `limit` or more
// passes that limit: such a fit comes back with an error that is only known to be >= limit.
SubFit fitSubblock(const Pixels& px, const int* ids, const int* sum, int bits, int effort, const int* lo,
                   const int* hi, uint32_t limit = kNoError) {
  const int maxq = (1 << bits) - 1;
  int centre[3];
  subblockCentre(sum, bits, lo, hi, centre);
  const int radius = effort >= 3 ? 1 : 0;
  SubFit best;
  auto tryBase = [&](const int* q, int table) {
    int base[3];
    for (int ch = 0; ch < 3; ++ch) base[ch] = bits == 4 ? expand4(q[ch]) : expand5(q[ch]);
    const uint32_t err = subblockError(px, ids, base, baseTerms(px, ids, base), table, best.err);
    if (err < best.err) {
      best.err = err;
      best.table = table;
      std::copy(q, q + 3, best.q);
    }
  };
  auto searchAround = [&](const int* c, int table) {
    for (int dr = -radius; dr <= radius; ++dr)
      for (int dg = -radius; dg <= radius; ++dg)
        for (int db = -radius; db <= radius; ++db) {
          const int q[3] = {std::clamp(c[0] + dr, lo[0], hi[0]), std::clamp(c[1] + dg, lo[1], hi[1]),
                            std::clamp(c[2] + db, lo[2], hi[2])};
          tryBase(q, table);
        }
    if (effort == 2) {
      for (int ch = 0; ch < 3; ++ch)
        for (int d = -1; d <= 1; d += 2) {
          int q[3] = {c[0], c[1], c[2]};
          q[ch] = std::clamp(q[ch] + d, lo[ch], hi[ch]);
          tryBase(q, table);
        }
    }
  };
  // Every table at the centre first; the neighbourhood search then covers only the tables that fit best
  // (all of them at the highest effort).
  std::array<std::pair<uint32_t, int>, 8> ranked;
  int centre_base[3];
  for (int ch = 0; ch < 3; ++ch) centre_base[ch] = bits == 4 ? expand4(centre[ch]) : expand5(centre[ch]);
  const BaseTerms centre_terms = baseTerms(px, ids, centre_base);
  // Only the `kept` best tables matter (searched around, or at effort 1 the best alone): a table whose
  // error reaches the kept-th smallest so far cannot join them, since ties rank by table. Its error is
  // cut short there; the kept errors themselves are whole, so the ranking of the kept tables is exact.
  const int searched = effort >= 4 ? 8 : (effort == 3 ? 3 : 2);
  const int kept = effort <= 1 ? 1 : searched;
  uint32_t kept_errs[8];  // the smallest errors so far, ascending
  int kept_count = 0;
  for (int table = 0; table < 8; ++table) {
    uint32_t table_limit = kept_count == kept ? kept_errs[kept - 1] : kNoError;
    if (effort <= 1) table_limit = std::min(table_limit, limit);
    const uint32_t err = subblockError(px, ids, centre_base, centre_terms, table, table_limit);
    ranked[table] = {err, table};
    if (kept_count < kept || err < kept_errs[kept - 1]) {
      int at = std::min(kept_count, kept - 1);
      for (; at > 0 && kept_errs[at - 1] > err; --at) kept_errs[at] = kept_errs[at - 1];
      kept_errs[at] = err;
      kept_count = std::min(kept_count + 1, kept);
    }
    if (err < best.err) {
      best.err = err;
      best.table = table;
      std::copy(centre, centre + 3, best.q);
    }
  }
  if (effort <= 1 || best.err == 0) return best;
  std::sort(ranked.begin(), ranked.end());
  for (int r = 0; r < searched; ++r) {
    const int table = ranked[r].second;
    searchAround(centre, table);
    if (effort >= 4 && best.table == table) {
      // Re-centre on the mean of (pixel - chosen modifier): the base that least-squares the assignment.
      int base[3];
      for (int ch = 0; ch < 3; ++ch) base[ch] = bits == 4 ? expand4(best.q[ch]) : expand5(best.q[ch]);
      int unmodified[3] = {0, 0, 0};
      for (int i = 0; i < 8; ++i) {
        const int* p = px.c[ids[i]];
        uint32_t bk = 0, be = kNoError;
        for (uint32_t k = 0; k < 4; ++k) {
          int c[3];
          for (int ch = 0; ch < 3; ++ch) c[ch] = clamp255(base[ch] + modifierFor(table, k));
          const uint32_t e = colourError(c, p);
          if (e < be) be = e, bk = k;
        }
        for (int ch = 0; ch < 3; ++ch) unmodified[ch] += p[ch] - modifierFor(table, bk);
      }
      int c2[3];
      for (int ch = 0; ch < 3; ++ch) {
        const int mean = std::clamp((unmodified[ch] + 4) >> 3, 0, 255);
        c2[ch] = std::clamp((mean * maxq + 127) / 255, lo[ch], hi[ch]);
      }
      if (!std::equal(c2, c2 + 3, centre)) searchAround(c2, table);
    }
  }
  return best;
}

struct Candidate {
  Etc2RgbBlock block;
  uint32_t err = kNoError;
  Etc2Mode mode = Etc2Mode::kIndividual;
};

void writeEtc1Indices(const Pixels& px, int flip, const int base[2][3], const int table[2], Etc2RgbBlock& b) {
  for (int sub = 0; sub < 2; ++sub)
    for (int i = 0; i < 8; ++i) {
      const int p = kSubblocks[flip].ids[sub][i];
      uint32_t bk = 0, be = kNoError;
      for (uint32_t k = 0; k < 4; ++k) {
        int c[3];
        for (int ch = 0; ch < 3; ++ch) c[ch] = clamp255(base[sub][ch] + modifierFor(table[sub], k));
        const uint32_t e = colourError(c, px.c[p]);
        if (e < be) be = e, bk = k;
      }
      b.setPixelIndex(p & 3, p >> 2, bk);
    }
}

void searchEtc1Modes(const Pixels& px, int effort, Candidate& best) {
  // The texel indices are written once, for the block that is best at the end.
  struct Pending {
    bool set = false;
    int flip = 0;
    int base[2][3] = {};
    int tables[2] = {};
  } pending;
  const int lo[3] = {0, 0, 0};
  const int hi4[3] = {15, 15, 15};
  const int hi5[3] = {31, 31, 31};
  for (int flip = 0; flip < 2; ++flip) {
    const int* ids0 = kSubblocks[flip].ids[0];
    const int* ids1 = kSubblocks[flip].ids[1];
    int sum0[3] = {0, 0, 0}, sum1[3] = {0, 0, 0};
    for (int i = 0; i < 8; ++i)
      for (int ch = 0; ch < 3; ++ch) sum0[ch] += px.c[ids0[i]][ch], sum1[ch] += px.c[ids1[i]][ch];
    // Individual: two independent 4-bit bases. A first sub-block that already reaches the best error
    // rules the mode out; otherwise the second has what remains.
    {
      const SubFit s0 = fitSubblock(px, ids0, sum0, 4, effort, lo, hi4, best.err);
      const SubFit s1 =
          s0.err < best.err ? fitSubblock(px, ids1, sum1, 4, effort, lo, hi4, best.err - s0.err) : SubFit{};
      const uint32_t err = s1.err == kNoError ? kNoError : s0.err + s1.err;
      if (err < best.err) {
        Etc2RgbBlock b;
        b.set(B::kIndR1, s0.q[0]);
        b.set(B::kIndG1, s0.q[1]);
        b.set(B::kIndB1, s0.q[2]);
        b.set(B::kIndR2, s1.q[0]);
        b.set(B::kIndG2, s1.q[1]);
        b.set(B::kIndB2, s1.q[2]);
        b.set(B::kTable1, s0.table);
        b.set(B::kTable2, s1.table);
        b.set(B::kDiffBit, 0);
        b.set(B::kFlip, flip);
        const int base[2][3] = {{expand4(s0.q[0]), expand4(s0.q[1]), expand4(s0.q[2])},
                                {expand4(s1.q[0]), expand4(s1.q[1]), expand4(s1.q[2])}};
        const int tables[2] = {s0.table, s1.table};
        pending = {true, flip, {}, {tables[0], tables[1]}};
        std::copy(&base[0][0], &base[0][0] + 6, &pending.base[0][0]);
        best = {b, err, Etc2Mode::kIndividual};
      }
    }
    // Differential: 5-bit bases whose difference fits in [-4, 3] per channel.
    {
      // At effort 1 each base is its sub-block's centre, so whether the pair fits the difference range
      // is known before either is fitted; when it fits, the error bounds apply as in the individual mode.
      bool centres_fit = effort <= 1;
      if (centres_fit) {
        int c0[3], c1[3];
        subblockCentre(sum0, 5, lo, hi5, c0);
        subblockCentre(sum1, 5, lo, hi5, c1);
        for (int ch = 0; ch < 3; ++ch)
          centres_fit = centres_fit && c1[ch] - c0[ch] >= -4 && c1[ch] - c0[ch] <= 3;
      }
      SubFit s0 = fitSubblock(px, ids0, sum0, 5, effort, lo, hi5, centres_fit ? best.err : kNoError);
      if (centres_fit && s0.err >= best.err) continue;
      SubFit s1 = fitSubblock(px, ids1, sum1, 5, effort, lo, hi5, centres_fit ? best.err - s0.err : kNoError);
      bool fits = true;
      for (int ch = 0; ch < 3; ++ch) fits = fits && s1.q[ch] - s0.q[ch] >= -4 && s1.q[ch] - s0.q[ch] <= 3;
      if (!fits) {
        int blo[3], bhi[3];
        for (int ch = 0; ch < 3; ++ch)
          blo[ch] = std::max(0, s0.q[ch] - 4), bhi[ch] = std::min(31, s0.q[ch] + 3);
        const SubFit s1a = fitSubblock(px, ids1, sum1, 5, effort, blo, bhi);
        for (int ch = 0; ch < 3; ++ch)
          blo[ch] = std::max(0, s1.q[ch] - 3), bhi[ch] = std::min(31, s1.q[ch] + 4);
        const SubFit s0b = fitSubblock(px, ids0, sum0, 5, effort, blo, bhi);
        if (static_cast<uint64_t>(s0.err) + s1a.err <= static_cast<uint64_t>(s0b.err) + s1.err) {
          s1 = s1a;
        } else {
          s0 = s0b;
        }
      }
      const uint32_t err = s0.err + s1.err;
      if (err < best.err) {
        Etc2RgbBlock b;
        b.set(B::kDiffR, s0.q[0]);
        b.set(B::kDiffG, s0.q[1]);
        b.set(B::kDiffB, s0.q[2]);
        b.set(B::kDiffDR, static_cast<uint32_t>(s1.q[0] - s0.q[0]) & 7);
        b.set(B::kDiffDG, static_cast<uint32_t>(s1.q[1] - s0.q[1]) & 7);
        b.set(B::kDiffDB, static_cast<uint32_t>(s1.q[2] - s0.q[2]) & 7);
        b.set(B::kTable1, s0.table);
        b.set(B::kTable2, s1.table);
        b.set(B::kDiffBit, 1);
        b.set(B::kFlip, flip);
        const int base[2][3] = {{expand5(s0.q[0]), expand5(s0.q[1]), expand5(s0.q[2])},
                                {expand5(s1.q[0]), expand5(s1.q[1]), expand5(s1.q[2])}};
        const int tables[2] = {s0.table, s1.table};
        pending = {true, flip, {}, {tables[0], tables[1]}};
        std::copy(&base[0][0], &base[0][0] + 6, &pending.base[0][0]);
        best = {b, err, Etc2Mode::kDifferential};
      }
    }
  }
  if (pending.set) writeEtc1Indices(px, pending.flip, pending.base, pending.tables, best.block);
}

// ---------------------------------------------------------------------------------------------------
// T and H modes.

// The four paint colours of a T block (c1 single, c2 with +-d) or an H block (c1 +- d, c2 +- d).
void paintColours(bool h_mode, const int* c1, const int* c2, int d, int out[4][3]) {
  for (int ch = 0; ch < 3; ++ch) {
    if (h_mode) {
      out[0][ch] = clamp255(c1[ch] + d);
      out[1][ch] = clamp255(c1[ch] - d);
      out[2][ch] = clamp255(c2[ch] + d);
      out[3][ch] = clamp255(c2[ch] - d);
    } else {
      out[0][ch] = c1[ch];
      out[1][ch] = clamp255(c2[ch] + d);
      out[2][ch] = c2[ch];
      out[3][ch] = clamp255(c2[ch] - d);
    }
  }
}

uint32_t paintError(const Pixels& px, const int paint[4][3], uint32_t limit) {
  uint32_t total = 0;
  for (int p = 0; p < 16; ++p) {
    uint32_t best = colourError(paint[0], px.c[p]);
    for (int k = 1; k < 4; ++k) best = std::min(best, colourError(paint[k], px.c[p]));
    total += best;
    if (total >= limit) return total;
  }
  return total;
}

int packed444(const int* q) {
  return (q[0] << 8) | (q[1] << 4) | q[2];
}

struct ThFit {
  int q1[3] = {0, 0, 0}, q2[3] = {0, 0, 0};  // 4-bit colours
  int dist = 0;                              // distance index 0..7
  uint32_t err = kNoError;
};

// Error of a T or H candidate over every distance the ordering allows; updates fit when better.
void tryTh(const Pixels& px, bool h_mode, const int* q1, const int* q2, ThFit& fit) {
  const int c1[3] = {expand4(q1[0]), expand4(q1[1]), expand4(q1[2])};
  const int c2[3] = {expand4(q2[0]), expand4(q2[1]), expand4(q2[2])};
  // Per texel, with e = colour - texel: |e|^2 and |2 sum(e)| for both colours. A paint colour c +- d that
  // no channel clamps is at |e|^2 + d (3d -+ 2 sum(e)) from the texel, the better sign leaving
  // |e|^2 + d (3d - |2 sum(e)|); so every distance costs one product per texel and colour.
  int dist1[16], dist2[16], twice1[16], twice2[16];
  for (int p = 0; p < 16; ++p) {
    const int* t = px.c[p];
    const int a0 = c1[0] - t[0], a1 = c1[1] - t[1], a2 = c1[2] - t[2];
    const int b0 = c2[0] - t[0], b1 = c2[1] - t[1], b2 = c2[2] - t[2];
    dist1[p] = a0 * a0 + a1 * a1 + a2 * a2;
    dist2[p] = b0 * b0 + b1 * b1 + b2 * b2;
    twice1[p] = std::abs(2 * (a0 + a1 + a2));
    twice2[p] = std::abs(2 * (b0 + b1 + b2));
  }
  const int lo1 = std::min({c1[0], c1[1], c1[2]}), hi1 = std::max({c1[0], c1[1], c1[2]});
  const int lo2 = std::min({c2[0], c2[1], c2[2]}), hi2 = std::max({c2[0], c2[1], c2[2]});
  for (int d = 0; d < 8; ++d) {
    // In H mode the distance's lowest bit is implied by the order of the two colours; swapping them only
    // relabels the paint colours, so a pair of equal colours allows only odd distance indices.
    if (h_mode && (d & 1) == 0 && packed444(q1) == packed444(q2)) continue;
    const int dist = kThDistances[d];
    const bool clamps2 = lo2 - dist < 0 || hi2 + dist > 255;
    const bool clamps1 = h_mode && (lo1 - dist < 0 || hi1 + dist > 255);
    uint32_t err = 0;
    if (!clamps1 && !clamps2) {
      // Each texel's term is its squared error, never negative: the running total only grows.
      const int dist3 = 3 * dist;
      for (int p = 0; p < 16 && err < fit.err; ++p) {
        const int around2 = dist2[p] + dist * (dist3 - twice2[p]);
        const int best = h_mode ? std::min(dist1[p] + dist * (dist3 - twice1[p]), around2)
                                : std::min({dist1[p], dist2[p], around2});
        err += static_cast<uint32_t>(best);
      }
    } else {
      int paint[4][3];
      paintColours(h_mode, c1, c2, dist, paint);
      err = paintError(px, paint, fit.err);
    }
    if (err < fit.err) {
      fit.err = err;
      fit.dist = d;
      std::copy(q1, q1 + 3, fit.q1);
      std::copy(q2, q2 + 3, fit.q2);
    }
  }
}

void quantise4(const float* c, int* q) {
  for (int ch = 0; ch < 3; ++ch)
    q[ch] = std::clamp(static_cast<int>(std::lround(c[ch] * 15.0f / 255.0f)), 0, 15);
}

// Principal axis of the block colours by power iteration on the covariance.
void principalAxis(const Pixels& px, float* mean, float* axis) {
  for (int ch = 0; ch < 3; ++ch) {
    float s = 0;
    for (int p = 0; p < 16; ++p) s += static_cast<float>(px.c[p][ch]);
    mean[ch] = s / 16.0f;
  }
  float cov[3][3] = {};
  for (int p = 0; p < 16; ++p) {
    float d[3];
    for (int ch = 0; ch < 3; ++ch) d[ch] = static_cast<float>(px.c[p][ch]) - mean[ch];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) cov[i][j] += d[i] * d[j];
  }
  // Start from the covariance column of largest variance: never orthogonal to the principal axis (a fixed
  // start such as grey is orthogonal to it exactly when the colours differ only in hue).
  int col = 0;
  for (int i = 1; i < 3; ++i)
    if (cov[i][i] > cov[col][col]) col = i;
  float v[3] = {cov[0][col], cov[1][col], cov[2][col]};
  if (cov[col][col] <= 0) v[0] = v[1] = v[2] = 0.577f;
  for (int it = 0; it < 8; ++it) {
    float w[3];
    for (int i = 0; i < 3; ++i) w[i] = cov[i][0] * v[0] + cov[i][1] * v[1] + cov[i][2] * v[2];
    const float len = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    if (len < 1e-6f) break;
    for (int i = 0; i < 3; ++i) v[i] = w[i] / len;
  }
  std::copy(v, v + 3, axis);
}

void refineTh(const Pixels& px, bool h_mode, ThFit& fit) {
  for (int which = 0; which < 2; ++which) {
    const ThFit start = fit;
    const int* centre = which == 0 ? start.q1 : start.q2;
    for (int dr = -1; dr <= 1; ++dr)
      for (int dg = -1; dg <= 1; ++dg)
        for (int db = -1; db <= 1; ++db) {
          const int q[3] = {std::clamp(centre[0] + dr, 0, 15), std::clamp(centre[1] + dg, 0, 15),
                            std::clamp(centre[2] + db, 0, 15)};
          if (which == 0) {
            tryTh(px, h_mode, q, start.q2, fit);
          } else {
            tryTh(px, h_mode, start.q1, q, fit);
          }
        }
  }
}

// Free-bit values that make a T, H or planar block decode in its mode.
// Each overflow test reads one byte (a 5-bit base and a 3-bit delta: R at bit 56, G at 48, B at 40), so
// the free bits of each byte are chosen on their own: the first value, in the order of the whole search
// with the first listed field varying fastest, that gives the byte the overflow the mode needs. The free
// fields lie within their byte, so the value depends only on the byte's other bits: it is searched once
// per byte value, into a table.
struct ModeBitGroup {
  BitField fields[2];
  int count;
  int byte_offset;
  bool overflow;
};
constexpr ModeBitGroup kModeBitGroups[3][3] = {
    {{{B::kTFree1, B::kTFree2}, 2, 56, true}},                                    // T
    {{{B::kHFree1, {}}, 1, 56, false}, {{B::kHFree2, B::kHFree3}, 2, 48, true}},  // H
    {{{B::kPFree1, {}}, 1, 56, false},
     {{B::kPFree2, {}}, 1, 48, false},  // planar
     {{B::kPFree3, B::kPFree4}, 2, 40, true}}};
constexpr int kModeBitGroupCount[3] = {1, 2, 3};

// Sets a group's free fields from the bits of `value` (first field lowest).
void setFreeBits(Etc2RgbBlock& b, const ModeBitGroup& group, uint32_t value) {
  for (int i = 0; i < group.count; ++i) {
    b.set(group.fields[i], value & ((1u << group.fields[i].width) - 1));
    value >>= group.fields[i].width;
  }
}

// The free fields' bits within their group's byte.
uint32_t freeBitsMask(const ModeBitGroup& group) {
  Etc2RgbBlock b;
  setFreeBits(b, group, ~0u);
  return static_cast<uint32_t>(b.word >> group.byte_offset) & 0xFF;
}

// kModeBytes[mode][group][byte with the group's free bits clear]: the byte with them set.
const auto& modeBytes() {
  static const auto table = [] {
    std::array<std::array<std::array<uint8_t, 256>, 3>, 3> t{};
    for (int m = 0; m < 3; ++m)
      for (int g = 0; g < kModeBitGroupCount[m]; ++g) {
        const ModeBitGroup& group = kModeBitGroups[m][g];
        unsigned bits = 0;
        for (int i = 0; i < group.count; ++i) bits += group.fields[i].width;
        for (uint32_t byte = 0; byte < 256; ++byte) {
          Etc2RgbBlock b;
          b.word = uint64_t{byte} << group.byte_offset;
          for (uint32_t v = 0; v < (1u << bits); ++v) {
            setFreeBits(b, group, v);
            const uint32_t now = static_cast<uint32_t>(b.word >> group.byte_offset) & 0xFF;
            if (overflows(static_cast<int>(now >> 3), signExtend3(now & 7)) == group.overflow) break;
          }
          t[m][g][byte] = static_cast<uint8_t>(b.word >> group.byte_offset);
        }
      }
    return t;
  }();
  return table;
}

void setModeBits(Etc2RgbBlock& b, Etc2Mode mode) {
  static const auto masks = [] {
    std::array<std::array<uint32_t, 3>, 3> m{};
    for (int mi = 0; mi < 3; ++mi)
      for (int g = 0; g < kModeBitGroupCount[mi]; ++g) m[mi][g] = freeBitsMask(kModeBitGroups[mi][g]);
    return m;
  }();
  const int m = mode == Etc2Mode::kT ? 0 : (mode == Etc2Mode::kH ? 1 : 2);
  const auto& table = modeBytes();
  b.set(B::kDiffBit, 1);
  for (int g = 0; g < kModeBitGroupCount[m]; ++g) {
    const int offset = kModeBitGroups[m][g].byte_offset;
    const uint32_t byte = static_cast<uint32_t>(b.word >> offset) & 0xFF & ~masks[m][g];
    b.word = (b.word & ~(uint64_t{0xFF} << offset)) | (uint64_t{table[m][g][byte]} << offset);
  }
}

#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
// The T and H helpers' SSE2 forms hold each channel of the 16 texels as two vectors of 8 16-bit lanes
// (texels 0..7, 8..15). Every value fits its lanes: differences of colours within +-255, the colours with
// grey left out lie in [-510, 510], 16 times a colour less the channel's sum within +-16320, a texel's grey
// deviation within +-12240 in 16 bits; the squared distances (at most 3 x 16320^2) in 32 bits.
struct Lanes16 {
  __m128i lo, hi;
};

// Sum of the 16 lanes as an int.
int laneSum(const Lanes16& v) {
  __m128i s = _mm_madd_epi16(_mm_add_epi16(v.lo, v.hi), _mm_set1_epi16(1));
  s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
  s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
  return _mm_cvtsi128_si32(s);
}

// Per texel the sum of squares of three 16-bit values as 32 bits, texels in order.
template <typename T>
void squaredNorms(const Lanes16 (&d)[3], T (&out)[16]) {
  static_assert(sizeof(T) == 4);
  const __m128i zero = _mm_setzero_si128();
  const __m128i halves[2][3] = {{d[0].lo, d[1].lo, d[2].lo}, {d[0].hi, d[1].hi, d[2].hi}};
  for (int h = 0; h < 2; ++h) {
    const __m128i* c = halves[h];
    // Pairs (r, g) side by side: one pmaddwd gives r^2 + g^2 per texel; b pairs with zero.
    const __m128i rg_lo = _mm_unpacklo_epi16(c[0], c[1]), rg_hi = _mm_unpackhi_epi16(c[0], c[1]);
    const __m128i b_lo = _mm_unpacklo_epi16(c[2], zero), b_hi = _mm_unpackhi_epi16(c[2], zero);
    const __m128i n_lo = _mm_add_epi32(_mm_madd_epi16(rg_lo, rg_lo), _mm_madd_epi16(b_lo, b_lo));
    const __m128i n_hi = _mm_add_epi32(_mm_madd_epi16(rg_hi, rg_hi), _mm_madd_epi16(b_hi, b_hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * h), n_lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * h + 4), n_hi);
  }
}

// The block's channels as 16-bit lanes.
void texelChannels(const uint8_t* rgba64, Lanes16 (&c)[3]) {
  const __m128i byte = _mm_set1_epi32(0xFF);
  __m128i rows[4];
  for (int y = 0; y < 4; ++y) rows[y] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba64 + 16 * y));
  for (int ch = 0; ch < 3; ++ch) {
    const __m128i r[4] = {_mm_and_si128(_mm_srli_epi32(rows[0], 8 * ch), byte),
                          _mm_and_si128(_mm_srli_epi32(rows[1], 8 * ch), byte),
                          _mm_and_si128(_mm_srli_epi32(rows[2], 8 * ch), byte),
                          _mm_and_si128(_mm_srli_epi32(rows[3], 8 * ch), byte)};
    c[ch] = {_mm_packs_epi32(r[0], r[1]), _mm_packs_epi32(r[2], r[3])};
  }
}

// 4x4 bit matrix transpose: bit 4y + x (texel order) to bit 4x + y (index order), by two swaps: the
// single bits across each 2x2 cell's diagonal, then the 2x2 cells across the block's.
unsigned texelToIndexBits(unsigned m) {
  unsigned t = (m ^ (m >> 3)) & 0x0A0Au;
  m ^= t ^ (t << 3);
  t = (m ^ (m >> 6)) & 0x00CCu;
  return m ^ t ^ (t << 6);
}

// setNearestPaintIndices' index bits with SSE2: per paint colour the 16 squared distances (see Lanes16),
// then per texel the first least by strict compares, its index kept as two lane masks.
void nearestPaintBits(const uint8_t* rgba64, const int paint[4][3], uint32_t* msb, uint32_t* lsb) {
  Lanes16 c[3];
  texelChannels(rgba64, c);
  alignas(16) uint32_t err[4][16];
  for (int k = 0; k < 4; ++k) {
    Lanes16 d[3];
    for (int ch = 0; ch < 3; ++ch) {
      const __m128i v = _mm_set1_epi16(static_cast<int16_t>(paint[k][ch]));
      d[ch] = {_mm_sub_epi16(v, c[ch].lo), _mm_sub_epi16(v, c[ch].hi)};
    }
    squaredNorms(d, err[k]);
  }
  const __m128i zero = _mm_setzero_si128();
  unsigned high = 0, low = 0;
  for (int i = 0; i < 4; ++i) {
    auto load = [&](int k) { return _mm_load_si128(reinterpret_cast<const __m128i*>(err[k] + 4 * i)); };
    __m128i best = load(0), hi_bit = zero, lo_bit = zero;
    for (int k = 1; k < 4; ++k) {
      const __m128i e = load(k), less = _mm_cmplt_epi32(e, best);
      best = _mm_or_si128(_mm_and_si128(less, e), _mm_andnot_si128(less, best));
      hi_bit = (k & 2) ? _mm_or_si128(hi_bit, less) : _mm_andnot_si128(less, hi_bit);
      lo_bit = (k & 1) ? _mm_or_si128(lo_bit, less) : _mm_andnot_si128(less, lo_bit);
    }
    high |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(hi_bit))) << (4 * i);
    low |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(lo_bit))) << (4 * i);
  }
  *msb = texelToIndexBits(high);
  *lsb = texelToIndexBits(low);
}
#endif

// Each texel's index: its nearest paint colour, the first on a tie.
void setNearestPaintIndices(const uint8_t* rgba64, const Pixels& px, const int paint[4][3], Etc2RgbBlock& b) {
  uint32_t msb = 0, lsb = 0;
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  (void)px;
  nearestPaintBits(rgba64, paint, &msb, &lsb);
#else
  (void)rgba64;
  for (int p = 0; p < 16; ++p) {
    uint32_t bk = 0, be = kNoError;
    for (uint32_t k = 0; k < 4; ++k) {
      const uint32_t e = colourError(paint[k], px.c[p]);
      if (e < be) be = e, bk = k;
    }
    const unsigned bit = static_cast<unsigned>(4 * (p & 3) + (p >> 2));
    msb |= (bk >> 1) << bit, lsb |= (bk & 1) << bit;
  }
#endif
  b.set(B::kIndexMsb, msb);
  b.set(B::kIndexLsb, lsb);
}

// Makes the T and H fits into blocks and keeps the better of them when it beats best. Only the better
// one is built: a T block that the H block then replaces would be wasted work.
void keepThFits(const uint8_t* rgba64, const Pixels& px, const ThFit& t_fit, const ThFit& h_fit,
                Candidate& best) {
  if (t_fit.err < best.err && !(h_fit.err < t_fit.err)) {
    Etc2RgbBlock b;
    b.set(B::kTR1a, static_cast<uint32_t>(t_fit.q1[0]) >> 2);
    b.set(B::kTR1b, static_cast<uint32_t>(t_fit.q1[0]) & 3);
    b.set(B::kTG1, t_fit.q1[1]);
    b.set(B::kTB1, t_fit.q1[2]);
    b.set(B::kTR2, t_fit.q2[0]);
    b.set(B::kTG2, t_fit.q2[1]);
    b.set(B::kTB2, t_fit.q2[2]);
    b.set(B::kTDa, static_cast<uint32_t>(t_fit.dist) >> 1);
    b.set(B::kTDb, static_cast<uint32_t>(t_fit.dist) & 1);
    setModeBits(b, Etc2Mode::kT);
    const int c1[3] = {expand4(t_fit.q1[0]), expand4(t_fit.q1[1]), expand4(t_fit.q1[2])};
    const int c2[3] = {expand4(t_fit.q2[0]), expand4(t_fit.q2[1]), expand4(t_fit.q2[2])};
    int paint[4][3];
    paintColours(false, c1, c2, kThDistances[t_fit.dist], paint);
    setNearestPaintIndices(rgba64, px, paint, b);
    best = {b, t_fit.err, Etc2Mode::kT};
  }
  if (h_fit.err < best.err) {
    // Order the colours so that the implied lowest distance bit is the one chosen.
    const int* q1 = h_fit.q1;
    const int* q2 = h_fit.q2;
    const bool want_first_larger = (h_fit.dist & 1) != 0;
    if ((packed444(q1) >= packed444(q2)) != want_first_larger) std::swap(q1, q2);
    Etc2RgbBlock b;
    b.set(B::kHR1, q1[0]);
    b.set(B::kHG1a, static_cast<uint32_t>(q1[1]) >> 1);
    b.set(B::kHG1b, static_cast<uint32_t>(q1[1]) & 1);
    b.set(B::kHB1a, static_cast<uint32_t>(q1[2]) >> 3);
    b.set(B::kHB1b, static_cast<uint32_t>(q1[2]) & 7);
    b.set(B::kHR2, q2[0]);
    b.set(B::kHG2, q2[1]);
    b.set(B::kHB2, q2[2]);
    b.set(B::kHDa, static_cast<uint32_t>(h_fit.dist) >> 2);
    b.set(B::kHDb, (static_cast<uint32_t>(h_fit.dist) >> 1) & 1);
    setModeBits(b, Etc2Mode::kH);
    const int c1[3] = {expand4(q1[0]), expand4(q1[1]), expand4(q1[2])};
    const int c2[3] = {expand4(q2[0]), expand4(q2[1]), expand4(q2[2])};
    int paint[4][3];
    paintColours(true, c1, c2, kThDistances[h_fit.dist], paint);
    setNearestPaintIndices(rgba64, px, paint, b);
    best = {b, h_fit.err, Etc2Mode::kH};
  }
}

// The T and H modes add the same distance to every channel, so their two groups separate best along the
// principal axis of the colours with their grey component removed; the plain principal axis is tried too.
void searchThModes(const uint8_t* rgba64, const Pixels& px, int effort, Candidate& best) {
  ThFit t_fit, h_fit;
  int tried[30];  // colour pairs tried, 12 bits each
  int tried_count = 0;
  for (int chroma = 0; chroma < 2; ++chroma) {
    Pixels axis_px = px;
    if (chroma) {
      for (int p = 0; p < 16; ++p) {
        const int grey = (px.c[p][0] + px.c[p][1] + px.c[p][2]) / 3;
        for (int ch = 0; ch < 3; ++ch) axis_px.c[p][ch] = px.c[p][ch] - grey;
      }
    }
    float mean[3], axis[3];
    principalAxis(axis_px, mean, axis);
    std::array<std::pair<float, int>, 16> order;
    for (int p = 0; p < 16; ++p) {
      float t = 0;
      for (int ch = 0; ch < 3; ++ch) t += (static_cast<float>(axis_px.c[p][ch]) - mean[ch]) * axis[ch];
      order[p] = {t, p};
    }
    std::sort(order.begin(), order.end());
    // Splits to try: those that best separate the projections into two groups (least summed squared
    // deviation from the two group means), more of them as the effort grows.
    std::array<std::pair<float, int>, 15> ranked;
    {
      float prefix[17] = {0}, prefix_sq[17] = {0};
      for (int i = 0; i < 16; ++i) {
        prefix[i + 1] = prefix[i] + order[i].first;
        prefix_sq[i + 1] = prefix_sq[i] + order[i].first * order[i].first;
      }
      for (int k = 1; k < 16; ++k) {
        const float left = prefix_sq[k] - prefix[k] * prefix[k] / static_cast<float>(k);
        const float right_sum = prefix[16] - prefix[k];
        const float right =
            (prefix_sq[16] - prefix_sq[k]) - right_sum * right_sum / static_cast<float>(16 - k);
        ranked[k - 1] = {left + right, k};
      }
    }
    const int split_count = effort >= 4 ? 15 : (effort == 3 ? 6 : (effort == 2 ? 3 : 1));
    std::partial_sort(ranked.begin(), ranked.begin() + split_count, ranked.end());
    int splits[15];
    for (int i = 0; i < split_count; ++i) splits[i] = ranked[i].second;
    for (int s = 0; s < split_count; ++s) {
      const int k = splits[s];
      float m[2][3] = {};
      for (int i = 0; i < 16; ++i)
        for (int ch = 0; ch < 3; ++ch) m[i >= k][ch] += static_cast<float>(px.c[order[i].second][ch]);
      for (int ch = 0; ch < 3; ++ch)
        m[0][ch] /= static_cast<float>(k), m[1][ch] /= static_cast<float>(16 - k);
      int q0[3], q1[3];
      quantise4(m[0], q0);
      quantise4(m[1], q1);
      // Both axes often split the block alike: a pair of colours already tried cannot do better again.
      const int pair = (packed444(q0) << 12) | packed444(q1);
      if (std::find(tried, tried + tried_count, pair) != tried + tried_count) continue;
      tried[tried_count++] = pair;
      tryTh(px, false, q0, q1, t_fit);
      tryTh(px, false, q1, q0, t_fit);
      tryTh(px, true, q0, q1, h_fit);
    }
  }
  if (effort >= 3) {
    for (int round = 0; round < (effort >= 4 ? 2 : 1); ++round) {
      refineTh(px, false, t_fit);
      refineTh(px, true, h_fit);
    }
  }
  keepThFits(rgba64, px, t_fit, h_fit, best);
}

// ---------------------------------------------------------------------------------------------------
// Planar mode.

int planarValue(int o, int h, int v, int x, int y) {
  return clamp255((x * (h - o) + y * (v - o) + 4 * o + 2) >> 2);
}

// Inverse of the normal matrix of the plane fit: value = O (4 - x - y)/4 + H x/4 + V y/4.
struct PlaneSolver {
  double inv[3][3];
  PlaneSolver() {
    double m[3][3] = {};
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        const double a[3] = {(4.0 - x - y) / 4.0, x / 4.0, y / 4.0};
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) m[i][j] += a[i] * a[j];
      }
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1])
                       - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
                       + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
        inv[i][j] = (m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0]) / det;
      }
  }
};

// The planar block of quantised origin, horizontal and vertical colours q[channel][O, H, V].
Etc2RgbBlock planarBlock(const int q[3][3]) {
  Etc2RgbBlock b;
  b.set(B::kPRO, q[0][0]);
  b.set(B::kPGO1, static_cast<uint32_t>(q[1][0]) >> 6);
  b.set(B::kPGO2, static_cast<uint32_t>(q[1][0]) & 63);
  b.set(B::kPBO1, static_cast<uint32_t>(q[2][0]) >> 5);
  b.set(B::kPBO2, (static_cast<uint32_t>(q[2][0]) >> 3) & 3);
  b.set(B::kPBO3, static_cast<uint32_t>(q[2][0]) & 7);
  b.set(B::kPRH1, static_cast<uint32_t>(q[0][1]) >> 1);
  b.set(B::kPRH2, static_cast<uint32_t>(q[0][1]) & 1);
  b.set(B::kPGH, q[1][1]);
  b.set(B::kPBH, q[2][1]);
  b.set(B::kPRV, q[0][2]);
  b.set(B::kPGV, q[1][2]);
  b.set(B::kPBV, q[2][2]);
  setModeBits(b, Etc2Mode::kPlanar);
  return b;
}

void searchPlanarMode(const Pixels& px, int effort, Candidate& best) {
  static const PlaneSolver solver;
  int q[3][3];  // [channel][O, H, V]
  uint32_t total = 0;
  for (int ch = 0; ch < 3; ++ch) {
    // The weights are quarters, so integer sums divided by 4 are the exact right-hand side.
    int sums[3] = {0, 0, 0};
    for (int p = 0; p < 16; ++p) {
      const int x = p & 3, y = p >> 2, c = px.c[p][ch];
      sums[0] += (4 - x - y) * c, sums[1] += x * c, sums[2] += y * c;
    }
    const double rhs[3] = {sums[0] / 4.0, sums[1] / 4.0, sums[2] / 4.0};
    const int bits = ch == 1 ? 7 : 6;
    const int maxq = (1 << bits) - 1;
    int centre[3];
    for (int i = 0; i < 3; ++i) {
      const double v = solver.inv[i][0] * rhs[0] + solver.inv[i][1] * rhs[1] + solver.inv[i][2] * rhs[2];
      centre[i] = std::clamp(static_cast<int>(std::lround(v * maxq / 255.0)), 0, maxq);
    }
    const int radius = effort >= 2 ? 1 : 0;
    uint32_t best_err = kNoError;
    for (int d0 = -radius; d0 <= radius; ++d0)
      for (int d1 = -radius; d1 <= radius; ++d1)
        for (int d2 = -radius; d2 <= radius; ++d2) {
          const int c[3] = {std::clamp(centre[0] + d0, 0, maxq), std::clamp(centre[1] + d1, 0, maxq),
                            std::clamp(centre[2] + d2, 0, maxq)};
          int e[3];
          for (int i = 0; i < 3; ++i) e[i] = bits == 7 ? expand7(c[i]) : expand6(c[i]);
          uint32_t err = 0;
          for (int p = 0; p < 16 && err < best_err; ++p)
            err += sq(planarValue(e[0], e[1], e[2], p & 3, p >> 2) - px.c[p][ch]);
          if (err < best_err) best_err = err, std::copy(c, c + 3, q[ch]);
        }
    total += best_err;
    if (total >= best.err) return;
  }
  best = {planarBlock(q), total, Etc2Mode::kPlanar};
}

// ---------------------------------------------------------------------------------------------------
// Effort 1, the fast path: one direct fit per mode, and only the modes the block's colour spread calls
// for. Flat blocks come from tables; every other block gets the differential (or, when the sub-block
// means are too far apart, the individual) mode from its sub-block means; planar only when a plane
// explains the block better than that fit; T and H only when the error left is large.

// Per 8-bit value, the best 5-bit base for a base + modifier (each table and index) and its distance; and
// the nearest 6-bit and 7-bit values of the planar grid.
struct FlatTables {
  uint8_t diff_q[8][4][256], diff_err[8][4][256];
  uint8_t planar_q[2][256], planar_err[2][256];  // [0]: 6 bits, [1]: 7 bits
};

const FlatTables& flatTables() {
  static const FlatTables tables = [] {
    FlatTables t{};
    for (int v = 0; v < 256; ++v) {
      for (int table = 0; table < 8; ++table)
        for (int k = 0; k < 4; ++k) {
          int best_q = 0, best_e = 256;
          for (int q = 0; q < 32; ++q) {
            const int e = std::abs(clamp255(expand5(q) + kModifiers[table][k]) - v);
            if (e < best_e) best_e = e, best_q = q;
          }
          t.diff_q[table][k][v] = static_cast<uint8_t>(best_q);
          t.diff_err[table][k][v] = static_cast<uint8_t>(best_e);
        }
      for (int g = 0; g < 2; ++g) {
        int best_q = 0, best_e = 256;
        for (int q = 0; q < (g ? 128 : 64); ++q) {
          const int e = std::abs((g ? expand7(q) : expand6(q)) - v);
          if (e < best_e) best_e = e, best_q = q;
        }
        t.planar_q[g][v] = static_cast<uint8_t>(best_q);
        t.planar_err[g][v] = static_cast<uint8_t>(best_e);
      }
    }
    return t;
  }();
  return tables;
}

// A block of one colour: the better of the differential mode (one base, one table, one index) and a flat
// plane.
Candidate encodeFlat(int r, int g, int bl) {
  const FlatTables& t = flatTables();
  const int v[3] = {r, g, bl};
  uint32_t best_err = kNoError;
  int best_table = 0, best_k = 0;
  for (int table = 0; table < 8; ++table)
    for (int k = 0; k < 4; ++k) {
      const uint32_t err =
          sq(t.diff_err[table][k][r]) + sq(t.diff_err[table][k][g]) + sq(t.diff_err[table][k][bl]);
      if (err < best_err) best_err = err, best_table = table, best_k = k;
    }
  const uint32_t planar_err = sq(t.planar_err[0][r]) + sq(t.planar_err[1][g]) + sq(t.planar_err[0][bl]);
  Candidate c;
  if (planar_err <= best_err) {
    int q[3][3];
    for (int ch = 0; ch < 3; ++ch) q[ch][0] = q[ch][1] = q[ch][2] = t.planar_q[ch == 1][v[ch]];
    c.block = planarBlock(q);
    c.err = planar_err * 16;
    c.mode = Etc2Mode::kPlanar;
    return c;
  }
  Etc2RgbBlock b;
  b.set(B::kDiffR, t.diff_q[best_table][best_k][r]);
  b.set(B::kDiffG, t.diff_q[best_table][best_k][g]);
  b.set(B::kDiffB, t.diff_q[best_table][best_k][bl]);
  b.set(B::kTable1, best_table);
  b.set(B::kTable2, best_table);
  b.set(B::kDiffBit, 1);
  b.set(B::kIndexMsb, (best_k & 2) ? 0xFFFF : 0);
  b.set(B::kIndexLsb, (best_k & 1) ? 0xFFFF : 0);
  c.block = b;
  c.err = best_err * 16;
  c.mode = Etc2Mode::kDifferential;
  return c;
}

// Sub-block fit with a given base: the table of least error, its error and the texels' index bits
// (MSB word, LSB word, as they sit in the block).
struct FastSubFit {
  int table = 0;
  uint32_t err = kNoError;
  uint32_t msb = 0, lsb = 0;
};

#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
// The squared distances of texels first..first + 3 (channel-major floats) to colour, exact in floats.
template <size_t N>
__m128 squaredDistances4(const float (&texels)[3][N], int first, const int* colour) {
  const __m128 d0 = _mm_sub_ps(_mm_set1_ps(static_cast<float>(colour[0])), _mm_load_ps(&texels[0][first]));
  const __m128 d1 = _mm_sub_ps(_mm_set1_ps(static_cast<float>(colour[1])), _mm_load_ps(&texels[1][first]));
  const __m128 d2 = _mm_sub_ps(_mm_set1_ps(static_cast<float>(colour[2])), _mm_load_ps(&texels[2][first]));
  return _mm_add_ps(_mm_add_ps(_mm_mul_ps(d0, d0), _mm_mul_ps(d1, d1)), _mm_mul_ps(d2, d2));
}
#endif

// Summed over 8 texels (channel-major floats, whole numbers 0..255), the squared distance of each texel
// to the nearest of four colours. Floats hold every partial sum exactly (all below 2^24).
uint32_t nearestOfFourError(const float (&texels)[3][8], const int (&colours)[4][3]) {
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  __m128 nearest[2] = {_mm_set1_ps(1e9f), _mm_set1_ps(1e9f)};
  for (int k = 0; k < 4; ++k)
    for (int h = 0; h < 2; ++h)
      nearest[h] = _mm_min_ps(nearest[h], squaredDistances4(texels, 4 * h, colours[k]));
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, _mm_add_ps(nearest[0], nearest[1]));
  return static_cast<uint32_t>((lanes[0] + lanes[1]) + (lanes[2] + lanes[3]));
#else
  uint32_t total = 0;
  for (int i = 0; i < 8; ++i) {
    int e[4];
    for (int k = 0; k < 4; ++k) {
      const int d0 = colours[k][0] - static_cast<int>(texels[0][i]),
                d1 = colours[k][1] - static_cast<int>(texels[1][i]),
                d2 = colours[k][2] - static_cast<int>(texels[2][i]);
      e[k] = d0 * d0 + d1 * d1 + d2 * d2;
    }
    total += static_cast<uint32_t>(std::min(std::min(e[0], e[1]), std::min(e[2], e[3])));
  }
  return total;
#endif
}

// Per texel of 8 (as in nearestOfFourError) the index of the nearest of four colours, the first on a tie:
// bit i of *msb and *lsb are the index bits of texel i.
void nearestOfFourIndices(const float (&texels)[3][8], const int (&colours)[4][3], unsigned* msb,
                          unsigned* lsb) {
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  unsigned bits[2] = {0, 0};
  for (int h = 0; h < 2; ++h) {
    __m128 nearest = _mm_set1_ps(1e9f), high = _mm_setzero_ps(), low = _mm_setzero_ps();
    for (int k = 0; k < 4; ++k) {
      const __m128 e = squaredDistances4(texels, 4 * h, colours[k]);
      const __m128 closer = _mm_cmplt_ps(e, nearest);
      nearest = _mm_min_ps(nearest, e);
      // Where closer, the index bits become k's.
      const __m128 k_high = (k & 2) ? closer : _mm_setzero_ps(), k_low = (k & 1) ? closer : _mm_setzero_ps();
      high = _mm_or_ps(_mm_andnot_ps(closer, high), k_high);
      low = _mm_or_ps(_mm_andnot_ps(closer, low), k_low);
    }
    bits[0] |= static_cast<unsigned>(_mm_movemask_ps(high)) << (4 * h);
    bits[1] |= static_cast<unsigned>(_mm_movemask_ps(low)) << (4 * h);
  }
  *msb = bits[0], *lsb = bits[1];
#else
  *msb = *lsb = 0;
  for (int i = 0; i < 8; ++i) {
    unsigned best_k = 0;
    int best_e = std::numeric_limits<int>::max();
    for (unsigned k = 0; k < 4; ++k) {
      const int d0 = colours[k][0] - static_cast<int>(texels[0][i]),
                d1 = colours[k][1] - static_cast<int>(texels[1][i]),
                d2 = colours[k][2] - static_cast<int>(texels[2][i]);
      const int e = d0 * d0 + d1 * d1 + d2 * d2;
      if (e < best_e) best_e = e, best_k = k;
    }
    *msb |= (best_k >> 1) << i, *lsb |= (best_k & 1) << i;
  }
#endif
}

// Index bits of a sub-block's texels (bit i for its texel i, in kSubblocks order) moved to where the
// block keeps them: kIndexBitsAt[flip][sub][bits].
constexpr auto kIndexBitsAt = [] {
  std::array<std::array<std::array<uint16_t, 256>, 2>, 2> at{};
  for (int flip = 0; flip < 2; ++flip)
    for (int sub = 0; sub < 2; ++sub)
      for (unsigned bits = 0; bits < 256; ++bits) {
        unsigned word = 0;
        for (int i = 0; i < 8; ++i) {
          const int p = kSubblocks[flip].ids[sub][i];
          word |= ((bits >> i) & 1u) << (4 * (p & 3) + (p >> 2));
        }
        at[flip][sub][bits] = static_cast<uint16_t>(word);
      }
  return at;
}();

// What fitFastSubblock needs of a sub-block against its base whatever the table: per texel (kSubblocks
// order), with e = base - texel, whether sum(e) > 0 (as a bit) and |2 sum(e)|; over the texels the
// totals of |e|^2 and |2 sum(e)|.
struct SubblockTerms {
  int twice[8];
  unsigned positive = 0;
  int total_dist2 = 0, total_twice = 0;
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  __m128i twice16;    // twice[] as 16-bit lanes (each at most 1530)
  __m128i colour[3];  // the texels' channels as 16-bit lanes
#endif
};

SubblockTerms subblockTerms(const uint8_t* rgba64, int flip, int sub, const int* base) {
  SubblockTerms terms;
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  // The sub-block's 8 texels in kSubblocks order as two vectors of four: top / bottom halves are two
  // whole rows; left / right halves are the same half of each row.
  __m128i first, second;
  if (flip) {
    first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba64 + 32 * sub));
    second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba64 + 32 * sub + 16));
  } else {
    auto half = [&](int y) {
      return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rgba64 + 16 * y + 8 * sub));
    };
    first = _mm_unpacklo_epi64(half(0), half(1));
    second = _mm_unpacklo_epi64(half(2), half(3));
  }
  const __m128i byte = _mm_set1_epi32(0xFF), zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
  __m128i sum = zero, dist2 = zero;
  for (int ch = 0; ch < 3; ++ch) {
    const __m128i c = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(first, 8 * ch), byte),
                                      _mm_and_si128(_mm_srli_epi32(second, 8 * ch), byte));
    terms.colour[ch] = c;
    const __m128i e = _mm_sub_epi16(_mm_set1_epi16(static_cast<int16_t>(base[ch])), c);
    sum = _mm_add_epi16(sum, e);
    dist2 = _mm_add_epi32(dist2, _mm_madd_epi16(e, e));
  }
  const __m128i twice_sum = _mm_add_epi16(sum, sum);
  terms.twice16 = _mm_max_epi16(twice_sum, _mm_sub_epi16(zero, twice_sum));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(terms.twice), _mm_unpacklo_epi16(terms.twice16, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(terms.twice + 4), _mm_unpackhi_epi16(terms.twice16, zero));
  terms.positive =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(_mm_cmpgt_epi16(sum, zero), zero)));
  __m128i totals = _mm_unpacklo_epi64(dist2, _mm_madd_epi16(terms.twice16, ones));
  totals = _mm_add_epi32(totals, _mm_unpackhi_epi64(dist2, _mm_madd_epi16(terms.twice16, ones)));
  totals = _mm_add_epi32(totals, _mm_srli_epi64(totals, 32));
  terms.total_dist2 = _mm_cvtsi128_si32(totals);
  terms.total_twice = _mm_cvtsi128_si32(_mm_srli_si128(totals, 8));
#else
  const int* ids = kSubblocks[flip].ids[sub];
  for (int i = 0; i < 8; ++i) {
    const uint8_t* t = rgba64 + 4 * ids[i];
    const int e0 = base[0] - t[0], e1 = base[1] - t[1], e2 = base[2] - t[2];
    const int sum = e0 + e1 + e2;
    terms.twice[i] = std::abs(2 * sum);
    terms.positive |= (sum > 0 ? 1u : 0u) << i;
    terms.total_dist2 += e0 * e0 + e1 * e1 + e2 * e2;
    terms.total_twice += terms.twice[i];
  }
#endif
  return terms;
}

// The bits of the texels whose |2 sum(e)| is over threshold.
unsigned overThreshold(const SubblockTerms& terms, int threshold) {
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  const __m128i over = _mm_cmpgt_epi16(terms.twice16, _mm_set1_epi16(static_cast<int16_t>(threshold)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(over, _mm_setzero_si128())));
#else
  unsigned bits = 0;
  for (int i = 0; i < 8; ++i) bits |= (terms.twice[i] > threshold ? 1u : 0u) << i;
  return bits;
#endif
}

// The sub-block's texels channel-major as floats.
void subblockTexels(const uint8_t* rgba64, const int* ids, const SubblockTerms& terms,
                    float (&texels)[3][8]) {
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  (void)rgba64, (void)ids;
  const __m128i zero = _mm_setzero_si128();
  for (int ch = 0; ch < 3; ++ch) {
    _mm_store_ps(texels[ch], _mm_cvtepi32_ps(_mm_unpacklo_epi16(terms.colour[ch], zero)));
    _mm_store_ps(texels[ch] + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(terms.colour[ch], zero)));
  }
#else
  (void)terms;
  for (int i = 0; i < 8; ++i)
    for (int ch = 0; ch < 3; ++ch) texels[ch][i] = rgba64[4 * ids[i] + ch];
#endif
}

FastSubFit fitFastSubblock(const uint8_t* rgba64, int flip, int sub, const int* base) {
  const int* ids = kSubblocks[flip].ids[sub];
  alignas(16) float texels[3][8];
  bool have_texels = false;
  const SubblockTerms terms = subblockTerms(rgba64, flip, sub, base);
  const int total_dist2 = terms.total_dist2, total_twice = terms.total_twice;
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  const __m128i twice16 = terms.twice16;
#else
  const int* twice = terms.twice;
#endif
  const int lo = std::min({base[0], base[1], base[2]}), hi = std::max({base[0], base[1], base[2]});
  FastSubFit best;
  // The error over the tables falls to one least and rises after it: the search stops at the first rise.
  for (int table = 0; table < 8; ++table) {
    const int small = kEtc1Modifiers[table][0], large = kEtc1Modifiers[table][1];
    uint32_t err = 0;
    if (lo - large >= 0 && hi + large <= 255) {
      // No channel clamps: see subblockError. A texel takes the large modifier exactly when
      // |2 sum(e)| > 3 (small + large); either modifier gives the same error at equality. So the error is
      // the distances' total plus, over the n texels of the large modifier (summing |2 sum(e)| to T_large)
      // and the rest (summing to T_small), 3 small^2 (8 - n) - small T_small + 3 large^2 n - large T_large.
      const int threshold = 3 * (small + large);
      int n_large = 0, twice_large = 0;
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
      const __m128i is_large = _mm_cmpgt_epi16(twice16, _mm_set1_epi16(static_cast<int16_t>(threshold)));
      const __m128i ones = _mm_set1_epi16(1);
      // Lanes 0..3: partial sums of the large texels' |2 sum(e)|; the counts come out negative.
      const __m128i sum4 = _mm_madd_epi16(_mm_and_si128(twice16, is_large), ones);
      const __m128i count4 = _mm_madd_epi16(is_large, ones);
      __m128i both = _mm_add_epi32(_mm_unpacklo_epi64(sum4, count4), _mm_unpackhi_epi64(sum4, count4));
      both = _mm_add_epi32(both, _mm_srli_epi64(both, 32));
      twice_large = _mm_cvtsi128_si32(both);
      n_large = -_mm_cvtsi128_si32(_mm_srli_si128(both, 8));
#else
      for (int i = 0; i < 8; ++i)
        if (twice[i] > threshold) ++n_large, twice_large += twice[i];
#endif
      const int extra = 3 * small * small * (8 - n_large) - small * (total_twice - twice_large)
                        + 3 * large * large * n_large - large * twice_large;
      err = static_cast<uint32_t>(total_dist2 + extra);
    } else {
      if (!have_texels) subblockTexels(rgba64, ids, terms, texels), have_texels = true;
      int cand[4][3];
      for (int k = 0; k < 4; ++k)
        for (int ch = 0; ch < 3; ++ch) cand[k][ch] = clamp255(base[ch] + kModifiers[table][k]);
      err = nearestOfFourError(texels, cand);
    }
    if (err >= best.err) break;
    best.err = err, best.table = table;
  }
  const int small = kEtc1Modifiers[best.table][0], large = kEtc1Modifiers[best.table][1];
  const bool clamps = lo - large < 0 || hi + large > 255;
  if (!clamps) {
    // The sign that opposes base - texel; the large modifier once |2 sum(e)| passes 3 (small + large).
    best.msb = kIndexBitsAt[flip][sub][terms.positive];
    best.lsb = kIndexBitsAt[flip][sub][overThreshold(terms, 3 * (small + large))];
    return best;
  }
  // Some channel clamps: each texel takes the nearest of the table's four paint colours.
  if (!have_texels) subblockTexels(rgba64, ids, terms, texels);
  int cand[4][3];
  for (int k = 0; k < 4; ++k)
    for (int ch = 0; ch < 3; ++ch) cand[k][ch] = clamp255(base[ch] + kModifiers[best.table][k]);
  unsigned msb = 0, lsb = 0;
  nearestOfFourIndices(texels, cand, &msb, &lsb);
  best.msb = kIndexBitsAt[flip][sub][msb];
  best.lsb = kIndexBitsAt[flip][sub][lsb];
  return best;
}

// Squared error of the planar block with expanded colours e[channel][O, H, V] against the block.
uint32_t planarError(const uint8_t* rgba64, const int e[3][3]) {
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  // A row of four texels is two vectors of two RGBA texels in 16-bit lanes; alpha lanes predict 0 and
  // the texels' alpha is masked to 0. Per lane the decoder's value before the shift is
  // 4 O + 2 + x (H - O) + y (V - O), which stays within 16 bits (|value| < 2600).
  auto lanes = [](int r, int g, int b) {
    return _mm_set_epi16(0, static_cast<int16_t>(b), static_cast<int16_t>(g), static_cast<int16_t>(r), 0,
                         static_cast<int16_t>(b), static_cast<int16_t>(g), static_cast<int16_t>(r));
  };
  const __m128i dh = lanes(e[0][1] - e[0][0], e[1][1] - e[1][0], e[2][1] - e[2][0]);
  const __m128i dv = lanes(e[0][2] - e[0][0], e[1][2] - e[1][0], e[2][2] - e[2][0]);
  const __m128i second = _mm_slli_si128(_mm_srli_si128(dh, 8), 8);  // x = 1 in the upper texel only
  __m128i left = _mm_add_epi16(lanes(4 * e[0][0] + 2, 4 * e[1][0] + 2, 4 * e[2][0] + 2), second);
  __m128i right = _mm_add_epi16(left, _mm_add_epi16(dh, dh));
  const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(255);
  const __m128i rgb_mask = _mm_set1_epi32(0x00FFFFFF);
  __m128i total = zero;
  for (int y = 0; y < 4; ++y) {
    const __m128i row =
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba64 + 16 * y)), rgb_mask);
    const __m128i pl = _mm_min_epi16(_mm_max_epi16(_mm_srai_epi16(left, 2), zero), top);
    const __m128i pr = _mm_min_epi16(_mm_max_epi16(_mm_srai_epi16(right, 2), zero), top);
    const __m128i dl = _mm_sub_epi16(pl, _mm_unpacklo_epi8(row, zero));
    const __m128i dr = _mm_sub_epi16(pr, _mm_unpackhi_epi8(row, zero));
    total = _mm_add_epi32(total, _mm_add_epi32(_mm_madd_epi16(dl, dl), _mm_madd_epi16(dr, dr)));
    left = _mm_add_epi16(left, dv), right = _mm_add_epi16(right, dv);
  }
  total = _mm_add_epi32(total, _mm_srli_si128(total, 8));
  total = _mm_add_epi32(total, _mm_srli_si128(total, 4));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(total));
#else
  uint32_t total = 0;
  for (int p = 0; p < 16; ++p)
    for (int ch = 0; ch < 3; ++ch)
      total += sq(planarValue(e[ch][0], e[ch][1], e[ch][2], p & 3, p >> 2) - rgba64[4 * p + ch]);
  return total;
#endif
}

// std::lround of a value well inside int's range, inline: x less its truncation is exact, so the
// rounding is that of lround (halves away from zero).
int roundHalfAway(double x) {
  int r = static_cast<int>(x);
  const double fraction = x - r;
  if (fraction >= 0.5) ++r;
  if (fraction <= -0.5) --r;
  return r;
}

// The planar mode straight from the least-squares plane (no search), from the sums blockStats already
// has, with the bytes searchPlanarMode gives at effort 1. With a channel's S = sum c, X = sum (2x - 3) c
// and Y = sum (2y - 3) c the plane is c(x, y) = S/16 + X (x - 1.5)/40 + Y (y - 1.5)/40, so its values at
// (0, 0), (4, 0) and (0, 4) are
//   O = (5S - 3X - 3Y) / 80,   H = (5S + 5X - 3Y) / 80,   V = (5S - 3X + 5Y) / 80,
// each rounded to the channel's grid: value maxq / 255 = n / 20400 with whole n. searchPlanarMode solves in
// doubles, off by far less than 1/20400, so its rounding is that of the exact quotient except at an exact
// half, where its rounding error decides: only those take the same double solve.

// A value at an exact half on the grid: searchPlanarMode's double solve and rounding.
int planarGridValueAtHalf(int channel, int i, const int (&sums)[3]) {
  static const PlaneSolver solver;
  const int s = sums[0], x = sums[1], y = sums[2];
  const int maxq = channel == 1 ? 127 : 63;
  const int along_x = (x + 3 * s) / 2, along_y = (y + 3 * s) / 2;
  const double rhs[3] = {(4 * s - along_x - along_y) / 4.0, along_x / 4.0, along_y / 4.0};
  const double v = solver.inv[i][0] * rhs[0] + solver.inv[i][1] * rhs[1] + solver.inv[i][2] * rhs[2];
  return std::clamp(roundHalfAway(v * maxq / 255.0), 0, maxq);
}

// A channel's O, H and V on its grid. With n = numerator maxq, the rounded |n| / 40800 (halves up) is
// (2 |n| + 20400) / 40800; the quotient is exact, remainder 0, just at a half.
void planarGridValues(int channel, const int (&sums)[3], int (&q)[3]) {
  const int s = sums[0], x = sums[1], y = sums[2];
  const int maxq = channel == 1 ? 127 : 63;
  const int num[3] = {5 * s - 3 * x - 3 * y, 5 * s + 5 * x - 3 * y, 5 * s - 3 * x + 5 * y};
  for (int i = 0; i < 3; ++i) {
    const int n = num[i] * maxq, shifted = 2 * std::abs(n) + 20400;
    const int rounded = shifted / 40800;
    q[i] = rounded * 40800 == shifted ? planarGridValueAtHalf(channel, i, sums)
                                      : std::clamp(n < 0 ? -rounded : rounded, 0, maxq);
  }
}

void fastPlanar(const uint8_t* rgba64, const BlockStats& st, Candidate& best) {
  int q[3][3], e[3][3];  // [channel][O, H, V]: quantised, expanded
  for (int ch = 0; ch < 3; ++ch) {
    planarGridValues(ch, st.plane[ch], q[ch]);
    for (int i = 0; i < 3; ++i) e[ch][i] = ch == 1 ? expand7(q[ch][i]) : expand6(q[ch][i]);
  }
  const uint32_t err = planarError(rgba64, e);
  if (err < best.err) best = {planarBlock(q), err, Etc2Mode::kPlanar};
}

// The differential mode with each sub-block's mean as its base, or the individual mode when those means
// are too far apart or sit nearer the 4-bit grid; the flip whose halves differ most, and the other flip
// too when its halves differ almost as much.
constexpr uint32_t kSecondFlipError = 16 * 3 * 2;
void fastEtc1(const uint8_t* rgba64, const BlockStats& st, Candidate& best) {
  // A larger sum of squared half differences leaves less spread within the halves.
  int64_t spread[2] = {0, 0};
  for (int ch = 0; ch < 3; ++ch) {
    const int64_t l = st.quad[0][ch] + st.quad[2][ch], r = st.quad[1][ch] + st.quad[3][ch];
    const int64_t t = st.quad[0][ch] + st.quad[1][ch], b = st.quad[2][ch] + st.quad[3][ch];
    spread[0] += (l - r) * (l - r), spread[1] += (t - b) * (t - b);
  }
  const int first_flip = spread[1] > spread[0] ? 1 : 0;
  const bool both = 2 * spread[1 - first_flip] > spread[first_flip];
  for (int n = 0; n < (both ? 2 : 1); ++n) {
    // A first flip that leaves about a level per texel and channel is kept as it is.
    if (n == 1 && best.err <= kSecondFlipError) break;
    const int flip = n == 0 ? first_flip : 1 - first_flip;
    const int a0 = 0, a1 = flip ? 1 : 2, b0 = flip ? 2 : 1, b1 = 3;
    int sum[2][3];
    for (int ch = 0; ch < 3; ++ch) {
      sum[0][ch] = st.quad[a0][ch] + st.quad[a1][ch];
      sum[1][ch] = st.quad[b0][ch] + st.quad[b1][ch];
    }
    int q[2][3], q4[2][3];
    bool diff = true;
    int miss5 = 0, miss4 = 0;
    for (int s = 0; s < 2; ++s)
      for (int ch = 0; ch < 3; ++ch) {
        // The sums are never negative: unsigned division by the constant is cheaper.
        const unsigned u = static_cast<unsigned>(sum[s][ch]);
        q[s][ch] = static_cast<int>((u * 31 + 8 * 255 / 2) / (8 * 255));
        q4[s][ch] = static_cast<int>((u * 15 + 8 * 255 / 2) / (8 * 255));
        miss5 += static_cast<int>(sq(8 * expand5(q[s][ch]) - sum[s][ch]));
        miss4 += static_cast<int>(sq(8 * expand4(q4[s][ch]) - sum[s][ch]));
      }
    for (int ch = 0; ch < 3; ++ch) diff = diff && q[1][ch] - q[0][ch] >= -4 && q[1][ch] - q[0][ch] <= 3;
    diff = diff && miss5 <= miss4;
    if (!diff) std::copy(&q4[0][0], &q4[0][0] + 6, &q[0][0]);
    int base[2][3];
    for (int s = 0; s < 2; ++s)
      for (int ch = 0; ch < 3; ++ch) base[s][ch] = diff ? expand5(q[s][ch]) : expand4(q[s][ch]);
    const FastSubFit f0 = fitFastSubblock(rgba64, flip, 0, base[0]);
    if (f0.err >= best.err) continue;
    const FastSubFit f1 = fitFastSubblock(rgba64, flip, 1, base[1]);
    const uint32_t err = f0.err + f1.err;
    if (err >= best.err) continue;
    Etc2RgbBlock b;
    if (diff) {
      b.set(B::kDiffR, q[0][0]);
      b.set(B::kDiffG, q[0][1]);
      b.set(B::kDiffB, q[0][2]);
      b.set(B::kDiffDR, static_cast<uint32_t>(q[1][0] - q[0][0]) & 7);
      b.set(B::kDiffDG, static_cast<uint32_t>(q[1][1] - q[0][1]) & 7);
      b.set(B::kDiffDB, static_cast<uint32_t>(q[1][2] - q[0][2]) & 7);
    } else {
      b.set(B::kIndR1, q[0][0]);
      b.set(B::kIndG1, q[0][1]);
      b.set(B::kIndB1, q[0][2]);
      b.set(B::kIndR2, q[1][0]);
      b.set(B::kIndG2, q[1][1]);
      b.set(B::kIndB2, q[1][2]);
    }
    b.set(B::kTable1, f0.table);
    b.set(B::kTable2, f1.table);
    b.set(B::kDiffBit, diff ? 1 : 0);
    b.set(B::kFlip, flip);
    b.set(B::kIndexMsb, f0.msb | f1.msb);
    b.set(B::kIndexLsb, f0.lsb | f1.lsb);
    best = {b, err, diff ? Etc2Mode::kDifferential : Etc2Mode::kIndividual};
  }
}

// The T fits with either colour single and the H fit of one pair of 4-bit colours, as tryTh makes them
// but over the distance indices d_first..d_last only, with the per-texel terms shared by the three.
void tryThPair(const uint8_t* rgba64, const Pixels& px, const int* qa, const int* qb, int d_first, int d_last,
               ThFit& t_fit, ThFit& h_fit) {
  const int ca[3] = {expand4(qa[0]), expand4(qa[1]), expand4(qa[2])};
  const int cb[3] = {expand4(qb[0]), expand4(qb[1]), expand4(qb[2])};
  int dist_a[16], dist_b[16], twice_a[16], twice_b[16];
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  // The per-texel terms from 16-bit lanes (e within +-255, 2 sum(e) within +-1530).
  alignas(16) float texels[3][16], single_f[16];
  {
    (void)px;
    Lanes16 c[3], ea[3], eb[3];
    texelChannels(rgba64, c);
    const __m128i zero = _mm_setzero_si128();
    Lanes16 sum_a = {zero, zero}, sum_b = {zero, zero};
    for (int ch = 0; ch < 3; ++ch) {
      const __m128i a = _mm_set1_epi16(static_cast<int16_t>(ca[ch])),
                    b = _mm_set1_epi16(static_cast<int16_t>(cb[ch]));
      ea[ch] = {_mm_sub_epi16(a, c[ch].lo), _mm_sub_epi16(a, c[ch].hi)};
      eb[ch] = {_mm_sub_epi16(b, c[ch].lo), _mm_sub_epi16(b, c[ch].hi)};
      sum_a = {_mm_add_epi16(sum_a.lo, ea[ch].lo), _mm_add_epi16(sum_a.hi, ea[ch].hi)};
      sum_b = {_mm_add_epi16(sum_b.lo, eb[ch].lo), _mm_add_epi16(sum_b.hi, eb[ch].hi)};
      for (int h = 0; h < 2; ++h) {
        const __m128i lanes = h ? c[ch].hi : c[ch].lo;
        _mm_store_ps(texels[ch] + 8 * h, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lanes, zero)));
        _mm_store_ps(texels[ch] + 8 * h + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lanes, zero)));
      }
    }
    squaredNorms(ea, dist_a);
    squaredNorms(eb, dist_b);
    // |2 sum(e)| as 32 bits.
    auto storeTwice = [&](const Lanes16& sum, int(&out)[16]) {
      for (int h = 0; h < 2; ++h) {
        const __m128i twice = _mm_add_epi16(h ? sum.hi : sum.lo, h ? sum.hi : sum.lo);
        const __m128i magnitude = _mm_max_epi16(twice, _mm_sub_epi16(zero, twice));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * h), _mm_unpacklo_epi16(magnitude, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * h + 4), _mm_unpackhi_epi16(magnitude, zero));
      }
    };
    storeTwice(sum_a, twice_a);
    storeTwice(sum_b, twice_b);
    for (int i = 0; i < 4; ++i) {
      const __m128 da = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dist_a + 4 * i)));
      const __m128 db = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dist_b + 4 * i)));
      _mm_store_ps(single_f + 4 * i, _mm_min_ps(da, db));
    }
  }
#else
  (void)rgba64;
  for (int p = 0; p < 16; ++p) {
    const int* t = px.c[p];
    const int a0 = ca[0] - t[0], a1 = ca[1] - t[1], a2 = ca[2] - t[2];
    const int b0 = cb[0] - t[0], b1 = cb[1] - t[1], b2 = cb[2] - t[2];
    dist_a[p] = a0 * a0 + a1 * a1 + a2 * a2;
    dist_b[p] = b0 * b0 + b1 * b1 + b2 * b2;
    twice_a[p] = std::abs(2 * (a0 + a1 + a2));
    twice_b[p] = std::abs(2 * (b0 + b1 + b2));
  }
#endif
  const int lo_a = std::min({ca[0], ca[1], ca[2]}), hi_a = std::max({ca[0], ca[1], ca[2]});
  const int lo_b = std::min({cb[0], cb[1], cb[2]}), hi_b = std::max({cb[0], cb[1], cb[2]});
  const bool same = packed444(qa) == packed444(qb);
  auto keep = [](ThFit& fit, uint32_t err, int d, const int* q1, const int* q2) {
    if (err >= fit.err) return;
    fit.err = err;
    fit.dist = d;
    std::copy(q1, q1 + 3, fit.q1);
    std::copy(q2, q2 + 3, fit.q2);
  };
  for (int d = d_first; d <= d_last; ++d) {
    const int dist = kThDistances[d];
    const bool h_allowed = !same || (d & 1) != 0;  // see tryTh
    if (lo_a - dist >= 0 && hi_a + dist <= 255 && lo_b - dist >= 0 && hi_b + dist <= 255) {
      const int dist3 = 3 * dist;
      uint32_t t_ab = 0, t_ba = 0, h = 0;
      for (int p = 0; p < 16; ++p) {
        const int around_a = dist_a[p] + dist * (dist3 - twice_a[p]);
        const int around_b = dist_b[p] + dist * (dist3 - twice_b[p]);
        const int single = std::min(dist_a[p], dist_b[p]);
        t_ab += static_cast<uint32_t>(std::min(single, around_b));
        t_ba += static_cast<uint32_t>(std::min(single, around_a));
        h += static_cast<uint32_t>(std::min(around_a, around_b));
      }
      keep(t_fit, t_ab, d, qa, qb);
      keep(t_fit, t_ba, d, qb, qa);
      if (h_allowed) keep(h_fit, h, d, qa, qb);
    } else {
      // Some channel clamps: the four colours a +- d and b +- d, each texel's error to every one.
      int around[4][3];
      for (int ch = 0; ch < 3; ++ch) {
        around[0][ch] = clamp255(ca[ch] + dist), around[1][ch] = clamp255(ca[ch] - dist);
        around[2][ch] = clamp255(cb[ch] + dist), around[3][ch] = clamp255(cb[ch] - dist);
      }
      uint32_t t_ab = 0, t_ba = 0, h = 0;
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
      // Floats hold every partial sum exactly (all below 2^24).
      __m128 sum_ab = _mm_setzero_ps(), sum_ba = _mm_setzero_ps(), sum_h = _mm_setzero_ps();
      for (int quarter = 0; quarter < 4; ++quarter) {
        __m128 e[4];
        for (int k = 0; k < 4; ++k) e[k] = squaredDistances4(texels, 4 * quarter, around[k]);
        const __m128 single = _mm_load_ps(&single_f[4 * quarter]);
        const __m128 near_a = _mm_min_ps(e[0], e[1]), near_b = _mm_min_ps(e[2], e[3]);
        sum_ab = _mm_add_ps(sum_ab, _mm_min_ps(single, near_b));
        sum_ba = _mm_add_ps(sum_ba, _mm_min_ps(single, near_a));
        sum_h = _mm_add_ps(sum_h, _mm_min_ps(near_a, near_b));
      }
      alignas(16) float lanes[3][4];
      _mm_store_ps(lanes[0], sum_ab);
      _mm_store_ps(lanes[1], sum_ba);
      _mm_store_ps(lanes[2], sum_h);
      t_ab = static_cast<uint32_t>((lanes[0][0] + lanes[0][1]) + (lanes[0][2] + lanes[0][3]));
      t_ba = static_cast<uint32_t>((lanes[1][0] + lanes[1][1]) + (lanes[1][2] + lanes[1][3]));
      h = static_cast<uint32_t>((lanes[2][0] + lanes[2][1]) + (lanes[2][2] + lanes[2][3]));
#else
      for (int p = 0; p < 16; ++p) {
        uint32_t e[4];
        for (int k = 0; k < 4; ++k) e[k] = colourError(around[k], px.c[p]);
        const uint32_t single = static_cast<uint32_t>(std::min(dist_a[p], dist_b[p]));
        const uint32_t near_a = std::min(e[0], e[1]), near_b = std::min(e[2], e[3]);
        t_ab += std::min(single, near_b);
        t_ba += std::min(single, near_a);
        h += std::min(near_a, near_b);
      }
#endif
      keep(t_fit, t_ab, d, qa, qb);
      keep(t_fit, t_ba, d, qb, qa);
      if (h_allowed) keep(h_fit, h, d, qa, qb);
    }
  }
}

// The groups' 4-bit colours from their channel sums and sizes, and the index of the T and H distance
// nearest the larger of the groups' mean grey deviations (a T group of one colour has none); deviation[g]
// sums |count[g] grey - (the group's grey sum)| over the group's texels.
void thGroupColours(const int sum[2][3], const int count[2], const int deviation[2], int q[2][3],
                    int* dist_index) {
  for (int g = 0; g < 2; ++g)
    for (int ch = 0; ch < 3; ++ch) q[g][ch] = (sum[g][ch] * 15 + count[g] * 255 / 2) / (count[g] * 255);
  // deviation[g] / (3 count[g]^2) is the group's mean distance.
  const int estimate =
      std::max(deviation[0] / (3 * count[0] * count[0]), deviation[1] / (3 * count[1] * count[1]));
  // The table ascends, so the nearest distance (the smaller one on a tie) is the count of midpoints
  // between neighbours that the estimate passes.
  int index = 0;
  for (int d = 0; d < 7; ++d) index += 2 * estimate > kThDistances[d] + kThDistances[d + 1] ? 1 : 0;
  *dist_index = index;
}

// The first texel of the largest value (values below 2^31).
int firstLargest(const uint32_t (&values)[16]) {
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  // Without branches: the largest value by signed compares (the values fit), then the first lane equal
  // to it.
  auto larger = [](__m128i a, __m128i b) {
    const __m128i a_larger = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(a_larger, a), _mm_andnot_si128(a_larger, b));
  };
  __m128i v[4];
  for (int i = 0; i < 4; ++i) v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4 * i));
  __m128i top = larger(larger(v[0], v[1]), larger(v[2], v[3]));
  top = larger(top, _mm_shuffle_epi32(top, _MM_SHUFFLE(1, 0, 3, 2)));
  top = larger(top, _mm_shuffle_epi32(top, _MM_SHUFFLE(2, 3, 0, 1)));
  unsigned equal = 0;
  for (int i = 0; i < 4; ++i)
    equal |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v[i], top)))) << (4 * i);
  return __builtin_ctz(equal);
#else
  int at = 0;
  for (int p = 1; p < 16; ++p)
    if (values[p] > values[at]) at = p;
  return at;
#endif
}

// Two groups of texels for the T and H modes, as two 4-bit colours: the texel farthest from the block's
// mean and the texel farthest from that one seed them, each texel joins the nearer seed (ties stay with
// the first). With `chroma` distances leave out each texel's grey level (what the T and H distance adds to
// all channels alike). Also the index of the T and H distance the groups' spread suggests. False when
// every texel lands in one group.
// The plain form (builds with SSE2 use thGroupsSse2, which gives the same groups).
[[maybe_unused]] bool thGroupsPortable(const uint8_t* rgba64, bool chroma, int q[2][3], int* dist_index) {
  int c[16][3], v[16][3], mean[3] = {0, 0, 0};
  for (int p = 0; p < 16; ++p) {
    for (int ch = 0; ch < 3; ++ch) c[p][ch] = rgba64[4 * p + ch];
    const int grey = chroma ? c[p][0] + c[p][1] + c[p][2] : 0;
    for (int ch = 0; ch < 3; ++ch) {
      v[p][ch] = chroma ? 3 * c[p][ch] - grey : c[p][ch];
      mean[ch] += v[p][ch];
    }
  }
  // Distances to the mean scaled by 16 (whole numbers).
  uint32_t to_mean[16], to_seed0[16];
  for (int p = 0; p < 16; ++p)
    to_mean[p] = sq(16 * v[p][0] - mean[0]) + sq(16 * v[p][1] - mean[1]) + sq(16 * v[p][2] - mean[2]);
  const int seed0 = firstLargest(to_mean);
  for (int p = 0; p < 16; ++p) to_seed0[p] = colourError(v[p], v[seed0]);
  const int seed1 = firstLargest(to_seed0);
  int sum[2][3] = {}, count[2] = {0, 0}, group[16];
  for (int p = 0; p < 16; ++p) {
    const int g = colourError(v[p], v[seed1]) < to_seed0[p] ? 1 : 0;
    group[p] = g;
    ++count[g];
    for (int ch = 0; ch < 3; ++ch) sum[g][ch] += c[p][ch];
  }
  if (count[0] == 0 || count[1] == 0) return false;
  int deviation[2] = {0, 0};
  for (int p = 0; p < 16; ++p) {
    const int g = group[p];
    const int grey = c[p][0] + c[p][1] + c[p][2];
    deviation[g] += std::abs(count[g] * grey - (sum[g][0] + sum[g][1] + sum[g][2]));
  }
  thGroupColours(sum, count, deviation, q, dist_index);
  return true;
}

#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
// thGroupsPortable with SSE2 (see Lanes16 for the value ranges).
bool thGroupsSse2(const uint8_t* rgba64, bool chroma, int q[2][3], int* dist_index) {
  Lanes16 c[3];
  texelChannels(rgba64, c);
  const Lanes16 grey = {_mm_add_epi16(_mm_add_epi16(c[0].lo, c[1].lo), c[2].lo),
                        _mm_add_epi16(_mm_add_epi16(c[0].hi, c[1].hi), c[2].hi)};
  Lanes16 v[3];
  int mean[3];
  for (int ch = 0; ch < 3; ++ch) {
    v[ch] = c[ch];
    if (chroma) {
      const __m128i three_lo = _mm_add_epi16(_mm_add_epi16(c[ch].lo, c[ch].lo), c[ch].lo);
      const __m128i three_hi = _mm_add_epi16(_mm_add_epi16(c[ch].hi, c[ch].hi), c[ch].hi);
      v[ch] = {_mm_sub_epi16(three_lo, grey.lo), _mm_sub_epi16(three_hi, grey.hi)};
    }
    mean[ch] = laneSum(v[ch]);
  }
  alignas(16) int16_t v16[3][16];
  Lanes16 d[3];
  for (int ch = 0; ch < 3; ++ch) {
    _mm_store_si128(reinterpret_cast<__m128i*>(v16[ch]), v[ch].lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(v16[ch] + 8), v[ch].hi);
    const __m128i m = _mm_set1_epi16(static_cast<int16_t>(mean[ch]));
    d[ch] = {_mm_sub_epi16(_mm_slli_epi16(v[ch].lo, 4), m), _mm_sub_epi16(_mm_slli_epi16(v[ch].hi, 4), m)};
  }
  uint32_t to_mean[16], to_seed0[16], to_seed1[16];
  squaredNorms(d, to_mean);
  auto toTexel = [&](int p, uint32_t(&out)[16]) {
    for (int ch = 0; ch < 3; ++ch) {
      const __m128i t = _mm_set1_epi16(v16[ch][p]);
      d[ch] = {_mm_sub_epi16(v[ch].lo, t), _mm_sub_epi16(v[ch].hi, t)};
    }
    squaredNorms(d, out);
  };
  toTexel(firstLargest(to_mean), to_seed0);
  toTexel(firstLargest(to_seed0), to_seed1);
  // Group 1: the texels nearer the second seed, as 16-bit lane masks.
  __m128i nearer[4];
  for (int i = 0; i < 4; ++i)
    nearer[i] = _mm_cmplt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(to_seed1 + 4 * i)),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(to_seed0 + 4 * i)));
  const Lanes16 in1 = {_mm_packs_epi32(nearer[0], nearer[1]), _mm_packs_epi32(nearer[2], nearer[3])};
  int count[2];
  count[1] = -laneSum(in1);  // each lane of the mask is -1 or 0
  count[0] = 16 - count[1];
  if (count[0] == 0 || count[1] == 0) return false;
  int sum[2][3];
  for (int ch = 0; ch < 3; ++ch) {
    const int all = laneSum(c[ch]);
    sum[1][ch] = laneSum({_mm_and_si128(c[ch].lo, in1.lo), _mm_and_si128(c[ch].hi, in1.hi)});
    sum[0][ch] = all - sum[1][ch];
  }
  // Per texel count[g] grey - (its group's grey sum), then its absolute value, summed per group.
  const int grey_sum[2] = {sum[0][0] + sum[0][1] + sum[0][2], sum[1][0] + sum[1][1] + sum[1][2]};
  auto deviationOf = [&](__m128i grey_lanes, __m128i mask) {
    const __m128i g0 =
        _mm_sub_epi16(_mm_mullo_epi16(grey_lanes, _mm_set1_epi16(static_cast<int16_t>(count[0]))),
                      _mm_set1_epi16(static_cast<int16_t>(grey_sum[0])));
    const __m128i g1 =
        _mm_sub_epi16(_mm_mullo_epi16(grey_lanes, _mm_set1_epi16(static_cast<int16_t>(count[1]))),
                      _mm_set1_epi16(static_cast<int16_t>(grey_sum[1])));
    const __m128i dev = _mm_or_si128(_mm_and_si128(mask, g1), _mm_andnot_si128(mask, g0));
    return _mm_max_epi16(dev, _mm_sub_epi16(_mm_setzero_si128(), dev));
  };
  const Lanes16 dev = {deviationOf(grey.lo, in1.lo), deviationOf(grey.hi, in1.hi)};
  // Absolute deviations reach 12240: summed as 32 bits.
  auto sum32 = [](__m128i a, __m128i b) {
    const __m128i ones = _mm_set1_epi16(1);
    __m128i s = _mm_add_epi32(_mm_madd_epi16(a, ones), _mm_madd_epi16(b, ones));
    s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
    s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
    return _mm_cvtsi128_si32(s);
  };
  int deviation[2];
  deviation[1] = sum32(_mm_and_si128(dev.lo, in1.lo), _mm_and_si128(dev.hi, in1.hi));
  deviation[0] = sum32(_mm_andnot_si128(in1.lo, dev.lo), _mm_andnot_si128(in1.hi, dev.hi));
  thGroupColours(sum, count, deviation, q, dist_index);
  return true;
}
#endif

bool thGroups(const uint8_t* rgba64, bool chroma, int q[2][3], int* dist_index) {
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  return thGroupsSse2(rgba64, chroma, q, dist_index);
#else
  return thGroupsPortable(rgba64, chroma, q, dist_index);
#endif
}

// The T and H modes from two groupings of the texels, by colour without grey and by colour, each at the
// distances next to the one its spread suggests.
constexpr int kThDistanceReach = 1;
void fastTh(const uint8_t* rgba64, Candidate& best) {
  const Pixels px = toPixels(rgba64);
  ThFit t_fit, h_fit;
  int q[2][3], first[2][3];
  bool have_first = false;
  for (int chroma = 1; chroma >= 0; --chroma) {
    int d = 0;
    if (!thGroups(rgba64, chroma != 0, q, &d)) continue;
    if (have_first && std::equal(&q[0][0], &q[0][0] + 6, &first[0][0])) continue;
    std::copy(&q[0][0], &q[0][0] + 6, &first[0][0]);
    have_first = true;
    tryThPair(rgba64, px, q[0], q[1], std::max(0, d - kThDistanceReach), std::min(7, d + kThDistanceReach),
              t_fit, h_fit);
  }
  keepThFits(rgba64, px, t_fit, h_fit, best);
}

// Whether every texel has the first texel's colour (alpha ignored).
bool isFlat(const uint8_t* rgba64) {
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  const __m128i rgb_mask = _mm_set1_epi32(0x00FFFFFF);
  __m128i rows[4];
  for (int y = 0; y < 4; ++y)
    rows[y] = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba64 + 16 * y)), rgb_mask);
  const __m128i first = _mm_shuffle_epi32(rows[0], 0);
  const __m128i same =
      _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi32(rows[0], first), _mm_cmpeq_epi32(rows[1], first)),
                    _mm_and_si128(_mm_cmpeq_epi32(rows[2], first), _mm_cmpeq_epi32(rows[3], first)));
  return _mm_movemask_epi8(same) == 0xFFFF;
#else
  for (int p = 1; p < 16; ++p)
    for (int ch = 0; ch < 3; ++ch)
      if (rgba64[4 * p + ch] != rgba64[ch]) return false;
  return true;
#endif
}

Candidate encodeFast(const uint8_t* rgba64) {
  if (isFlat(rgba64)) {
    // Flat areas repeat their colour block after block: the thread keeps its last flat block.
    thread_local uint32_t last_colour = ~0u;
    thread_local Candidate last_flat;
    const int r = rgba64[0], g = rgba64[1], b = rgba64[2];
    const uint32_t colour = static_cast<uint32_t>(r | (g << 8) | (b << 16));
    if (colour != last_colour) last_flat = encodeFlat(r, g, b), last_colour = colour;
    return last_flat;
  }
  const BlockStats st = blockStats(rgba64);
  Candidate best;
  // The plane's quantisation adds about a level per texel and channel. A block whose unquantised plane
  // leaves at most that is smooth: planar goes first, and when its quantised error stays within that
  // too the sub-block fit is not tried. Otherwise planar is tried when the unquantised plane leaves
  // clearly less than the sub-block fit. T and H are tried when the error left is over 12 per texel and
  // channel (about 3.5 levels).
  constexpr int kPlanarSlack = 16 * 3;
  constexpr uint32_t kPlanarEnough = kPlanarSlack;
  constexpr uint32_t kThThreshold = 16 * 3 * 12;
  const bool smooth = st.plane_residual80 <= 80 * kPlanarSlack;
  if (smooth) {
    fastPlanar(rgba64, st, best);
    if (best.err <= kPlanarEnough) return best;
  }
  fastEtc1(rgba64, st, best);
  const bool planar = !smooth && best.err > kPlanarSlack
                      && st.plane_residual80 < 80 * (static_cast<int>(best.err) - kPlanarSlack);
  if (planar) fastPlanar(rgba64, st, best);
  if (best.err > kThThreshold) fastTh(rgba64, best);
  return best;
}

}  // namespace

uint32_t Etc2RgbBlock::pixelIndex(int x, int y) const {
  const unsigned i = static_cast<unsigned>(4 * x + y);
  return (((get(kIndexMsb) >> i) & 1) << 1) | ((get(kIndexLsb) >> i) & 1);
}

void Etc2RgbBlock::setPixelIndex(int x, int y, uint32_t index) {
  const unsigned i = static_cast<unsigned>(4 * x + y);
  set(kIndexMsb, (get(kIndexMsb) & ~(1u << i)) | (((index >> 1) & 1) << i));
  set(kIndexLsb, (get(kIndexLsb) & ~(1u << i)) | ((index & 1) << i));
}

// The word is stored big-endian (first byte most significant).
Etc2RgbBlock Etc2RgbBlock::fromBytes(const uint8_t* in8) {
  Etc2RgbBlock b;
  b.word = loadBigEndian64(in8);
  return b;
}

void Etc2RgbBlock::toBytes(uint8_t* out8) const {
  storeBigEndian64(word, out8);
}

Etc2Mode etc2BlockMode(const Etc2RgbBlock& b) {
  if (b.get(B::kDiffBit) == 0) return Etc2Mode::kIndividual;
  if (overflows(static_cast<int>(b.get(B::kDiffR)), signExtend3(b.get(B::kDiffDR)))) return Etc2Mode::kT;
  if (overflows(static_cast<int>(b.get(B::kDiffG)), signExtend3(b.get(B::kDiffDG)))) return Etc2Mode::kH;
  if (overflows(static_cast<int>(b.get(B::kDiffB)), signExtend3(b.get(B::kDiffDB)))) return Etc2Mode::kPlanar;
  return Etc2Mode::kDifferential;
}

void decodeEtc2RgbBlock(const uint8_t* in8, uint8_t* out_rgba64) {
  const Etc2RgbBlock b = Etc2RgbBlock::fromBytes(in8);
  auto put = [&](int x, int y, const int* c) {
    uint8_t* o = out_rgba64 + 4 * (4 * y + x);
    for (int ch = 0; ch < 3; ++ch) o[ch] = static_cast<uint8_t>(c[ch]);
    o[3] = 255;
  };
  const Etc2Mode mode = etc2BlockMode(b);
  switch (mode) {
    case Etc2Mode::kIndividual:
    case Etc2Mode::kDifferential: {
      int base[2][3];
      if (mode == Etc2Mode::kIndividual) {
        const int q[2][3] = {{int(b.get(B::kIndR1)), int(b.get(B::kIndG1)), int(b.get(B::kIndB1))},
                             {int(b.get(B::kIndR2)), int(b.get(B::kIndG2)), int(b.get(B::kIndB2))}};
        for (int s = 0; s < 2; ++s)
          for (int ch = 0; ch < 3; ++ch) base[s][ch] = expand4(q[s][ch]);
      } else {
        const int q[3] = {int(b.get(B::kDiffR)), int(b.get(B::kDiffG)), int(b.get(B::kDiffB))};
        const int d[3] = {signExtend3(b.get(B::kDiffDR)), signExtend3(b.get(B::kDiffDG)),
                          signExtend3(b.get(B::kDiffDB))};
        for (int ch = 0; ch < 3; ++ch) base[0][ch] = expand5(q[ch]), base[1][ch] = expand5(q[ch] + d[ch]);
      }
      const int tables[2] = {int(b.get(B::kTable1)), int(b.get(B::kTable2))};
      const bool flip = b.get(B::kFlip) != 0;
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
          const int sub = flip ? (y >= 2) : (x >= 2);
          const int m = modifierFor(tables[sub], b.pixelIndex(x, y));
          const int c[3] = {clamp255(base[sub][0] + m), clamp255(base[sub][1] + m),
                            clamp255(base[sub][2] + m)};
          put(x, y, c);
        }
      return;
    }
    case Etc2Mode::kT:
    case Etc2Mode::kH: {
      int q1[3], q2[3], dist;
      if (mode == Etc2Mode::kT) {
        q1[0] = int((b.get(B::kTR1a) << 2) | b.get(B::kTR1b));
        q1[1] = int(b.get(B::kTG1));
        q1[2] = int(b.get(B::kTB1));
        q2[0] = int(b.get(B::kTR2));
        q2[1] = int(b.get(B::kTG2));
        q2[2] = int(b.get(B::kTB2));
        dist = int((b.get(B::kTDa) << 1) | b.get(B::kTDb));
      } else {
        q1[0] = int(b.get(B::kHR1));
        q1[1] = int((b.get(B::kHG1a) << 1) | b.get(B::kHG1b));
        q1[2] = int((b.get(B::kHB1a) << 3) | b.get(B::kHB1b));
        q2[0] = int(b.get(B::kHR2));
        q2[1] = int(b.get(B::kHG2));
        q2[2] = int(b.get(B::kHB2));
        dist = int((b.get(B::kHDa) << 2) | (b.get(B::kHDb) << 1)) | (packed444(q1) >= packed444(q2) ? 1 : 0);
      }
      const int c1[3] = {expand4(q1[0]), expand4(q1[1]), expand4(q1[2])};
      const int c2[3] = {expand4(q2[0]), expand4(q2[1]), expand4(q2[2])};
      int paint[4][3];
      paintColours(mode == Etc2Mode::kH, c1, c2, kThDistances[dist], paint);
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) put(x, y, paint[b.pixelIndex(x, y)]);
      return;
    }
    case Etc2Mode::kPlanar: {
      const int ro = expand6(int(b.get(B::kPRO)));
      const int go = expand7(int((b.get(B::kPGO1) << 6) | b.get(B::kPGO2)));
      const int bo = expand6(int((b.get(B::kPBO1) << 5) | (b.get(B::kPBO2) << 3) | b.get(B::kPBO3)));
      const int rh = expand6(int((b.get(B::kPRH1) << 1) | b.get(B::kPRH2)));
      const int gh = expand7(int(b.get(B::kPGH)));
      const int bh = expand6(int(b.get(B::kPBH)));
      const int rv = expand6(int(b.get(B::kPRV)));
      const int gv = expand7(int(b.get(B::kPGV)));
      const int bv = expand6(int(b.get(B::kPBV)));
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
          const int c[3] = {planarValue(ro, rh, rv, x, y), planarValue(go, gh, gv, x, y),
                            planarValue(bo, bh, bv, x, y)};
          put(x, y, c);
        }
      return;
    }
  }
}

Etc2RgbBlock encodeEtc2RgbBlock(const uint8_t* rgba64, int effort, Etc2Mode* out_mode) {
  if (effort > kMinEffort) return encodeEtc2RgbBlockSearched(rgba64, effort, out_mode);
  const Candidate best = encodeFast(rgba64);
  if (out_mode) *out_mode = best.mode;
  return best.block;
}

Etc2RgbBlock encodeEtc2RgbBlockSearched(const uint8_t* rgba64, int effort, Etc2Mode* out_mode) {
  effort = std::clamp(effort, kMinEffort, kMaxEffort);
  const Pixels px = toPixels(rgba64);
  Candidate best;
  searchPlanarMode(px, effort, best);  // first: exact for smooth blocks, and it bounds the other searches
  if (best.err > 0) searchEtc1Modes(px, effort, best);
  // At the lowest effort a block that those modes already fit to within about two levels per channel
  // (summed squared error under 16 texels x 12) skips the T and H search, which costs the most.
  const uint32_t th_threshold = effort <= 1 ? 16 * 12 : 0;
  if (best.err > th_threshold) searchThModes(rgba64, px, effort, best);
  if (out_mode) *out_mode = best.mode;
  return best.block;
}

uint32_t etc2RgbBlockError(const Etc2RgbBlock& block, const uint8_t* rgba64) {
  uint8_t bytes[8], decoded[64];
  block.toBytes(bytes);
  decodeEtc2RgbBlock(bytes, decoded);
  uint32_t err = 0;
  for (int p = 0; p < 16; ++p)
    for (int ch = 0; ch < 3; ++ch) err += sq(int(decoded[4 * p + ch]) - int(rgba64[4 * p + ch]));
  return err;
}

}  // namespace tarvi::pvrtex
