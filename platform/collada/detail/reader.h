// Private to platform/collada: the libxml2 reader that fills an FCDocument, split by area over
// fcd_*_reader.cpp. Only platform/collada includes this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <libxml/tree.h>

#include "platform/collada/fcd_document.h"

namespace tarvi {

// ---- XML helpers: element names, attributes, text and number lists ----
namespace colladaxml {

inline const char* Name(const xmlNode* node) {
  return reinterpret_cast<const char*>(node->name);
}
inline bool IsElement(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::string_view(Name(node)) == name;
}
// The first element child, or the next element sibling, with this name (any name when name is null).
xmlNode* FirstChild(const xmlNode* parent, const char* name = nullptr);
xmlNode* NextSibling(const xmlNode* node, const char* name = nullptr);
// The attribute's value, or "" when absent.
std::string Attr(const xmlNode* node, const char* name);
bool HasAttr(const xmlNode* node, const char* name);
// The text of the element's own text and CDATA children, concatenated; entity references are not
// expanded (hostile documents cannot grow text through them).
std::string Text(const xmlNode* node);
// Parses whitespace-separated numbers, appending to out. False on a token that is not a number (message
// says which). expected, when not 0, is the count the document announces: room for it is made up front.
bool ParseFloats(const xmlNode* node, std::vector<float>& out, std::string* out_error, size_t expected = 0);
bool ParseUInts(const xmlNode* node, std::vector<uint32_t>& out, std::string* out_error, size_t expected = 0);
bool ParseInts(const xmlNode* node, std::vector<int32_t>& out, std::string* out_error);
// Checked whole numbers of attributes ("count", "offset", "stride", "set"): decimal digits with an optional
// sign ('-' only for the signed reads) and surrounding whitespace. An absent attribute leaves *out as it is
// and succeeds. A value that is not such a number (trailing junk, a negative where unsigned is expected)
// or lies outside *out's range fails, with the message naming element, attribute and value:
// <accessor count="12x">: not a number.
bool ReadUIntAttr(const xmlNode* node, const char* name, uint64_t* out, std::string* out_error);
bool ReadIntAttr(const xmlNode* node, const char* name, int32_t* out, std::string* out_error);
// The same check on an element's text (an effect's <int>): the message names the element, <int>: 'x' ...
bool ReadIntText(const xmlNode* node, int32_t* out, std::string* out_error);
// Whitespace-separated tokens.
std::vector<std::string> ParseTokens(const xmlNode* node);
// One float of text; false when text is not a number. Accepts ',' as the decimal separator.
bool ParseFloat(std::string_view text, float& out);
// Up to count floats of an element's text into out (missing ones keep their value).
void ReadFloatsInto(const xmlNode* node, float* out, size_t count);
// The id of a "#id" reference ("" when the text does not start with '#').
std::string_view LocalId(std::string_view url);

}  // namespace colladaxml

// The primitive elements of a mesh, in the order of their element names.
enum class PrimitiveKind : uint8_t {
  kTriangles,
  kPolylist,
  kPolygons,
  kTristrips,
  kTrifans,
  kLines,
  kLineStrips
};
// The kind an element name names; false for any other name.
bool PrimitiveKindOf(std::string_view name, PrimitiveKind* out);

// The reading state of one document load. Each area reader reports the first fault through fail().
struct ColladaReader {
  FCDocument& doc;
  std::string error;
  std::unordered_map<std::string, xmlNode*> element_ids;  // every element with an id, first wins
  // Entities by id; ids should be unique, but exporters reuse one id across kinds (a node and its light),
  // so a lookup also names the kind.
  std::unordered_map<std::string, std::vector<FCDEntity*>> entity_ids;
  std::unordered_map<const xmlNode*, FCDSceneNode*> nodes_by_element;
  std::vector<std::pair<const xmlNode*, FCDSceneNode*>> node_order;  // document order

