// FBX scene access for the loaders: a manager, an importer that sniffs and reads the file, and the scene's
// node tree with meshes, layer elements, skins and materials, shaped after the calls an FBX loader makes.
// Read through Assimp (no post-processing, pivots preserved); Assimp's headers stay inside this layer.
//
// Matrices are 4x4 doubles, row-major in the column-vector form: m[r * 4 + c], the translation in m[3],
// m[7], m[11]. Every object belongs to the scene (or the importer) that made it; pointers stay valid until
// that scene is destroyed. Not thread-safe: one thread per manager.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvi::fbx {

// What a node is. The root has no attribute (None); the numbers are the ones FBX files use.
enum class AttributeType : int {
  None = 0,
  Null = 1,
  Skeleton = 3,
  Mesh = 4,
  Camera = 7,
  Light = 10,
};

// How a layer element's values are spread over a mesh.
enum class MappingMode : int {
  None = 0,
  ByControlPoint = 1,
  ByPolygonVertex = 2,
  ByPolygon = 3,
  AllSame = 4,
};

// How a layer element's values are reached: straight by position, or through its index array.
enum class ReferenceMode : int {
  Direct = 0,
  Index = 1,
  IndexToDirect = 2,
};

// Import status codes.
enum StatusCode : int {
  kStatusSuccess = 0,
  kStatusFailure = 1,
  kStatusPasswordError = 5,  // never reported: no file is read with a password
  kStatusInvalidFileVersion = 6,
};

class Node;

// A mesh's per-vertex or per-polygon data of one kind. Values are `components` doubles each (normals,
// tangents and binormals 3, colours 4, UVs 2), stored flat; `index` is empty for Direct.
struct LayerElement {
  MappingMode mapping = MappingMode::None;
  ReferenceMode reference = ReferenceMode::Direct;
  int components = 0;
  std::vector<double> direct;  // value count x components
  std::vector<int> index;

  size_t DirectCount() const { return components > 0 ? direct.size() / static_cast<size_t>(components) : 0; }
  const double* DirectValue(size_t i) const { return direct.data() + i * static_cast<size_t>(components); }
};

// One bone's influence over a mesh: the bone's node, the control points it moves with their weights, and
// its offset matrix inverse(bone bind world) x mesh bind world.
class Cluster {
 public:
  // The bone node's name (the node is the first of that name in pre-order; a rename shows here).
  const char* GetName() const;
  const Node* GetLink() const { return link_; }
  int GetControlPointIndicesCount() const { return static_cast<int>(indices_.size()); }
  const int* GetControlPointIndices() const { return indices_.data(); }
  const double* GetControlPointWeights() const { return weights_.data(); }
  // 16 doubles, column-vector form.
  const double* GetOffsetMatrix() const { return offset_; }

