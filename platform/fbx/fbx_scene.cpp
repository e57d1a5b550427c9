// FBX scene access over Assimp: the sniff, the read with its captured error log, the index checks, and
// the build of our node tree, joined meshes, skins and materials from the aiScene.
//
// Choices where Assimp's shape leaves room:
// - Transform chains: for a node with pivots, offsets, pre/post-rotation or a geometric transform Assimp
//   puts "<name>_$AssimpFbx$_<Comp>" nodes above it, the non-geometric components first, then
//   GeometricTranslation/Rotation/Scaling; when the node has children, GeometricScalingInverse,
//   GeometricRotationInverse and GeometricTranslationInverse sit between it and them. A node's local
//   matrix is the product, outermost first, of the non-geometric chain nodes between it and its nearest
//   non-chain ancestor, times its own transformation; its geometric matrix the product of the Geometric*
//   ones. The inverse nodes belong to the parent's geometry and cancel it: they are left out.
// - Faces of fewer than three corners (points, lines) are not polygons: they are left out of the mesh, and
//   a piece without polygons adds no material to its node.
// - Pieces that disagree on a layer element (one has normals, another not; possible only when a node holds
//   several geometries): the element exists when any piece has it, and the polygon vertices of the pieces
//   without it get zeros.
// - Nodes listing the same aiMesh indices share one joined Mesh, whose node is the first of them in
//   pre-order, as an instanced geometry does.
#include "platform/fbx/fbx_scene.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>

#include <assimp/DefaultLogger.hpp>
#include <assimp/Importer.hpp>
#include <assimp/LogStream.hpp>
#include <assimp/config.h>
#include <assimp/material.h>
#include <assimp/metadata.h>
#include <assimp/scene.h>
#include <assimp/version.h>

#include "platform/fbx/fbx_answer.h"
#include "platform/fbx/fbx_reader_process.h"
#include "platform/fbx/fbx_scene_check.h"

namespace tarvi::fbx {

namespace {

// Assimp names the transform nodes it adds with this infix. ChainComponent looks for it anywhere
// in a name, and the text after it names the component, as in "Arm_$AssimpFbx$_Rotation".
constexpr std::string_view kChainMarker = "_$AssimpFbx$_";
// Only the first 64 KiB are read for the sniff, so an ASCII file whose FBXVersion key lies past
// them is not taken as FBX.
constexpr size_t kSniffBytes = 64 * 1024;
// Versions are the file's integer form, major*1000 + minor*100 + revision, so 7100 is 7.1.0, the
// value ReadFbxFile's message names.
constexpr uint32_t kOldestVersion = 7100;
// At most four UV sets are carried into a joined mesh; aiMesh texture coordinate sets past the
// fourth are not read.
constexpr unsigned kUvSets = 4;

// The binary header: "Kaydara FBX Binary  \0", 0x1A, 0x00, then the version as u32 little-endian.
constexpr char kBinaryMagic[] = "Kaydara FBX Binary  ";    // 20 characters and the terminating zero
// The memcmp in SniffHeader covers the zero too, so byte 20 of the file must be zero before bytes
// 21 and 22 are tested.
constexpr size_t kBinaryMagicSize = sizeof(kBinaryMagic);  // 21, the zero included
// 21 bytes of magic with its zero, then 0x1A and 0x00, put the little-endian version at bytes 23
// to 26. A head shorter than 27 bytes fails the binary test and falls to the ASCII search.
constexpr size_t kBinaryVersionOffset = 23;
constexpr std::string_view kAsciiVersionKey = "FBXVersion:";

using Matrix = std::array<double, 16>;

// Row-major 4x4, element [row*4+col]. FromAi keeps Assimp's row order, so translation sits at
// indices 3, 7 and 11, where Decompose reads it.
constexpr Matrix kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// a1..d4 are rows a to d, so the copy keeps the row-major layout and widens each float to double.
Matrix FromAi(const aiMatrix4x4& m) {
  return {m.a1, m.a2, m.a3, m.a4, m.b1, m.b2, m.b3, m.b4, m.c1, m.c2, m.c3, m.c4, m.d1, m.d2, m.d3, m.d4};
}

// Row-major product a*b. With column vectors b acts first, so Multiply(outer, inner) composes
// outermost first, as BuildNodes needs for chains.
Matrix Multiply(const Matrix& a, const Matrix& b) {
  Matrix r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 4; ++k)
        sum += a[static_cast<size_t>(i * 4 + k)] * b[static_cast<size_t>(k * 4 + j)];
      r[static_cast<size_t>(i * 4 + j)] = sum;
    }
  return r;
}

// The component after the chain marker, or empty for a node of the file.
std::string_view ChainComponent(const aiNode* node) {
  // The stored length is used, so a name with embedded zeros is kept whole.
  const std::string_view name(node->mName.C_Str(), node->mName.length);
  const size_t at = name.find(kChainMarker);
  if (at == std::string_view::npos) return {};
  const std::string_view component = name.substr(at + kChainMarker.size());
  // A name ending right at the marker gives "?", so any name holding the marker yields a non-empty
  // component and IsChainNode treats it as a chain node.
  return component.empty() ? std::string_view("?") : component;
}

