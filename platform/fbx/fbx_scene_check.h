// The index checks the FBX scene layer runs on what Assimp read, before it follows any index: apart so
// that a damaged aiScene can be checked without a file that makes Assimp produce it.
#pragma once

#include <string>

struct aiScene;

namespace tarvi::fbx {

// True when every index the layer follows is in range: each face corner below its mesh's vertex count,
// each bone weight's vertex likewise, each mesh's material and each node's meshes below the scene's
// counts, no missing array, child or animation, and every bone named after a node of the file (not a
// transform-chain helper). Else false with a message naming the item, where it is and the value.
bool CheckSceneIndices(const aiScene& scene, std::string* out_error);

}  // namespace tarvi::fbx
