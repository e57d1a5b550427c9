// Reads <library_visual_scenes>, <library_nodes> and <scene>: nodes, transforms, instances and the
// links of <instance_node>.
#include <cmath>

#include "platform/collada/detail/reader.h"

namespace tarvi {

using namespace colladaxml;

namespace {

// libxml2 limits element depth (2048 with XML_PARSE_HUGE); this bound keeps node recursion far from it.
constexpr int kMaxNodeDepth = 1024;

std::string NodeLabel(const FCDSceneNode* node) {
  return "node '" + (node->GetDaeId().empty() ? node->GetName() : node->GetDaeId()) + "'";
}

}  // namespace

// Maps the element name to a transform kind and the least number of floats it needs. An element
// that is not a transform returns true untouched, so readNode can offer it every non-<node> child.
bool ColladaReader::readTransform(pugi::xml_node element, FCDSceneNode* node) {
  const char* name = Name(element);
  FCDTransform::Type type;
  size_t count;
  if (std::string_view(name) == "translate")
    type = FCDTransform::TRANSLATION, count = 3;
  else if (std::string_view(name) == "rotate")
    type = FCDTransform::ROTATION, count = 4;
  else if (std::string_view(name) == "scale")
    type = FCDTransform::SCALE, count = 3;
  else if (std::string_view(name) == "matrix")
    type = FCDTransform::MATRIX, count = 16;
  else if (std::string_view(name) == "lookat")
    type = FCDTransform::LOOKAT, count = 9;
  else if (std::string_view(name) == "skew")
    type = FCDTransform::SKEW, count = 7;
  else
    return true;  // not a transform

  // A member buffer reused for every transform, so parsing does not allocate a fresh vector each
  // time.
  std::vector<float>& values = transform_values;
  values.clear();
  std::string message;
  if (!ParseFloats(element, values, &message)) return fail(NodeLabel(node) + ": " + message);
  // Surplus values are ignored and a short list fails. For example, a <rotate> with three floats
  // fails with "holds 3 values, 4 needed".
  if (values.size() < count) {
    return fail(NodeLabel(node) + ": <" + name + "> holds " + std::to_string(values.size()) + " values, "
                + std::to_string(count) + " needed");
  }
  // The transform is created only after its values have parsed. AddTransform's default index
  // appends it, which keeps the node's transforms in document order.
  FCDTransform* transform = node->AddTransform(type);
  transform->SetSubId(Attr(element, "sid"));
  FCDAnimated* animated = transform->GetAnimated();
  // Values go in through the animated slots in the order the header lists, for example rotate axis
  // x, y, z and then the angle. A <matrix> is taken row-major as written.
  for (size_t i = 0; i < count; ++i) *animated->GetValue(i) = values[i];
  return true;
}

// Gives the node its sid, joint flag and id, and recurses into <node> children. Every other child
// is noted for asset/extra and offered to readTransform. Instances and <instance_node> are left to
// linkNode, which runs over node_order afterwards.
bool ColladaReader::readNode(pugi::xml_node element, FCDSceneNode* node, int depth) {
  readEntityId(element, *node);  // first, so that the failure below names the node
  if (depth > kMaxNodeDepth) return fail(NodeLabel(node) + ": nodes nested deeper than 1024 levels");
  node->sid_ = Attr(element, "sid");
  node->joint_ = std::string_view(element.attribute("type").value()) == "JOINT";
  // Records each element/node pair in pre-order. linkNodes walks this list, and linkNode builds
  // its element-to-node lookup from it.
  node_order.emplace_back(element, node);
  EntityParts parts;  // the node's <asset> and <extra>, noted in the pass over its children
  for (pugi::xml_node child = FirstChild(element); child; child = NextSibling(child)) {
    if (IsElement(child, "node")) {
      // The structural parent is pushed before recursing, so it is always parents_[0]. Links added
      // later by <instance_node> come after it.
      FCDSceneNode* sub = doc.NewEntity<FCDSceneNode>();
      node->children_.push_back(sub);
      sub->parents_.push_back(node);
      if (!readNode(child, sub, depth + 1)) return false;
      continue;
    }
    parts.Note(child);
    if (!readTransform(child, node)) return false;
  }
  readEntityParts(parts, *node);
  return true;
}

// Library nodes start at depth 0 and get no parent here. They become children only when some
// <instance_node> links them.
bool ColladaReader::readLibraryNodes(pugi::xml_node library) {
  for (pugi::xml_node element = FirstChild(library, "node"); element;
       element = NextSibling(element, "node")) {
    FCDSceneNode* node = doc.library_nodes_.AddEntity();
    if (!readNode(element, node, 0)) return false;
  }
  return true;
}

// Each <visual_scene> becomes a root entity. Only its common entity data is read, and it never
// enters node_order, so linkNode never runs for it.
bool ColladaReader::readVisualScenes(pugi::xml_node library) {
  for (pugi::xml_node scene = FirstChild(library, "visual_scene"); scene;
       scene = NextSibling(scene, "visual_scene")) {
    FCDSceneNode* root = doc.visual_scenes_.AddEntity();
    readEntityCommon(scene, *root);
    for (pugi::xml_node element = FirstChild(scene, "node"); element;
         element = NextSibling(element, "node")) {
      // Top-level scene nodes start at depth 1 because the scene root counts as a level.
      FCDSceneNode* node = doc.NewEntity<FCDSceneNode>();
      root->children_.push_back(node);
      node->parents_.push_back(root);
      if (!readNode(element, node, 1)) return false;
    }
  }
  return true;
}

// Builds one instance for <instance_geometry>, <instance_controller>, <instance_light> or
// <instance_camera>. Any other element returns true with nothing added, so linkNode can pass every
// child, including transforms and <node> elements.
bool ColladaReader::readInstance(pugi::xml_node element, FCDSceneNode* node) {
  const std::string_view name = Name(element);
  std::unique_ptr<FCDEntityInstance> instance;
  FCDEntity::Type entity_type;
  if (name == "instance_geometry") {
    entity_type = FCDEntity::GEOMETRY;
    instance = std::make_unique<FCDGeometryInstance>(node, FCDEntityInstance::GEOMETRY, entity_type);
  } else if (name == "instance_controller") {
    entity_type = FCDEntity::CONTROLLER;
    instance = std::make_unique<FCDControllerInstance>(node);
  } else if (name == "instance_light") {
    entity_type = FCDEntity::LIGHT;
    instance = std::make_unique<FCDEntityInstance>(node, FCDEntityInstance::SIMPLE, entity_type);
  } else if (name == "instance_camera") {
    entity_type = FCDEntity::CAMERA;
    instance = std::make_unique<FCDEntityInstance>(node, FCDEntityInstance::SIMPLE, entity_type);
  } else {
    return true;
  }
  instance->url_ = Attr(element, "url");
  // An external url is kept with a null entity and its type recorded. A local url that finds no
  // entity of that type drops the whole instance.
  if (!instance->IsExternalReference()) {
    // An instance of a missing entity is skipped: the loaders never meet an unresolved local instance.
    instance->entity_ = findEntity(instance->url_, entity_type);
    if (!instance->entity_) return true;
  }
  // FCDControllerInstance derives from FCDGeometryInstance, so controller instances also read
  // their material bindings here.
  if (auto* geometry_instance = dynamic_cast<FCDGeometryInstance*>(instance.get())) {
    pugi::xml_node technique = FirstChild(FirstChild(element, "bind_material"), "technique_common");
    for (pugi::xml_node bound = FirstChild(technique, "instance_material"); bound;
         bound = NextSibling(bound, "instance_material")) {
      auto material = std::make_unique<FCDMaterialInstance>();
      material->semantic_ = Attr(bound, "symbol");
      // An unresolved material stays unbound: the loaders give such polygon sets a default material.
      material->material_ = static_cast<FCDMaterial*>(findEntity(Attr(bound, "target"), FCDEntity::MATERIAL));
      for (pugi::xml_node input = FirstChild(bound, "bind_vertex_input"); input;
           input = NextSibling(input, "bind_vertex_input")) {
        FCDMaterialInstance::VertexInputBinding binding;
        binding.semantic = Attr(input, "semantic");
        binding.input_semantic = Attr(input, "input_semantic");
        std::string message;
        // A failing input_set aborts the whole read, not just this binding.
        if (!ReadIntAttr(input, "input_set", &binding.input_set, &message))
          return fail("node '" + node->GetDaeId() + "': " + message);
        material->vertex_inputs_.push_back(std::move(binding));
      }
      geometry_instance->materials_.push_back(std::move(material));
    }
  }
  if (auto* controller_instance = dynamic_cast<FCDControllerInstance*>(instance.get())) {
    for (pugi::xml_node skeleton = FirstChild(element, "skeleton"); skeleton;
         skeleton = NextSibling(skeleton, "skeleton")) {
      // <skeleton> text names a node. Names that resolve to no scene node are dropped, so a
      // controller instance may end with fewer roots than elements.
      auto* root = static_cast<FCDSceneNode*>(findEntity(Text(skeleton), FCDEntity::SCENE_NODE));
      if (root) controller_instance->skeleton_roots_.push_back(root);
    }
  }
  node->instances_.push_back(std::move(instance));
  return true;
}

// The first pass reads instances from every child. When there is no <instance_node>, the children
// list built by readNode already has document order and stays as it is.
bool ColladaReader::linkNode(pugi::xml_node element, FCDSceneNode* node) {
  bool has_instance_node = false;
  for (pugi::xml_node child = FirstChild(element); child; child = NextSibling(child)) {
    if (IsElement(child, "instance_node"))
      has_instance_node = true;
    else if (!readInstance(child, node))
      return false;
  }
  if (!has_instance_node) return true;
  // Children in document order: <node> children as read, <instance_node> targets linked in between.
  if (!nodes_by_element_built) {
    nodes_by_element_built = true;
    nodes_by_element.reserve(node_order.size());
    for (const auto& [node_element, read] : node_order)
      nodes_by_element.emplace(node_element.internal_object(), read);
  }
  // Rebuilds the children in document order. For example, <node A/>, <instance_node url="#B"/>,
  // <node C/> gives A, B, C, and B gains this node as a further parent.
  std::vector<FCDSceneNode*> ordered;
  for (pugi::xml_node child = FirstChild(element); child; child = NextSibling(child)) {
    if (IsElement(child, "node")) {
      auto found = nodes_by_element.find(child.internal_object());
      if (found != nodes_by_element.end()) ordered.push_back(found->second);
      continue;
    }
    if (!IsElement(child, "instance_node")) continue;
    const std::string url = Attr(child, "url");
    if (!url.empty() && url[0] != '#') continue;  // a node of another document: not loaded
    auto* target = static_cast<FCDSceneNode*>(findEntity(url, FCDEntity::SCENE_NODE));
    if (!target) continue;  // a missing node is skipped like a missing entity
    // Refusing a target that is this node or one of its ancestors keeps the graph acyclic. The
    // world-transform and iterator walks depend on that.
    if (node->IsSelfOrAncestor(target)) {
      return fail(NodeLabel(node) + ": <instance_node url=\"" + url + "\"> makes the node its own ancestor");
    }
    bool already = false;
    // A target listed twice is linked once, so a node never gets the same parent twice.
    for (FCDSceneNode* present : ordered) already = already || present == target;
    if (already) continue;
    ordered.push_back(target);
    target->parents_.push_back(node);
  }
  node->children_.assign(ordered.begin(), ordered.end());
  return true;
}

bool ColladaReader::linkNodes() {
  // Structural parents were set while reading, so a node's first parent is where the document places it;
  // <instance_node> adds further parents here.
  for (const auto& [element, node] : node_order)
    if (!IsElement(element, "visual_scene") && !linkNode(element, node)) return false;
  return true;
}

// Without <instance_visual_scene> there is nothing to bind and the read succeeds. Otherwise the
// url's local id must equal some scene root's id. An empty local id matches none, and no match
// fails.
bool ColladaReader::readSceneInstance(pugi::xml_node scene) {
  pugi::xml_node instance = FirstChild(scene, "instance_visual_scene");
  if (!instance) return true;
  const std::string url = Attr(instance, "url");
  for (size_t i = 0; i < doc.visual_scenes_.GetEntityCount(); ++i) {
    FCDSceneNode* root = doc.visual_scenes_.GetEntity(i);
    if (!LocalId(url).empty() && root->GetDaeId() == LocalId(url)) {
      doc.visual_scene_instance_ = root;
      return true;
    }
  }
  return fail("<instance_visual_scene url=\"" + url + "\"> names no visual scene");
}

}  // namespace tarvi