bool IsChainNode(const aiNode* node) {
  return !ChainComponent(node).empty();
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string AiName(const aiString& name) {
  return std::string(name.C_Str(), name.length);
}

// Assimp's log line "Error, T0: text\n" as "text".
std::string StripLogPrefix(std::string message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  // Only the first ", T" is looked at, and the text before it must be exactly "Error". Example:
  // "Error, T0: bad index\n" loses its newline, has its comma at 5 and digits from 8 to 9, finds
  // ": " at 9, and becomes "bad index".
  const size_t comma = message.find(", T");
  if (comma != std::string::npos && message.compare(0, comma, "Error") == 0) {
    size_t i = comma + 3;
    while (i < message.size() && message[i] >= '0' && message[i] <= '9') ++i;
    // At least one digit is needed between "T" and ": ", so "Error, T: x" stays as it is.
    if (i > comma + 3 && message.compare(i, 2, ": ") == 0) message.erase(0, i + 2);
  }
  return message;
}

// Collects the error messages written to Assimp's logger while it is attached.
class ErrorStream : public Assimp::LogStream {
 public:
  // A null message is kept as an empty entry, so there is one entry for each write.
  void write(const char* message) override { messages.push_back(StripLogPrefix(message ? message : "")); }
  std::vector<std::string> messages;
};

// Assimp's logger is one for the process: reads through this layer take turns on it.
std::mutex& LoggerMutex() {
  // A function-local static exists on first use, whatever the order of static initialization
  // across files.
  static std::mutex mutex;
  return mutex;
}

// Attaches an ErrorStream to the process's logger for one read, making a logger without default streams
// (no log file) when there is none; a logger someone else set is used, never replaced. The logger made
// here stays for the process.
class LogCapture {
 public:
  // lock_ is declared first. It is taken before the logger is touched, and since members are
  // destroyed in reverse order it is released only after the destructor body has detached the
  // stream.
  LogCapture() : lock_(LoggerMutex()) {
    // An empty file name and 0 default streams make a logger that writes only to streams attached
    // later.
    if (Assimp::DefaultLogger::isNullLogger()) Assimp::DefaultLogger::create("", Assimp::Logger::NORMAL, 0);
    logger_ = Assimp::DefaultLogger::get();
    // attachStream reports whether the stream went on; the destructor detaches only in that case.
    attached_ = logger_->attachStream(&stream_, Assimp::Logger::Err);
  }
  ~LogCapture() {
    // If the process's logger was replaced during the read, the stream is not on the current one
    // and is left alone.
    if (attached_ && Assimp::DefaultLogger::get() == logger_)
      logger_->detachStream(&stream_, Assimp::Logger::Err);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // The reference points into the capture; ReadFbxFile copies the messages before the capture's
  // scope ends.
  const std::vector<std::string>& messages() const { return stream_.messages; }

 private:
  std::lock_guard<std::mutex> lock_;
  Assimp::Logger* logger_ = nullptr;
  ErrorStream stream_;
  bool attached_ = false;
};

// What the first bytes of a file say.
struct Sniff {
  bool fbx = false;
  // Stays 0 when nothing matched. An ASCII version has at most nine digits, so it always fits.
  uint32_t version = 0;
};

// The binary header is tried first. On any mismatch the same bytes are searched as text for
// "FBXVersion:", and when neither matches the result is fbx false with version 0.
Sniff SniffHeader(const std::string& head) {
  Sniff sniff;
  if (head.size() >= kBinaryVersionOffset + 4 && std::memcmp(head.data(), kBinaryMagic, kBinaryMagicSize) == 0
      && head[21] == '\x1A' && head[22] == '\0') {
    const auto* bytes = reinterpret_cast<const unsigned char*>(head.data() + kBinaryVersionOffset);
    sniff.fbx = true;
    // Example: bytes E8 1C 00 00 give 0x1CE8, which is 7400.
    sniff.version = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8
                    | static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return sniff;
  }
  const std::string_view text(head);
  // Each occurrence is tried in turn. One followed by no digits after its spaces or tabs is
  // skipped, so "FBXVersion: x ... FBXVersion: 7300" gives 7300.
  for (size_t at = text.find(kAsciiVersionKey); at != std::string_view::npos;
       at = text.find(kAsciiVersionKey, at + 1)) {
    size_t i = at + kAsciiVersionKey.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    uint64_t version = 0;
    size_t digits = 0;
    // The nine-digit cap keeps the value below 10^9, inside uint32; further digits are ignored.
    // Example: "FBXVersion:  7500" skips two spaces and gives 7500.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 9; ++i, ++digits)
      version = version * 10 + static_cast<uint64_t>(text[i] - '0');
    if (digits == 0) continue;
    sniff.fbx = true;
    sniff.version = static_cast<uint32_t>(version);
    return sniff;
  }
  return sniff;
}

// Every bone names a node of the file (not a chain node).
bool CheckBoneNames(const aiScene& scene, std::string* error) {
  // Only the file's node names are collected: chain nodes are skipped, so a bone naming an
  // "_$AssimpFbx$_" node fails the check.
  std::vector<std::string> names;
  // This walk has no null checks of its own; CheckSceneIndices calls it only after its tree walk
  // has found every child present.
  std::vector<const aiNode*> stack = {scene.mRootNode};
  while (!stack.empty()) {
    const aiNode* node = stack.back();
    stack.pop_back();
    if (!IsChainNode(node)) names.push_back(AiName(node->mName));
    for (unsigned i = 0; i < node->mNumChildren; ++i) stack.push_back(node->mChildren[i]);
  }
  // The names are sorted once so each bone is a binary search; duplicate node names do no harm.
  std::sort(names.begin(), names.end());
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const aiMesh* mesh = scene.mMeshes[m];
    for (unsigned b = 0; b < mesh->mNumBones; ++b) {
      const std::string name = AiName(mesh->mBones[b]->mName);
      // The first bone naming no node stops the check, with its mesh's index and name in the
      // message.
      if (!std::binary_search(names.begin(), names.end(), name)) {
        *error = "bone '" + name + "' of mesh " + std::to_string(m) + " ('" + AiName(mesh->mName)
                 + "') names no node";
        return false;
      }
    }
  }
  return true;
}

// Same split as Importer::GetFileVersion: 7400 gives "7.4.0" and 7100 gives "7.1.0".
std::string VersionText(uint32_t version) {
  return std::to_string(version / 1000) + "." + std::to_string(version / 100 % 10) + "."
         + std::to_string(version % 100);
}

}  // namespace

