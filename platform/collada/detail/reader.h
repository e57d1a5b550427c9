// Private to platform/collada: the reader that fills an FCDocument from an XML tree, split by area over
// fcd_*_reader.cpp. Only platform/collada includes this header.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

#include "platform/collada/fcd_document.h"
#include "platform/os/scratch_memory.h"

namespace tarvi {

// The subject of a reader's messages ("geometry 'g': <polylist>"), built only when a message needs it.
using MessageLabel = std::function<std::string()>;

// ---- XML helpers: element names, attributes, text and number lists ----
// The tree holds what the XML parser reports: elements with their names and attributes (namespace
// declarations left out), text and CDATA children; nothing else.
namespace colladaxml {

inline const char* Name(pugi::xml_node node) {
  return node.name();
}
inline bool IsElement(pugi::xml_node node, const char* name) {
  return node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0;
}
// The first element child, or the next element sibling, with this name (any name when name is null).
pugi::xml_node FirstChild(pugi::xml_node parent, const char* name = nullptr);
pugi::xml_node NextSibling(pugi::xml_node node, const char* name = nullptr);
// The attribute's value, or "" when absent.
std::string Attr(pugi::xml_node node, const char* name);
bool HasAttr(pugi::xml_node node, const char* name);
// The text of the element's own text and CDATA children, concatenated.
std::string Text(pugi::xml_node node);
// Parses whitespace-separated numbers, appending to out. False on a token that is not a number (message
// says which). expected, when not 0, is the count the document announces: room for it is made up front.
// The scratch forms fill a load's large lists.
bool ParseFloats(pugi::xml_node node, std::vector<float>& out, std::string* out_error, size_t expected = 0);
bool ParseFloats(pugi::xml_node node, os::ScratchVector<float>& out, std::string* out_error,
                 size_t expected = 0);
bool ParseUInts(pugi::xml_node node, std::vector<uint32_t>& out, std::string* out_error, size_t expected = 0);
bool ParseUInts(pugi::xml_node node, os::ScratchVector<uint32_t>& out, std::string* out_error,
                size_t expected = 0);
bool ParseInts(pugi::xml_node node, std::vector<int32_t>& out, std::string* out_error);
// Checked whole numbers of attributes ("count", "offset", "stride", "set"): decimal digits with an optional
// sign ('-' only for the signed reads) and surrounding whitespace. An absent attribute leaves *out as it is
// and succeeds. A value that is not such a number (trailing junk, a negative where unsigned is expected)
// or lies outside *out's range fails, with the message naming element, attribute and value:
// <accessor count="12x">: not a number.
bool ReadUIntAttr(pugi::xml_node node, const char* name, uint64_t* out, std::string* out_error);
bool ReadIntAttr(pugi::xml_node node, const char* name, int32_t* out, std::string* out_error);
// The same check on an element's text (an effect's <int>): the message names the element, <int>: 'x' ...
bool ReadIntText(pugi::xml_node node, int32_t* out, std::string* out_error);
// Whitespace-separated tokens, each given to visit (a view into the tree or into a joined copy, valid
// during the call).
void ForEachToken(pugi::xml_node node, const std::function<void(std::string_view)>& visit);
// Whitespace-separated tokens.
std::vector<std::string> ParseTokens(pugi::xml_node node);
// One float of text; false when text is not a number. Accepts ',' as the decimal separator.
bool ParseFloat(std::string_view text, float& out);
// Up to count floats of an element's text into out (missing ones keep their value).
void ReadFloatsInto(pugi::xml_node node, float* out, size_t count);
// The id of a "#id" reference ("" when the text does not start with '#').
std::string_view LocalId(std::string_view url);

// ---- the in-place route's checks (plain_xml.cpp) ----
// A document goes in place only when pugixml's tree equals libxml2's for it. The bytes are scanned first:
// UTF-8 (a UTF-8 byte-order mark or none, strictly valid sequences), no control bytes but tab, LF and CR,
// at most the plain declaration (version 1.0, encoding UTF-8, standalone), no DOCTYPE, no processing
// instruction, no comment with "--" inside, and no '&' but the five predefined entities and character
// references of characters XML allows, tab, LF and CR excepted ("&#233;", "&#xE9;"). True when the bytes
// pass; *body is the offset after the byte-order mark; *cdata_end is set when "]]>" occurs anywhere,
// *ampersand when an '&' does, *less_than when a reference stands for '<'.
bool ScanPlainBytes(const char* data, size_t size, size_t* body, bool* cdata_end, bool* ampersand,
                    bool* less_than);
// Whether the byte scan may take its AVX2 form on processors that have AVX2 (it may unless a test says
// otherwise, to run the SSE2 form there too); the setting before.
bool UsePlainScanAvx2(bool allowed);
// Whether an attribute value of the bytes (which passed the scan) holds a '<' as written, which libxml2
// refuses and pugixml keeps; also true when a comment, CDATA section, declaration or start tag does not
// close. Read as tags, values and comments, a byte at a time: for documents where a reference stands for
// '<' (after expansion the tree no longer tells the two apart).
bool LessThanWrittenInValue(const char* data, size_t size);
// What the tags of bytes that passed the scan say about the tree pugixml parses from them (ScanPlainTags).
struct PlainTags {
  bool whitespace_in_values = false;  // an attribute value holds a tab, LF or CR as written
  bool root_namespace = false;        // the first element has an xmlns attribute
};
// Reads the tags of bytes that passed the scan, without parsing them (data[size] is read too and must be
// NUL, where the reading of names, spaces and values stops): true when every start tag has a
// plain name (as PlainTree defines it) within PlainTree's depth, attributes of plain names without ':', no
// name twice, and values with no '<' as written, with an xmlns attribute on the first element only; comments
// are passed over. The in-place tree of such bytes passes PlainTree's walk, which would only take out the
// root's xmlns (PlainTop does that) and turn the whitespace of values into spaces (pugixml's conversion
// does, as libxml2's). False also on a CDATA section and on a tag it cannot read: PlainTree then decides.
bool ScanPlainTags(const char* data, size_t size, PlainTags* out);
// The checks of PlainTree left after ScanPlainTags passed: one top-level element and only whitespace
// beside it; root_namespace: the root's xmlns attribute is taken out. False when the tree may differ from
// libxml2's.
bool PlainTop(pugi::xml_document& tree, bool root_namespace);
// Else the parsed tree is walked: one top-level element and only whitespace beside it; element and
// attribute names of plain ASCII without ':' (depth within libxml2's limits); no duplicate attribute and,
// unless less_than_in_values (every '<' of a value came from a reference), no '<' in a value; no "]]>" in
// text when check_cdata_end. Namespace declarations (xmlns, xmlns:p) are taken out of the tree and an
// attribute p:name of a declared prefix is renamed name, as libxml2 reports them.
// convert_whitespace: the tree was parsed without pugixml's conversion of tabs, LFs and CRs in attribute
// values to spaces (with its end-of-line pass), and the walk makes it, as it reads every value anyway.
// text and text_size: the buffer parsed in place, which the walk may read in blocks (null: byte by byte).
// False when the tree may differ from libxml2's (the tree is then partly rewritten and must be dropped).
bool PlainTree(pugi::xml_document& tree, bool check_cdata_end, bool convert_whitespace = false,
               bool less_than_in_values = false, const char* text = nullptr, size_t text_size = 0);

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
  pugi::xml_node root_element;  // <COLLADA>, once readDocument has found it
  // The memory of the look-up tables below, given back as a whole with the reader.
  FCDMemory memory;
  // Every element with an id, first wins, gathered on the first elementById call; the keys point into the
  // tree, which outlives the reader.
  std::pmr::unordered_map<std::string_view, pugi::xml_node> element_ids{&memory};
  bool element_ids_built = false;
  // Entities by id; ids should be unique, but exporters reuse one id across kinds (a node and its light),
  // so a lookup also names the kind. The keys point into the tree, as element_ids' do.
  struct EntitiesOfId {
    FCDEntity* first = nullptr;
    std::vector<FCDEntity*> more;  // in document order, after first (rare: no block for the common one)
  };
  std::pmr::unordered_map<std::string_view, EntitiesOfId> entity_ids{&memory};
  std::vector<std::pair<pugi::xml_node, FCDSceneNode*>> node_order;  // document order
  // The nodes of node_order by element, made from it when a node first meets an <instance_node> (linkNode).
  std::pmr::unordered_map<const pugi::xml_node_struct*, FCDSceneNode*> nodes_by_element{&memory};
  bool nodes_by_element_built = false;

