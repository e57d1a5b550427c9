// The FBX scene layer over Assimp: the sniff and the status, the node tree without transform-chain nodes,
// local and geometric matrices against Assimp's own world matrices, joined meshes, merged skins,
// materials, the index checks and the logger it borrows.
#include "platform/fbx/fbx_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <assimp/DefaultLogger.hpp>
#include <assimp/Importer.hpp>
#include <assimp/LogStream.hpp>
#include <assimp/config.h>
#include <assimp/scene.h>
#include <assimp/version.h>
#include <gtest/gtest.h>

#include "platform/fbx/fbx_answer.h"
#include "platform/fbx/fbx_scene_check.h"
#include "tests/support/scratch_directory.h"

namespace tarvi::fbx {
namespace {

// Every model test reads the Assimp sample files from this directory, and ReadableModels lists it,
// so those tests cover whatever set of files is installed there.
const std::string kModels = "/usr/share/assimp/models/FBX/";

using Matrix = std::vector<double>;

// Matrices here are 16 doubles in row-major order, entry (row, column) at row * 4 + column, so a
// translation sits at indices 3, 7 and 11; the identity is the parent world of a root.
Matrix Identity() {
  return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

// Returns a times b with r[i][j] the sum over k of a[i][k] * b[k][j]; b acts on a column vector
// first, so Multiply(parent, local) places a child inside its parent and the operand order must
// not be swapped.
Matrix Multiply(const Matrix& a, const Matrix& b) {
  Matrix r(16, 0.0);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) r[i * 4 + j] += a[i * 4 + k] * b[k * 4 + j];
  // A fresh 16-entry result, so neither operand is changed.
  return r;
}

// Copies Assimp's matrix row by row (a1..a4 is row 0), which gives the same layout as the layer's
// raw matrices that FromRaw reads, so the two can be compared entry by entry.
Matrix FromAi(const aiMatrix4x4& m) {
  return {m.a1, m.a2, m.a3, m.a4, m.b1, m.b2, m.b3, m.b4, m.c1, m.c2, m.c3, m.c4, m.d1, m.d2, m.d3, m.d4};
}

// Reads exactly 16 doubles from the pointer; the caller must pass a full matrix.
Matrix FromRaw(const double* m) {
  return Matrix(m, m + 16);
}

// Largest difference, relative to the larger of 1 and the matrices' largest entry.
double Distance(const Matrix& a, const Matrix& b) {
  // The scale starts at 1, so matrices with small entries are compared by absolute difference and
  // large ones relatively: with a translation of 1000 against 1000.0001 the result is 1e-4 / 1000
  // = 1e-7.
  double scale = 1.0, diff = 0.0;
  for (int i = 0; i < 16; ++i) {
    scale = std::max({scale, std::fabs(a[i]), std::fabs(b[i])});
    diff = std::max(diff, std::fabs(a[i] - b[i]));
  }
  // A single measure for every comparison, so one tolerance such as 1e-6 serves for matrices of
  // any size.
  return diff / scale;
}

// Assimp gives the helper nodes it makes for pivots and geometric transforms names containing this
// marker, so a name test is enough to tell them from the file's own nodes.
bool IsChain(const aiNode* node) {
  return std::string(node->mName.C_Str()).find("_$AssimpFbx$_") != std::string::npos;
}

// Assimp's file nodes (chain nodes skipped) in pre-order with their world matrices, chain nodes included
// in the product.
void AssimpWorlds(const aiNode* node, const Matrix& parent,
                  std::vector<std::pair<const aiNode*, Matrix>>* out) {
  // The world is built for chain nodes as well, so their transforms reach the descendants even
  // though the chain nodes themselves are not recorded.
  const Matrix world = Multiply(parent, FromAi(node->mTransformation));
  // Only file nodes are recorded, in pre-order, so entry i lines up with entry i of Loaded::nodes
  // as long as the layer keeps Assimp's child order.
  if (!IsChain(node)) out->emplace_back(node, world);
  // Children are visited in index order, as PreOrder does.
  for (unsigned i = 0; i < node->mNumChildren; ++i) AssimpWorlds(node->mChildren[i], world, out);
}

// The node comes first, then each child subtree in index order, so the root is at index 0 and
// every parent comes before its children.
void PreOrder(Node* node, std::vector<Node*>* out) {
  out->push_back(node);
  for (int i = 0; i < node->GetChildCount(); ++i) PreOrder(node->GetChild(i), out);
}

// A scene read through the layer.
struct Loaded {
  // The layer's importer, its scene, whether Initialize succeeded, and the pre-order node list
  // that Find searches.
  Importer importer;
  Scene scene{"My Scene"};
  bool initialized = false;
  std::vector<Node*> nodes;

  // nodes is filled only when Initialize and Import both succeed; a status of failure can still
  // come with a successful Import, so a failed file can leave nodes empty while a file with read
  // errors can still yield nodes.
  explicit Loaded(const std::string& path) {
    initialized = importer.Initialize(path.c_str(), -1, nullptr);
    if (initialized && importer.Import(&scene)) PreOrder(scene.GetRootNode(), &nodes);
  }
  // A linear search in pre-order that returns the first name match; in the cubes model, which has
  // two nodes named Cube1, it returns the one under Cube2.
  Node* Find(const std::string& name) const {
    for (Node* node : nodes)
      if (name == node->GetName()) return node;
    // Null when no node has the name, including when the scene was never imported.
    return nullptr;
  }
};

// A scene read by Assimp as the layer reads it.
const aiScene* ReadWithAssimp(Assimp::Importer* reader, const std::string& path) {
  // With pivots preserved Assimp keeps the transform-chain nodes as separate aiNodes, which
  // IsChain and AssimpWorlds depend on; flags 0 ask for no post-processing.
  reader->SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, true);
  // The scene belongs to the reader and is null when the read fails; it lives only as long as the
  // reader.
  return reader->ReadFile(path, 0);
}

// Sorted paths of the installed .fbx files, leaving out transparentTest.fbx, which
// DamagedFileFailsInitialize shows does not sniff as FBX.
std::vector<std::string> ReadableModels() {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(kModels)) {
    std::string extension = entry.path().extension().string();
    // The extension is lowercased through unsigned char so that upper-case .FBX files are included
    // and tolower never receives a negative value.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Directories and other file types are skipped even when their names end in .fbx.
    if (entry.is_regular_file() && extension == ".fbx" && entry.path().filename() != "transparentTest.fbx")
      paths.push_back(entry.path().string());
  }
  // Sorting makes the order fixed from run to run, which directory iteration does not promise.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A small ASCII FBX 7.4 scene: three quads in one geometry over eight control points, materials by polygon
// 1, 0, 1 (Blue first used), a skin with a bone weighting control points 0 and 4 and a bone without
// weights; the mesh node stands at (1, 2, 3), the bone at (1, 0, 0).
const char kQuads[] = R"(; FBX 7.4.0 project file
FBXHeaderExtension:  {
	FBXHeaderVersion: 1003
	FBXVersion: 7400
}
Objects:  {
	Geometry: 100, "Geometry::Quads", "Mesh" {
		Vertices: *24 {
			a: 0,0,0,1,0,0,1,1,0,0,1,0,2,0,0,2,1,0,3,0,0,3,1,0
		}
		PolygonVertexIndex: *12 {
			a: 0,1,2,-4,1,4,5,-3,4,6,7,-6
		}
		GeometryVersion: 124
		LayerElementNormal: 0 {
			Version: 101
			Name: ""
			MappingInformationType: "ByVertice"
			ReferenceInformationType: "Direct"
			Normals: *24 {
				a: 0,0,1,0,0,1,0,0,1,0,0,1,0,1,0,0,1,0,0,1,0,0,1,0
			}
		}
		LayerElementMaterial: 0 {
			Version: 101
			Name: ""
			MappingInformationType: "ByPolygon"
			ReferenceInformationType: "IndexToDirect"
			Materials: *3 {
				a: 1,0,1
			}
		}
		Layer: 0 {
			Version: 100
			LayerElement:  {
				Type: "LayerElementNormal"
				TypedIndex: 0
			}
			LayerElement:  {
				Type: "LayerElementMaterial"
				TypedIndex: 0
			}
		}
	}
	Model: 200, "Model::Quads", "Mesh" {
		Version: 232
		Properties70:  {
			P: "Lcl Translation", "Lcl Translation", "", "A",1,2,3
		}
	}
	Material: 300, "Material::Red", "" {
		Version: 102
		ShadingModel: "lambert"
		Properties70:  {
			P: "DiffuseColor", "Color", "", "A",0.8,0.2,0.1
		}
	}
	Material: 301, "Material::Blue", "" {
		Version: 102
		ShadingModel: "phong"
		Properties70:  {
			P: "DiffuseColor", "Color", "", "A",0.1,0.2,0.8
			P: "Opacity", "double", "Number", "",0.5
		}
	}
	Deformer: 400, "Deformer::Skin", "Skin" {
		Version: 101
		Link_DeformAcuracy: 50
	}
	Deformer: 401, "SubDeformer::Cluster Bone", "Cluster" {
		Version: 100
		UserData: "", ""
		Indexes: *2 {
			a: 0,4
		}
		Weights: *2 {
			a: 1,0.5
		}
		Transform: *16 {
			a: 1,0,0,0,0,1,0,0,0,0,1,0,-1,0,0,1
		}
		TransformLink: *16 {
			a: 1,0,0,0,0,1,0,0,0,0,1,0,1,0,0,1
		}
	}
	Deformer: 402, "SubDeformer::Cluster Tip", "Cluster" {
		Version: 100
		UserData: "", ""
		Transform: *16 {
			a: 1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1
		}
		TransformLink: *16 {
			a: 1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1
		}
	}
	Model: 500, "Model::Bone", "LimbNode" {
		Version: 232
		Properties70:  {
			P: "Lcl Translation", "Lcl Translation", "", "A",1,0,0
		}
	}
	Model: 501, "Model::Tip", "LimbNode" {
		Version: 232
	}
	NodeAttribute: 600, "NodeAttribute::Bone", "LimbNode" {
		TypeFlags: "Skeleton"
	}
}
Connections:  {
	C: "OO",100,200
	C: "OO",200,0
	C: "OO",300,200
	C: "OO",301,200
	C: "OO",400,100
	C: "OO",401,400
	C: "OO",402,400
	C: "OO",500,401
	C: "OO",501,402
	C: "OO",500,0
	C: "OO",501,500
	C: "OO",600,500
}
)";