// Checks every pointer and index SceneBuilder later dereferences. Each test relies only on earlier
// ones: meshes first, then the node tree, animations, and bone names last. The first failure sets
// *error and returns false.
bool CheckSceneIndices(const aiScene& scene, std::string* error) {
  if (scene.mRootNode == nullptr) {
    *error = "the scene has no root node";
    return false;
  }
  if (scene.mNumMeshes > 0 && scene.mMeshes == nullptr) {
    *error = "the scene lists " + std::to_string(scene.mNumMeshes) + " meshes without their array";
    return false;
  }
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const aiMesh* mesh = scene.mMeshes[m];
    const std::string where = "mesh " + std::to_string(m);
    if (mesh == nullptr) {
      *error = where + " is missing";
      return false;
    }
    const std::string named = where + " ('" + AiName(mesh->mName) + "')";
    if (mesh->mNumVertices > 0 && mesh->mVertices == nullptr) {
      *error = named + " has " + std::to_string(mesh->mNumVertices) + " vertices without positions";
      return false;
    }
    // BuildMesh stores vertex numbers as int, so a count above INT_MAX is refused here.
    if (mesh->mNumVertices > static_cast<unsigned>(INT_MAX)) {
      *error = named + " has too many vertices: " + std::to_string(mesh->mNumVertices);
      return false;
    }
    // The index must name a non-null entry of a non-null array, because BuildMaterials and
    // BuildMesh index data_.materials with it.
    if (mesh->mMaterialIndex >= scene.mNumMaterials || scene.mMaterials == nullptr
        || scene.mMaterials[mesh->mMaterialIndex] == nullptr) {
      *error = named + " uses material " + std::to_string(mesh->mMaterialIndex) + " of "
               + std::to_string(scene.mNumMaterials);
      return false;
    }
    if (mesh->mNumFaces > 0 && mesh->mFaces == nullptr) {
      *error = named + " lists " + std::to_string(mesh->mNumFaces) + " faces without their array";
      return false;
    }
    // Every face is checked, points and lines included, though only faces of three or more corners
    // become polygons.
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace& face = mesh->mFaces[f];
      if (face.mNumIndices > 0 && face.mIndices == nullptr) {
        *error = "face " + std::to_string(f) + " of " + named + " has no corners";
        return false;
      }
      for (unsigned c = 0; c < face.mNumIndices; ++c)
        if (face.mIndices[c] >= mesh->mNumVertices) {
          *error = "corner " + std::to_string(c) + " of face " + std::to_string(f) + " of " + named
                   + " is vertex " + std::to_string(face.mIndices[c]) + " of "
                   + std::to_string(mesh->mNumVertices);
          return false;
        }
    }
    if (mesh->mNumBones > 0 && mesh->mBones == nullptr) {
      *error = named + " lists " + std::to_string(mesh->mNumBones) + " bones without their array";
      return false;
    }
    // Weights must fall on the mesh's own vertices; BuildMesh moves them by the piece's base into
    // the joined numbering.
    for (unsigned b = 0; b < mesh->mNumBones; ++b) {
      const aiBone* bone = mesh->mBones[b];
      if (bone == nullptr || (bone->mNumWeights > 0 && bone->mWeights == nullptr)) {
        *error = "bone " + std::to_string(b) + " of " + named + " has no weights array";
        return false;
      }
      for (unsigned w = 0; w < bone->mNumWeights; ++w)
        if (bone->mWeights[w].mVertexId >= mesh->mNumVertices) {
          *error = "weight " + std::to_string(w) + " of bone '" + AiName(bone->mName) + "' of " + named
                   + " is on vertex " + std::to_string(bone->mWeights[w].mVertexId) + " of "
                   + std::to_string(mesh->mNumVertices);
          return false;
        }
    }
  }
  // Nodes: the mesh indices they list, and a tree without missing children (depth first, no recursion).
  std::vector<const aiNode*> stack = {scene.mRootNode};
  // This counts visits, not distinct nodes. A child pointer back to an ancestor would make the
  // walk endless, and the bound of 2^24 visits ends it with an error. A node under two parents is
  // counted once per path.
  size_t visited = 0;
  while (!stack.empty()) {
    const aiNode* node = stack.back();
    stack.pop_back();
    if (++visited > (1u << 24)) {
      *error = "the node tree is too large (a cycle?)";
      return false;
    }
    const std::string named = "node '" + AiName(node->mName) + "'";
    if (node->mNumMeshes > 0 && node->mMeshes == nullptr) {
      *error = named + " lists " + std::to_string(node->mNumMeshes) + " meshes without their array";
      return false;
    }
    for (unsigned i = 0; i < node->mNumMeshes; ++i)
      if (node->mMeshes[i] >= scene.mNumMeshes) {
        *error = named + " holds mesh " + std::to_string(node->mMeshes[i]) + " of "
                 + std::to_string(scene.mNumMeshes);
        return false;
      }
    if (node->mNumChildren > 0 && node->mChildren == nullptr) {
      *error = named + " lists " + std::to_string(node->mNumChildren) + " children without their array";
      return false;
    }
    // Children are tested before they are pushed, so every node popped is non-null.
    for (unsigned i = 0; i < node->mNumChildren; ++i) {
      if (node->mChildren[i] == nullptr) {
        *error = "child " + std::to_string(i) + " of " + named + " is missing";
        return false;
      }
      stack.push_back(node->mChildren[i]);
    }
  }
  // Each animation pointer is checked because ReadFbxFile reads every animation's name.
  for (unsigned i = 0; i < scene.mNumAnimations; ++i)
    if (scene.mAnimations == nullptr || scene.mAnimations[i] == nullptr) {
      *error = "animation " + std::to_string(i) + " is missing";
      return false;
    }
  // Bone names come last because CheckBoneNames walks the tree without null checks.
  return CheckBoneNames(scene, error);
}