  explicit ColladaReader(FCDocument& document) : doc(document) {}

  // Records message as the load error (the first one wins) and returns false.
  bool fail(const std::string& message);
  // The entity a "#id" url names when it is of this type, else null.
  FCDEntity* findEntity(std::string_view url, FCDEntity::Type type) const;
  void registerEntity(FCDEntity* entity);

  bool readDocument(xmlDoc* xml);

  // fcd_document.cpp
  void readAsset(const xmlNode* element, FCDAsset& asset);
  void readEntityCommon(const xmlNode* element, FCDEntity& entity);
  void readExtra(const xmlNode* parent, FCDExtra& extra);
  void readExtraNode(const xmlNode* element, FCDENode& node, int depth);

  // fcd_scene_reader.cpp
  bool readVisualScenes(const xmlNode* library);
  bool readLibraryNodes(const xmlNode* library);
  bool readNode(const xmlNode* element, FCDSceneNode* node, int depth);
  bool readTransform(const xmlNode* element, FCDSceneNode* node);
  bool linkNodes();
  bool linkNode(const xmlNode* element, FCDSceneNode* node);
  bool readInstance(const xmlNode* element, FCDSceneNode* node);
  bool readSceneInstance(const xmlNode* scene);

  // fcd_geometry.cpp
  bool readGeometry(const xmlNode* element);
  bool readMesh(const xmlNode* element, FCDGeometry& geometry);
  struct PrimitiveInput {  // an input of a primitive element, VERTEX expanded
    FUDaeGeometryInput::Semantic semantic;
    FCDGeometrySource* source;
    uint32_t offset;
    int32_t set;
  };
  // The inputs of a primitive element, VERTEX expanded in place into the <vertices> inputs; stride: values
  // per vertex (the largest offset + 1; 1 without inputs).
  bool readPrimitiveInputs(
      const xmlNode* element, const FCDGeometryMesh& mesh,
      const std::vector<std::pair<FUDaeGeometryInput::Semantic, FCDGeometrySource*>>& vertices,
      const std::string& vertices_id, const std::string& label, std::vector<PrimitiveInput>& inputs,
      size_t& stride);
  // One primitive element, read in stages: inputs, count, index lists (<p>, <ph>, <h>), <vcount>, then
  // the faces and one index list per offset.
  bool readPolygons(const xmlNode* element, PrimitiveKind kind, FCDGeometryMesh& mesh,
                    const FCDGeometry& geometry,
                    const std::vector<std::pair<FUDaeGeometryInput::Semantic, FCDGeometrySource*>>& vertices,
                    const std::string& vertices_id);

  // fcd_controller.cpp
  bool readController(const xmlNode* element, FCDController& controller);
  bool linkControllers();

  // fcd_effect_reader.cpp
  using ParameterList = std::vector<std::unique_ptr<FCDEffectParameter>>;
  struct PendingSampler {  // a sampler whose <source> surface is looked up once its scopes are read
    FCDEffectParameterSampler* sampler;
    std::string source;
    std::vector<const ParameterList*> scopes;
  };
  bool readParameter(const xmlNode* element, std::vector<PendingSampler>& samplers,
                     std::unique_ptr<FCDEffectParameter>& result);
  bool readParameters(const xmlNode* parent, ParameterList& out, std::vector<PendingSampler>& samplers,
                      const std::vector<const ParameterList*>& scopes);
  bool readImage(const xmlNode* element);
  bool readEffect(const xmlNode* element);
  bool readMaterial(const xmlNode* element);

  // fcd_light_camera.cpp
  bool readLight(const xmlNode* element);
  bool readCamera(const xmlNode* element);

  // fcd_animation_reader.cpp
  bool readAnimation(const xmlNode* element, FCDAnimation* parent, int depth);
  bool bindChannel(FCDAnimationChannel& channel, const std::string& target);

  std::vector<const xmlNode*> pending_controllers;
};

}  // namespace tarvi
