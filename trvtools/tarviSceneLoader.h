// Scene loaders: the scene loader routes a model or animation file by its extension to the COLLADA or FBX
// loader. Loaders keep no state between calls; make one for one call.
#pragma once

#include "trvcore/tarviObject.h"

namespace tarvi {

class tarviEditableFigure;

// The extension of path's file name, dot included: "" when the name has no dot, when its only dot is its
// first character, and for "." and "..".
const char* SceneFileExtension(const char* path);

class tarviSceneLoader : public tarviObject {
 public:
  tarviSceneLoader() = default;
  tarviSceneLoader(const tarviSceneLoader&) : tarviObject() {}
  tarviSceneLoader& operator=(const tarviSceneLoader&) { return *this; }
  ~tarviSceneLoader() override;

  // ".fbx"/".FBX" go to the FBX loader, ".dae"/".DAE" to the COLLADA loader (exact comparison); any
  // other extension gives false without touching the figure. Caller's thread.
  bool LoadModel(const char* path, tarviEditableFigure* figure);
  bool LoadAnimation(const char* path, tarviEditableFigure* figure);

 private:
  bool load(const char* path, tarviEditableFigure* figure, bool animation);
};

class tarviColladaLoader : public tarviObject {
 public:
  tarviColladaLoader() = default;
  tarviColladaLoader(const tarviColladaLoader&) : tarviObject() {}
  tarviColladaLoader& operator=(const tarviColladaLoader&) { return *this; }
  ~tarviColladaLoader() override;

  bool LoadCollada(const char* path, tarviEditableFigure* figure);
  bool LoadColladaAnimation(const char* path, tarviEditableFigure* figure);
};

class tarviFbxLoader : public tarviObject {
 public:
  tarviFbxLoader() = default;
  tarviFbxLoader(const tarviFbxLoader&) : tarviObject() {}
  tarviFbxLoader& operator=(const tarviFbxLoader&) { return *this; }
  ~tarviFbxLoader() override;

  bool LoadModel(const char* path, tarviEditableFigure* figure);
  // FBX files carry no animation for the tools: loads nothing and reports success.
  bool LoadAnimation(const char* path, tarviEditableFigure* figure);
};

}  // namespace tarvi
