// Additive animation: an editable animation made relative to a reference animation, to be layered onto the
// reference (rotation ref * key, translation ref + key, scale ref * key, user channel ref + key).
#pragma once

#include "animation/editable_animation.h"

namespace tarvi {

// Overwrites `out` with `input` made relative to `reference`. `out` first becomes a copy of `input` (dirty
// flag, start and end times, period, frame count, tracks, name index). Then:
// - Each joint track is matched to the first reference joint track with the same jointNameHash; an
//   unmatched track (or any track when the reference has none) gets weight 0 and keeps its keys.
// - In a matched track every key is replaced, its time kept. The reference value of a key is the reference
//   track of that kind sampled (SampleTrack, with the reference's period; spherically for rotations) at the
//   key's time limited to the reference's endTime when `flag` is 0, or at time 0 for any other flag. When
//   the reference track of that kind has no keys, the reference value is joint j's entry of
//   skeleton.basePose (j being the track's index; the identity joint when the skeleton has no entry j).
//   Rotation keys become conj(ref) * key (Hamilton product, x, y, z, w with w the scalar part),
//   translation keys key - ref and scale keys key * (1 / ref), all four words of each.
// - Each user-channel track is matched on both nodeNameHash and channelNameHash; unmatched tracks get
//   weight 0; in matched ones every key becomes key - ref (four words), ref sampled linearly as above, or
//   zero when the reference track has no keys.
// Matched tracks keep the input's weight. Made against itself, an animation gives identity rotations, zero
// translations and unit scales wherever its keys lie on the reference's key times.
//
// Every key value of `out` is finite: a word that would come out infinite or NaN takes the value that
// leaves the reference unchanged when layered onto it. A scale word against a reference scale of zero (or
// one so small that the quotient overflows) becomes 1, a translation or user-channel word 0, and a
// rotation key whose product is not finite the identity quaternion (0, 0, 0, 1). Non-finite values of
// unmatched tracks are replaced the same way. Key times are copied as they are.
//
// `out` may be the same object as `input` or `reference`: the result is built apart and moved in at the
// end. Returns true; false only if sampling a reference track failed, which no track with keys does, and
// then `out` is unchanged. Any thread, provided no other thread changes the three records.
bool MakeAdditiveAnimation(EditableAnimation& out, const EditableAnimation& reference,
                           const EditableAnimation& input, const EditableSkeleton& skeleton, int flag);

}  // namespace tarvi
