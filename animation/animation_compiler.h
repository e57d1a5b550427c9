// The animation compiler: cleans an editable animation's keys (normalised rotations, base-pose and constant
// channels, redundant keys), chooses each channel's encoding, cuts the frames into frame sets and writes an
// animation block (animation_block.h) at the end of a caller's byte buffer. Plain functions; inputs are
// never changed (cleaning works on copies); any thread that owns its inputs and the buffer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "animation/editable_animation.h"
#include "animation/frame_sets.h"
#include "animation/label_writer.h"

namespace tarvi {

// How a kind of channel is stored.
enum CompressionType : int32_t {
  COMPRESSION_TYPE_NONE = 0,        // raw 32-bit floats; not for rotations
  COMPRESSION_TYPE_SMALLEST_3 = 1,  // 48-bit smallest-three quaternions; rotations only
  COMPRESSION_TYPE_BITPACKED = 2,   // a searched packing format per channel
};

struct CompressionSettings {
  CompressionType rotationType = COMPRESSION_TYPE_SMALLEST_3;
  CompressionType translationType = COMPRESSION_TYPE_NONE;
  CompressionType scaleType = COMPRESSION_TYPE_NONE;
  CompressionType userChannelType = COMPRESSION_TYPE_NONE;
  float rotationTolerance = 0.0003f;  // default bit-packing tolerance of each kind
  float translationTolerance = 0.0003f;
  float scaleTolerance = 0.0003f;
  float userChannelTolerance = 0.0003f;
  std::vector<float> jointRotationTolerances;  // one per joint, or empty for the default
  std::vector<float> jointTranslationTolerances;
  std::vector<float> jointScaleTolerances;
  std::vector<float> userChannelTolerances;  // one per user-channel track, or empty
};

// Appends the block of `animation` for `skeleton` to `out` (which must end on a 16-byte boundary of its
// start). `reduce` turns key reduction on; `tolerance` steers cleaning and reduction; `custom`, when not
// null, is called once after the frame sets with the compiler's label writer and `user`. True when a block
// was appended; false, with the reason logged through EngineLog and `out` at its previous size, otherwise.
bool CompileAnimation(ByteBuffer* out, const EditableAnimation& animation, const EditableSkeleton& skeleton,
                      const CompressionSettings& settings, bool reduce, float tolerance,
                      CustomDataWriter custom, int32_t user);

// ---- key cleaning, on the compiler's copies ----

// Scales the quaternion (x, y, z, w) to unit length: the length computed in double precision, its
// reciprocal applied as a float. A zero length (or one whose reciprocal overflows) gives the identity.
void NormalizeRotation(std::span<float, 4> q);
// Divides every rotation key of every joint track by its length (NormalizeRotation).
void NormalizeRotationKeys(EditableAnimation* animation);
// Prints "Warning: consecutive rotation keys are 180 degrees apart (joint %d, keys %d & %d)\n" for the
// first consecutive pair of rotation keys whose absolute dot product is below tolerance; checks no further.
void CheckRotationContinuity(const EditableAnimation& animation, float tolerance);
// Empties every channel whose keys all lie within tolerance of the joint's base pose.
void RemoveBasePoseChannels(EditableAnimation* animation, std::span<const Joint> basePose, float tolerance);

// The error measure between two key values (RotationError or VectorError) and the interpolator between two
// keys at a fraction (SlerpKeyValue or LerpKeyValue).
using KeyErrorMeasure = float (*)(std::span<const float, 4>, std::span<const float, 4>);
using KeyInterpolator = void (*)(std::span<float, 4> out, std::span<const float, 4> a,
                                 std::span<const float, 4> b, float fraction);

// Keeps only the first key when every key lies within tolerance of it. An empty list is left alone.
void CollapseConstantTrack(std::vector<AnimKey>* keys, KeyErrorMeasure error, float tolerance);
// Drops the keys that interpolation between the kept ones reproduces within tolerance; the first and last
// keys are kept, a near half-turn (with the slerp interpolator) is never bridged. An empty list is left
// alone.
void ReduceKeys(std::vector<AnimKey>* keys, KeyInterpolator interpolate, KeyErrorMeasure error,
                float tolerance);

}  // namespace tarvi