  explicit ColladaReader(FCDocument& document) : doc(document) {}

  // Records message as the load error (the first one wins) and returns false.
  bool fail(const std::string& message);
  // The entity a "#id" url names when it is of this type, else null.
  FCDEntity* findEntity(std::string_view url, FCDEntity::Type type) const;
  // The element with this id attribute (the first one met), or a null node.
  pugi::xml_node elementById(std::string_view id);

  bool readDocument(const pugi::xml_document& xml);

  // fcd_document.cpp
  void readAsset(pugi::xml_node element, FCDAsset& asset);
  // An entity's id and name (its entry in entity_ids), then its <asset> and <extra> children.
  void readEntityCommon(pugi::xml_node element, FCDEntity& entity);
  // The two halves of readEntityCommon, for readers that walk the element's children anyway: readEntityId
  // first, then readEntityParts with the first <asset> and <extra> children they noted.
  struct EntityParts {
    pugi::xml_node asset, extra;
    void Note(pugi::xml_node child);  // child: an element
  };
  void readEntityId(pugi::xml_node element, FCDEntity& entity);
  void readEntityParts(const EntityParts& parts, FCDEntity& entity);
  // The <extra> children of parent; readExtraFrom: those from first on (a null first: none).
  void readExtra(pugi::xml_node parent, FCDExtra& extra);
  void readExtraFrom(pugi::xml_node first, FCDExtra& extra);
  void readExtraNode(pugi::xml_node element, FCDENode& node, int depth);

