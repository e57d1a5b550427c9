// Private to platform/collada and its tests: which XML parser a document load takes, and a hook to force
// one so the two can be compared.
#pragma once

#include <cstdint>

namespace tarvi::colladaxml {

// kInPlace: the bytes are parsed in place into the reader's tree (pugixml). kLibxml2: libxml2 parses them
// and its tree is copied into the reader's tree. Both give the reader the same tree; the in-place route is
// taken only when a scan of the bytes and a walk of the parsed tree show that it does.
enum class XmlRoute : uint8_t { kAuto, kInPlace, kLibxml2 };

// Process-wide, kAuto by default. kInPlace forces the in-place route whenever pugixml parses the bytes (the
// checks are skipped; a document it cannot parse still goes to libxml2, so messages stay); kLibxml2 forces
// libxml2. For tests and fuzzing only.
void SetXmlRoute(XmlRoute route);
XmlRoute GetXmlRoute();
// The route the last load on this thread took: kInPlace or kLibxml2 (kAuto before any load).
XmlRoute LastXmlRoute();

}  // namespace tarvi::colladaxml