namespace {

// Translation, XYZ Euler degrees (R = Rz Ry Rx) and scale of a column-vector matrix. A negative
// determinant goes into the x scale; an axis of zero scale gives the rotation (0, 0, 0).
void Decompose(const double* m, double translation[3], double rotation[3], double scale[3]) {
  // Translation is the last column of the row-major matrix.
  translation[0] = m[3];
  translation[1] = m[7];
  translation[2] = m[11];
  double column[3][3];
  for (int c = 0; c < 3; ++c) {
    // Column c is the image of axis c, and its length is that axis's scale.
    for (int r = 0; r < 3; ++r) column[c][r] = m[r * 4 + c];
    scale[c] =
        std::sqrt(column[c][0] * column[c][0] + column[c][1] * column[c][1] + column[c][2] * column[c][2]);
  }
  // Determinant of the 3x3 part, expanded along the first entries of the three columns.
  const double det = column[0][0] * (column[1][1] * column[2][2] - column[1][2] * column[2][1])
                     - column[1][0] * (column[0][1] * column[2][2] - column[0][2] * column[2][1])
                     + column[2][0] * (column[0][1] * column[1][2] - column[0][2] * column[1][1]);
  // A mirror is put on x alone. Example: diag(-1, 1, 1) gives lengths (1, 1, 1) and det -1, so
  // scale becomes (-1, 1, 1); dividing column 0 by -1 leaves the identity and rotation (0, 0, 0).
  if (det < 0) scale[0] = -scale[0];
  rotation[0] = rotation[1] = rotation[2] = 0.0;
  for (int c = 0; c < 3; ++c)
    if (!(std::fabs(scale[c]) > 0.0)) return;
  double r[3][3];  // r[row][col]
  for (int c = 0; c < 3; ++c)
    for (int row = 0; row < 3; ++row) r[row][c] = column[c][row] / scale[c];
  constexpr double kDegrees = 180.0 / 3.14159265358979323846;
  // With R = Rz Ry Rx, r[2][0] is -sin y. The clamp keeps asin defined when rounding pushes the
  // value just past 1.
  const double sy = std::clamp(-r[2][0], -1.0, 1.0);
  const double y = std::asin(sy);
  double x;
  double z;
  // Example: a pure 90 degree turn about z has r[2][0] 0, r[1][0] 1 and r[0][0] 0, giving (0, 0,
  // 90).
  if (std::fabs(sy) < 1.0 - 1e-12) {
    x = std::atan2(r[2][1], r[2][2]);
    z = std::atan2(r[1][0], r[0][0]);
  } else {  // gimbal lock: z folds into x
    // At y = ±90 degrees, x and z turn about the same axis. z is set to 0 and the whole turn is
    // read into x from the second row.
    x = std::atan2(-r[1][2], r[1][1]);
    z = 0.0;
  }
  rotation[0] = x * kDegrees;
  rotation[1] = y * kDegrees;
  rotation[2] = z * kDegrees;
}

}  // namespace

// ---- what a read produced ----

// Fills a SceneData from a checked aiScene.
class SceneBuilder {
 public:
  // The builder holds references, so the scene and data must outlive it; ReadFbxFile uses it only
  // for one Build call.
  SceneBuilder(const aiScene& scene, SceneData* data) : scene_(scene), data_(*data) {}

  // Order matters: BuildMesh indexes data_.materials and looks up first_named_, so the materials
  // and all nodes must exist first.
  void Build() {
    BuildMaterials();
    BuildNodes();
    // The first node in pre-order with a given name wins; later nodes with the same name are never
    // cluster links.
    for (const auto& node : data_.nodes) {
      auto found = first_named_.find(node->name_);
      if (found == first_named_.end()) first_named_.emplace(node->name_, node.get());
    }
    // The loop starts at 1, so the root, data_.nodes[0], never gets a mesh. ai_nodes_ runs in step
    // with data_.nodes, so ai_nodes_[i] is node i's source.
    for (size_t i = 1; i < data_.nodes.size(); ++i) BuildMesh(data_.nodes[i].get(), ai_nodes_[i]);
  }

  // A scene of one root named "RootNode", so Scene::GetRootNode has a node before anything is
  // imported.
  static std::unique_ptr<SceneData> Empty() {
    auto data = std::make_unique<SceneData>();
    data->nodes.push_back(std::make_unique<Node>());
    data->nodes.back()->name_ = "RootNode";
    return data;
  }

 private:
  void BuildMaterials() {
    // One Material is made per scene slot, a null slot included (it keeps defaults), so
    // data_.materials[i] matches mMaterialIndex i.
    for (unsigned i = 0; i < scene_.mNumMaterials; ++i) {
      auto material = std::make_unique<Material>();
      const aiMaterial* source = scene_.mMaterials[i];
      if (source != nullptr) {
        aiString name;
        if (source->Get(AI_MATKEY_NAME, name) == AI_SUCCESS) material->name_ = AiName(name);
        int shading = 0;
        // phong_ is true only when the shading model key is present and equals Phong. A missing
        // key or any other model gives false.
        material->phong_ =
            source->Get(AI_MATKEY_SHADING_MODEL, shading) == AI_SUCCESS && shading == aiShadingMode_Phong;
        aiColor3D diffuse(0, 0, 0);
        // A key that is absent leaves the Material's default in place.
        if (source->Get(AI_MATKEY_COLOR_DIFFUSE, diffuse) == AI_SUCCESS) {
          material->diffuse_[0] = diffuse.r;
          material->diffuse_[1] = diffuse.g;
          material->diffuse_[2] = diffuse.b;
        }
        // value is shared by the two reads, but a field is written only after its own successful
        // Get.
        float value = 0.0f;
        if (source->Get(AI_MATKEY_TRANSPARENCYFACTOR, value) == AI_SUCCESS)
          material->transparency_factor_ = value;
        if (source->Get(AI_MATKEY_OPACITY, value) == AI_SUCCESS) material->opacity_ = value;
      }
      data_.materials.push_back(std::move(material));
    }
  }