// Replaces only the first occurrence; when the text is missing it records a non-fatal failure and
// returns the fixture unchanged, so the test goes on and its other checks still report.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos)
    ADD_FAILURE() << "no '" << from << "' in the fixture";
  else
    text.replace(at, from.size(), to);
  return text;
}

// Builds the 27-byte binary header: 20 bytes of magic text, then 0, 0x1A, 0, then the version as
// four little-endian bytes.
std::string BinaryHeader(uint32_t version) {
  std::string head("Kaydara FBX Binary  ", 20);
  head += '\0';
  head += '\x1A';
  head += '\0';
  // Lowest byte first: 7400 is 0x1CE8 and becomes E8 1C 00 00.
  for (int i = 0; i < 4; ++i) head += static_cast<char>((version >> (8 * i)) & 0xFF);
  return head;
}

// ---- sniff and status ----

struct SniffCase {
  // Each case writes bytes under name and expects code from the status, fbx from IsFBX, and
  // version as major, minor and revision, with zeros when nothing sniffs.
  const char* name;
  std::string bytes;
  int code;
  bool fbx;
  int version[3];
};

// Initialize sniffs the header, reports the version and the status, and must refuse any file it
// does not accept before Import does anything.
TEST(FbxImporter, SniffsTheHeaderBeforeReading) {
  testing::ScratchDirectory scratch;
  // Only the header of a 6.1 ASCII file; the sniff rejects the version before any body is read.
  const std::string ascii61 =
      "; FBX 6.1.0 project file\nFBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n"
      "\tFBXVersion: 6100\n}\n";
  // Traced through the cases, the number splits as major = v / 1000, minor = v % 1000 / 100,
  // revision = v % 100: 7099 gives 7, 0, 99 and 6100 gives 6, 1, 0.
  const SniffCase cases[] = {
      {"ascii74.fbx", kQuads, kStatusSuccess, true, {7, 4, 0}},
      {"ascii61.fbx", ascii61, kStatusInvalidFileVersion, true, {6, 1, 0}},
      {"binary61.fbx",
       BinaryHeader(6100) + std::string(64, '\0'),
       kStatusInvalidFileVersion,
       true,
       {6, 1, 0}},
      {"binary7099.fbx", BinaryHeader(7099), kStatusInvalidFileVersion, true, {7, 0, 99}},
      // The header sniffs as FBX 7.4; the body is cut off, which the read itself refuses.
      {"binary74_cut.fbx", BinaryHeader(7400) + std::string(10, '\0'), kStatusFailure, true, {7, 4, 0}},
      {"binary_cut_header.fbx", BinaryHeader(7400).substr(0, 24), kStatusFailure, false, {0, 0, 0}},
      {"binary_bad_marker.fbx",
       Replace(BinaryHeader(7400), std::string("\x1A", 1), "\x1B"),
       kStatusFailure,
       false,
       {0, 0, 0}},
      {"ascii_no_digits.fbx",
       "; FBX\nFBXHeaderExtension:  {\n\tFBXVersion: \n}\n",
       kStatusFailure,
       false,
       {0, 0, 0}},
      {"image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), kStatusFailure, false, {0, 0, 0}},
      {"empty.fbx", "", kStatusFailure, false, {0, 0, 0}},
  };
  for (const SniffCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch.write(c.name, c.bytes).string();
    Importer importer;
    // Initialize returns true only when the expected code is success.
    EXPECT_EQ(importer.Initialize(path.c_str(), -1, nullptr), c.code == kStatusSuccess);
    EXPECT_EQ(importer.GetStatus().code, c.code);
    EXPECT_EQ(importer.IsFBX(), c.fbx);
    // Each entry is preset to -1, so a GetFileVersion that left an entry unwritten would show up
    // against the expected values.
    int version[3] = {-1, -1, -1};
    importer.GetFileVersion(&version[0], &version[1], &version[2]);
    EXPECT_EQ(std::vector<int>(version, version + 3), std::vector<int>(c.version, c.version + 3));
    // After any refused Initialize, Import must also fail and leave the root with no children.
    if (c.code != kStatusSuccess) {
      EXPECT_FALSE(importer.GetStatus().error_text.empty());
      Scene scene("My Scene");
      EXPECT_FALSE(importer.Import(&scene));
      EXPECT_EQ(scene.GetRootNode()->GetChildCount(), 0);
    }
  }
  // A missing path fails with its own path in the text and is not taken for FBX.
  Importer missing;
  const std::string path = (scratch.path() / "missing.fbx").string();
  EXPECT_FALSE(missing.Initialize(path.c_str(), -1, nullptr));
  EXPECT_EQ(missing.GetStatus().code, kStatusFailure);
  EXPECT_NE(missing.GetStatus().error_text.find(path), std::string::npos);
  EXPECT_FALSE(missing.IsFBX());
}

// Reading a file can succeed in Initialize yet set a failing status, with each read error kept in
// history and the last one as error_text.
TEST(FbxImporter, StatusCarriesTheReadErrorsWithoutTheirPrefix) {
  // global_settings.fbx reads with one error; maxPbrMaterial (7.7) and the cubes files (7.5) only warn that
  // their version is newer than the reader knows.
  struct Case {
    const char* file;
    int code;
    // The expected messages in order; an empty list means success and an empty error_text.
    std::vector<std::string> history;
    int version[3];
  };
  const Case cases[] = {
      {"global_settings.fbx",
       kStatusFailure,
       {"FBX: no material assigned to mesh, setting default material"},
       {7, 4, 0}},
      {"maxPbrMaterial_metalRough.fbx", kStatusSuccess, {}, {7, 7, 0}},
      {"cubes_with_mirroring_and_pivot.fbx", kStatusSuccess, {}, {7, 5, 0}},
      {"box_orphant_embedded_texture.fbx",
       kStatusFailure,
       {"FBX: ignoring additional binormal layer", "FBX: ignoring additional tangent layer"},
       {7, 5, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Loaded loaded(kModels + c.file);
    EXPECT_TRUE(loaded.initialized);
    const Status& status = loaded.importer.GetStatus();
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.history, c.history);
    // error_text is the last history entry, or empty when there is none.
    EXPECT_EQ(status.error_text, c.history.empty() ? "" : c.history.back());
    int version[3];
    loaded.importer.GetFileVersion(&version[0], &version[1], &version[2]);
    EXPECT_EQ(std::vector<int>(version, version + 3), std::vector<int>(c.version, c.version + 3));
  }
}

// The damaged file is refused by the sniff itself, so IsFBX is false and Import has nothing to
// read.
TEST(FbxImporter, DamagedFileFailsInitialize) {
  // transparentTest.fbx is a binary file whose zero bytes became blanks: the header no longer sniffs.
  Importer importer;
  EXPECT_FALSE(importer.Initialize((kModels + "transparentTest.fbx").c_str(), -1, nullptr));
  EXPECT_EQ(importer.GetStatus().code, kStatusFailure);
  EXPECT_NE(importer.GetStatus().error_text.find("is not an FBX file"), std::string::npos)
      << importer.GetStatus().error_text;
  EXPECT_FALSE(importer.IsFBX());
  Scene scene("My Scene");
  EXPECT_FALSE(importer.Import(&scene));
}

// Unlike the sniff failure above, IsFBX stays true: the header passes and the failure comes from
// reading the body.
TEST(FbxImporter, UnreadableBodyFailsWithTheReadersText) {
  // A sound header over a body the reader refuses: Assimp's own error text, without its log prefix.
  testing::ScratchDirectory scratch;
  std::string bytes;
  {
    std::ifstream in(kModels + "transparentTest.fbx", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The file must be longer than the 27-byte header so that a body follows it.
  ASSERT_GT(bytes.size(), 27u);
  // substr(27) drops exactly as many bytes as BinaryHeader supplies, putting the damaged body
  // behind a well-formed 7.4 header.
  const std::string path = scratch.write("body.fbx", BinaryHeader(7400) + bytes.substr(27)).string();
  Importer importer;
  EXPECT_FALSE(importer.Initialize(path.c_str(), -1, nullptr));
  EXPECT_EQ(importer.GetStatus().code, kStatusFailure);
  EXPECT_NE(importer.GetStatus().error_text.find("out of range"), std::string::npos)
      << importer.GetStatus().error_text;
  // The log prefix must be stripped from the text kept in the status.
  EXPECT_EQ(importer.GetStatus().error_text.find("Error, T"), std::string::npos);
  EXPECT_TRUE(importer.IsFBX());
}

// The third polygon points at control point 99 of 8; Initialize still succeeds, the status fails
// with the reason, and the node is kept without a mesh.
TEST(FbxImporter, PolygonIndexPastTheVerticesIsAnErrorAndNoMesh) {
  testing::ScratchDirectory scratch;
  const std::string path = scratch
                               .write("bad.fbx", Replace(kQuads, "a: 0,1,2,-4,1,4,5,-3,4,6,7,-6",
                                                         "a: 0,1,2,-4,1,4,5,-3,4,6,99,-6"))
                               .string();
  Loaded loaded(path);
  ASSERT_TRUE(loaded.initialized);
  EXPECT_EQ(loaded.importer.GetStatus().code, kStatusFailure);
  EXPECT_NE(loaded.importer.GetStatus().error_text.find("polygon vertex index out of range"),
            std::string::npos);
  ASSERT_NE(loaded.Find("Quads"), nullptr);
  EXPECT_EQ(loaded.Find("Quads")->GetMesh(), nullptr);
}

// Assimp's animations appear as stacks and takes; an index past the end, or below zero, gives null
// rather than reading out of range.
TEST(FbxImporter, StacksAreTheAnimations) {
  Loaded huesitos(kModels + "huesitos.fbx");
  ASSERT_TRUE(huesitos.initialized);
  ASSERT_EQ(huesitos.importer.GetAnimStackCount(), 1);
  EXPECT_STREQ(huesitos.importer.GetActiveAnimStackName(), "Armature|Action");
  const TakeInfo* take = huesitos.importer.GetTakeInfo(0);
  ASSERT_NE(take, nullptr);
  EXPECT_EQ(take->name, "Armature|Action");
  EXPECT_EQ(take->description, "");
  EXPECT_EQ(take->import_name, "Armature|Action");
  EXPECT_TRUE(take->select);
  EXPECT_EQ(huesitos.importer.GetTakeInfo(1), nullptr);
  EXPECT_EQ(huesitos.importer.GetTakeInfo(-1), nullptr);

  // A file without animation has no stacks, and the active name is an empty string, not null.
  Loaded box(kModels + "box.fbx");
  ASSERT_TRUE(box.initialized);
  EXPECT_EQ(box.importer.GetAnimStackCount(), 0);
  EXPECT_STREQ(box.importer.GetActiveAnimStackName(), "");
}

// ---- the logger ----

class Collect : public Assimp::LogStream {
 public:
  // Keeps every message it is given, in order, so the test can count what the logger passed on.
  void write(const char* message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

// The layer must use whatever logger exists instead of installing its own, and must write no log
// file to the working directory.
TEST(FbxImporter, BorrowsAnExistingLoggerAndWritesNoLogFile) {
  testing::ScratchDirectory scratch(testing::ScratchDirectory::Enter::Yes);
  // The read in this process, as the reader process runs it.
  ASSERT_TRUE(ReadFbxFile(kModels + "global_settings.fbx").initialized);
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "AssimpLog.txt"));
  // A logger is there now (the layer's or an earlier one): the next read uses it, never replaces it, and a
  // stream its owner attached still hears everything, warnings included.
  Assimp::Logger* logger = Assimp::DefaultLogger::get();
  // By this point the earlier read has left a real logger in place, so the reads below must reuse
  // it.
  ASSERT_FALSE(Assimp::DefaultLogger::isNullLogger());
  Collect heard;
  // Only errors and warnings reach the stream, which is all the counts below need.
  ASSERT_TRUE(logger->attachStream(&heard, Assimp::Logger::Err | Assimp::Logger::Warn));
  // global_settings.fbx still gives exactly one history entry while an outside stream is attached.
  EXPECT_EQ(ReadFbxFile(kModels + "global_settings.fbx").status.history.size(), 1u);
  EXPECT_EQ(ReadFbxFile(kModels + "maxPbrMaterial_specGloss.fbx").status.code, kStatusSuccess);
  // heard lives on the stack, so it is detached before it goes out of scope; otherwise the logger
  // would keep a pointer to a destroyed stream.
  logger->detachStream(&heard, Assimp::Logger::Err | Assimp::Logger::Warn);
  // The reads must not have replaced the logger.
  EXPECT_EQ(Assimp::DefaultLogger::get(), logger);
  auto count = [&heard](const char* text) {
    return std::count_if(heard.lines.begin(), heard.lines.end(),
                         [text](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  // Exactly one: only the second global_settings read ran while the stream was attached.
  EXPECT_EQ(count("no material assigned to mesh"), 1);
  EXPECT_GE(count("newer format version"), 1);  // heard as a warning, yet the status stays 0
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "AssimpLog.txt"));
}

// ---- nodes ----

TEST(FbxScene, HuesitosTreeHidesNothingAndGuessesKinds) {
  // Each line gives name, parent and the attribute type as an integer; the list fixes the
  // pre-order, the parents and the type of every node.
  Loaded loaded(kModels + "huesitos.fbx");
  ASSERT_TRUE(loaded.initialized);
  std::vector<std::string> lines;
  for (Node* node : loaded.nodes) {
    std::string line = node->GetName();
    line += " <- ";
    line += node->GetParent() ? node->GetParent()->GetName() : "-";
    line += " " + std::to_string(static_cast<int>(node->GetAttributeType()));
    lines.push_back(line);
  }
  const std::vector<std::string> expected = {
      "RootNode <- - 0",
      "Armature <- RootNode 1",
      "Bone <- Armature 3",
      "Bone.001 <- Bone 3",
      "Bone.002 <- Bone.001 3",
      "Bone.004 <- Bone.002 3",
      "Bone.005 <- Bone.004 3",
      "Bone.006 <- Bone.005 3",
      "Bone.006_end <- Bone.006 3",
      "Bone.003 <- Bone.001 3",
      "Bone.007 <- Bone.003 3",
      "Bone.008 <- Bone.007 3",
      "Bone.008_end <- Bone.008 3",
      "Cylinder <- RootNode 4",
      "Lamp <- RootNode 10",
      "Camera <- RootNode 7",
  };
  EXPECT_EQ(lines, expected);
  // Neither the root nor the armature carries a mesh.
  EXPECT_EQ(loaded.scene.GetRootNode()->GetMesh(), nullptr);
  EXPECT_EQ(loaded.Find("Armature")->GetMesh(), nullptr);
  // A mesh points back at the node that owns it.
  EXPECT_EQ(loaded.Find("Cylinder")->GetMesh()->GetNode(), loaded.Find("Cylinder"));
}

// Chain nodes never show up as Nodes: both Cube1 nodes hang straight under their file parents, and
// box.fbx's geometric chain ends up in the node's geometric matrix.
TEST(FbxScene, ChainNodesAreHiddenAndFoldedIntoTheirNode) {
  // cubes_with_mirroring_and_pivot.fbx: Cube1 under Cube3 sits below seven chain nodes (translation,
  // rotation and scaling pivots, scaling offset, scaling); box.fbx's mesh below three geometric ones.
  Loaded cubes(kModels + "cubes_with_mirroring_and_pivot.fbx");
  ASSERT_TRUE(cubes.initialized);
  std::vector<std::string> names;
  for (Node* node : cubes.nodes)
    names.push_back(std::string(node->GetName()) + "<"
                    + (node->GetParent() ? node->GetParent()->GetName() : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"RootNode<", "Cube2<RootNode", "Cube1<Cube2", "Cube3<RootNode",
                                             "Cube1<Cube3"}));
  Loaded box(kModels + "box.fbx");
  ASSERT_TRUE(box.initialized);
  // box.fbx keeps only the root and the node named root once its chain nodes are hidden.
  ASSERT_EQ(box.nodes.size(), 2u);
  EXPECT_STREQ(box.nodes[1]->GetName(), "root");
  // The geometric matrix differs from identity, so the chain's transform was kept rather than
  // dropped.
  EXPECT_GT(Distance(FromRaw(box.nodes[1]->GetGeometricMatrix()), Identity()), 1e-3);
}

// Every node: world(parent) x local x geometric is Assimp's world matrix of the node (the product over every
// aiNode from the root, chain nodes included).
void ExpectWorldsMatch(const std::string& path) {
  // The layer's scene and Assimp's own read of the same file are walked side by side in pre-order.
  Loaded loaded(path);
  ASSERT_TRUE(loaded.initialized) << loaded.importer.GetStatus().error_text;
  Assimp::Importer reader;
  const aiScene* scene = ReadWithAssimp(&reader, path);
  ASSERT_NE(scene, nullptr);
  std::vector<std::pair<const aiNode*, Matrix>> expected;
  AssimpWorlds(scene->mRootNode, Identity(), &expected);
  // Equal counts let entry i of Assimp's file nodes be compared with loaded node i.
  ASSERT_EQ(expected.size(), loaded.nodes.size());
  std::map<const Node*, Matrix> worlds;
  for (size_t i = 0; i < loaded.nodes.size(); ++i) {
    const Node* node = loaded.nodes[i];
    // The layer names its root RootNode whatever Assimp calls the root, so only the other names
    // are compared.
    EXPECT_STREQ(node->GetName(), i == 0 ? "RootNode" : expected[i].first->mName.C_Str());
    // Pre-order guarantees the parent's world is already stored; at() would throw if it were not.
    const Matrix parent = node->GetParent() ? worlds.at(node->GetParent()) : Identity();
    // The stored world leaves out the geometric matrix, because a geometric transform applies only
    // to the node's own contents, never to its children.
    worlds[node] = Multiply(parent, FromRaw(node->GetLocalMatrix()));
    // Assimp multiplies floats: a geometric node and its inverse cancel to float precision only.
    EXPECT_LT(Distance(Multiply(worlds[node], FromRaw(node->GetGeometricMatrix())), expected[i].second), 1e-6)
        << node->GetName();
  }
}

// The world check is run on every installed sample model.
TEST(FbxScene, LocalAndGeometricMatricesRebuildAssimpsWorld) {
  for (const std::string& path : ReadableModels()) {
    SCOPED_TRACE(path);
    ExpectWorldsMatch(path);
  }
}

// A node with pivots, a rotation, a non-uniform scale and a geometric transform over a child with its own
// geometric scaling over a grandchild: the chain nodes' nesting (the geometric ones last, their inverses
// between a node and its children) folds into local and geometric matrices. Both meshes instance one
// geometry.
const char kChains[] = R"(; FBX 7.4.0 project file
FBXHeaderExtension:  {
	FBXVersion: 7400
}
Objects:  {
	Geometry: 100, "Geometry::Tri", "Mesh" {
		Vertices: *9 {
			a: 0,0,0,1,0,0,0,1,0
		}
		PolygonVertexIndex: *3 {
			a: 0,1,-3
		}
	}
	Model: 200, "Model::Parent", "Mesh" {
		Version: 232
		Properties70:  {
			P: "GeometricTranslation", "Vector3D", "Vector", "",0,0,5
			P: "GeometricRotation", "Vector3D", "Vector", "",0,30,0
			P: "RotationPivot", "Vector3D", "Vector", "",1,1,0
			P: "ScalingPivot", "Vector3D", "Vector", "",0,2,0
			P: "Lcl Rotation", "Lcl Rotation", "", "A",0,0,45
			P: "Lcl Scaling", "Lcl Scaling", "", "A",1,2,3
			P: "Lcl Translation", "Lcl Translation", "", "A",7,0,0
		}
	}
	Model: 201, "Model::Child", "Mesh" {
		Version: 232
		Properties70:  {
			P: "Lcl Translation", "Lcl Translation", "", "A",0,3,0
			P: "GeometricScaling", "Vector3D", "Vector", "",2,2,2
		}
	}
	Model: 202, "Model::Grandchild", "Null" {
		Version: 232
		Properties70:  {
			P: "Lcl Rotation", "Lcl Rotation", "", "A",10,0,0
		}
	}
}
Connections:  {
	C: "OO",200,0
	C: "OO",201,200
	C: "OO",202,201
	C: "OO",100,200
	C: "OO",100,201
}
)";

// kChains is checked against Assimp's worlds, and the folding is then pinned down on single
// entries.
TEST(FbxScene, NestedChainsFoldIntoTheirNodes) {
  testing::ScratchDirectory scratch;
  const std::string path = scratch.write("chains.fbx", kChains).string();
  ExpectWorldsMatch(path);
  Loaded loaded(path);
  // The root plus Parent, Child and Grandchild: none of the chain nodes survives.
  ASSERT_EQ(loaded.nodes.size(), 4u);
  EXPECT_EQ(loaded.Find("Child")->GetParent(), loaded.Find("Parent"));
  EXPECT_EQ(loaded.Find("Grandchild")->GetParent(), loaded.Find("Child"));
  // The child's geometric scaling stays its own: the grandchild's local matrix is its rotation only.
  const double* child_geometric = loaded.Find("Child")->GetGeometricMatrix();
  // Entry 0 holds the child's x scale of 2 from GeometricScaling, since the child has no geometric
  // rotation.
  EXPECT_NEAR(child_geometric[0], 2.0, 1e-12);
  const double* local = loaded.Find("Grandchild")->GetLocalMatrix();
  // A rotation about x leaves the x axis alone, so entry 0 is 1 only if no scale has leaked in.
  EXPECT_NEAR(local[0], 1.0, 1e-12);
  // Entries 3, 7 and 11 hold the translation, which must be zero because the grandchild has none
  // of its own and the child's inverse geometric is not folded into it.
  EXPECT_NEAR(local[3] * local[3] + local[7] * local[7] + local[11] * local[11], 0.0, 1e-12);
}

// Two nodes instance one geometry: the layer gives both the same Mesh, owned by the first node in
// pre-order, with the same default material.
TEST(FbxMesh, InstancedGeometryIsOneMeshOfTheFirstNode) {
  testing::ScratchDirectory scratch;
  Loaded loaded(scratch.write("chains.fbx", kChains).string());
  ASSERT_TRUE(loaded.initialized);
  const Node* parent = loaded.Find("Parent");
  const Node* child = loaded.Find("Child");
  ASSERT_NE(parent->GetMesh(), nullptr);
  EXPECT_EQ(child->GetMesh(), parent->GetMesh());
  EXPECT_EQ(child->GetMesh()->GetNode(), parent);
  ASSERT_EQ(child->GetMaterialCount(), 1);
  EXPECT_EQ(child->GetMaterial(0), parent->GetMaterial(0));
  EXPECT_STREQ(child->GetMaterial(0)->GetName(), "DefaultMaterial");
  EXPECT_EQ(child->GetMesh()->GetPolygonCount(), 1);
}

// ---- the local transform as translation, rotation and scaling ----

Matrix Compose(const double t[3], const double r[3], const double s[3]) {
  // Converts degrees, as the Lcl properties hold them, to radians.
  const double k = 3.14159265358979323846 / 180.0;
  const double cx = std::cos(r[0] * k), sx = std::sin(r[0] * k), cy = std::cos(r[1] * k),
               sy = std::sin(r[1] * k), cz = std::cos(r[2] * k), sz = std::sin(r[2] * k);
  // Rotation about x by r[0], with ry and rz below about y and z, for column vectors.
  const Matrix rx = {1, 0, 0, 0, 0, cx, -sx, 0, 0, sx, cx, 0, 0, 0, 0, 1};
  const Matrix ry = {cy, 0, sy, 0, 0, 1, 0, 0, -sy, 0, cy, 0, 0, 0, 0, 1};
  const Matrix rz = {cz, -sz, 0, 0, sz, cz, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const Matrix translate = {1, 0, 0, t[0], 0, 1, 0, t[1], 0, 0, 1, t[2], 0, 0, 0, 1};
  const Matrix scale = {s[0], 0, 0, 0, 0, s[1], 0, 0, 0, 0, s[2], 0, 0, 0, 0, 1};
  // T * Rz * Ry * Rx * S: a point is scaled first, then rotated about x, y and z in that order,
  // then translated.
  return Multiply(Multiply(Multiply(Multiply(translate, rz), ry), rx), scale);
}

// Translation, rotation in degrees, and scaling, as three triples.
struct Lcl {
  double t[3], r[3], s[3];
};

// A missing property gives a non-fatal failure and leaves its triple at zero.
Lcl Properties(const Node& node) {
  Lcl lcl{};
  EXPECT_TRUE(node.FindProperty("Lcl Translation", lcl.t));
  EXPECT_TRUE(node.FindProperty("Lcl Rotation", lcl.r));
  EXPECT_TRUE(node.FindProperty("Lcl Scaling", lcl.s));
  return lcl;
}

// An ASCII scene of one null node with the given Properties70 lines.
std::string OneNode(const std::string& properties) {
  // One Null model named N, connected to the root (id 0), with the given property lines.
  return "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n\tFBXVersion: 7400\n}\nObjects:  {\n"
         "\tModel: 200, \"Model::N\", \"Null\" {\n\t\tVersion: 232\n\t\tProperties70:  {\n"
         + properties + "\t\t}\n\t}\n}\nConnections:  {\n\tC: \"OO\",200,0\n}\n";
}

// std::to_string writes six decimals, so 90 becomes 90.000000 in the file.
std::string P(const char* name, double x, double y, double z) {
  return std::string("\t\t\tP: \"") + name + "\", \"Vector3D\", \"Vector\", \"\"," + std::to_string(x) + ","
         + std::to_string(y) + "," + std::to_string(z) + "\n";
}

// Lcl Translation, Rotation and Scaling read from a node must compose back to its local matrix,
// and must match the input values where only one decomposition exists.
TEST(FbxNode, LclPropertiesComposeBackToTheLocalMatrix) {
  testing::ScratchDirectory scratch;
  struct Case {
    const char* name;
    // When unique is false the expected rotation and scale are left unchecked and only the
    // composition is compared.
    bool unique;
    std::string
        properties;  // the expected values are the only decomposition (else only the composition is compared)
    Lcl expected;
  };
  const Case cases[] = {
      {"plain",
       true,
       P("Lcl Translation", 1, 2, 3) + P("Lcl Rotation", 10, 20, 30) + P("Lcl Scaling", 2, 3, 4),
       {{1, 2, 3}, {10, 20, 30}, {2, 3, 4}}},
      {"quarter about x", true, P("Lcl Rotation", 90, 0, 0), {{0, 0, 0}, {90, 0, 0}, {1, 1, 1}}},
      {"order zyx",
       false,
       P("Lcl Rotation", 30, 40, 50) + "\t\t\tP: \"RotationOrder\", \"enum\", \"\", \"\",5\n",
       {{0, 0, 0}, {}, {1, 1, 1}}},
      {"pre-rotation",
       false,
       P("PreRotation", 0, 90, 0) + P("Lcl Rotation", 0, 0, 90)
           + "\t\t\tP: \"RotationActive\", \"bool\", \"\", \"\",1\n",
       {{0, 0, 0}, {}, {1, 1, 1}}},
      {"mirrored", false, P("Lcl Scaling", 1, -2, 3) + P("Lcl Rotation", 0, 0, 45), {{0, 0, 0}, {}, {}}},
      {"gimbal", true, P("Lcl Rotation", 0, 90, 0), {{0, 0, 0}, {0, 90, 0}, {1, 1, 1}}},
      {"flat", false, P("Lcl Rotation", 10, 20, 30) + P("Lcl Scaling", 1, 0, 1), {{0, 0, 0}, {0, 0, 0}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded loaded(scratch.write("n.fbx", OneNode(c.properties)).string());
    ASSERT_TRUE(loaded.initialized) << loaded.importer.GetStatus().error_text;
    const Node* node = loaded.Find("N");
    ASSERT_NE(node, nullptr);
    const Lcl lcl = Properties(*node);
    for (int i = 0; i < 3; ++i) {
      // Rotation must be finite in every case, including the degenerate flat one.
      EXPECT_TRUE(std::isfinite(lcl.r[i]));
      // Translation is compared in every case, unique or not.
      EXPECT_NEAR(lcl.t[i], c.expected.t[i], 1e-5);
    }
    if (c.unique) {
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(lcl.r[i], c.expected.r[i], 1e-4);
        EXPECT_NEAR(lcl.s[i], c.expected.s[i], 1e-5);
      }
    }
    // With a zero y scale no composition is compared; the rotation must come back as exactly zero
    // and s[1] as zero.
    if (std::string(c.name) == "flat") {
      for (int i = 0; i < 3; ++i) EXPECT_EQ(lcl.r[i], 0.0);
      EXPECT_NEAR(lcl.s[1], 0.0, 1e-6);
      continue;
    }
    if (std::string(c.name) == "mirrored") {
      // A negative determinant must survive as an odd number of negative scale factors.
      EXPECT_LT(lcl.s[0] * lcl.s[1] * lcl.s[2], 0.0);
    }
    // Whatever decomposition is returned must rebuild the local matrix to within 1e-6.
    EXPECT_LT(Distance(Compose(lcl.t, lcl.r, lcl.s), FromRaw(node->GetLocalMatrix())), 1e-6);
  }
  // Asking for a property the node lacks returns false.
  double unused[3];
  Loaded plain(scratch.write("n.fbx", OneNode("")).string());
  ASSERT_TRUE(plain.initialized);
  EXPECT_FALSE(plain.Find("N")->FindProperty("Lcl Shear", unused));
}

// The same composition check over every node of the installed models, skipping the matrices that
// hold shear.
TEST(FbxNode, LclPropertiesOfTheTestModelsComposeBack) {
  for (const std::string& path : ReadableModels()) {
    SCOPED_TRACE(path);
    Loaded loaded(path);
    for (const Node* node : loaded.nodes) {
      const Lcl lcl = Properties(*node);
      const Matrix local = FromRaw(node->GetLocalMatrix());
      // Pivots with a non-uniform scale leave a shear no T R S rebuilds: only shear-free matrices compare.
      Matrix m3 = local;
      double dots = 0;
      // For the column pairs (0,1), (0,2) and (1,2), the largest cosine between axes is kept;
      // perpendicular axes mean no shear.
      for (int a = 0; a < 3; ++a)
        for (int b = a + 1; b < 3; ++b) {
          double dot = 0, na = 0, nb = 0;
          for (int r = 0; r < 3; ++r) {
            dot += m3[r * 4 + a] * m3[r * 4 + b];
            na += m3[r * 4 + a] * m3[r * 4 + a];
            nb += m3[r * 4 + b] * m3[r * 4 + b];
          }
          // The floor of 1e-300 stops a zero column, as under a zero scale, from dividing by zero;
          // such a pair counts as cosine 0.
          dots = std::max(dots, std::fabs(dot) / std::sqrt(std::max(na * nb, 1e-300)));
        }
      // Axes that are not perpendicular mean a shear, so the node is skipped.
      if (dots > 1e-6) continue;
      EXPECT_LT(Distance(Compose(lcl.t, lcl.r, lcl.s), local), 1e-6) << node->GetName();
    }
  }
}

// InheritType is 0 when the file sets none, and otherwise the file's value.
TEST(FbxNode, InheritTypeComesFromTheFile) {
  testing::ScratchDirectory scratch;
  const std::pair<std::string, int> cases[] = {
      {"", 0},
      {"\t\t\tP: \"InheritType\", \"enum\", \"\", \"\",1\n", 1},
      {"\t\t\tP: \"InheritType\", \"enum\", \"\", \"\",2\n", 2},
  };
  // The same file name is rewritten for each case; each Loaded reads its file fresh.
  for (const auto& [line, type] : cases) {
    Loaded loaded(scratch.write("n.fbx", OneNode(line)).string());
    ASSERT_TRUE(loaded.initialized);
    EXPECT_EQ(loaded.Find("N")->GetInheritType(), type) << line;
  }
}

// ---- meshes, skins, materials ----

TEST(FbxMesh, PiecesJoinBackIntoOneMesh) {
  testing::ScratchDirectory scratch;
  Loaded loaded(scratch.write("quads.fbx", kQuads).string());
  ASSERT_TRUE(loaded.initialized) << loaded.importer.GetStatus().error_text;
  const Node* node = loaded.Find("Quads");
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->GetAttributeType(), AttributeType::Mesh);
  const Mesh* mesh = node->GetMesh();
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->GetNode(), node);
  // The Blue polygons (0 and 2 of the file) come first, then the Red one.
  ASSERT_EQ(node->GetMaterialCount(), 2);
  EXPECT_STREQ(node->GetMaterial(0)->GetName(), "Blue");
  EXPECT_STREQ(node->GetMaterial(1)->GetName(), "Red");
  const LayerElement* materials = mesh->GetElementMaterial();
  EXPECT_EQ(materials->mapping, MappingMode::ByPolygon);
  EXPECT_EQ(materials->reference, ReferenceMode::IndexToDirect);
  // Joined polygons 0 and 1 are file polygons 0 and 2 (Blue); polygon 2 is file polygon 1 (Red).
  EXPECT_EQ(materials->index, (std::vector<int>{0, 0, 1}));
  ASSERT_EQ(mesh->GetPolygonCount(), 3);
  ASSERT_EQ(mesh->GetPolygonVertexCount(), 12);
  // Twelve control points rather than the file's eight: as the corner loop below shows, every
  // corner here has a control point of its own.
  ASSERT_EQ(mesh->GetControlPointsCount(), 12);
  // Each polygon's corners, as positions, in the file's order.
  const double file_points[8][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 0}, {2, 1}, {3, 0}, {3, 1}};
  const int file_polygons[3][4] = {{0, 1, 2, 3}, {4, 6, 7, 5}, {1, 4, 5, 2}};  // in joined order
  for (int p = 0; p < 3; ++p) {
    ASSERT_EQ(mesh->GetPolygonSize(p), 4);
    EXPECT_EQ(mesh->GetPolygonVertexIndex(p), 4 * p);
    for (int v = 0; v < 4; ++v) {
      // Corners map to control points through the polygon's start index plus the corner number.
      const int cp = mesh->GetPolygonVertices()[mesh->GetPolygonVertexIndex(p) + v];
      ASSERT_GE(cp, 0);
      ASSERT_LT(cp, mesh->GetControlPointsCount());
      // Each control point takes four doubles, x, y, z and a fourth that is 0.
      const double* point = mesh->GetControlPoints() + 4 * cp;
      EXPECT_EQ(point[0], file_points[file_polygons[p][v]][0]) << p << " " << v;
      EXPECT_EQ(point[1], file_points[file_polygons[p][v]][1]) << p << " " << v;
      EXPECT_EQ(point[3], 0.0);
      // Normals by control point in the file arrive per polygon vertex: +z for points 0-3, +y after.
      const double* normal =
          mesh->GetElementNormal()->DirectValue(static_cast<size_t>(mesh->GetTextureUVIndex(p, v)));
      // File points 0 to 3 carry +z normals and points 4 to 7 carry +y.
      EXPECT_EQ(normal[2], file_polygons[p][v] < 4 ? 1.0 : 0.0);
      EXPECT_EQ(normal[1], file_polygons[p][v] < 4 ? 0.0 : 1.0);
    }
  }
  ASSERT_EQ(mesh->GetElementNormalCount(), 1);
  EXPECT_EQ(mesh->GetElementNormal()->mapping, MappingMode::ByPolygonVertex);
  EXPECT_EQ(mesh->GetElementNormal()->reference, ReferenceMode::Direct);
  // Twelve normals, one for each corner of the three quads.
  EXPECT_EQ(mesh->GetElementNormal()->DirectCount(), 12u);
  EXPECT_EQ(mesh->GetElementTangentCount(), 0);
  EXPECT_EQ(mesh->GetElementTangent(), nullptr);
  EXPECT_EQ(mesh->GetElementUVCount(), 0);
  EXPECT_EQ(mesh->GetElementVertexColorCount(), 0);
}

// When every polygon uses Blue the node has one material and the mapping collapses to AllSame with
// the single index 0.
TEST(FbxMesh, OneMaterialIsAllSame) {
  testing::ScratchDirectory scratch;
  Loaded loaded(scratch.write("quads.fbx", Replace(kQuads, "a: 1,0,1", "a: 1,1,1")).string());
  ASSERT_TRUE(loaded.initialized);
  const Node* node = loaded.Find("Quads");
  ASSERT_EQ(node->GetMaterialCount(), 1);
  EXPECT_STREQ(node->GetMaterial(0)->GetName(), "Blue");
  EXPECT_EQ(node->GetMesh()->GetElementMaterial()->mapping, MappingMode::AllSame);
  EXPECT_EQ(node->GetMesh()->GetElementMaterial()->index, std::vector<int>{0});
}

// Across every installed model, the joined meshes must reproduce Assimp's pieces: polygon sizes,
// materials, positions, normals and UVs, corner by corner.
TEST(FbxMesh, ElementsOfTheTestModelsMatchAssimp) {
  for (const std::string& path : ReadableModels()) {
    SCOPED_TRACE(path);
    Loaded loaded(path);
    Assimp::Importer reader;
    const aiScene* scene = ReadWithAssimp(&reader, path);
    std::vector<std::pair<const aiNode*, Matrix>> sources;
    AssimpWorlds(scene->mRootNode, Identity(), &sources);
    // Index 0 is the root on both sides; sources[i] lines up with nodes[i] through pre-order.
    for (size_t i = 1; i < loaded.nodes.size(); ++i) {
      const Node* node = loaded.nodes[i];
      const aiNode* source = sources[i].first;
      const Mesh* mesh = node->GetMesh();
      if (mesh == nullptr) {
        EXPECT_NE(node->GetAttributeType(), AttributeType::Mesh);
        continue;
      }
      // Walk the pieces as the joined mesh holds them: polygons, corners, elements.
      int polygon = 0, base = 0;
      for (unsigned k = 0; k < source->mNumMeshes; ++k) {
        const aiMesh* piece = scene->mMeshes[source->mMeshes[k]];
        for (unsigned f = 0; f < piece->mNumFaces; ++f) {
          const aiFace& face = piece->mFaces[f];
          // Points and lines, faces with fewer than three corners, do not become polygons and are
          // skipped.
          if (face.mNumIndices < 3) continue;
          ASSERT_LT(polygon, mesh->GetPolygonCount());
          ASSERT_EQ(mesh->GetPolygonSize(polygon), static_cast<int>(face.mNumIndices));
          // With a single index (AllSame) every polygon uses material 0.
          const int material = mesh->GetElementMaterial()->index.size() > 1
                                   ? mesh->GetElementMaterial()->index[static_cast<size_t>(polygon)]
                                   : 0;
          EXPECT_EQ(node->GetMaterial(material)->GetName(),
                    std::string(scene->mMaterials[piece->mMaterialIndex]->GetName().C_Str()));
          for (unsigned c = 0; c < face.mNumIndices; ++c) {
            const int at = mesh->GetPolygonVertexIndex(polygon) + static_cast<int>(c);
            const int cp = mesh->GetPolygonVertices()[at];
            // The pieces' vertices are laid end to end: if piece 0 has 8 vertices, vertex 2 of
            // piece 1 is control point 10.
            ASSERT_EQ(cp, base + static_cast<int>(face.mIndices[c]));
            EXPECT_EQ(mesh->GetControlPoints()[4 * cp], piece->mVertices[face.mIndices[c]].x);
            if (piece->mNormals) {
              EXPECT_EQ(mesh->GetElementNormal()->DirectValue(static_cast<size_t>(at))[1],
                        piece->mNormals[face.mIndices[c]].y);
            }
            // Up to four UV sets, stopping at the first set the piece lacks.
            for (unsigned set = 0; set < 4 && piece->mTextureCoords[set]; ++set)
              EXPECT_EQ(mesh->GetElementUV(static_cast<int>(set))->DirectValue(static_cast<size_t>(at))[1],
                        piece->mTextureCoords[set][face.mIndices[c]].y);
          }
          ++polygon;
        }
        // The next piece's vertices start where this piece's end.
        base += static_cast<int>(piece->mNumVertices);
      }
      EXPECT_EQ(polygon, mesh->GetPolygonCount());
      // The control points are exactly the pieces' vertices, none added.
      EXPECT_EQ(base, mesh->GetControlPointsCount());
    }
  }
}

// The clusters split across the pieces are merged back by bone name into one skin on the joined
// mesh, and bones without weights are kept.
TEST(FbxSkin, BonesMergeByNameOverThePieces) {
  testing::ScratchDirectory scratch;
  Loaded loaded(scratch.write("quads.fbx", kQuads).string());
  ASSERT_TRUE(loaded.initialized);
  const Mesh* mesh = loaded.Find("Quads")->GetMesh();
  ASSERT_EQ(mesh->GetSkinCount(), 1);
  const Skin* skin = mesh->GetSkin();
  ASSERT_EQ(skin->GetClusterCount(), 2);
  const Cluster* bone = skin->GetCluster(0);
  EXPECT_STREQ(bone->GetName(), "Bone");
  EXPECT_EQ(bone->GetLink(), loaded.Find("Bone"));
  // Control point 0 (weight 1) appears once, control point 4 (weight 0.5) in both pieces.
  std::vector<std::pair<double, double>> influences;  // (x of the control point, weight)
  for (int i = 0; i < bone->GetControlPointIndicesCount(); ++i) {
    const int cp = bone->GetControlPointIndices()[i];
    ASSERT_GE(cp, 0);
    ASSERT_LT(cp, mesh->GetControlPointsCount());
    // Both weighted file points, 0 and 4, lie at y = 0.
    EXPECT_EQ(mesh->GetControlPoints()[4 * cp + 1], 0.0);
    influences.emplace_back(mesh->GetControlPoints()[4 * cp], bone->GetControlPointWeights()[i]);
  }
  std::sort(influences.begin(), influences.end());
  // Sorted by x: point 0 once with weight 1, and point 4 (x = 2) twice with 0.5, once from each
  // piece that uses it.
  EXPECT_EQ(influences, (std::vector<std::pair<double, double>>{{0, 1}, {2, 0.5}, {2, 0.5}}));
  // The weightless bone stays.
  EXPECT_STREQ(skin->GetCluster(1)->GetName(), "Tip");
  EXPECT_EQ(skin->GetCluster(1)->GetControlPointIndicesCount(), 0);
  // The bone stands at (1, 0, 0), the mesh at the origin of the bind: the offset moves by (-1, 0, 0).
  EXPECT_NEAR(bone->GetOffsetMatrix()[3], -1.0, 1e-9);
  EXPECT_NEAR(bone->GetOffsetMatrix()[7], 0.0, 1e-9);
  EXPECT_NEAR(bone->GetOffsetMatrix()[0], 1.0, 1e-9);
  // A rename shows in the cluster.
  loaded.Find("Bone")->SetName("Renamed");
  // The cluster's name follows its linked node, so a rename after the read shows through.
  EXPECT_STREQ(bone->GetName(), "Renamed");
}

// Huesitos has a single piece, so each cluster must carry its Assimp bone unchanged, in the same
// order, down to exact offsets and weights.
TEST(FbxSkin, HuesitosClustersCarryAssimpsBones) {
  const std::string path = kModels + "huesitos.fbx";
  Loaded loaded(path);
  ASSERT_TRUE(loaded.initialized);
  Assimp::Importer reader;
  const aiScene* scene = ReadWithAssimp(&reader, path);
  const aiMesh* piece = scene->mMeshes[0];
  const Skin* skin = loaded.Find("Cylinder")->GetMesh()->GetSkin();
  ASSERT_NE(skin, nullptr);
  ASSERT_EQ(skin->GetClusterCount(), static_cast<int>(piece->mNumBones));
  for (int i = 0; i < skin->GetClusterCount(); ++i) {
    const Cluster* cluster = skin->GetCluster(i);
    const aiBone* bone = piece->mBones[i];
    EXPECT_STREQ(cluster->GetName(), bone->mName.C_Str());
    ASSERT_NE(cluster->GetLink(), nullptr);
    EXPECT_EQ(cluster->GetLink(), loaded.Find(bone->mName.C_Str()));
    // Equality is exact, with no tolerance.
    EXPECT_EQ(FromRaw(cluster->GetOffsetMatrix()), FromAi(bone->mOffsetMatrix));
    ASSERT_EQ(cluster->GetControlPointIndicesCount(), static_cast<int>(bone->mNumWeights));
    for (unsigned w = 0; w < bone->mNumWeights; ++w) {
      EXPECT_EQ(cluster->GetControlPointIndices()[w], static_cast<int>(bone->mWeights[w].mVertexId));
      EXPECT_EQ(cluster->GetControlPointWeights()[w], bone->mWeights[w].mWeight);
    }
  }
}

// Shading model, diffuse colour, transparency factor and opacity are checked for materials from
// Assimp's samples and from kQuads.
TEST(FbxMaterial, ShadingColourAndTransparency) {
  struct Case {
    std::string file;
    const char* material;
    bool phong;
    double diffuse[3];
    double transparency_factor, opacity;
  };
  testing::ScratchDirectory scratch;
  const std::string quads = scratch.write("quads.fbx", kQuads).string();
  const Case cases[] = {
      {kModels + "phong_cube.fbx", "phong1", true, {0.5, 0.25, 0.25}, 1.0, 0.5},
      {kModels + "maxPbrMaterial_metalRough.fbx", "PBR Material", false, {0, 1, 1}, 0.0, 1.0},
      {kModels + "huesitos.fbx", "Material.001", true, {0.411205, 0.484864, 0.713021}, 0.0, 1.0},
      {kModels + "cubes_with_names.fbx", "Mat_Green", false, {0, 0.8, 0}, 1.0, 1.0},
      {kModels + "global_settings.fbx", "DefaultMaterial", false, {0.8, 0.8, 0.8}, 0.0, 1.0},
      {quads, "Blue", true, {0.1, 0.2, 0.8}, 0.0, 0.5},
      {quads, "Red", false, {0.8, 0.2, 0.1}, 0.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.material);
    Loaded loaded(c.file);
    ASSERT_TRUE(loaded.initialized);
    const Material* found = nullptr;
    // Materials are looked up by name across all nodes; when several match, the last one found is
    // kept.
    for (const Node* node : loaded.nodes)
      for (int i = 0; i < node->GetMaterialCount(); ++i)
        if (std::string(node->GetMaterial(i)->GetName()) == c.material) found = node->GetMaterial(i);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->IsPhong(), c.phong);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(found->GetDiffuseColor()[i], c.diffuse[i], 1e-6);
    EXPECT_NEAR(found->GetTransparencyFactor(), c.transparency_factor, 1e-6);
    EXPECT_NEAR(found->GetOpacity(), c.opacity, 1e-6);
  }
}

// ---- the index checks ----

TEST(FbxSceneCheck, BadIndicesAreNamed) {
  testing::ScratchDirectory scratch;
  const std::string path = scratch.write("quads.fbx", kQuads).string();
  struct Case {
    const char* name;
    std::function<void(aiScene*)> damage;
    const char* message;
  };
  // kQuads gives mesh 0 with 8 vertices and mesh 1 with 4, two materials, and the node Quads with
  // two meshes, so 8, 4, 2 and 7 each fall one or more past a valid range.
  const Case cases[] = {
      {"corner", [](aiScene* s) { s->mMeshes[0]->mFaces[1].mIndices[2] = 8; },
       "corner 2 of face 1 of mesh 0 ('Quads') is vertex 8 of 8"},
      {"bone vertex", [](aiScene* s) { s->mMeshes[1]->mBones[0]->mWeights[0].mVertexId = 4; },
       "weight 0 of bone 'Bone' of mesh 1 ('Quads') is on vertex 4 of 4"},
      {"material", [](aiScene* s) { s->mMeshes[1]->mMaterialIndex = 2; },
       "mesh 1 ('Quads') uses material 2 of 2"},
      {"node mesh", [](aiScene* s) { s->mRootNode->mChildren[0]->mMeshes[1] = 7; },
       "node 'Quads' holds mesh 7 of 2"},
      {"bone name", [](aiScene* s) { s->mMeshes[0]->mBones[1]->mName = aiString("Nobody"); },
       "bone 'Nobody' of mesh 0 ('Quads') names no node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assimp::Importer reader;
    const aiScene* scene = ReadWithAssimp(&reader, path);
    ASSERT_NE(scene, nullptr);
    std::string error;
    // The undamaged scene must pass first, so any failure below comes from the damage.
    ASSERT_TRUE(CheckSceneIndices(*scene, &error)) << error;
    ASSERT_STREQ(scene->mRootNode->mChildren[0]->mName.C_Str(), "Quads");
    // Orphaning moves ownership of the scene from the reader to the test, which may then change
    // it; unique_ptr deletes it.
    const std::unique_ptr<aiScene> damaged(reader.GetOrphanedScene());
    c.damage(damaged.get());
    EXPECT_FALSE(CheckSceneIndices(*damaged, &error));
    EXPECT_EQ(error, c.message);
  }
}

// The version text is built from Assimp's run-time version; the written format is 7.5.0; and IO
// settings keep the bool properties that are set on them.
TEST(FbxManager, VersionTextsAreAssimpsAndTheWrittenFormat) {
  const std::unique_ptr<Manager> manager = Manager::Create();
  const std::string expected = "FBX layer over Assimp " + std::to_string(aiGetVersionMajor()) + "."
                               + std::to_string(aiGetVersionMinor()) + "."
                               + std::to_string(aiGetVersionPatch());
  EXPECT_EQ(manager->GetVersion(), expected);
  int version[3] = {0, 0, 0};
  Manager::GetFileFormatVersion(&version[0], &version[1], &version[2]);
  EXPECT_EQ(std::vector<int>(version, version + 3), (std::vector<int>{7, 5, 0}));
  manager->SetIOSettings(std::make_unique<IOSettings>("IOSRoot"));
  IOSettings* settings = manager->GetIOSettings();
  EXPECT_STREQ(settings->GetName(), "IOSRoot");
  // Material reads true before any value has been set on it.
  EXPECT_TRUE(settings->GetBoolProp("Import|AdvOptGrp|FileFormat|Fbx|Material", true));
  settings->SetBoolProp("Import|AdvOptGrp|FileFormat|Fbx|Material", false);
  settings->SetBoolProp("Import|AdvOptGrp|FileFormat|Fbx|Link", true);
  EXPECT_FALSE(settings->GetBoolProp("Import|AdvOptGrp|FileFormat|Fbx|Material", true));
  // A value set to true reads true even against a default of false.
  EXPECT_TRUE(settings->GetBoolProp("Import|AdvOptGrp|FileFormat|Fbx|Link", false));
}

}  // namespace
}  // namespace tarvi::fbx
