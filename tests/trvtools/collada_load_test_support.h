// Helpers of the COLLADA loader tests: fixture paths, option settings undone at scope exit, node lookup.
#pragma once

#include <string>
#include <vector>

#include "platform/collada/fcollada.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"

namespace tarvi::testing {

inline std::string LoadFixture(const char* name) {
  return std::string(TRV_FIXTURES_DIR) + "/collada_load/" + name;
}

// Starts from a clean option table (every option unset, BASE_SCALE 1) and leaves one behind.
class ExportOptions {
 public:
  ExportOptions() { clear(); }
  ~ExportOptions() { clear(); }
  ExportOptions(const ExportOptions&) = delete;
  ExportOptions& operator=(const ExportOptions&) = delete;

  ExportOptions& Set(const char* name) {
    config().SetOption(name, 1);
    return *this;
  }
  ExportOptions& BaseScale(float scale) {
    config().SetBaseScale("BASE_SCALE", scale);
    return *this;
  }

 private:
  static tarviFigureExportConfigManager& config() { return tarviFigureExportConfigManager::Instance(); }
  static void clear() {
    config().Reset();
    config().SetBaseScale("BASE_SCALE", 1.0f);
  }
};

inline std::vector<std::string> Names(const std::vector<FCDSceneNode*>& nodes) {
  std::vector<std::string> names;
  for (const FCDSceneNode* node : nodes) names.push_back(node->GetName());
  return names;
}

inline FCDSceneNode* FindById(FCDocument& doc, const std::string& id) {
  for (size_t s = 0; s < doc.GetVisualSceneLibrary()->GetEntityCount(); ++s)
    for (FCDSceneNodeIterator it(doc.GetVisualSceneLibrary()->GetEntity(s)); !it.IsDone(); it.Next())
      if (it.GetNode()->GetDaeId() == id) return it.GetNode();
  return nullptr;
}

}  // namespace tarvi::testing
