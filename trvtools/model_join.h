// The commit step of the model roads: each road loads a file into a fresh figure of its own and, only once
// the whole file has loaded, joins that figure into the caller's. A load that fails leaves the caller's
// figure as it was; one that succeeds adds to it by one rule on the COLLADA and FBX roads alike.
#pragma once

#include <memory>
#include <string>

namespace tarvi {

class tarviEditableFigure;

// A new, built, empty figure for one load to fill.
std::unique_ptr<tarviEditableFigure> NewLoadFigure();

// Joins loaded (a figure one model load filled, on its own) into figure. Joints join by name hash: a joint
// the figure has already stays as it is (parent, base pose, scale bit, inverse bind) and the loaded meshes
// bound to it are bound to it; every other joint is appended with its parent, pose, bit and inverse bind,
// and the loaded meshes' joint indices are mapped onto the joined list. User channels join alike, by node
// and channel hash. The base animation keeps the figure's tracks for its joints and channels and takes the
// loaded tracks for the appended ones; it keeps the figure's timing, lengthened at the figure's period to a
// longer loaded animation (a still one, without frames or duration, takes the loaded timing). The figure's
// clips get empty tracks for the appended joints. Materials join by name (a loaded material replaces the
// figure's of the same name), their texture sources by path. Meshes are appended, except that a loaded mesh
// whose name and material name the figure holds already is left out, with a line naming path and the mesh:
// the mesh the figure holds is kept. Lights and cameras are appended. When the load added no mesh with
// triangles, no_mesh_reason (if not empty) is logged as "<path>: <no_mesh_reason>". What loaded gave away is
// freed with it; the figure's skeleton is marked changed only when joints or channels were appended.
void JoinLoadedFigure(tarviEditableFigure& loaded, tarviEditableFigure* figure, const char* path,
                      const std::string& no_mesh_reason);

}  // namespace tarvi