  // Pre-order over the file's nodes, chain nodes folded into the node below them.
  void BuildNodes() {
    // Each pending node carries its own copy of the chain above it, so every child under one chain
    // node starts from the same chain.
    struct Step {
      const aiNode* node;
      Node* parent;
      std::vector<const aiNode*> chain;  // chain nodes between parent and node, outermost first
    };
    // The root is pushed first, so data_.nodes.front() is always the root. It takes the aiScene
    // root's transformation but not its name.
    data_.nodes.push_back(std::make_unique<Node>());
    Node* root = data_.nodes.back().get();
    root->name_ = "RootNode";
    const Matrix root_local = FromAi(scene_.mRootNode->mTransformation);
    std::copy(root_local.begin(), root_local.end(), root->local_);
    ai_nodes_.push_back(scene_.mRootNode);
    std::vector<Step> stack;
    auto push_children = [&stack](const aiNode* from, Node* parent, const std::vector<const aiNode*>& chain) {
      // Children are pushed in reverse so they pop in file order, which makes data_.nodes a
      // pre-order list.
      for (unsigned i = from->mNumChildren; i-- > 0;) stack.push_back({from->mChildren[i], parent, chain});
    };
    push_children(scene_.mRootNode, root, {});
    while (!stack.empty()) {
      Step step = std::move(stack.back());
      stack.pop_back();
      // A chain node adds no Node. It appends itself to the chain and hands its children the same
      // parent, so the chain ends at the next file node.
      if (IsChainNode(step.node)) {
        step.chain.push_back(step.node);
        push_children(step.node, step.parent, step.chain);
        continue;
      }
      data_.nodes.push_back(std::make_unique<Node>());
      Node* node = data_.nodes.back().get();
      ai_nodes_.push_back(step.node);
      node->name_ = AiName(step.node->mName);
      node->parent_ = step.parent;
      step.parent->children_.push_back(node);
      Matrix local = kIdentity;
      Matrix geometric = kIdentity;
      // Example: a chain [A, B, GeometricTranslation] with A and B non-geometric, above node N,
      // gives local = A * B * N and geometric = GeometricTranslation.
      for (const aiNode* link : step.chain) {
        const std::string_view component = ChainComponent(link);
        if (StartsWith(component, "Geometric")) {
          // The Geometric*Inverse nodes sit above a parent's children; they are skipped, so a
          // child's matrices never include them.
          if (!EndsWith(component, "Inverse")) geometric = Multiply(geometric, FromAi(link->mTransformation));
        } else {
          local = Multiply(local, FromAi(link->mTransformation));
        }
      }
      // The node's own transformation is innermost, after every chain matrix.
      local = Multiply(local, FromAi(step.node->mTransformation));
      std::copy(local.begin(), local.end(), node->local_);
      std::copy(geometric.begin(), geometric.end(), node->geometric_);
      const aiMetadata* meta = step.node->mMetaData;
      int32_t inherit = 0;
      // InheritType is used only when present and within 0..2; otherwise the Node keeps its
      // default.
      if (meta != nullptr && meta->Get("InheritType", inherit) && inherit >= 0 && inherit <= 2)
        node->inherit_type_ = inherit;
      node->type_ = KindOf(step.node, node->name_);
      // An empty chain is passed down, so chain nodes fold only into the nearest file node below
      // them.
      push_children(step.node, node, {});
    }
  }

  // Tests in order: a mesh with at least one polygon, then a camera, then a light of the same
  // name, then IsNull metadata. Any other node, one holding only points or lines included, is a
  // Skeleton.
  AttributeType KindOf(const aiNode* source, const std::string& name) const {
    for (unsigned i = 0; i < source->mNumMeshes; ++i) {
      const aiMesh* mesh = scene_.mMeshes[source->mMeshes[i]];
      for (unsigned f = 0; f < mesh->mNumFaces; ++f)
        if (mesh->mFaces[f].mNumIndices >= 3) return AttributeType::Mesh;
    }
    // Cameras and lights are matched to the node by name alone.
    for (unsigned i = 0; i < scene_.mNumCameras; ++i)
      if (scene_.mCameras != nullptr && scene_.mCameras[i] != nullptr
          && AiName(scene_.mCameras[i]->mName) == name)
        return AttributeType::Camera;
    for (unsigned i = 0; i < scene_.mNumLights; ++i)
      if (scene_.mLights != nullptr && scene_.mLights[i] != nullptr
          && AiName(scene_.mLights[i]->mName) == name)
        return AttributeType::Light;
    bool is_null = false;
    if (source->mMetaData != nullptr && source->mMetaData->Get("IsNull", is_null) && is_null)
      return AttributeType::Null;
    return AttributeType::Skeleton;
  }

