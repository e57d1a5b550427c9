// Document-wide rewrites of the COLLADA document model: up-axis and length-unit standardisation.
#pragma once

#include "platform/collada/fcd_math.h"

namespace tarvi {

class FCDocument;

namespace FCDocumentTools {

// Converts the whole document to the up axis `up` ((0, 1, 0) for Y up; X, Y and Z up are understood) and
// to unit_in_meters metres per unit (0 or less keeps the document's unit). The length factor is
// current / target, current being the document's unit or, for an entity with its own <asset>, the
// entity's. The axis change maps Z-up (x, y, z) to (x, z, -y) and X-up (x, y, z) to (-y, x, z); scales
// only swap. Converted: node transforms (translate, rotate axis, scale, matrix, lookat, skew) and the
// curves bound to them, skin bind-shape and inverse bind-pose matrices, mesh sources (POSITION by axis and
// length; NORMAL, TANGENT, BINORMAL, TEXTANGENT and TEXBINORMAL by axis), camera near and far planes.
// When the axis changes, light and camera instances get a pivot: a node with no child and exactly one
// instance gets a rotation appended ((1, 0, 0, -90) from Z up), or loses an immediately preceding
// opposite rotation instead; any other node moves each such instance into a new child "<name>_pivot"
// (dae id "<id>_pivot") that holds the rotation. The asset then states the new axis and unit.
// handle_targets is accepted for the loaders and ignored (the model keeps no physics targets).
void StandardizeUpAxisAndLength(FCDocument* document, const FMVector3& up, float unit_in_meters = 0.0f,
                                bool handle_targets = false);

}  // namespace FCDocumentTools

}  // namespace tarvi
