// The COLLADA document: kit entry points, the XML load (in place, or through libxml2 with its safety
// settings), id resolution, assets, <extra> trees and the order in which the libraries are read.
#include "platform/collada/fcd_document.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <libxml/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/collada/detail/reader.h"
#include "platform/collada/detail/xml_route.h"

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

std::atomic<XmlRoute> g_route{XmlRoute::kAuto};
thread_local XmlRoute t_last_route = XmlRoute::kAuto;

// Text of whitespace between elements is kept, as libxml2 keeps it (an <extra> node's content holds it).
// As a fragment, text beside the root element stays in the tree, where the checks see it (pugixml drops
// it from a document).
constexpr unsigned kInPlaceOptions = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment;

// Parses bytes in place into tree when the route allows it; false leaves tree empty (libxml2 decides).
// bytes[size] is one more byte the parse may use: pugixml takes the last byte of its buffer as the end mark
// and drops it, so a space there keeps the document's last byte (text after the root would lose it).
bool ParseInPlace(char* bytes, size_t size, pugi::xml_document& tree) {
  const XmlRoute route = g_route.load(std::memory_order_relaxed);
  if (!bytes || route == XmlRoute::kLibxml2) return false;
  size_t body = 0;
  bool cdata_end = false, ampersand = false, less_than = false;
  const bool plain = ScanPlainBytes(bytes, size, &body, &cdata_end, &ampersand, &less_than);
  if (!plain && route == XmlRoute::kAuto) return false;
  const bool automatic = plain && route == XmlRoute::kAuto;
  // Tags that show the tree plain leave only the top level to check after the parse, not every node.
  PlainTags tags;
  bytes[size] = '\0';  // where the tag scan stops
  const bool tags_plain = automatic && !cdata_end && ScanPlainTags(bytes + body, size - body, &tags);
  // A '<' in a value is then either written &lt; (or as a character reference), which both parsers read
  // as '<', or written as it is, which libxml2 refuses: the bytes tell, before the parse rewrites them.
  const bool less_than_in_values =
      plain && !tags_plain && less_than && !LessThanWrittenInValue(bytes + body, size - body);
  if (!plain) body = size >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  // On the automatic route, a tree the walk refuses is dropped, so the walk can finish what pugixml leaves
  // out: the whitespace of values (pugixml converts it when the walk is left out and values hold any).
  // Without an '&' there is nothing to expand, without a CR no line end to make one LF.
  unsigned options = kInPlaceOptions;
  if (automatic && !(tags_plain && tags.whitespace_in_values)) options &= ~pugi::parse_wconv_attribute;
  if (automatic && !ampersand) options &= ~pugi::parse_escapes;
  if (automatic && !std::memchr(bytes, '\r', size)) options &= ~pugi::parse_eol;
  bytes[size] = ' ';
  if (!tree.load_buffer_inplace(bytes + body, size + 1 - body, options, pugi::encoding_utf8)) {
    tree.reset();
    return false;
  }
  const bool checked =
      tags_plain ? PlainTop(tree, tags.root_namespace)
                 : PlainTree(tree, cdata_end || !plain, automatic, less_than_in_values, bytes, size + 1);
  if (!checked && route == XmlRoute::kAuto) {
    tree.reset();
    return false;
  }
  return true;
}

// libxml2's tree below root as the reader's tree: elements with their names and attributes (values of
// their text children joined), text and CDATA; nothing else. Iterative: depth is libxml2's to bound.
void CopyTree(const xmlNode* root, pugi::xml_document& tree) {
  auto element = [](pugi::xml_node parent, const xmlNode* from) {
    pugi::xml_node to = parent.append_child(reinterpret_cast<const char*>(from->name));
    for (const xmlAttr* attr = from->properties; attr; attr = attr->next) {
      std::string value;
      for (const xmlNode* child = attr->children; child; child = child->next)
        if (child->type == XML_TEXT_NODE && child->content)
          value += reinterpret_cast<const char*>(child->content);
      to.append_attribute(reinterpret_cast<const char*>(attr->name)).set_value(value.c_str());
    }
    return to;
  };
  struct Frame {
    const xmlNode* next;
    pugi::xml_node parent;
  };
  std::vector<Frame> stack{{root->children, element(tree, root)}};
  while (!stack.empty()) {
    const xmlNode* node = stack.back().next;
    if (!node) {
      stack.pop_back();
      continue;
    }
    stack.back().next = node->next;
    pugi::xml_node parent = stack.back().parent;
    const char* content = node->content ? reinterpret_cast<const char*>(node->content) : "";
    if (node->type == XML_ELEMENT_NODE)
      stack.push_back({node->children, element(parent, node)});
    else if (node->type == XML_TEXT_NODE)
      parent.append_child(pugi::node_pcdata).set_value(content);
    else if (node->type == XML_CDATA_SECTION_NODE)
      parent.append_child(pugi::node_cdata).set_value(content);
  }
}

}  // namespace