  // Joins all the aiMeshes a node lists into one Mesh. Polygons keep the piece order, and the
  // vertices and bones of later pieces are offset by the vertex counts before them.
  void BuildMesh(Node* node, const aiNode* source) {
    if (node->type_ != AttributeType::Mesh) return;
    // The key is the index list as the node gives it, so the same indices in another order make a
    // new Mesh.
    std::vector<unsigned> pieces(source->mMeshes, source->mMeshes + source->mNumMeshes);
    auto shared = shared_.find(pieces);
    // A later node with the same list shares the first node's Mesh and gets a copy of its material
    // list; the Mesh's node_ stays the first node.
    if (shared != shared_.end()) {
      node->mesh_ = shared->second.first;
      node->materials_ = shared->second.second;
      return;
    }
    data_.meshes.push_back(std::make_unique<Mesh>());
    Mesh* mesh = data_.meshes.back().get();
    mesh->node_ = node;
    node->mesh_ = mesh;

    // Which elements any piece has.
    bool has_normals = false, has_tangents = false, has_bitangents = false, has_colors = false;
    // uv_sets is one past the highest set any piece has. A piece with sets 0 and 2 gives 3, and
    // set 1 is then filled with zeros.
    unsigned uv_sets = 0;
    for (unsigned index : pieces) {
      const aiMesh* piece = scene_.mMeshes[index];
      has_normals |= piece->mNormals != nullptr;
      has_tangents |= piece->mTangents != nullptr;
      has_bitangents |= piece->mBitangents != nullptr;
      has_colors |= piece->mColors[0] != nullptr;
      for (unsigned k = 0; k < kUvSets; ++k)
        if (piece->mTextureCoords[k] != nullptr) uv_sets = std::max(uv_sets, k + 1);
    }
    // An element that is not started keeps components 0, which AppendVector reads as absent.
    auto start = [](LayerElement* element, bool present, int components) {
      if (!present) return;
      element->mapping = MappingMode::ByPolygonVertex;
      element->reference = ReferenceMode::Direct;
      element->components = components;
    };
    start(&mesh->normals_, has_normals, 3);
    start(&mesh->tangents_, has_tangents, 3);
    start(&mesh->binormals_, has_bitangents, 3);
    start(&mesh->colors_, has_colors, 4);
    mesh->uvs_.resize(uv_sets);
    for (LayerElement& uv : mesh->uvs_) start(&uv, true, 2);

    std::vector<int> polygon_materials;
    std::vector<unsigned> used_materials;  // scene material indices in order of first use
    std::map<std::string, size_t> clusters;
    // base counts the control points from earlier pieces. Example: after a piece of 8 vertices,
    // corner vertex 2 of the next piece becomes 10.
    int base = 0;
    for (unsigned index : pieces) {
      const aiMesh* piece = scene_.mMeshes[index];
      bool any_polygon = false;
      // The slot is chosen at the piece's first polygon, so a piece with only points or lines adds
      // no material.
      int material_slot = -1;
      for (unsigned f = 0; f < piece->mNumFaces; ++f) {
        const aiFace& face = piece->mFaces[f];
        if (face.mNumIndices < 3) continue;
        if (!any_polygon) {
          any_polygon = true;
          // Slots are positions in used_materials, the order in which scene materials first
          // appear. Two pieces with the same scene material share a slot.
          auto found = std::find(used_materials.begin(), used_materials.end(), piece->mMaterialIndex);
          material_slot = static_cast<int>(found - used_materials.begin());
          if (found == used_materials.end()) used_materials.push_back(piece->mMaterialIndex);
        }
        // polygon_starts_ holds each polygon's first offset into polygon_vertices_, and
        // polygon_sizes_ its corner count.
        mesh->polygon_starts_.push_back(static_cast<int>(mesh->polygon_vertices_.size()));
        mesh->polygon_sizes_.push_back(static_cast<int>(face.mNumIndices));
        polygon_materials.push_back(material_slot);
        for (unsigned c = 0; c < face.mNumIndices; ++c) {
          const unsigned v = face.mIndices[c];
          mesh->polygon_vertices_.push_back(base + static_cast<int>(v));
          // A piece without the element adds zeros, so every started element has exactly one entry
          // per polygon vertex.
          AppendVector(&mesh->normals_, piece->mNormals, v);
          AppendVector(&mesh->tangents_, piece->mTangents, v);
          AppendVector(&mesh->binormals_, piece->mBitangents, v);
          if (has_colors) {
            const aiColor4D color = piece->mColors[0] ? piece->mColors[0][v] : aiColor4D(0, 0, 0, 0);
            mesh->colors_.direct.insert(mesh->colors_.direct.end(), {color.r, color.g, color.b, color.a});
          }
          for (unsigned k = 0; k < uv_sets; ++k) {
            const aiVector3D uv =
                piece->mTextureCoords[k] ? piece->mTextureCoords[k][v] : aiVector3D(0, 0, 0);
            mesh->uvs_[k].direct.insert(mesh->uvs_[k].direct.end(), {uv.x, uv.y});
          }
        }
      }
      // Every vertex of the piece is kept, including those used only by points or lines, so base
      // stays aligned with the piece's vertex indices.
      for (unsigned v = 0; v < piece->mNumVertices; ++v) {
        const aiVector3D& p = piece->mVertices[v];
        // Each control point has a fourth component of 0.
        mesh->control_points_.insert(mesh->control_points_.end(), {p.x, p.y, p.z, 0.0});
      }
      for (unsigned b = 0; b < piece->mNumBones; ++b) {
        const aiBone* bone = piece->mBones[b];
        const std::string name = AiName(bone->mName);
        // One cluster per bone name across all pieces. Its link and offset come from the first
        // piece naming the bone, and weights from later pieces are appended to it.
        auto [at, added] = clusters.emplace(name, mesh->skin_.clusters_.size());
        if (added) {
          mesh->skin_.clusters_.emplace_back();
          Cluster& cluster = mesh->skin_.clusters_.back();
          // CheckBoneNames has already matched each bone name against the file's node names before
          // this runs.
          cluster.link_ = first_named_.at(name);
          const Matrix offset = FromAi(bone->mOffsetMatrix);
          std::copy(offset.begin(), offset.end(), cluster.offset_);
        }
        Cluster& cluster = mesh->skin_.clusters_[at->second];
        for (unsigned w = 0; w < bone->mNumWeights; ++w) {
          // Weight vertex ids move into the joined numbering by base, like the polygon corners.
          cluster.indices_.push_back(base + static_cast<int>(bone->mWeights[w].mVertexId));
          cluster.weights_.push_back(bone->mWeights[w].mWeight);
        }
      }
      base += static_cast<int>(piece->mNumVertices);
    }

    for (unsigned material : used_materials) node->materials_.push_back(data_.materials[material].get());
    // With one material, every polygon takes slot 0 (AllSame); with more, each polygon carries its
    // own slot. A Mesh node has at least one polygon, so used_materials is not empty here.
    if (used_materials.size() > 1) {
      mesh->materials_.mapping = MappingMode::ByPolygon;
      mesh->materials_.reference = ReferenceMode::IndexToDirect;
      mesh->materials_.index = std::move(polygon_materials);
    } else {
      mesh->materials_.mapping = MappingMode::AllSame;
      mesh->materials_.reference = ReferenceMode::IndexToDirect;
      mesh->materials_.index = {0};
    }
    // The mesh and materials are recorded for later nodes that list the same pieces.
    shared_.emplace(std::move(pieces), std::make_pair(mesh, node->materials_));
  }

