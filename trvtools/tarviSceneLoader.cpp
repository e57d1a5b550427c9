/*
 * Sends a model or animation file to the FBX or COLLADA loader by its extension.
 * SceneFileExtension finds that extension in the last path component, and sceneKind maps it to a
 * loader. SceneFileIsRegular refuses FIFOs, devices, sockets and directories when the path can be
 * examined.
 */
#include "trvtools/tarviSceneLoader.h"

#include <cstring>
#include <string>

#include <sys/stat.h>

namespace tarvi {
namespace {

enum class SceneKind { Unknown, Fbx, Collada };

// Case-sensitive exact match, so "x.Fbx" is Unknown.
SceneKind sceneKind(const char* path) {
  const char* extension = SceneFileExtension(path);
  if (std::strcmp(extension, ".fbx") == 0 || std::strcmp(extension, ".FBX") == 0) return SceneKind::Fbx;
  if (std::strcmp(extension, ".dae") == 0 || std::strcmp(extension, ".DAE") == 0) return SceneKind::Collada;
  return SceneKind::Unknown;
}

}  // namespace

const char* SceneFileExtension(const char* path) {
  const char* name = path;
  // Drops a drive prefix, so "C:scene.dae" is read from "scene.dae" rather than "C:scene.dae".
  if (name[0] != '\0' && name[1] == ':') name += 2;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return name + std::strlen(name);
  const char* dot = std::strrchr(name, '.');
  // A leading dot is no extension: "dir/.fbx" gives "", so load reports "no extension".
  if (dot == nullptr || dot == name) return name + std::strlen(name);
  return dot;
}

bool SceneFileIsRegular(const char* path, std::string* out_error) {
  struct stat status {};
  // A path that cannot be examined passes, so the loader's own open names the failure.
  if (path == nullptr || ::stat(path, &status) != 0 || S_ISREG(status.st_mode)) return true;
  const char* kind = "a device";
  if (S_ISFIFO(status.st_mode)) kind = "a FIFO";
  if (S_ISSOCK(status.st_mode)) kind = "a socket";
  if (S_ISDIR(status.st_mode)) kind = "a directory";
  if (out_error != nullptr) *out_error = std::string(path) + ": not a regular file (" + kind + ")";
  return false;
}

tarviSceneLoader::~tarviSceneLoader() = default;
tarviColladaLoader::~tarviColladaLoader() = default;
tarviFbxLoader::~tarviFbxLoader() = default;

bool tarviSceneLoader::LoadModel(const char* path, tarviEditableFigure* figure, std::string* out_error) {
  return load(path, figure, /*animation=*/false, out_error);
}

bool tarviSceneLoader::LoadAnimation(const char* path, tarviEditableFigure* figure, std::string* out_error) {
  return load(path, figure, /*animation=*/true, out_error);
}

bool tarviSceneLoader::load(const char* path, tarviEditableFigure* figure, bool animation,
                            std::string* out_error) {
  switch (sceneKind(path)) {
    case SceneKind::Fbx: {
      tarviFbxLoader loader;
      // The FBX animation road takes no out_error; it prints its refusal and returns false.
      return animation ? loader.LoadAnimation(path, figure) : loader.LoadModel(path, figure, out_error);
    }
    case SceneKind::Collada: {
      tarviColladaLoader loader;
      return animation ? loader.LoadColladaAnimation(path, figure, out_error)
                       : loader.LoadCollada(path, figure, out_error);
    }
    // For "a/b.obj" the error reads "a/b.obj: unknown extension '.obj' (.fbx, .FBX, .dae or .DAE
    // are read)". The figure is never touched.
    case SceneKind::Unknown:
      if (out_error != nullptr) {
        const char* extension = SceneFileExtension(path);
        *out_error = std::string(path) + ": "
                     + (extension[0] == '\0' ? std::string("no extension")
                                             : "unknown extension '" + std::string(extension) + "'")
                     + " (.fbx, .FBX, .dae or .DAE are read)";
      }
      break;
  }
  return false;
}

}  // namespace tarvi