void colladaxml::SetXmlRoute(XmlRoute route) {
  g_route.store(route, std::memory_order_relaxed);
}
XmlRoute colladaxml::GetXmlRoute() {
  return g_route.load(std::memory_order_relaxed);
}
XmlRoute colladaxml::LastXmlRoute() {
  return t_last_route;
}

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
bool FCDocument::Load(char* bytes, size_t size, Read&& read) {
  pugi::xml_document tree;
  if (ParseInPlace(bytes, size, tree)) {
    t_last_route = XmlRoute::kInPlace;
  } else {
    t_last_route = XmlRoute::kLibxml2;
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
    if (const xmlNode* root = xmlDocGetRootElement(xml)) CopyTree(root, tree);
    xmlFreeDoc(xml);
  }
  ColladaReader reader(*this);
  const bool ok = reader.readDocument(tree);
  if (!ok) load_error_ = reader.error;
  return ok;
}

namespace {

// The whole of a regular file of at most 2 GB, read through fd (left at its start), or empty when it is
// not one or cannot be read (libxml2 then streams it as before). The text is not scratch memory: freed at
// each load's end, this one large block lets glibc's allocator raise its trim threshold to the size of a
// load, so that the parse tree's pages stay in the process too.
std::unique_ptr<char[]> ReadWhole(int fd, size_t* size) {
  struct stat status {};
  *size = 0;
  if (GetXmlRoute() == XmlRoute::kLibxml2 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)
      || status.st_size > INT32_MAX)
    return nullptr;
  const size_t length = static_cast<size_t>(status.st_size);
  auto bytes = std::make_unique_for_overwrite<char[]>(length + 1);  // one more byte for ParseInPlace
  size_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(fd, bytes.get() + done, length - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0 || done != length) return nullptr;
  *size = length;
  return bytes;
}

}  // namespace

bool FCDocument::LoadFromFile(const char* path) {
  // Opened here and read or streamed through the descriptor: libxml2's own file opening would also
  // inflate gzip data behind our back and print its I/O warnings.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    load_error_ = std::string(path) + ": cannot open (" + std::strerror(errno) + ")";
    return false;
  }
  size_t size = 0;
  std::unique_ptr<char[]> bytes = ReadWhole(fd, &size);
  const bool ok = Load(bytes.get(), size, [&](xmlParserCtxt* context) {
    return xmlCtxtReadFd(context, fd, path, nullptr, kParseOptions);
  });
  ::close(fd);
  if (!ok) load_error_ = std::string(path) + ": " + load_error_;
  return ok;
}