  // Writes three components per call, zeros when the piece lacks the array, and nothing for an
  // element no piece has.
  static void AppendVector(LayerElement* element, const aiVector3D* values, unsigned v) {
    if (element->components == 0) return;
    const aiVector3D value = values ? values[v] : aiVector3D(0, 0, 0);
    element->direct.insert(element->direct.end(), {value.x, value.y, value.z});
  }

 private:
  const aiScene& scene_;
  SceneData& data_;
  std::vector<const aiNode*> ai_nodes_;  // the source of each of data_.nodes
  // Maps a name to the first node carrying it in pre-order; Build fills it between BuildNodes and
  // the BuildMesh calls.
  std::map<std::string, Node*> first_named_;
  // Maps a piece index list to the Mesh built for it and the first node's material list, so later
  // nodes with the same list reuse both.
  std::map<std::vector<unsigned>, std::pair<Mesh*, std::vector<const Material*>>> shared_;
};

// ---- small classes ----

const char* Cluster::GetName() const {
  // A cluster without a link returns an empty name.
  return link_ != nullptr ? link_->GetName() : "";
}

bool Node::FindProperty(const char* name, double out[3]) const {
  if (name == nullptr) return false;
  double translation[3], rotation[3], scale[3];
  // local_ is decomposed on every call. Rotation comes back in degrees, XYZ order.
  Decompose(local_, translation, rotation, scale);
  const double* source = nullptr;
  if (std::strcmp(name, "Lcl Translation") == 0) source = translation;
  if (std::strcmp(name, "Lcl Rotation") == 0) source = rotation;
  if (std::strcmp(name, "Lcl Scaling") == 0) source = scale;
  // Any other property name returns false and leaves out untouched.
  if (source == nullptr) return false;
  std::copy(source, source + 3, out);
  return true;
}

void IOSettings::SetBoolProp(const char* name, bool value) {
  // Bools are stored as the strings "true" and "false", in the same list as string properties.
  SetStringProp(name, value ? "true" : "false");
}

bool IOSettings::GetBoolProp(const char* name, bool default_value) const {
  // The first matching key decides, and any stored value other than "true" reads as false.
  for (const auto& [key, value] : props_)
    if (key == name) return value == "true";
  return default_value;
}

// Keys stay unique: an existing key is overwritten in place, a new one is appended. A null name or
// value is stored as empty.
void IOSettings::SetStringProp(const char* name, const char* value) {
  for (auto& [key, stored] : props_)
    if (key == name) {
      stored = value ? value : "";
      return;
    }
  props_.emplace_back(name ? name : "", value ? value : "");
}

// data_ starts as the one-root scene, so GetRootNode is valid before Import replaces it.
Scene::Scene(std::string name) : name_(std::move(name)), data_(SceneBuilder::Empty()) {}
Scene::~Scene() = default;
Node* Scene::GetRootNode() const {
  // front() is the root, because both Empty and BuildNodes push the root first.
  return data_->nodes.front().get();
}

// ---- importer ----

namespace {

// One Assimp importer serves every read of the process: making one (an instance of each format's reader
// and of each step) costs as much as reading a small file. Used under ImporterMutex.
Assimp::Importer& SharedImporter() {
  // Function-local statics: the importer and its settings are made once, on first use, and static
  // initialization runs the lambda once even with concurrent callers.
  static Assimp::Importer importer;
  static const bool configured = [] {
    // Pivots are kept as chain nodes, which BuildNodes folds back; materials, textures, weights
    // and animations are requested too.
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, true);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_MATERIALS, true);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_TEXTURES, true);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_WEIGHTS, true);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_ANIMATIONS, true);
    return true;
  }();
  // configured exists only to run the lambda, and the cast keeps it from being flagged as unused.
  static_cast<void>(configured);
  return importer;
}

