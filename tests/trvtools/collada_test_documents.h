// Helpers of the COLLADA loader tests: small documents written as text and loaded into a new figure.
#pragma once

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_directory.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi::testing {

// A float <source> of count/stride elements.
inline std::string FloatSource(const std::string& id, const std::string& floats, int stride) {
  std::istringstream in(floats);
  int count = 0;
  for (std::string token; in >> token;) ++count;
  return "<source id=\"" + id + "\"><float_array id=\"" + id + "-a\" count=\"" + std::to_string(count) + "\">"
         + floats + "</float_array><technique_common><accessor source=\"#" + id + "-a\" count=\""
         + std::to_string(count / stride) + "\" stride=\"" + std::to_string(stride)
         + "\"/></technique_common></source>";
}

// A <geometry> with a <vertices> of the POSITION source "<id>-p" and the given sources and primitives.
inline std::string Geometry(const std::string& id, const std::string& positions, const std::string& sources,
                            const std::string& primitives) {
  return "<geometry id=\"" + id + "\" name=\"" + id + "\"><mesh>" + FloatSource(id + "-p", positions, 3)
         + sources + "<vertices id=\"" + id + "-v\"><input semantic=\"POSITION\" source=\"#" + id
         + "-p\"/></vertices>" + primitives + "</mesh></geometry>";
}

// A Y-up document in metres with the given libraries and the nodes of its one instanced visual scene.
inline std::string Document(const std::string& geometries, const std::string& nodes,
                            const std::string& controllers = "", const std::string& more = "") {
  return "<?xml version=\"1.0\"?><COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" "
         "version=\"1.4.1\"><asset><unit meter=\"1\"/><up_axis>Y_UP</up_axis></asset>"
         + (geometries.empty() ? "" : "<library_geometries>" + geometries + "</library_geometries>")
         + (controllers.empty() ? "" : "<library_controllers>" + controllers + "</library_controllers>") + more
         + "<library_visual_scenes><visual_scene id=\"scene\">" + nodes
         + "</visual_scene></library_visual_scenes><scene><instance_visual_scene url=\"#scene\"/></scene>"
           "</COLLADA>";
}

struct LoadResult {
  bool ok = false;
  std::string log;      // engine log lines
  std::string printed;  // standard output
  std::string reason;   // the load's reason for failing, when it gives one
};

// Loads text with LoadCollada into figure, the export options reset first.
inline LoadResult LoadColladaText(const std::string& text, tarviEditableFigure& figure) {
  ScratchDirectory directory;
  const std::string path = directory.write("model.dae", text).string();
  tarviFigureExportConfigManager::Instance().Reset();
  // As the module's start-up: the materials' shaders build through the resource manager.
  tarviResourceManager::Create();
  tarviRenderContext::CreateInstance(nullptr);
  LoadResult result;
  LogCapture log;
  ::testing::internal::CaptureStdout();
  result.ok = tarviColladaLoader().LoadCollada(path.c_str(), &figure, &result.reason);
  result.printed = ::testing::internal::GetCapturedStdout();
  result.log = log.text();
  return result;
}

inline float VertexFloat(const EditableMesh& mesh, uint32_t vertex, uint32_t word) {
  float value;
  std::memcpy(&value, mesh.vertices + size_t{vertex} * mesh.stride + word, 4);
  return value;
}

inline const VertexAttribute* MeshAttribute(const EditableMesh& mesh, int id) {
  for (uint32_t i = 0; i < mesh.numAttributes; ++i)
    if (mesh.attributes[i].id == id) return &mesh.attributes[i];
  return nullptr;
}

inline uint32_t TriangleIndex(const EditableMesh& mesh, size_t i) {
  return static_cast<const uint32_t*>(mesh.indices)[i];
}

}  // namespace tarvi::testing
