// The FBX model load: the scene layer's set-up and its report on standard output, unique node names, and
// tarviFbxLoader's two entries, which run the walks of fbx_materials.cpp, fbx_joints.cpp and fbx_meshes.cpp.
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "base/engine_log.h"
#include "base/name_hash.h"
#include "platform/os/interrupt_check.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvtools/collada_scene_nodes.h"
#include "trvtools/fbx_load.h"
#include "trvtools/model_join.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

// The import options set before the read, in this order.
constexpr const char* kImportOptions[] = {
    "Import|AdvOptGrp|FileFormat|Fbx|Material",
    "Import|AdvOptGrp|FileFormat|Fbx|Texture",
    "Import|AdvOptGrp|FileFormat|Fbx|Link",
    "Import|AdvOptGrp|FileFormat|Fbx|Shape",
    "Import|AdvOptGrp|FileFormat|Fbx|Gobo",
    "Import|AdvOptGrp|FileFormat|Fbx|Animation",
    "Import|AdvOptGrp|FileFormat|Fbx|Global_Settings",
};

constexpr const char kAsteriskLine[] =
    "********************************************************************************\n";
static_assert(sizeof(kAsteriskLine) == 82, "80 asterisks and a line break");

// Appends the formatted text to the load's report.
__attribute__((format(printf, 2, 3))) void AppendReport(std::string* report, const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  if (static_cast<size_t>(length) < sizeof line) {
    report->append(line, static_cast<size_t>(length));
    return;
  }
  const size_t at = report->size();
  report->resize(at + static_cast<size_t>(length) + 1);
  va_start(arguments, format);
  std::vsnprintf(report->data() + at, static_cast<size_t>(length) + 1, format, arguments);
  va_end(arguments);
  report->resize(at + static_cast<size_t>(length));
}

// The report on standard output, in one write when the stream is unbuffered.
void WriteReport(const std::string& report) {
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
}

void PrintStackList(const fbx::Importer& importer, std::string* report) {
  const int count = importer.GetAnimStackCount();
  AppendReport(report, "Animation Stack Information\n");
  AppendReport(report, "    Number of Animation Stacks: %d\n", count);
  AppendReport(report, "    Current Animation Stack: \"%s\"\n", importer.GetActiveAnimStackName());
  AppendReport(report, "\n");
  for (int i = 0; i < count; ++i) {
    const fbx::TakeInfo* take = importer.GetTakeInfo(i);
    if (take == nullptr) continue;
    AppendReport(report, "    Animation Stack %d\n", i);
    AppendReport(report, "         Name: \"%s\"\n", take->name.c_str());
    AppendReport(report, "         Description: \"%s\"\n", take->description.c_str());
    AppendReport(report, "         Import Name: \"%s\"\n", take->import_name.c_str());
    AppendReport(report, "         Import State: %s\n", take->select ? "true" : "false");
    AppendReport(report, "\n");
  }
}

// The failure block (ok false) or the warning block (ok true with a status code other than 0).
void PrintImportReport(bool ok, const fbx::Status& status, std::string* report) {
  if (ok && status.code == fbx::kStatusSuccess) return;
  report->append(kAsteriskLine);
  if (!ok) {
    AppendReport(report, "Importer failed to load the file!\n\n");
  } else {
    AppendReport(report, "WARNING:\n");
    AppendReport(report, "   The importer was able to read the file but with errors.\n");
    AppendReport(report, "   Loaded scene may be incomplete.\n\n");
  }
  if (status.code != fbx::kStatusSuccess)
    AppendReport(report, "   Last error message: %s\n", status.error_text.c_str());
  if (status.history.size() > 1) {
    AppendReport(report, "   Error history stack:\n");
    for (const std::string& entry : status.history) AppendReport(report, "      %s\n", entry.c_str());
  }
  report->append(kAsteriskLine);
}

void CollectNodeNames(fbx::Node* node, UniqueNameHashes* unique) {
  for (int i = 0; i < node->GetChildCount(); ++i) {
    fbx::Node* child = node->GetChild(i);
    std::string name = child->GetName();
    if (unique->MakeUnique(&name)) child->SetName(std::move(name));
    CollectNodeNames(child, unique);
  }
}

