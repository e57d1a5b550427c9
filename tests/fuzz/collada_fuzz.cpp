// libFuzzer target for the COLLADA document loader: any bytes load or fail cleanly; a loaded document
// keeps every index inside its source and every link symmetric, before and after standardisation. Bytes
// that take the in-place XML route read the same through libxml2 (the same document dump, or the same
// error).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/collada/detail/xml_route.h"
#include "platform/collada/fcollada.h"
#include "tests/platform/collada_document_dump.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Checks a loaded document: each polygon input's indices stay below its source's value count, each
// skin pair's joint index lies between -1 and the joint count, and each scene node's children list
// it among their parents; transforms and curves are evaluated only so their reads run.
void Walk(tarvi::FCDocument& doc) {
  using namespace tarvi;
  for (size_t g = 0; g < doc.GetGeometryLibrary()->GetEntityCount(); ++g) {
    const FCDGeometryMesh* mesh = doc.GetGeometryLibrary()->GetEntity(g)->GetMesh();
    if (!mesh) continue;
    for (size_t p = 0; p < mesh->GetPolygonsCount(); ++p) {
      const FCDGeometryPolygons* polygons = mesh->GetPolygons(p);
      for (size_t i = 0; i < polygons->GetInputCount(); ++i) {
        const FCDGeometryPolygonsInput* input = polygons->GetInput(i);
        for (size_t k = 0; k < input->GetIndexCount(); ++k)
          Require(input->GetIndices()[k] < input->GetSource()->GetValueCount());
      }
    }
  }
  for (size_t c = 0; c < doc.GetControllerLibrary()->GetEntityCount(); ++c) {
    FCDController* controller = doc.GetControllerLibrary()->GetEntity(c);
    (void)controller->GetBaseGeometry();
    if (FCDSkinController* skin = controller->GetSkinController())
      for (size_t i = 0; i < skin->GetInfluenceCount(); ++i)
        for (size_t k = 0; k < skin->GetVertexInfluence(i)->GetPairCount(); ++k) {
          const int32_t joint = skin->GetVertexInfluence(i)->GetPair(k)->jointIndex;
          // The range admits -1 as well as 0 to count-1: with 3 joints, -1, 0, 1 and 2 pass and 3
          // fails.
          Require(joint >= -1 && joint < static_cast<int32_t>(skin->GetJointCount()));
        }
  }
  for (size_t s = 0; s < doc.GetVisualSceneLibrary()->GetEntityCount(); ++s)
    for (FCDSceneNodeIterator it(doc.GetVisualSceneLibrary()->GetEntity(s)); !it.IsDone(); it.Next()) {
      FCDSceneNode* node = it.GetNode();
      (void)node->CalculateWorldTransform();
      for (size_t t = 0; t < node->GetTransformCount(); ++t)
        node->GetTransform(t)->GetAnimated()->Evaluate(0.5f);
      for (size_t i = 0; i < node->GetChildrenCount(); ++i) {
        bool linked = false;
        // A child can have several parents, so it is enough that any one of them is this node.
        for (size_t p = 0; p < node->GetChild(i)->GetParentCount(); ++p)
          linked = linked || node->GetChild(i)->GetParent(p) == node;
        Require(linked);
      }
    }
  for (size_t a = 0; a < doc.GetAnimationLibrary()->GetEntityCount(); ++a) {
    FCDAnimation* animation = doc.GetAnimationLibrary()->GetEntity(a);
    for (size_t c = 0; c < animation->GetChannelCount(); ++c)
      for (size_t k = 0; k < animation->GetChannel(c)->GetCurveCount(); ++k) {
        const FCDAnimationCurve* curve = animation->GetChannel(c)->GetCurve(k);
        (void)curve->Evaluate(-1.0f);
        (void)curve->Evaluate(1e6f);
      }
  }
}

// The dump of a load of data by route, or its error.
std::string ReadWith(tarvi::colladaxml::XmlRoute route, const uint8_t* data, size_t size,
                     tarvi::colladaxml::XmlRoute* taken) {
  // The route is set for the whole process, so the route actually taken is read before it is put
  // back to kAuto, and the later plain load in LLVMFuzzerTestOneInput runs with the automatic
  // choice.
  tarvi::colladaxml::SetXmlRoute(route);
  tarvi::FCDocument doc;
  const bool loads = doc.LoadFromMemory(data, size);
  *taken = tarvi::colladaxml::LastXmlRoute();
  tarvi::colladaxml::SetXmlRoute(tarvi::colladaxml::XmlRoute::kAuto);
  return loads ? tarvi::testing::DocumentDump(doc) : "error: " + doc.GetLoadError();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarvi::colladaxml::XmlRoute;
  XmlRoute taken = XmlRoute::kAuto, fallback = XmlRoute::kAuto;
  const std::string automatic = ReadWith(XmlRoute::kAuto, data, size, &taken);
  // Only bytes that the automatic load sent down the in-place route are compared: forcing libxml2
  // must give the same dump, or the same error text, and must really take libxml2.
  if (taken == XmlRoute::kInPlace) {
    Require(ReadWith(XmlRoute::kLibxml2, data, size, &fallback) == automatic);
    Require(fallback == XmlRoute::kLibxml2);
  }

  tarvi::FCDocument doc;
  if (!doc.LoadFromMemory(data, size)) {
    // A refused document must say why it was refused.
    Require(!doc.GetLoadError().empty());
    return 0;
  }
  Walk(doc);
  // Rewrites the document to Y up and a unit length of 1, then walks it again so the index and
  // link checks also hold after the rewrite.
  tarvi::FCDocumentTools::StandardizeUpAxisAndLength(&doc, {0, 1, 0}, 1.0f);
  Walk(doc);
  return 0;
}