  // fcd_scene_reader.cpp
  bool readVisualScenes(pugi::xml_node library);
  bool readLibraryNodes(pugi::xml_node library);
  bool readNode(pugi::xml_node element, FCDSceneNode* node, int depth);
  bool readTransform(pugi::xml_node element, FCDSceneNode* node);
  bool linkNodes();
  bool linkNode(pugi::xml_node element, FCDSceneNode* node);
  bool readInstance(pugi::xml_node element, FCDSceneNode* node);
  bool readSceneInstance(pugi::xml_node scene);

  // fcd_geometry.cpp
  bool readGeometry(pugi::xml_node element);
  bool readMesh(pugi::xml_node element, FCDGeometry& geometry);
  struct PrimitiveInput {  // an input of a primitive element, VERTEX expanded
    FUDaeGeometryInput::Semantic semantic;
    FCDGeometrySource* source;
    uint32_t offset;
    int32_t set;
  };
  // The inputs of a primitive element, VERTEX expanded in place into the <vertices> inputs; stride: values
  // per vertex (the largest offset + 1; 1 without inputs).
  bool readPrimitiveInputs(
      pugi::xml_node element, const FCDGeometryMesh& mesh,
      const std::vector<std::pair<FUDaeGeometryInput::Semantic, FCDGeometrySource*>>& vertices,
      std::string_view vertices_id, const MessageLabel& label, std::vector<PrimitiveInput>& inputs,
      size_t& stride);
  // One primitive element, read in stages: inputs, count, index lists (<p>, <ph>, <h>), <vcount>, then
  // the faces and one index list per offset.
  bool readPolygons(pugi::xml_node element, PrimitiveKind kind, FCDGeometryMesh& mesh,
                    const FCDGeometry& geometry,
                    const std::vector<std::pair<FUDaeGeometryInput::Semantic, FCDGeometrySource*>>& vertices,
                    std::string_view vertices_id);
  std::vector<PrimitiveInput> primitive_inputs;  // readPolygons' inputs, reused from one element to the next

  // fcd_controller.cpp
  bool readController(pugi::xml_node element, FCDController& controller);
  bool linkControllers();

  // fcd_effect_reader.cpp
  using ParameterList = std::vector<std::unique_ptr<FCDEffectParameter>>;
  struct PendingSampler {  // a sampler whose <source> surface is looked up once its scopes are read
    FCDEffectParameterSampler* sampler;
    std::string source;
    std::vector<const ParameterList*> scopes;
  };
  bool readParameter(pugi::xml_node element, std::vector<PendingSampler>& samplers,
                     std::unique_ptr<FCDEffectParameter>& result);
  bool readParameters(pugi::xml_node parent, ParameterList& out, std::vector<PendingSampler>& samplers,
                      const std::vector<const ParameterList*>& scopes);
  bool readImage(pugi::xml_node element);
  bool readEffect(pugi::xml_node element);
  bool readMaterial(pugi::xml_node element);

  // fcd_light_camera.cpp
  bool readLight(pugi::xml_node element);
  bool readCamera(pugi::xml_node element);

  // fcd_animation_reader.cpp
  bool readAnimation(pugi::xml_node element, FCDAnimation* parent, int depth);
  bool bindChannel(FCDAnimationChannel& channel, const std::string& target);

  std::vector<pugi::xml_node> pending_controllers;
  std::vector<float> transform_values;  // readTransform's values, reused from one transform to the next
  // readAnimation's samplers and sources of each animation with their ids, in document order, gathered once
  // for its channels' look-ups: a stack, a nested animation's above its parent's.
  struct IdentifiedChild {
    std::string_view id;
    pugi::xml_node node;
    bool sampler;  // else a source
  };
  std::vector<IdentifiedChild> animation_children;
  // readAnimation's sampler lists, reused from one channel to the next (cleared before each).
  struct SamplerLists {
    std::vector<float> inputs, outputs, in_tangents, out_tangents, tcb, ease;
    std::vector<uint32_t> interpolations;
  } sampler_lists;
};

}  // namespace tarvi