// The mesh nodes below node (node included) and their polygons.
void CountMeshes(const fbx::Node* node, int* mesh_nodes, int64_t* polygons) {
  if (node->GetAttributeType() == fbx::AttributeType::Mesh && node->GetMesh() != nullptr) {
    ++*mesh_nodes;
    *polygons += node->GetMesh()->GetPolygonCount();
  }
  for (int i = 0; i < node->GetChildCount(); ++i) CountMeshes(node->GetChild(i), mesh_nodes, polygons);
}

// Why a scene gives no mesh, for a load that made none. A mesh the read dropped (its reason is logged
// before) leaves no mesh node.
std::string NoMeshReason(const fbx::Node* root) {
  int mesh_nodes = 0;
  int64_t polygons = 0;
  CountMeshes(root, &mesh_nodes, &polygons);
  std::string why;
  if (root->GetChildCount() == 0) {
    why = "the scene is empty";
  } else if (mesh_nodes == 0) {
    why = "the scene holds no mesh node";
  } else {
    why = std::to_string(mesh_nodes) + (mesh_nodes == 1 ? " mesh node" : " mesh nodes") + " with "
          + std::to_string(polygons) + (polygons == 1 ? " polygon" : " polygons")
          + " gave no mesh with triangles";
  }
  return why + ": the figure gets no mesh from the file";
}

}  // namespace

bool InitFbxSdk(std::unique_ptr<fbx::Manager>* out_manager, std::unique_ptr<fbx::Scene>* out_scene,
                std::string* report) {
  std::unique_ptr<fbx::Manager> manager = fbx::Manager::Create();
  if (!manager) {
    AppendReport(report, "Error: Unable to create FBX Manager!\n");
    return false;
  }
  AppendReport(report, "Autodesk FBX SDK version %s\n", manager->GetVersion());
  manager->SetIOSettings(std::make_unique<fbx::IOSettings>("IOSRoot"));
  manager->LoadPluginsDirectory("");
  auto scene = std::make_unique<fbx::Scene>("My Scene");
  *out_manager = std::move(manager);
  *out_scene = std::move(scene);
  return true;
}

bool ImportFbxFile(fbx::Manager* manager, fbx::Scene* scene, const char* path, std::string* report,
                   std::string* out_reader_failure) {
  int sdk_major = 0, sdk_minor = 0, sdk_revision = 0;
  fbx::Manager::GetFileFormatVersion(&sdk_major, &sdk_minor, &sdk_revision);

  fbx::Importer importer;
  const bool initialized = importer.Initialize(path, -1, manager->GetIOSettings());
  int file_major = 0, file_minor = 0, file_revision = 0;
  importer.GetFileVersion(&file_major, &file_minor, &file_revision);

  if (!initialized) {
    if (out_reader_failure != nullptr) *out_reader_failure = importer.GetReaderFailure();
    const fbx::Status& status = importer.GetStatus();
    // The reason, on standard error; a reader that stopped gives its reason to the caller, who logs it.
    if (importer.GetReaderFailure().empty()) EngineLog("%s: %s\n", path, status.error_text.c_str());
    AppendReport(report, "Call to FbxImporter::Initialize() failed.\n");
    AppendReport(report, "Error returned: %s\n\n", status.error_text.c_str());
    if (status.code == fbx::kStatusInvalidFileVersion) {
      AppendReport(report, "FBX file format version for this FBX SDK is %d.%d.%d\n", sdk_major, sdk_minor,
                   sdk_revision);
      AppendReport(report, "FBX file format version for file '%s' is %d.%d.%d\n\n", path, file_major,
                   file_minor, file_revision);
    }
    return false;
  }

  AppendReport(report, "FBX file format version for this FBX SDK is %d.%d.%d\n", sdk_major, sdk_minor,
               sdk_revision);
  if (importer.IsFBX()) {
    AppendReport(report, "FBX file format version for file '%s' is %d.%d.%d\n\n", path, file_major,
                 file_minor, file_revision);
    PrintStackList(importer, report);
    for (const char* option : kImportOptions) manager->GetIOSettings()->SetBoolProp(option, true);
  }

  // No file is read with a password, so there is no second attempt and standard input is never read.
  const bool ok = importer.Import(scene);
  const fbx::Status& status = importer.GetStatus();
  // The reason on standard error; a read with errors still loads what it read.
  if (!ok) {
    EngineLog("%s: %s\n", path,
              status.code != fbx::kStatusSuccess ? status.error_text.c_str() : "not imported");
  } else if (status.code != fbx::kStatusSuccess) {
    EngineLog("%s: read with errors: %s\n", path, status.error_text.c_str());
  }
  PrintImportReport(ok, status, report);
  return ok;
}

