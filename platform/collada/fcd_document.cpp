// The COLLADA document: kit entry points, the XML load with its safety settings, id resolution, assets,
// <extra> trees and the order in which the libraries are read.
#include "platform/collada/fcd_document.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <libxml/parser.h>
#include <unistd.h>

#include "platform/collada/detail/reader.h"

namespace tarvi {

using namespace colladaxml;

namespace {

int g_initialization_count = 0;

// Entity declarations are dropped, so a reference to one is an undeclared entity and a fatal error: no
// internal or external entity is ever expanded (entity-expansion bombs, external files).
void IgnoreEntityDecl(void*, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {}

// NONET: no network access. HUGE: text nodes past 10 MB (large meshes). No NOENT, DTDLOAD or XINCLUDE.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

constexpr int kMaxExtraDepth = 64;

std::string ParserMessage(xmlParserCtxt* context) {
  const xmlError* error = xmlCtxtGetLastError(context);
  if (!error || !error->message) return "not a readable XML document";
  std::string message = error->message;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return "XML error at line " + std::to_string(error->line) + ": " + message;
}

}  // namespace

// ---- kit ----

namespace FCollada {
void Initialize() {
  ++g_initialization_count;
}
int Release() {
  if (g_initialization_count > 0) --g_initialization_count;
  return g_initialization_count;
}
int GetInitializationCount() {
  return g_initialization_count;
}
FCDocument* NewTopDocument() {
  return new (std::nothrow) FCDocument();
}
bool LoadDocumentFromFile(FCDocument* document, const char* path) {
  return document && path && document->LoadFromFile(path);
}
}  // namespace FCollada

// ---- document ----

FCDocument::FCDocument() = default;
FCDocument::~FCDocument() = default;

void FCDocument::Release() {
  delete this;
}

template <class Read>
bool FCDocument::Load(Read&& read) {
  xmlInitParser();  // idempotent; libxml2's global tables exist before the first context
  xmlParserCtxt* context = xmlNewParserCtxt();
  if (!context) {
    load_error_ = "out of memory";
    return false;
  }
  context->sax->entityDecl = IgnoreEntityDecl;
  xmlCtxtUseOptions(context, kParseOptions);  // silences libxml2's own error output from the start
  xmlDoc* xml = read(context);
  if (!xml) {
    load_error_ = ParserMessage(context);
    xmlFreeParserCtxt(context);
    return false;
  }
  xmlFreeParserCtxt(context);
  ColladaReader reader(*this);
  const bool ok = reader.readDocument(xml);
  xmlFreeDoc(xml);
  if (!ok) load_error_ = reader.error;
  return ok;
}

bool FCDocument::LoadFromFile(const char* path) {
  // Opened here and streamed through the descriptor: libxml2's own file opening would also inflate gzip
  // data behind our back and print its I/O warnings.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    load_error_ = std::string(path) + ": cannot open (" + std::strerror(errno) + ")";
    return false;
  }
  const bool ok =
      Load([&](xmlParserCtxt* context) { return xmlCtxtReadFd(context, fd, path, nullptr, kParseOptions); });
  ::close(fd);
  if (!ok) load_error_ = std::string(path) + ": " + load_error_;
  return ok;
}

bool FCDocument::LoadFromMemory(const void* data, size_t size) {
  if (size > static_cast<size_t>(INT32_MAX)) {
    load_error_ = "document larger than 2 GB";
    return false;
  }
  return Load([&](xmlParserCtxt* context) {
    return xmlCtxtReadMemory(context, static_cast<const char*>(data), static_cast<int>(size), "memory.dae",
                             nullptr, kParseOptions);
  });
}

// ---- reader: common parts ----

bool ColladaReader::fail(const std::string& message) {
  if (error.empty()) error = message;
  return false;
}

FCDEntity* ColladaReader::findEntity(std::string_view url, FCDEntity::Type type) const {
  const std::string_view id = LocalId(url);
  if (id.empty()) return nullptr;
  auto found = entity_ids.find(std::string(id));
  if (found == entity_ids.end()) return nullptr;
  for (FCDEntity* entity : found->second)
    if (entity->GetType() == type) return entity;  // the first of its kind
  return nullptr;
}

void ColladaReader::registerEntity(FCDEntity* entity) {
  if (!entity->GetDaeId().empty()) entity_ids[entity->GetDaeId()].push_back(entity);
}

void ColladaReader::readEntityCommon(const xmlNode* element, FCDEntity& entity) {
  entity.dae_id_ = Attr(element, "id");
  entity.name_ = HasAttr(element, "name") ? Attr(element, "name") : entity.dae_id_;
  if (const xmlNode* asset = FirstChild(element, "asset")) {
    entity.asset_ = std::make_unique<FCDAsset>();
    readAsset(asset, *entity.asset_);
  }
  readExtra(element, entity.extra_);
  registerEntity(&entity);
}

void ColladaReader::readAsset(const xmlNode* element, FCDAsset& asset) {
  if (const xmlNode* unit = FirstChild(element, "unit")) {
    float meters = 1.0f;
    // Some exporters write the decimal comma ("0,010000"); a unit that is not a positive finite number
    // keeps 1 metre.
    if (HasAttr(unit, "meter") && ParseFloat(Attr(unit, "meter"), meters) && std::isfinite(meters)
        && meters > 0.0f) {
      asset.unit_in_meters_ = meters;
      asset.has_units_ = true;
    }
    if (HasAttr(unit, "name")) asset.unit_name_ = Attr(unit, "name");
  }
  if (const xmlNode* up = FirstChild(element, "up_axis")) {
    std::string text = Text(up);
    while (!text.empty()
           && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
      text.pop_back();
    size_t start = text.find_first_not_of(" \n\r\t");
    text = start == std::string::npos ? std::string() : text.substr(start);
    if (text == "X_UP")
      asset.up_axis_ = {1.0f, 0.0f, 0.0f}, asset.has_up_axis_ = true;
    else if (text == "Y_UP")
      asset.up_axis_ = {0.0f, 1.0f, 0.0f}, asset.has_up_axis_ = true;
    else if (text == "Z_UP")
      asset.up_axis_ = {0.0f, 0.0f, 1.0f}, asset.has_up_axis_ = true;
  }
}

void ColladaReader::readExtraNode(const xmlNode* element, FCDENode& node, int depth) {
  node.name_ = Name(element);
  node.content_ = Text(element);
  for (const xmlAttr* attr = element->properties; attr; attr = attr->next)
    node.attributes_.emplace_back(reinterpret_cast<const char*>(attr->name),
                                  Attr(element, reinterpret_cast<const char*>(attr->name)));
  if (depth >= kMaxExtraDepth) return;  // deeper content is not kept
  for (const xmlNode* child = FirstChild(element); child; child = NextSibling(child)) {
    node.children_.push_back(std::make_unique<FCDENode>());
    readExtraNode(child, *node.children_.back(), depth + 1);
  }
}

void ColladaReader::readExtra(const xmlNode* parent, FCDExtra& extra) {
  for (const xmlNode* element = FirstChild(parent, "extra"); element;
       element = NextSibling(element, "extra")) {
    FCDEType* type = extra.GetOrAddType(Attr(element, "type"));
    for (const xmlNode* technique = FirstChild(element, "technique"); technique;
         technique = NextSibling(technique, "technique")) {
      auto out = std::make_unique<FCDETechnique>();
      readExtraNode(technique, *out, 0);
      out->profile_ = Attr(technique, "profile");
      type->techniques_.push_back(std::move(out));
    }
  }
}

// ---- reader: document order ----

bool ColladaReader::readDocument(xmlDoc* xml) {
  const xmlNode* root = xmlDocGetRootElement(xml);
  if (!root || !IsElement(root, "COLLADA")) {
    return fail(std::string("the root element is <") + (root ? Name(root) : "") + ">, not <COLLADA>");
  }

  // Every element id, first occurrence wins; an explicit stack keeps deep documents off the call stack.
  std::vector<const xmlNode*> stack{root};
  while (!stack.empty()) {
    const xmlNode* element = stack.back();
    stack.pop_back();
    if (HasAttr(element, "id")) element_ids.emplace(Attr(element, "id"), const_cast<xmlNode*>(element));
    for (const xmlNode* child = FirstChild(element); child; child = NextSibling(child))
      stack.push_back(child);
  }

  if (const xmlNode* asset = FirstChild(root, "asset")) readAsset(asset, doc.asset_);

  auto each = [&](const char* library, const char* item, auto&& read) -> bool {
    for (const xmlNode* lib = FirstChild(root, library); lib; lib = NextSibling(lib, library))
      for (const xmlNode* element = FirstChild(lib, item); element; element = NextSibling(element, item))
        if (!read(element)) return false;
    return true;
  };

  if (!each("library_images", "image", [&](const xmlNode* e) { return readImage(e); })) return false;
  if (!each("library_effects", "effect", [&](const xmlNode* e) { return readEffect(e); })) return false;
  if (!each("library_materials", "material", [&](const xmlNode* e) { return readMaterial(e); })) return false;
  if (!each("library_geometries", "geometry", [&](const xmlNode* e) { return readGeometry(e); }))
    return false;
  if (!each("library_controllers", "controller", [&](const xmlNode* e) {
        FCDController* controller = doc.controllers_.AddEntity();
        readEntityCommon(e, *controller);
        pending_controllers.push_back(e);
        return true;
      }))
    return false;
  if (!linkControllers()) return false;
  if (!each("library_cameras", "camera", [&](const xmlNode* e) { return readCamera(e); })) return false;
  if (!each("library_lights", "light", [&](const xmlNode* e) { return readLight(e); })) return false;
  for (const xmlNode* lib = FirstChild(root, "library_nodes"); lib; lib = NextSibling(lib, "library_nodes"))
    if (!readLibraryNodes(lib)) return false;
  for (const xmlNode* lib = FirstChild(root, "library_visual_scenes"); lib;
       lib = NextSibling(lib, "library_visual_scenes"))
    if (!readVisualScenes(lib)) return false;
  if (!linkNodes()) return false;
  if (const xmlNode* scene = FirstChild(root, "scene"))
    if (!readSceneInstance(scene)) return false;
  if (!each("library_animations", "animation",
            [&](const xmlNode* e) { return readAnimation(e, nullptr, 0); }))
    return false;

  // Frame rate: the instanced scene's <frame_rate> extra first, then any scene's.
  auto frame_rate_of = [](FCDSceneNode* scene, float& out) {
    if (!scene) return false;
    const FCDENode* node = scene->GetExtra()->FindNodeInAnyTechnique("frame_rate");
    float rate = 0.0f;
    if (!node || !ParseFloat(node->GetContent(), rate) || !std::isfinite(rate) || !(rate > 0.0f))
      return false;
    out = rate;
    return true;
  };
  if (!frame_rate_of(doc.visual_scene_instance_, doc.frame_rate_))
    for (size_t i = 0; i < doc.visual_scenes_.GetEntityCount(); ++i)
      if (frame_rate_of(doc.visual_scenes_.GetEntity(i), doc.frame_rate_)) break;
  return true;
}

}  // namespace tarvi
