// Scene loaders: the scene loader routes a model or animation file by its extension to the COLLADA or FBX
// loader. Loaders keep no state between calls; make one for one call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/tarviObject.h"
#include "platform/os/scratch_memory.h"

namespace tarvi {

class tarviEditableFigure;
struct EditableMesh;
struct FigureMaterialParam;
struct PolygonsInstance;
class FCDGeometryPolygons;
class FCDEffectParameter;
class FCDLight;
class FCDMaterial;
class FCDSceneNode;
class FCDSkinController;
class ColladaVertexMap;
class KeptNodeIds;

// The extension of path's file name, dot included: "" when the name has no dot, when its only dot is its
// first character, and for "." and "..".
const char* SceneFileExtension(const char* path);

// Whether the scene file at path may be opened: true for a regular file (symbolic links followed) and
// for a path that cannot be examined (the road's own open then names the reason). A FIFO, a device, a
// socket or a directory is refused before anything opens it (a FIFO's open waits for a writer): false,
// with "<path>: not a regular file (a FIFO)" (or the kind found) in *out_error (nullable).
bool SceneFileIsRegular(const char* path, std::string* out_error);

class tarviSceneLoader : public tarviObject {
 public:
  tarviSceneLoader() = default;
  tarviSceneLoader(const tarviSceneLoader&) : tarviObject() {}
  tarviSceneLoader& operator=(const tarviSceneLoader&) { return *this; }
  ~tarviSceneLoader() override;

  // ".fbx"/".FBX" go to the FBX loader, ".dae"/".DAE" to the COLLADA loader (exact comparison); any
  // other extension gives false without touching the figure. A COLLADA failure or an unknown extension
  // puts its reason, naming the path, in *out_error (nullable); the FBX loader logs its reasons itself.
  // Caller's thread.
  bool LoadModel(const char* path, tarviEditableFigure* figure, std::string* out_error = nullptr);
  bool LoadAnimation(const char* path, tarviEditableFigure* figure, std::string* out_error = nullptr);

 private:
  bool load(const char* path, tarviEditableFigure* figure, bool animation, std::string* out_error);
};

class tarviColladaLoader : public tarviObject {
 public:
  tarviColladaLoader() = default;
  tarviColladaLoader(const tarviColladaLoader&) : tarviObject() {}
  tarviColladaLoader& operator=(const tarviColladaLoader&) { return *this; }
  ~tarviColladaLoader() override;

  // The model and clip roads. False, with the reason in *out_error (nullable; else the model road logs it),
  // when the document cannot be read (its load error, naming the full path), instances no visual scene,
  // when skin data ends the model load ("<path>: <the skin reader's message>"), or (clip road) the figure
  // has no skeleton and base animation to load the clip against. A failed load leaves the figure as it
  // was: the model road builds into a figure of its own and joins it into figure only once every stage has
  // run (JoinLoadedFigure, model_join.h). Both roads read animations named <material>_<parameter> (a
  // parameter of the render parameter table not supplied by the render context) as material user channels:
  // the model road adds them to the skeleton with their tracks in the base animation, the clip road fills the
  // tracks of the figure's channels that the clip names.
  bool LoadCollada(const char* path, tarviEditableFigure* figure, std::string* out_error = nullptr);
  bool LoadColladaAnimation(const char* path, tarviEditableFigure* figure, std::string* out_error = nullptr);

  // ---- Stages of the model road: materials (collada_materials.cpp) ----

  // One figure material per material the polygon instances use, named after the COLLADA material, built
  // from the first profile of its effect (common or CG) through BuildFigureMaterial; texture paths become
  // the figure's texture sources. Converted in order of first use by instances; a plain common-profile
  // material (no texture) read the same as the one converted just before it is not converted again, since
  // the figure already holds what it would store.
  static void LoadMaterials(const std::vector<PolygonsInstance>& instances,
                            const std::map<FCDMaterial*, uint32_t>& material_hashes,
                            tarviEditableFigure* figure);
  // Converts one effect parameter of a CG profile: value and type of out (not its name hash; a value that
  // is not a finite number reads 0); a sampler's image path becomes a texture source of figure (nullable:
  // index 0). False for a kind that is not converted (integer, boolean, matrix, string, surface), for a
  // sampler without surface or image, and for an image path longer than 259 characters, which logs one
  // engine line naming material_name and the length.
  static bool GetMaterialParam(FCDEffectParameter* parameter, FigureMaterialParam& out,
                               tarviEditableFigure* figure, const char* material_name = "");

  // ---- Lights and cameras (collada_lights_cameras.cpp) ----

  // Appends a light record for each light the nodes instance (nodes, then instances, in order; at most 7
  // point, 1 spot and 3 ambient lights per call; no record for directional and fog lights) and a camera
  // record for each camera they instance. lights is not needed for any record.
  static void LoadLightAndCamera(const std::vector<FCDSceneNode*>& nodes,
                                 const std::vector<FCDLight*>& lights, tarviEditableFigure* figure);

  // ---- Stages of the model road (collada_geometry.cpp, collada_skin.cpp) ----
  // Node pointers are the load context's kept nodes: their indices are joint indices.