void PrintFbxNodeNames(const fbx::Node* node, std::string* report) {
  if (node == nullptr) return;
  AppendReport(report, "%s\n", node->GetName());
  for (int i = 0; i < node->GetChildCount(); ++i) PrintFbxNodeNames(node->GetChild(i), report);
}

void ShutdownFbxSdk(std::unique_ptr<fbx::Manager> manager, bool ok, std::string* report) {
  manager.reset();
  if (ok) AppendReport(report, "Program Success!\n");
}

void MakeFbxNodeNamesUnique(fbx::Node* root) {
  if (root == nullptr) return;
  UniqueNameHashes unique;
  CollectNodeNames(root, &unique);
}

bool tarviFbxLoader::LoadModel(const char* path, tarviEditableFigure* figure, std::string* out_error) {
  // A FIFO or a device is refused before the reader would wait on it.
  std::string irregular;
  if (!SceneFileIsRegular(path, &irregular)) {
    if (out_error != nullptr) {
      *out_error = std::move(irregular);
    } else {
      EngineLog("%s\n", irregular.c_str());
    }
    return false;
  }
  // The report is written at the end in one piece: with standard output unbuffered (a Python run with -u),
  // a line at a time costs a write each.
  std::string report;
  std::unique_ptr<fbx::Manager> manager;
  std::unique_ptr<fbx::Scene> scene;
  if (!InitFbxSdk(&manager, &scene, &report)) {
    WriteReport(report);
    return false;
  }
  std::string reader_failure;
  const bool ok = ImportFbxFile(manager.get(), scene.get(), path, &report, &reader_failure);
  if (!reader_failure.empty()) {
    if (out_error != nullptr) {
      *out_error = std::string(path) + ": " + reader_failure;
    } else {
      EngineLog("%s: %s\n", path, reader_failure.c_str());
    }
  }
  fbx::Node* root = scene->GetRootNode();
  PrintFbxNodeNames(root, &report);
  // A caller that asks to stop after the read gets the figure as it was.
  const bool interrupted = ok && os::InterruptRequested();
  // A file that did not import leaves the figure as it was: the scene holds nothing to load then.
  if (ok && !interrupted && root != nullptr && figure != nullptr) {
    MakeFbxNodeNamesUnique(root);
    // The walks fill a figure of this load's own, which the caller's figure then joins (model_join.h).
    // Materials first (each mesh takes its vertex layout from its material), joints before meshes (the
    // meshes bind to joint indices), and the bind matrices once every joint exists.
    const std::unique_ptr<tarviEditableFigure> loaded = NewLoadFigure();
    LoadFbxMaterials(root, loaded.get());
    LoadFbxJoints(root, loaded.get());
    LoadFbxMeshes(root, loaded.get());
    FbxBindMatrixMap bind_matrices;
    CollectFbxNodeMatrices(root, &bind_matrices);
    CollectFbxBindMatrices(root, &bind_matrices);
    StoreFbxBindMatrices(bind_matrices, loaded.get());
    JoinLoadedFigure(*loaded, figure, path, NoMeshReason(root));
  }
  scene.reset();
  ShutdownFbxSdk(std::move(manager), ok && !interrupted, &report);
  WriteReport(report);
  return ok && !interrupted;
}

bool tarviFbxLoader::LoadAnimation(const char* path, tarviEditableFigure*) {
  std::printf("No animation is read from FBX files: %s\n", path);
  std::fflush(stdout);
  EngineLog("%s: no animation is read from FBX files\n", path);
  return false;
}

}  // namespace tarvi