 private:
  friend class SceneBuilder;
  friend class AnswerCodec;
  const Node* link_ = nullptr;
  std::vector<int> indices_;
  std::vector<double> weights_;
  double offset_[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

// The bones of one mesh, merged by bone name over the pieces the mesh was read in; bones without weights
// are kept.
class Skin {
 public:
  int GetClusterCount() const { return static_cast<int>(clusters_.size()); }
  const Cluster* GetCluster(int i) const { return &clusters_[static_cast<size_t>(i)]; }

 private:
  friend class SceneBuilder;
  friend class AnswerCodec;
  std::vector<Cluster> clusters_;
};

// A surface material: Phong when the file says so, else Lambert. The diffuse colour is the file's
// DiffuseColor times DiffuseFactor; opacity is the file's Opacity, else 1 - mean(TransparentColor x
// TransparencyFactor), else 1.
class Material {
 public:
  const char* GetName() const { return name_.c_str(); }
  bool IsPhong() const { return phong_; }
  const double* GetDiffuseColor() const { return diffuse_; }  // r, g, b
  double GetTransparencyFactor() const { return transparency_factor_; }
  double GetOpacity() const { return opacity_; }

 private:
  friend class SceneBuilder;
  friend class AnswerCodec;
  std::string name_;
  bool phong_ = false;
  double diffuse_[3] = {0, 0, 0};
  double transparency_factor_ = 0.0;
  double opacity_ = 1.0;
};

// A polygon mesh, joined back from the pieces the reader split it into. Control points are one per
// polygon vertex (polygon vertex i uses control point i); layer elements come by polygon vertex.
class Mesh {
 public:
  // The first node in pre-order that holds this mesh.
  Node* GetNode() const { return node_; }

  int GetPolygonCount() const { return static_cast<int>(polygon_starts_.size()); }
  int GetPolygonVertexIndex(int polygon) const { return polygon_starts_[static_cast<size_t>(polygon)]; }
  int GetPolygonSize(int polygon) const { return polygon_sizes_[static_cast<size_t>(polygon)]; }
  int GetPolygonVertexCount() const { return static_cast<int>(polygon_vertices_.size()); }
  // Control point of each polygon vertex.
  const int* GetPolygonVertices() const { return polygon_vertices_.data(); }

  int GetControlPointsCount() const { return static_cast<int>(control_points_.size() / 4); }
  // Four doubles per control point (x, y, z, 0).
  const double* GetControlPoints() const { return control_points_.data(); }

  // The material of each polygon: ByPolygon with an IndexToDirect index array into the node's materials
  // when the mesh uses several, else AllSame with one index 0. Never null.
  const LayerElement* GetElementMaterial() const { return &materials_; }

  int GetElementNormalCount() const { return normals_.components > 0 ? 1 : 0; }
  const LayerElement* GetElementNormal(int i = 0) const {
    return i == 0 && GetElementNormalCount() ? &normals_ : nullptr;
  }
  int GetElementTangentCount() const { return tangents_.components > 0 ? 1 : 0; }
  const LayerElement* GetElementTangent(int i = 0) const {
    return i == 0 && GetElementTangentCount() ? &tangents_ : nullptr;
  }
  int GetElementBinormalCount() const { return binormals_.components > 0 ? 1 : 0; }
  const LayerElement* GetElementBinormal(int i = 0) const {
    return i == 0 && GetElementBinormalCount() ? &binormals_ : nullptr;
  }
  int GetElementVertexColorCount() const { return colors_.components > 0 ? 1 : 0; }
  const LayerElement* GetElementVertexColor(int i = 0) const {
    return i == 0 && GetElementVertexColorCount() ? &colors_ : nullptr;
  }
  // UV sets over all texture channels, in set order.
  int GetElementUVCount() const { return static_cast<int>(uvs_.size()); }
  const LayerElement* GetElementUV(int k) const { return &uvs_[static_cast<size_t>(k)]; }
  // The UV index of a polygon's vertex (the same for every set).
  int GetTextureUVIndex(int polygon, int vertex) const { return GetPolygonVertexIndex(polygon) + vertex; }

  int GetSkinCount() const { return skin_.GetClusterCount() > 0 ? 1 : 0; }
  const Skin* GetSkin(int i = 0) const { return i == 0 && GetSkinCount() ? &skin_ : nullptr; }

 private:
  friend class SceneBuilder;
  friend class AnswerCodec;
  Node* node_ = nullptr;
  std::vector<int> polygon_starts_;
  std::vector<int> polygon_sizes_;
  std::vector<int> polygon_vertices_;
  std::vector<double> control_points_;
  LayerElement materials_;
  LayerElement normals_, tangents_, binormals_, colors_;
  std::vector<LayerElement> uvs_;
  Skin skin_;
};

// A node of the scene's tree. Reader helper nodes of the transform chain are not nodes here: their
// transforms are folded into the local and geometric matrices of the node they belong to.
class Node {
 public:
  const char* GetName() const { return name_.c_str(); }
  // Renames the node (the loaders make names unique before they walk); clusters see the new name.
  void SetName(std::string name) { name_ = std::move(name); }
  Node* GetParent() const { return parent_; }
  int GetChildCount() const { return static_cast<int>(children_.size()); }
  Node* GetChild(int i) const { return children_[static_cast<size_t>(i)]; }

  AttributeType GetAttributeType() const { return type_; }
  // The node's mesh when its type is Mesh, else null.
  Mesh* GetMesh() const { return mesh_; }
  // The node's materials, in order of first use by its mesh's polygons.
  int GetMaterialCount() const { return static_cast<int>(materials_.size()); }
  const Material* GetMaterial(int i) const { return materials_[static_cast<size_t>(i)]; }

  // "Lcl Translation", "Lcl Rotation" (XYZ Euler degrees: about x first, then y, then z) and "Lcl
  // Scaling" of the local matrix, three doubles each. False for any other name. An axis of zero scale
  // gives the rotation (0, 0, 0).
  bool FindProperty(const char* name, double out[3]) const;
  // The full local transform (pivots, offsets, pre- and post-rotation, rotation order applied): 16 doubles.
  const double* GetLocalMatrix() const { return local_; }
  // The geometric transform applied to the node's own geometry only: 16 doubles (identity when none).
  const double* GetGeometricMatrix() const { return geometric_; }
  // 0 (RrSs), 1 (RSrs) or 2 (Rrs): how the node inherits its parent's scale. 0 when the file says nothing.
  int GetInheritType() const { return inherit_type_; }

 private:
  friend class SceneBuilder;
  friend class AnswerCodec;
  std::string name_;
  Node* parent_ = nullptr;
  std::vector<Node*> children_;
  AttributeType type_ = AttributeType::None;
  Mesh* mesh_ = nullptr;
  std::vector<const Material*> materials_;
  double local_[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  double geometric_[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  int inherit_type_ = 0;
};

// An animation stack's information as the importer lists it.
struct TakeInfo {
  std::string name;
  std::string description;
  std::string import_name;
  bool select = true;
};

// The import status: a code, the last error's text and every error message of the read, in order.
struct Status {
  int code = kStatusSuccess;
  std::string error_text;
  std::vector<std::string> history;
};

// Import options by name ("Import|AdvOptGrp|FileFormat|Fbx|Material", ...). Unknown names are kept and
// read back; the reader takes materials, textures, links (skins) and animations whatever they say.
class IOSettings {
 public:
  explicit IOSettings(std::string name) : name_(std::move(name)) {}
  const char* GetName() const { return name_.c_str(); }
  void SetBoolProp(const char* name, bool value);
  bool GetBoolProp(const char* name, bool default_value) const;
  void SetStringProp(const char* name, const char* value);

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::string>> props_;
};

class SceneData;  // what the reader produced, owned by the scene once imported

// A named scene: its root node ("RootNode", no attribute) and, after an import, everything read.
class Scene {
 public:
  explicit Scene(std::string name);
  ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
  const char* GetName() const { return name_.c_str(); }
  Node* GetRootNode() const;

 private:
  friend class Importer;
  std::string name_;
  std::unique_ptr<SceneData> data_;
};

// Reads one file. Initialize opens and sniffs it (binary "Kaydara FBX Binary  \0" with its version at
// offset 23, or ASCII "FBXVersion: NNNN") and reads it, so the stack list is known before Import; Import
// hands what was read to a scene. The read runs in the reader process (fbx_reader_process.h): a file that
// crashes it fails Initialize, and this process goes on.
class Importer {
 public:
  Importer();
  ~Importer();
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // format -1 detects it from the file. False with the status set: code 1 and a text when the file cannot
  // be opened, is not FBX or cannot be read; code 6 for versions below 7100.
  bool Initialize(const char* path, int format, IOSettings* settings);
  // The file's version from the sniff (7400 gives 7, 4, 0); 0, 0, 0 before a successful sniff.
  void GetFileVersion(int* major, int* minor, int* revision) const;
  bool IsFBX() const;
  int GetAnimStackCount() const;
  // The first stack's name, or "" without stacks.
  const char* GetActiveAnimStackName() const;
  // Stack i: its name, description "", import name = name, selected.
  const TakeInfo* GetTakeInfo(int i) const;
  // Moves what Initialize read into scene (replacing what it held). False when there is nothing to give.
  bool Import(Scene* scene);
  // Code 0 unless the read logged errors (then 1, the last as text, all of them as history).
  const Status& GetStatus() const { return status_; }
  // Why the reader process gave no answer on the last Initialize (it stopped, answered malformed bytes,
  // took too long or could not be started), or "" when it answered; the status then has code 1 and this
  // text.
  const std::string& GetReaderFailure() const { return reader_failure_; }

 private:
  Status status_;
  std::string reader_failure_;
  struct State;
  std::unique_ptr<State> state_;
};

// Owns the settings; the loaders create one per load.
class Manager {
 public:
  static std::unique_ptr<Manager> Create();
  // "FBX layer over Assimp X.Y.Z".
  const char* GetVersion() const;
  // The version files are written in: 7.5.0.
  static void GetFileFormatVersion(int* major, int* minor, int* revision);
  void SetIOSettings(std::unique_ptr<IOSettings> settings) { settings_ = std::move(settings); }
  IOSettings* GetIOSettings() const { return settings_.get(); }
  // Plug-ins are not loaded by this layer: nothing to do.
  void LoadPluginsDirectory(const char*) {}

 private:
  Manager() = default;
  std::string version_;
  std::unique_ptr<IOSettings> settings_;
};

}  // namespace tarvi::fbx