std::mutex& ImporterMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// Sniffs the first bytes, refuses versions before 7.1.0, reads with Assimp under the importer
// lock, checks the indices, then builds the SceneData. Every failure goes through fail, which
// leaves data empty and initialized false.
ReadResult ReadFbxFile(const std::string& file) {
  ReadResult result;
  // fail returns the result moved out, so each early return hands back only the status and any
  // sniff fields already set.
  auto fail = [&result](int code, std::string text) {
    result.status.code = code;
    result.status.error_text = std::move(text);
    result.initialized = false;
    result.data.reset();
    return std::move(result);
  };
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened fails before any sniff, with kStatusFailure.
  if (!in) return fail(kStatusFailure, "Cannot open the file '" + file + "'");
  std::string head(kSniffBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // gcount trims head to what was read, so a file under 64 KiB is sniffed at its true size.
  head.resize(static_cast<size_t>(in.gcount()));
  in.close();
  const Sniff sniff = SniffHeader(head);
  if (!sniff.fbx)
    return fail(kStatusFailure,
                "'" + file + "' is not an FBX file: no binary FBX header and no FBXVersion line");
  // sniffed and version are set before the version test, so an old file still reports its version
  // through GetFileVersion.
  result.sniffed = true;
  result.version = sniff.version;
  if (sniff.version < kOldestVersion)
    return fail(kStatusInvalidFileVersion, "FBX version " + VersionText(sniff.version) + " of '" + file
                                               + "' is older than 7.1.0, the oldest this reader takes");

  // The lock spans ReadFile, the checks and the build, because the shared importer owns the scene
  // until FreeScene.
  const std::lock_guard<std::mutex> lock(ImporterMutex());
  Assimp::Importer& reader = SharedImporter();
  const aiScene* scene = nullptr;
  {
    // The capture is scoped so the stream is detached and the logger lock released right after
    // ReadFile; the messages are copied out first.
    LogCapture capture;
    scene = reader.ReadFile(file, 0);
    result.status.history = capture.messages();
  }
  // The scene is released when this read ends, however it ends.
  struct Release {
    Assimp::Importer& importer;
    // FreeScene runs on every return below, failures included. By then SceneBuilder has copied
    // names, matrices and values into SceneData's own objects.
    ~Release() { importer.FreeScene(); }
  } release{reader};
  // With no scene, the importer's own error string becomes the reason.
  if (scene == nullptr) return fail(kStatusFailure, reader.GetErrorString());
  std::string error;
  if (!CheckSceneIndices(*scene, &error))
    return fail(kStatusFailure, "'" + file + "' holds a bad index: " + error);
  // Assimp can log errors and still return a scene. The read then counts as a failure with the
  // last logged message, yet the scene is still built and initialized is true.
  if (!result.status.history.empty()) {
    result.status.code = kStatusFailure;
    result.status.error_text = result.status.history.back();
  }
  // Each animation becomes a take whose import name equals its name.
  for (unsigned i = 0; i < scene->mNumAnimations; ++i) {
    TakeInfo take;
    take.name = AiName(scene->mAnimations[i]->mName);
    take.import_name = take.name;
    result.takes.push_back(std::move(take));
  }
  result.data = std::make_unique<SceneData>();
  SceneBuilder(*scene, result.data.get()).Build();
  result.initialized = true;
  return result;
}

struct Importer::State {
  ReadResult read;
};

Importer::Importer() : state_(std::make_unique<State>()) {}
Importer::~Importer() = default;

// Each call starts from a fresh State, so nothing from an earlier file remains. The read runs in
// the reader process; format and settings are not used.
bool Importer::Initialize(const char* path, int /*format*/, IOSettings* /*settings*/) {
  state_ = std::make_unique<State>();
  reader_failure_.clear();
  const std::string file = path != nullptr ? path : "";
  // False here means the reader failed (start, stop, timeout, interrupt). Its reason becomes the
  // status text and Initialize returns false.
  if (!ReadThroughReader(file, &state_->read, &reader_failure_)) {
    status_ = Status{};
    status_.code = kStatusFailure;
    status_.error_text = reader_failure_;
    return false;
  }
  // Otherwise the read's own status is passed on, including a failure that still built a scene,
  // and the result follows initialized.
  status_ = state_->read.status;
  return state_->read.initialized;
}

// Example: 7400 gives 7, 4, 0, and a file never sniffed gives 0, 0, 0. Null pointers are skipped.
void Importer::GetFileVersion(int* major, int* minor, int* revision) const {
  const uint32_t v = state_->read.sniffed ? state_->read.version : 0;
  if (major) *major = static_cast<int>(v / 1000);
  if (minor) *minor = static_cast<int>(v / 100 % 10);
  if (revision) *revision = static_cast<int>(v % 100);
}

bool Importer::IsFBX() const {
  return state_->read.sniffed;
}

int Importer::GetAnimStackCount() const {
  return static_cast<int>(state_->read.takes.size());
}

const char* Importer::GetActiveAnimStackName() const {
  // The pointer lives as long as this State; the next Initialize replaces it.
  return state_->read.takes.empty() ? "" : state_->read.takes.front().name.c_str();
}

const TakeInfo* Importer::GetTakeInfo(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= state_->read.takes.size()) return nullptr;
  return &state_->read.takes[static_cast<size_t>(i)];
}

bool Importer::Import(Scene* scene) {
  // The data moves out, so a second Import without a new Initialize returns false.
  if (scene == nullptr || state_->read.data == nullptr) return false;
  scene->data_ = std::move(state_->read.data);
  return true;
}

// ---- manager ----

std::unique_ptr<Manager> Manager::Create() {
  // The constructor is private (managers come from here only), so make_unique cannot reach it.
  std::unique_ptr<Manager> manager(new Manager());
  // The text is built from Assimp's version functions, called on each Create.
  manager->version_ = "FBX layer over Assimp " + std::to_string(aiGetVersionMajor()) + "."
                      + std::to_string(aiGetVersionMinor()) + "." + std::to_string(aiGetVersionPatch());
  return manager;
}

const char* Manager::GetVersion() const {
  return version_.c_str();
}

// Always reports 7.5.0, whatever file was read.
void Manager::GetFileFormatVersion(int* major, int* minor, int* revision) {
  if (major) *major = 7;
  if (minor) *minor = 5;
  if (revision) *revision = 0;
}

}  // namespace tarvi::fbx