bool FCDocument::LoadFromMemory(const void* data, size_t size) {
  if (size > static_cast<size_t>(INT32_MAX)) {
    load_error_ = "document larger than 2 GB";
    return false;
  }
  std::unique_ptr<char[]> bytes;
  if (GetXmlRoute() != XmlRoute::kLibxml2 && size != 0) {
    bytes = std::make_unique_for_overwrite<char[]>(size + 1);  // parsed in place: our own copy, one more byte
    std::memcpy(bytes.get(), data, size);
  }
  return Load(bytes.get(), size, [&](xmlParserCtxt* context) {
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
  auto found = entity_ids.find(id);
  if (found == entity_ids.end()) return nullptr;
  if (found->second.first->GetType() == type) return found->second.first;
  for (FCDEntity* entity : found->second.more)
    if (entity->GetType() == type) return entity;  // the first of its kind
  return nullptr;
}

void ColladaReader::readEntityCommon(pugi::xml_node element, FCDEntity& entity) {
  readEntityId(element, entity);
  EntityParts parts;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element) parts.Note(child);
  readEntityParts(parts, entity);
}

void ColladaReader::EntityParts::Note(pugi::xml_node child) {
  const char* const name = child.name();
  // The first byte spares a comparison for nearly every other element.
  if (name[0] == 'a' && !asset && std::strcmp(name, "asset") == 0)
    asset = child;
  else if (name[0] == 'e' && !extra && std::strcmp(name, "extra") == 0)
    extra = child;
}

void ColladaReader::readEntityParts(const EntityParts& parts, FCDEntity& entity) {
  if (parts.asset) {
    entity.asset_ = std::make_unique<FCDAsset>();
    readAsset(parts.asset, *entity.asset_);
  }
  readExtraFrom(parts.extra, entity.extra_);
}

void ColladaReader::readEntityId(pugi::xml_node element, FCDEntity& entity) {
  const char* const id = element.attribute("id").value();
  entity.dae_id_ = id;
  const pugi::xml_attribute name = element.attribute("name");
  entity.name_ = name ? name.value() : entity.dae_id_;
  if (*id != '\0') {
    EntitiesOfId& entities = entity_ids[std::string_view(id)];
    if (entities.first)
      entities.more.push_back(&entity);
    else
      entities.first = &entity;
  }
}

void ColladaReader::readAsset(pugi::xml_node element, FCDAsset& asset) {
  if (pugi::xml_node unit = FirstChild(element, "unit")) {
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
  if (pugi::xml_node up = FirstChild(element, "up_axis")) {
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

void ColladaReader::readExtraNode(pugi::xml_node element, FCDENode& node, int depth) {
  node.name_ = Name(element);
  node.content_ = Text(element);
  for (const pugi::xml_attribute attr : element.attributes())
    node.attributes_.emplace_back(attr.name(), Attr(element, attr.name()));
  if (depth >= kMaxExtraDepth) return;  // deeper content is not kept
  for (pugi::xml_node child = FirstChild(element); child; child = NextSibling(child)) {
    node.children_.push_back(MakeInMemory<FCDENode>(doc.memory_, &doc.memory_));
    readExtraNode(child, *node.children_.back(), depth + 1);
  }
}

void ColladaReader::readExtra(pugi::xml_node parent, FCDExtra& extra) {
  readExtraFrom(FirstChild(parent, "extra"), extra);
}

void ColladaReader::readExtraFrom(pugi::xml_node first, FCDExtra& extra) {
  for (pugi::xml_node element = first; element; element = NextSibling(element, "extra")) {
    FCDEType* type = extra.GetOrAddType(Attr(element, "type"));
    for (pugi::xml_node technique = FirstChild(element, "technique"); technique;
         technique = NextSibling(technique, "technique")) {
      FCDOwned<FCDETechnique> out = MakeInMemory<FCDETechnique>(doc.memory_, &doc.memory_);
      readExtraNode(technique, *out, 0);
      out->profile_ = Attr(technique, "profile");
      type->techniques_.push_back(std::move(out));
    }
  }
}

pugi::xml_node ColladaReader::elementById(std::string_view id) {
  if (!element_ids_built) {
    // Every element id, first occurrence wins; an explicit stack keeps deep documents off the call stack.
    element_ids_built = true;
    std::vector<pugi::xml_node> stack{root_element};
    while (!stack.empty()) {
      pugi::xml_node element = stack.back();
      stack.pop_back();
      if (const pugi::xml_attribute id_attribute = element.attribute("id"))
        element_ids.emplace(id_attribute.value(), element);
      for (pugi::xml_node child = FirstChild(element); child; child = NextSibling(child))
        stack.push_back(child);
    }
  }
  const auto found = element_ids.find(id);
  return found != element_ids.end() ? found->second : pugi::xml_node();
}

// ---- reader: document order ----

bool ColladaReader::readDocument(const pugi::xml_document& xml) {
  pugi::xml_node root = xml.document_element();
  if (!root || !IsElement(root, "COLLADA")) {
    return fail(std::string("the root element is <") + (root ? Name(root) : "") + ">, not <COLLADA>");
  }

  root_element = root;

  if (pugi::xml_node asset = FirstChild(root, "asset")) readAsset(asset, doc.asset_);

  auto each = [&](const char* library, const char* item, auto&& read) -> bool {
    for (pugi::xml_node lib = FirstChild(root, library); lib; lib = NextSibling(lib, library))
      for (pugi::xml_node element = FirstChild(lib, item); element; element = NextSibling(element, item))
        if (!read(element)) return false;
    return true;
  };

  if (!each("library_images", "image", [&](pugi::xml_node e) { return readImage(e); })) return false;
  if (!each("library_effects", "effect", [&](pugi::xml_node e) { return readEffect(e); })) return false;
  if (!each("library_materials", "material", [&](pugi::xml_node e) { return readMaterial(e); })) return false;
  if (!each("library_geometries", "geometry", [&](pugi::xml_node e) { return readGeometry(e); }))
    return false;
  if (!each("library_controllers", "controller", [&](pugi::xml_node e) {
        FCDController* controller = doc.controllers_.AddEntity();
        readEntityCommon(e, *controller);
        pending_controllers.push_back(e);
        return true;
      }))
    return false;
  if (!linkControllers()) return false;
  if (!each("library_cameras", "camera", [&](pugi::xml_node e) { return readCamera(e); })) return false;
  if (!each("library_lights", "light", [&](pugi::xml_node e) { return readLight(e); })) return false;
  for (pugi::xml_node lib = FirstChild(root, "library_nodes"); lib; lib = NextSibling(lib, "library_nodes"))
    if (!readLibraryNodes(lib)) return false;
  for (pugi::xml_node lib = FirstChild(root, "library_visual_scenes"); lib;
       lib = NextSibling(lib, "library_visual_scenes"))
    if (!readVisualScenes(lib)) return false;
  if (!linkNodes()) return false;
  if (pugi::xml_node scene = FirstChild(root, "scene"))
    if (!readSceneInstance(scene)) return false;
  if (!each("library_animations", "animation",
            [&](pugi::xml_node e) { return readAnimation(e, nullptr, 0); }))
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