  // One mesh per polygon instance with triangles (welded), appended to the figure's meshes with the name
  // of the node holding the instance; a set that gives no mesh logs its reason as one engine log line, and
  // a mesh without triangles is freed with "Triangles == 0\n" on standard output. False, with the message
  // in *out_error, when skin data ends the load (the meshes appended before the failing one stay).
  static bool GetScenes(const std::vector<PolygonsInstance>& instances,
                        const std::map<FCDMaterial*, uint32_t>& material_hashes,
                        std::vector<FCDSceneNode*> nodes, tarviEditableFigure* figure,
                        std::string* out_error);
  // Fills mesh (zero-filled, materialHash, gpuRecordIndex and alpha set) from one polygon set: attributes,
  // vertices, triangles, tangent signs, joints and weights, name hash. False when the set gives no mesh
  // (holes, tangents without normals and binormals, indices that do not fit their sources, a vertex or
  // vertex block too large) and when skin data ends the load, which alone sets *out_ends_load; the reason
  // is in *out_error (empty when the triangulation itself fails), as the line to log: the holes and
  // tangent-sign messages end without a newline, the others with one. Logs nothing. Both pointers nullable.
  // With weld, a mesh that is made is welded as WeldVertices welds it. ids (nullable): the ids of nodes, for
  // CreateSkinData.
  static bool CreateScene(const PolygonsInstance& instance, const std::vector<FCDSceneNode*>& nodes,
                          EditableMesh* mesh, bool* out_ends_load, std::string* out_error, bool weld = false,
                          const KeptNodeIds* ids = nullptr);
  // Fills the vertex map and the polygon run list (each face's vertex numbers then -1, and a last -1).
  // False, with a message, when an input holds fewer indices than the faces' corners or an index lies
  // past its source's elements.
  static bool GetVertexesAndPolygons(const FCDGeometryPolygons* polygons, ColladaVertexMap* vertex_map,
                                     os::ScratchVector<int>* runs, std::string* out_error);
  // Writes the four largest influences of every vertex of the map (joint indices into nodes, weights
  // summing to 1; influences below 0.75/255 dropped). A vertex left without influence gets weight 1 on
  // the skin's root-most joint (fewest scene ancestors among the joints that weigh any vertex, the earlier
  // on a tie), with one log line per mesh giving mesh_name and the count. position_input is the input
  // index of the set's last POSITION input (-1: none). False, with the message, for a skin without joints
  // or with a joint that matches no node's sid.
  static bool CopySkinData(FCDSkinController* skin, const std::vector<FCDSceneNode*>& nodes,
                           const ColladaVertexMap& vertex_map, int position_input, const char* mesh_name,
                           EditableMesh* mesh, std::string* out_error);
  // Binds every vertex rigidly to node (joints (i, -1, -1, -1), weights (1, 0, 0, 0), i the index of node
  // in nodes, else of the first node with node's id); nothing when no node of nodes has its id. ids
  // (nullable): the ids of nodes, found there rather than by a search of the list.
  static void CreateSkinData(const FCDSceneNode* node, const std::vector<FCDSceneNode*>& nodes,
                             EditableMesh* mesh, const KeptNodeIds* ids = nullptr);
  // Replaces the figure's inverse-bind matrices with one per node (identity), then writes each joint used
  // by a skin as its inverse bind pose times the skin's bind-shape matrix; warns once when two skins
  // disagree on a joint.
  static void GetInvBindMatrices(const std::vector<PolygonsInstance>& instances,
                                 const std::vector<FCDSceneNode*>& nodes, tarviEditableFigure* figure);
  // Stores a stitched triangle strip of every mesh in its strip words (extraWord: index count,
  // extraBlock: the 32-bit indices), or count 0 when the strip would be longer than the triangle list.
  static void ConvertTryStrip(tarviEditableFigure* figure);
};

class tarviFbxLoader : public tarviObject {
 public:
  tarviFbxLoader() = default;
  tarviFbxLoader(const tarviFbxLoader&) : tarviObject() {}
  tarviFbxLoader& operator=(const tarviFbxLoader&) { return *this; }
  ~tarviFbxLoader() override;

  // Reads the FBX file at path (binary or ASCII, version 7.1 and later) into figure: prints the layer's
  // version, the import report and the node names on standard output, then adds the scene's materials,
  // joints, meshes and inverse-bind matrices (fbx_load.h) through a figure of the load's own, which figure
  // joins as a COLLADA model's (JoinLoadedFigure, model_join.h). False, with the figure unchanged, when the
  // file cannot be opened, is not FBX or does not import; a read with errors is true after its warning block.
  // A file on which the reader process stops (fbx_reader_process.h) fails too, with "<path>: <why>" in
  // *out_error (nullable). Never reads standard input. Caller's thread.
  bool LoadModel(const char* path, tarviEditableFigure* figure, std::string* out_error = nullptr);
  // No animation is read from FBX files: prints "No animation is read from FBX files: <path>" on standard
  // output and returns false, leaving the figure as it is.
  bool LoadAnimation(const char* path, tarviEditableFigure* figure);
};

}  // namespace tarvi
