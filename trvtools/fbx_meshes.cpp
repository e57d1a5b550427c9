// The mesh walk of an FBX model load. Placeholder until the walk lands: loads no mesh.
#include "trvtools/fbx_load.h"

namespace tarvi {

void LoadFbxMeshes(const fbx::Node*, tarviEditableFigure*) {}

}  // namespace tarvi
