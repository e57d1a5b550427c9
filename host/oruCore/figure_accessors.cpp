// Read-only accessors of oruCore.editableFigure: what a loaded figure holds, as Python values.
#define PY_SSIZE_T_CLEAN  // "#" formats take Py_ssize_t lengths
#include "host/oruCore/figure_accessors.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "base/name_hash.h"
#include "host/oruCore/editable_figure_object.h"
#include "host/oruCore/figure_posing.h"
#include "host/oruCore/py_ref.h"
#include "host/oruCore/py_values.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/tarviShaderDescriptor.h"

namespace {

using namespace py_values;

using tarvi::tarviEditableFigure;

// Reads the figure pointer out of the instance layout, so self must really be an editableFigure;
// the pointer is only borrowed, and callers never free or keep it.
tarviEditableFigure* figureOf(PyObject* self) {
  return reinterpret_cast<EditableFigureObject*>(self)->figure;
}

// Builds one Python str per name with nameOf, keeping the figure's order; an empty vector gives an
// empty list.
PyRef stringList(const std::vector<std::string>& strings) {
  return listOf(strings.size(), [&](std::size_t i) { return nameOf(strings[i]); });
}

// Parses one index argument against count; false with IndexError or TypeError pending.
bool parseIndex(PyObject* args, std::size_t count, std::size_t* out) {
  // Starts at zero so that the value is defined before parsing; on a parse failure it is never
  // used.
  Py_ssize_t index = 0;
  // The "n" format takes any integer as a Py_ssize_t; a non-integer argument fails here with the
  // parser's TypeError already set.
  if (!PyArg_ParseTuple(args, "n", &index)) return false;
  // Python-style negative indexing: with count 3, index -1 becomes 2, while -4 becomes -1 and is
  // rejected below.
  if (index < 0) index += static_cast<Py_ssize_t>(count);
  // One test catches both a negative index still out of range after wrapping and one at or past
  // the end; with count 0 every index fails.
  if (index < 0 || static_cast<std::size_t>(index) >= count) {
    PyErr_SetString(PyExc_IndexError, "index out of range");
    return false;
  }
  *out = static_cast<std::size_t>(index);
  // *out is written only on success, so callers may read it only when this returns true.
  return true;
}

// One vertex attribute as a dict of its name, id, normalised flag, component count, GL type and
// offset.
PyRef attributeDict(const tarvi::VertexAttribute& a) {
  PyRef dict(PyDict_New());
  if (!dict) return dict;
  // AttributeName gives null for an id it does not know; the dict then says "Unknown" instead of
  // failing.
  const char* name = tarvi::AttributeName(a.id);
  // The || chain stops at the first setItem that fails, so the later keys are never built once one
  // part fails.
  if (!setItem(dict.get(), "name", PyRef(PyUnicode_FromString(name != nullptr ? name : "Unknown")))
      || !setItem(dict.get(), "id", PyRef(PyLong_FromLong(a.id)))
      || !setItem(dict.get(), "normalised", PyRef(PyBool_FromLong(a.normalised)))
      || !setItem(dict.get(), "components", PyRef(PyLong_FromLong(a.components)))
      || !setItem(dict.get(), "type", PyRef(PyLong_FromLong(a.type)))
      || !setItem(dict.get(), "offset", PyRef(PyLong_FromLong(a.offset)))) {
    // An empty PyRef tells the caller that the dict could not be completed; the half-built dict is
    // released with it.
    return PyRef();
  }
  return dict;
}

// The index has already passed parseIndex against meshes.size(), so it is in range here.
PyRef meshDict(const tarviEditableFigure& figure, std::size_t index) {
  // The mesh is held through a pointer in figure.meshes and is only read here.
  const tarvi::EditableMesh& m = *figure.meshes[index];
  PyRef dict(PyDict_New());
  if (!dict) return dict;
  // The counts say how much is meaningful, the block sizes how much may be read (loaders that fill meshes
  // directly set both).
  const std::size_t vertex_bytes =
      std::min<std::size_t>(std::size_t{m.numVertices} * m.stride * 4, m.vertexBytes);
  // Index bytes are triangles × 3 × index size, capped by the block size: 2 triangles of 16-bit
  // indices give 12 bytes. Vertex bytes work the same way, with stride counted in 4-byte words: 4
  // vertices of stride 12 give 192 bytes.
  const std::size_t index_bytes =
      std::min<std::size_t>(std::size_t{m.numTriangles} * 3 * m.indexSize, m.indexBytes);
  // Sixteen bytes per vertex are four 32-bit joint indices, as the test model writes them; the
  // result is capped by jointIndexBytes.
  const std::size_t joint_bytes = std::min<std::size_t>(std::size_t{m.numVertices} * 16, m.jointIndexBytes);
  // A mesh with no joint index block reports None, not empty bytes, so Python can tell the two
  // cases apart.
  const PyRef joints =
      m.jointIndices != nullptr ? bytesOf(m.jointIndices, joint_bytes) : PyRef::fromBorrowed(Py_None);
  // meshNames may be shorter than meshes; a mesh past its end gets an empty name instead of an
  // out-of-range read.
  const std::string name = index < figure.meshNames.size() ? figure.meshNames[index] : std::string();
  // The keys are set in a fixed order, and any one failure drops the whole dict.
  if (!setItem(dict.get(), "name", nameOf(name))
      || !setItem(dict.get(), "nameHash", PyRef(PyLong_FromUnsignedLong(m.nameHash)))
      || !setItem(dict.get(), "materialHash", PyRef(PyLong_FromUnsignedLong(m.materialHash)))
      || !setItem(dict.get(), "attributes",
                  listOf(m.numAttributes, [&](std::size_t i) { return attributeDict(m.attributes[i]); }))
      || !setItem(dict.get(), "stride", PyRef(PyLong_FromUnsignedLong(m.stride)))
      || !setItem(dict.get(), "vertexCount", PyRef(PyLong_FromUnsignedLong(m.numVertices)))
      || !setItem(dict.get(), "triangleCount", PyRef(PyLong_FromUnsignedLong(m.numTriangles)))
      || !setItem(dict.get(), "indexSize", PyRef(PyLong_FromUnsignedLong(m.indexSize)))
      || !setItem(dict.get(), "vertices", bytesOf(m.vertices, vertex_bytes))
      || !setItem(dict.get(), "indices", bytesOf(m.indices, index_bytes))
      || !setItem(dict.get(), "jointIndices", joints)
      || !setItem(dict.get(), "primitiveMode", PyRef(PyLong_FromUnsignedLong(m.primitiveMode)))
      || !setItem(dict.get(), "alpha", PyRef(PyFloat_FromDouble(static_cast<double>(m.alpha))))
      || !setItem(dict.get(), "lineStrip", PyRef(PyBool_FromLong(m.lineStrip)))) {
    return PyRef();
  }
  return dict;
}

// The name of a material parameter: the render parameter table's name of that hash, else the name the
// material's shader declares (when the shader is built), else null.
const char* parameterName(uint32_t name_hash, tarvi::tarviShader* shader) {
  // The global render-parameter table is searched first, so its name wins over a shader-local one
  // with the same hash; each call hashes every row again.
  for (int id = 0; id < tarvi::tarviRenderContext::NumParameters(); ++id) {
    const tarvi::RenderParameter* row = tarvi::tarviRenderContext::GetParameterInfo(id);
    if (tarvi::NameHash(row->name) == name_hash) return row->name;
  }
  // A shader that is missing or not yet built offers no local names, so the lookup ends with null.
  if (shader == nullptr || !shader->IsBuidSuccess()) return nullptr;
  int count = 0;
  // GetLocalParameters gives the array and sets count; a count of zero skips the loop.
  const tarvi::ShaderParameter* locals = shader->GetLocalParameters(&count);
  for (int i = 0; i < count; ++i) {
    // The first local parameter with a matching hash wins.
    if (locals[i].nameHash == name_hash) return locals[i].name;
  }
  return nullptr;
}

// A str, or None for null.
PyRef nameOrNone(const char* name) {
  // The length comes from strlen, so name must be NUL-terminated; null turns into a new reference
  // to None.
  return name != nullptr ? nameOf(name, std::strlen(name)) : PyRef::fromBorrowed(Py_None);
}

// One material parameter as a dict: its name (or None), hash, type and a value whose shape depends
// on the type.
PyRef paramDict(const tarvi::FigureMaterialParam& p, tarvi::tarviShader* shader) {
  PyRef dict(PyDict_New());
  if (!dict) return dict;
  PyRef value;
  // A sampler becomes a nested dict; hasTexture tells only whether a texture object is attached,
  // not the texture itself.
  if (p.type == tarvi::MaterialParamSampler) {
    const tarvi::SamplerValue& s = p.value.sampler;
    value = PyRef(Py_BuildValue(
        "{s:k,s:i,s:i,s:O}", "textureSource", static_cast<unsigned long>(s.textureSourceIndex), "samplerBits",
        static_cast<int>(s.samplerBits), "textureUnit", static_cast<int>(s.textureUnit), "hasTexture",
        s.texture != nullptr ? Py_True : Py_False));
  } else if (p.type >= tarvi::MaterialParamFloat1 && p.type <= tarvi::MaterialParamFloat4) {
    // Float1 to Float4 go through floatTuple, with the type value itself passed as its second
    // argument.
    value = floatTuple(p.value.floats, p.type);
  } else {
    // Any other type is shown as its four raw words.
    value = wordTuple(p.value.words, 4);
  }
  // The name is None when neither the render table nor the shader knows the hash.
  if (!setItem(dict.get(), "name", nameOrNone(parameterName(p.nameHash, shader)))
      || !setItem(dict.get(), "nameHash", PyRef(PyLong_FromUnsignedLong(p.nameHash)))
      || !setItem(dict.get(), "type", PyRef(PyLong_FromLong(p.type)))
      || !setItem(dict.get(), "value", value)) {
    return PyRef();
  }
  return dict;
}

// Py_BuildValue's "N" steals its argument even when the call fails (or the argument is null, which fails
// it), so the dictionaries below hand their parts over with release().

PyRef stateDict(const tarvi::FigureMaterialParam& p) {
  // A state whose word count is zero or negative is shown with four words.
  const int words = tarvi::RenderStateValueWords(p.nameHash);
  // For a render state, the entry's nameHash field holds the state id, which is why it is passed
  // here as an int id.
  const tarvi::RenderStateInfo* info =
      tarvi::tarviRenderContext::GetRenderStateInfo(static_cast<int>(p.nameHash));
  // Both parts are released into the "N" slots, so this call owns them from here on, whether it
  // succeeds or fails.
  return PyRef(Py_BuildValue("{s:k,s:N,s:N}", "id", static_cast<unsigned long>(p.nameHash), "name",
                             nameOrNone(info != nullptr ? info->name : nullptr).release(), "values",
                             wordTuple(p.value.words, words > 0 ? words : 4).release()));
}

// The registered shader of a material's descriptor, or null.
tarvi::tarviShader* registeredShader(const tarvi::tarviShaderDescriptor& descriptor) {
  // Without a resource manager (none created yet) no shader can be found, and parameter names then
  // come from the render table alone.
  tarvi::tarviResourceManager* manager = tarvi::tarviResourceManager::Instance();
  if (manager == nullptr) return nullptr;
  // Shaders are registered under the descriptor's hex string; dynamic_cast gives null if the
  // resource found there is not a tarviShader.
  return dynamic_cast<tarvi::tarviShader*>(
      manager->FindResource(descriptor.ToHexString().c_str(), tarvi::ResourceTypeShader, 1));
}

// The index has been checked by parseIndex against materials.size().
PyRef materialDict(const tarviEditableFigure& figure, std::size_t index) {
  const tarvi::FigureMaterial& m = *figure.materials[index];
  tarvi::tarviShaderDescriptor descriptor;
  // The material keeps only raw descriptor words, so they are copied into a descriptor object to
  // get its hex name and to look up its shader.
  std::memcpy(descriptor.GetValue(), m.descriptor, sizeof(m.descriptor));
  // This may be null; paramDict then names parameters from the render table alone.
  tarvi::tarviShader* shader = registeredShader(descriptor);
  PyRef dict(PyDict_New());
  if (!dict) return dict;
  // A material past the end of materialNames gets an empty name.
  const std::string name = index < figure.materialNames.size() ? figure.materialNames[index] : std::string();
  // params walks the first numParams entries and states walks numStates state entries; recordSize
  // comes from NumEntries.
  if (!setItem(dict.get(), "name", nameOf(name))
      || !setItem(dict.get(), "nameHash", PyRef(PyLong_FromUnsignedLong(m.nameHash)))
      || !setItem(dict.get(), "descriptor", wordTuple(m.descriptor, 8))
      || !setItem(dict.get(), "shaderName", PyRef(PyUnicode_FromString(descriptor.ToHexString().c_str())))
      || !setItem(dict.get(), "flags", PyRef(PyLong_FromLong(m.flags)))
      || !setItem(dict.get(), "pass", PyRef(PyLong_FromLong(m.pass)))
      || !setItem(dict.get(), "spareCount", PyRef(PyLong_FromLong(m.numSpare)))
      || !setItem(dict.get(), "recordSize",
                  PyRef(PyLong_FromSize_t(tarvi::FigureMaterial::RecordSize(m.NumEntries()))))
      || !setItem(dict.get(), "params",
                  listOf(m.numParams, [&](std::size_t i) { return paramDict(m.Entries()[i], shader); }))
      || !setItem(dict.get(), "states",
                  listOf(m.numStates, [&](std::size_t i) { return stateDict(m.States()[i]); }))) {
    return PyRef();
  }
  return dict;
}

// One user-channel track: its channel's hashes, its weight and its keys as (time, value) pairs.
PyRef userChannelTrackDict(const tarvi::UserChannelTrack& t) {
  // Each key becomes a (time, value) pair of floats; keys is an empty list when the track has no
  // keys.
  PyRef keys = listOf(t.keys.size(), [&](std::size_t k) {
    return PyRef(
        Py_BuildValue("(dd)", static_cast<double>(t.keys[k].time), static_cast<double>(t.keys[k].x)));
  });
  // If the key list could not be built, the failure is passed up before anything is handed to
  // Py_BuildValue.
  if (!keys) return keys;
  // The hashes go out as unsigned long through "k", so Python always sees them as non-negative.
  return PyRef(Py_BuildValue("{s:k,s:k,s:d,s:N}", "nodeNameHash", static_cast<unsigned long>(t.nodeNameHash),
                             "channelNameHash", static_cast<unsigned long>(t.channelNameHash), "weight",
                             static_cast<double>(t.weight), "keys", keys.release()));
}

// The parts that can fail are built first, so that a failure returns early and nothing is passed
// to an "N" slot as null.
PyRef animationDict(const tarvi::EditableAnimation& a, const std::string& name) {
  PyRef tracks = listOf(a.userChannelTracks.size(),
                        [&](std::size_t i) { return userChannelTrackDict(a.userChannelTracks[i]); });
  // If the track list fails, nothing else is built.
  if (!tracks) return tracks;
  PyRef name_value = nameOf(name);
  // tracks is still owned here, so returning early releases it through its PyRef.
  if (!name_value) return name_value;
  // Only the joint tracks' count is shown; the user-channel tracks are shown in full.
  return PyRef(Py_BuildValue("{s:N,s:i,s:d,s:d,s:d,s:n,s:n,s:N,s:i}", "name", name_value.release(),
                             "frameCount", a.numFrames, "period", static_cast<double>(a.period), "startTime",
                             static_cast<double>(a.startTime), "endTime", static_cast<double>(a.endTime),
                             "jointTrackCount", static_cast<Py_ssize_t>(a.jointTracks.size()),
                             "userChannelTrackCount", static_cast<Py_ssize_t>(a.userChannelTracks.size()),
                             "userChannelTracks", tracks.release(), "nameIndex", a.nameIndex));
}

// The two colour tuples are released into "N" slots, so a failed floatTuple makes this whole call
// return null.
PyRef lightDict(const tarvi::FigureLight& l) {
  return PyRef(Py_BuildValue(
      "{s:k,s:i,s:i,s:N,s:d,s:N,s:d}", "nodeNameHash", static_cast<unsigned long>(l.nodeNameHash), "type",
      static_cast<int>(l.type), "indexInType", static_cast<int>(l.indexInType), "color",
      floatTuple(l.color, 3).release(), "intensity", static_cast<double>(l.intensity), "shadowColor",
      floatTuple(l.shadowColor, 3).release(), "range", static_cast<double>(l.range)));
}

// "O" takes a new reference to Py_True or Py_False, so the borrowed singletons need no extra
// Py_INCREF.
PyRef cameraDict(const tarvi::FigureCamera& c) {
  return PyRef(Py_BuildValue(
      "{s:k,s:d,s:d,s:d,s:d,s:O}", "nodeNameHash", static_cast<unsigned long>(c.nodeNameHash), "fieldOfView",
      static_cast<double>(c.fieldOfView), "nearClip", static_cast<double>(c.nearClip), "farClip",
      static_cast<double>(c.farClip), "aspectFieldOfView", static_cast<double>(c.aspectFieldOfView),
      "orthographic", c.orthographic != 0 ? Py_True : Py_False));
}

// The skeleton's joint arrays are indexed in parallel by j; callers keep j below basePose.size().
PyRef jointDict(const tarvi::EditableSkeleton& s, std::size_t j) {
  const tarvi::Joint& pose = s.basePose[j];
  PyRef name = nameOf(s.jointNames[j]);
  if (!name) return name;
  // The parent index is passed as an int, so a root's -1 stays negative.
  return PyRef(Py_BuildValue("{s:N,s:k,s:i,s:N,s:N,s:N,s:O}", "name", name.release(), "nameHash",
                             static_cast<unsigned long>(s.jointNameHashes[j]), "parent", s.parents[j],
                             "rotation", floatTuple(pose.rotation.P(), 4).release(), "translation",
                             floatTuple(pose.translation.P(), 3).release(), "scale",
                             floatTuple(pose.scale.P(), 3).release(), "noScaleCompensation",
                             s.noScaleCompensation[j] ? Py_True : Py_False));
}

// ---- Methods ----

PyObject* meshNames(PyObject* self, PyObject*) noexcept {
  // The names come in mesh order, so position i names the mesh that mesh(i) returns.
  return guarded([&] { return stringList(figureOf(self)->meshNames); });
}

PyObject* materialNames(PyObject* self, PyObject*) noexcept {
  return guarded([&] { return stringList(figureOf(self)->materialNames); });
}

PyObject* animationNames(PyObject* self, PyObject*) noexcept {
  return guarded([&] { return stringList(figureOf(self)->animationNames); });
}

PyObject* meshCount(PyObject* self, PyObject*) noexcept {
  // The counts go straight to PyLong_FromLong without guarded; a failed conversion returns null
  // with Python's error set.
  return PyLong_FromLong(figureOf(self)->NumMeshes());
}

PyObject* materialCount(PyObject* self, PyObject*) noexcept {
  return PyLong_FromLong(figureOf(self)->NumMaterials());
}

PyObject* jointCount(PyObject* self, PyObject*) noexcept {
  return PyLong_FromLong(figureOf(self)->NumJoints());
}

// Accepts negative indices as Python sequences do; an index out of range raises IndexError before
// any dict is built.
PyObject* mesh(PyObject* self, PyObject* args) noexcept {
  return guarded([&] {
    const tarviEditableFigure& figure = *figureOf(self);
    std::size_t index = 0;
    if (!parseIndex(args, figure.meshes.size(), &index)) return PyRef();
    return meshDict(figure, index);
  });
}

PyObject* material(PyObject* self, PyObject* args) noexcept {
  return guarded([&] {
    const tarviEditableFigure& figure = *figureOf(self);
    std::size_t index = 0;
    if (!parseIndex(args, figure.materials.size(), &index)) return PyRef();
    return materialDict(figure, index);
  });
}

// Each texture source becomes a dict of its path and two flags, in the figure's order.
PyObject* textureSources(PyObject* self, PyObject*) noexcept {
  return guarded([&] {
    const auto& sources = figureOf(self)->textureSources;
    return listOf(sources.size(), [&](std::size_t i) {
      const tarvi::TextureSource& s = sources[i];
      // path is a fixed array that may fill every byte without a NUL, so strnlen bounds the read
      // by the array size.
      PyRef path = nameOf(s.path, strnlen(s.path, sizeof(s.path)));
      if (!path) return path;
      return PyRef(Py_BuildValue("{s:N,s:O,s:O}", "path", path.release(), "normalMap",
                                 s.normalMap != 0 ? Py_True : Py_False, "wrapRepeat",
                                 s.wrapRepeat != 0 ? Py_True : Py_False));
    });
  });
}

// A figure with no skeleton gives an empty list rather than None.
PyObject* joints(PyObject* self, PyObject*) noexcept {
  return guarded([&] {
    const tarviEditableFigure& figure = *figureOf(self);
    if (!figure.skeleton) return PyRef(PyList_New(0));
    const tarvi::EditableSkeleton& s = *figure.skeleton;
    // The joint count is the size of basePose, and jointDict indexes the other joint arrays with
    // the same j.
    return listOf(s.basePose.size(), [&](std::size_t j) { return jointDict(s, j); });
  });
}

// Without a skeleton there are no user channels, so the result is an empty list.
PyObject* userChannels(PyObject* self, PyObject*) noexcept {
  return guarded([&] {
    const tarviEditableFigure& figure = *figureOf(self);
    if (!figure.skeleton) return PyRef(PyList_New(0));
    const auto& channels = figure.skeleton->userChannels;
    return listOf(channels.size(), [&](std::size_t i) {
      const tarvi::UserChannelInfo& c = channels[i];
      return PyRef(Py_BuildValue("{s:k,s:k,s:i,s:i}", "nodeNameHash",
                                 static_cast<unsigned long>(c.nodeNameHash), "channelNameHash",
                                 static_cast<unsigned long>(c.channelNameHash), "flagsHigh",
                                 static_cast<int>(c.flagsHigh), "flagsLow", static_cast<int>(c.flagsLow)));
    });
  });
}

// Unlike the plain readers, this may change the figure, because it compiles the skeleton first.
PyObject* skeletonBlob(PyObject* self, PyObject*) noexcept {
  return guarded([&] {
    tarviEditableFigure& figure = *figureOf(self);
    // The figure compiles its skeleton lazily; a skeleton that stays dirty could not be compiled.
    figure.UpdateAnimationInfo();
    // Any of the three conditions means there is no valid compiled skeleton, and the result is
    // None.
    if (!figure.skeleton || figure.skeleton->dirty != 0 || figure.skeletonBlob == nullptr) {
      return PyRef::fromBorrowed(Py_None);
    }
    // The blob starts with its header, whose totalSize is the length of the whole blob, header
    // included.
    const auto* header = reinterpret_cast<const tarvi::SkeletonBlobHeader*>(figure.skeletonBlob);
    return bytesOf(figure.skeletonBlob, header->totalSize);
  });
}

// animationBlock(name=None): the compiled block of the named animation (None: the base animation).
PyObject* animationBlock(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  // Parsing happens outside guarded, so a bad argument returns null at once with the parser's
  // error set.
  static const char* keywords[] = {"name", nullptr};
  const char* name = nullptr;
  // "|z" makes name optional and maps None to null, which selects the base animation below.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|z", const_cast<char**>(keywords), &name)) return nullptr;
  return guarded([&] {
    tarviEditableFigure& figure = *figureOf(self);
    // The figure compiles its dirty animations lazily; one that failed to compile has no block.
    figure.UpdateAnimationInfo();
    // Named animations are found by the hash of their name; the base animation has its own fixed
    // hash.
    const uint32_t hash = name != nullptr ? tarvi::NameHash(name) : tarvi::BaseAnimationNameHash();
    const std::span<const uint8_t> block = figure.GetAnimationBlock(hash);
    // An empty block means no such animation or a failed compile, and both cases give None.
    if (block.empty()) return PyRef::fromBorrowed(Py_None);
    return bytesOf(block.data(), block.size());
  });
}

// Each inverse-bind matrix is 12 floats, a 3x4 block, in joint order.
PyObject* inverseBindMatrices(PyObject* self, PyObject*) noexcept {
  return guarded([&] {
    const auto& matrices = figureOf(self)->inverseBindMatrices;
    return listOf(matrices.size(), [&](std::size_t i) { return floatTuple(matrices[i].P(), 12); });
  });
}

PyObject* animations(PyObject* self, PyObject*) noexcept {
  return guarded([&] {
    const tarviEditableFigure& figure = *figureOf(self);
    return listOf(figure.animations.size(), [&](std::size_t i) {
      // An animation past the end of animationNames is given an empty name.
      const std::string name = i < figure.animationNames.size() ? figure.animationNames[i] : std::string();
      return animationDict(*figure.animations[i], name);
    });
  });
}

PyObject* baseAnimation(PyObject* self, PyObject*) noexcept {
  return guarded([&] {
    const tarviEditableFigure& figure = *figureOf(self);
    if (!figure.baseAnimation) return PyRef::fromBorrowed(Py_None);
    // The base animation is labelled ".BaseAnime", the same name bindAnimation accepts for it.
    return animationDict(*figure.baseAnimation, ".BaseAnime");
  });
}

PyObject* lights(PyObject* self, PyObject*) noexcept {
  return guarded([&] {
    const auto& list = figureOf(self)->lights;
    return listOf(list.size(), [&](std::size_t i) { return lightDict(list[i]); });
  });
}

PyObject* cameras(PyObject* self, PyObject*) noexcept {
  return guarded([&] {
    const auto& list = figureOf(self)->cameras;
    return listOf(list.size(), [&](std::size_t i) { return cameraDict(list[i]); });
  });
}

// ---- Test hook ----

// The descriptor of the test material: lit by one directional lamp, colour-textured and specular, with
// alpha blending on (so the material draws in the transparent pass). Its shader's local parameters are
// ColorSampler, DiffuseColor, SpecularStrength and SpecularPower; its vertex inputs Position, Normal and
// Texcoord0.
tarvi::tarviShaderDescriptor testDescriptor() {
  // Starts from a default descriptor and switches on only the features that the comment above
  // lists.
  tarvi::tarviShaderDescriptor descriptor;
  descriptor.SetAlphaBlendEnable(true);
  descriptor.SetColorTexture(true);
  descriptor.SetSpecular(true, 0);
  descriptor.SetNumDirLamp(1);
  descriptor.UpdateDerivedFields();
  return descriptor;
}

// Builds the test model with the figure's own mutators, and returns false at the first one that
// refuses.
bool fillFigure(tarviEditableFigure& figure) {
  tarvi::tarviResourceManager::Create();  // the shader is built on its build thread
  // The new material is index 0, so every SetMaterialParam and SetMaterialState call below targets
  // it.
  if (!figure.SetMaterial("rock", testDescriptor())) return false;
  const float diffuse[4] = {0.5f, 0.25f, 1.0f, 1.0f};
  const float specular_power = 8.0f;
  const uint32_t blend_func[2] = {0x302, 0x303};
  tarvi::TextureSource texture{};
  std::strcpy(texture.path, "textures/rock.png");
  texture.wrapRepeat = 1;
  // AddTextureSource returns the new source's index, and the sampler stores it to refer to that
  // source.
  tarvi::SamplerValue sampler{nullptr, figure.AddTextureSource(texture), 0x0012, 0};
  // SpecularStrength is never set, so the material holds three parameters and one render state.
  if (!figure.SetMaterialParam(0, tarvi::NameHash("DiffuseColor"), diffuse, tarvi::MaterialParamAny)
      || !figure.SetMaterialParam(0, tarvi::NameHash("SpecularPower"), &specular_power,
                                  tarvi::MaterialParamFloat1)
      || !figure.SetMaterialParam(0, tarvi::NameHash("ColorSampler"), &sampler, tarvi::MaterialParamSampler)
      || !figure.SetMaterialState(0, tarvi::kRenderStateBlendFunc, blend_func)
      || !figure.AddMesh("quad", "rock")) {
    return false;
  }
  // A unit quad in the xy plane, two triangles, all four vertices bound to joint 1 with full weight.
  const float positions[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  const float normals[4][3] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  const float uvs[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  // Four 32-bit joint slots per vertex, the 16 bytes that meshDict reads as jointIndices; only the
  // first slot names a joint.
  const uint32_t joints[4][4] = {{1, tarvi::kJointIndexNone, tarvi::kJointIndexNone, tarvi::kJointIndexNone},
                                 {1, tarvi::kJointIndexNone, tarvi::kJointIndexNone, tarvi::kJointIndexNone},
                                 {1, tarvi::kJointIndexNone, tarvi::kJointIndexNone, tarvi::kJointIndexNone},
                                 {1, tarvi::kJointIndexNone, tarvi::kJointIndexNone, tarvi::kJointIndexNone}};
  // Each vertex has weight 1 on its first slot and 0 on the unused ones.
  const float weights[4][4] = {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}};
  // Two triangles, (0, 1, 2) and (0, 2, 3), split the quad along its diagonal from vertex 0 to
  // vertex 2.
  const uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
  // Every attribute is given for all four vertices.
  if (!figure.SetMeshVertices(0, positions, 4, tarvi::AttributePosition, 0, 4)
      || !figure.SetMeshVertices(0, normals, 4, tarvi::AttributeNormal, 0, 4)
      || !figure.SetMeshVertices(0, uvs, 4, tarvi::AttributeTexcoord0, 0, 4)
      || !figure.SetMeshVertices(0, weights, 4, tarvi::AttributeWeights, 0, 4)
      || !figure.SetMeshVertices(0, joints, 4, tarvi::AttributeIndices, 0, 4)
      || !figure.SetMeshIndices(0, 0, indices, 2, 2, 4)) {
    return false;
  }
  // A default-constructed joint is used as the root's base pose.
  tarvi::Joint root;
  tarvi::Joint arm;
  arm.translation = tarvi::Vec<3>(0.0f, 2.0f, 0.0f);
  // 1.5707964 radians is a quarter turn about z.
  arm.rotation = tarvi::Quat::RotationZ(1.5707964f);
  // A 3x4 row-major matrix with an identity rotation and -2 in its y translation, the opposite of
  // the arm's (0, 2, 0) offset.
  const float arm_inverse_bind[12] = {1, 0, 0, 0, 0, 1, 0, -2, 0, 0, 1, 0};
  // The root's parent is -1 and the arm's parent is joint 0; the arm's index 1 is the joint that
  // the vertices are bound to.
  if (!figure.AddJoint(-1, root, false, "root") || !figure.AddJoint(0, arm, true, "arm")
      || !figure.SetInverseBindMatrix(1, arm_inverse_bind)) {
    return false;
  }
  // The loaders append animations, lights and cameras to the lists directly.
  auto walk = std::make_unique<tarvi::EditableAnimation>();
  walk->endTime = 1.0f;
  walk->period = 1.0f / 30.0f;
  // 31 frames at 1/30 s cover 0 to 1 s: 30 intervals plus the final frame.
  walk->numFrames = 31;
  // One track per joint; the tracks are left empty.
  walk->jointTracks.resize(2);
  figure.animations.push_back(std::move(walk));
  figure.animationNames.emplace_back("walk");
  // Value-initialised, so the light type stays 0 (a point light in the lights() docstring), and
  // any field not set below stays zero.
  tarvi::FigureLight light{};
  light.nodeNameHash = tarvi::NameHash("lamp");
  light.marker = 2;
  light.color[0] = light.color[1] = light.color[2] = 1.0f;
  light.intensity = 2.0f;
  light.range = 10.0f;
  figure.lights.push_back(light);
  // Value-initialised, so orthographic stays 0 and cameras() reports it as False.
  tarvi::FigureCamera camera{};
  camera.nodeNameHash = tarvi::NameHash("eye");
  camera.fieldOfView = 45.0f;
  camera.minusOne0 = camera.minusOne1 = -1.0f;
  camera.nearClip = 0.1f;
  camera.farClip = 100.0f;
  camera.aspectFieldOfView = 60.0f;
  figure.cameras.push_back(camera);
  return true;
}

}  // namespace

// The test hook fills an empty editableFigure with a known model so that the readers above can be
// checked against fixed values.
PyObject* testFillFigure(PyObject* module, PyObject* args) noexcept {
  PyObject* object = nullptr;
  int circular = 0;
  // The type is fetched from the module at call time so that "O!" can check the argument against
  // it; this reference is dropped on return.
  const PyRef type(PyObject_GetAttrString(module, "editableFigure"));
  if (!type) return nullptr;
  // "O!" raises TypeError for an object that is not an editableFigure; the optional "p" flag asks
  // for a circular skeleton.
  if (!PyArg_ParseTuple(args, "O!|p", reinterpret_cast<PyTypeObject*>(type.get()), &object, &circular)) {
    return nullptr;
  }
  return guarded([&] {
    tarviEditableFigure& figure = *figureOf(object);
    // Filling assumes material, mesh and joint indices start at 0, so a figure that already holds
    // any of them is refused.
    if (figure.NumMeshes() != 0 || figure.NumMaterials() != 0 || figure.NumJoints() != 0) {
      PyErr_SetString(PyExc_ValueError, "the figure is not empty");
      return PyRef();
    }
    if (!fillFigure(figure)) {
      PyErr_SetString(PyExc_RuntimeError, "a mutator refused the test model");
      return PyRef();
    }
    // Each joint the other's parent: a skeleton that cannot be compiled.
    if (circular != 0) figure.skeleton->parents = {1, 0};
    // With circular set, the parents become {1, 0} after filling, each joint the other's parent;
    // skeletonBlob then returns None.
    return PyRef::fromBorrowed(Py_None);
  });
}

// The table ends with the null sentinel entry; the last six methods come from figure_posing.h.
PyMethodDef g_editable_figure_methods[] = {
    {"meshNames", meshNames, METH_NOARGS, "meshNames(): the mesh names, in mesh order."},
    {"materialNames", materialNames, METH_NOARGS, "materialNames(): the material names, in material order."},
    {"animationNames", animationNames, METH_NOARGS,
     "animationNames(): the animation names, in animation order."},
    {"meshCount", meshCount, METH_NOARGS, "meshCount(): the number of meshes."},
    {"materialCount", materialCount, METH_NOARGS, "materialCount(): the number of materials."},
    {"jointCount", jointCount, METH_NOARGS, "jointCount(): the number of skeleton joints."},
    {"mesh", mesh, METH_VARARGS,
     "mesh(i): name, hashes, attributes (name, id, normalised, components, GL type, offset in words), stride "
     "in "
     "words, vertex and triangle counts, index size, vertices, indices and joint indices as bytes."},
    {"material", material, METH_VARARGS,
     "material(i): name, descriptor words, shader name, flags, pass, spare count, record size, parameters "
     "(name hash, type, value) and render states (id, values)."},
    {"textureSources", textureSources, METH_NOARGS,
     "textureSources(): path, normal-map and repeat-wrap flags."},
    {"joints", joints, METH_NOARGS,
     "joints(): per joint its name, name hash, parent (-1 root), base-pose rotation, translation and scale, "
     "and "
     "its no-scale-compensation flag."},
    {"userChannels", userChannels, METH_NOARGS,
     "userChannels(): per skeleton user channel (animated material parameter, light or camera attribute, "
     "morph weight) its node name hash, channel name hash and two flag bytes."},
    {"skeletonBlob", skeletonBlob, METH_NOARGS,
     "skeletonBlob(): the compiled skeleton (header, hierarchy in groups of four, base pose, parents, flags, "
     "name hashes) as bytes, or None without a skeleton or while it cannot be compiled."},
    {"animationBlock", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(animationBlock)),
     METH_VARARGS | METH_KEYWORDS,
     "animationBlock(name=None): the compiled animation block of the animation called name (None: the base "
     "animation) as bytes, after compiling the figure's changed animations; None when the figure has no such "
     "animation or it did not compile."},
    {"inverseBindMatrices", inverseBindMatrices, METH_NOARGS,
     "inverseBindMatrices(): one 3x4 row-major matrix (12 floats) per joint."},
    {"animations", animations, METH_NOARGS,
     "animations(): name, frame count, period and times in seconds, track counts, and the user-channel "
     "tracks (node and channel name hashes, weight, (time, value) keys)."},
    {"baseAnimation", baseAnimation, METH_NOARGS,
     "baseAnimation(): the base animation as animations() gives one, or None."},
    {"lights", lights, METH_NOARGS,
     "lights(): node name hash, type (0 point, 1 spot, 2 ambient), colours, range."},
    {"cameras", cameras, METH_NOARGS,
     "cameras(): node name hash, field of view, clip distances, projection."},
    {"bindAnimation", bindAnimation, METH_VARARGS,
     "bindAnimation(slot, name): binds the compiled animation called name (one of animationNames(), or "
     "\".BaseAnime\") to animator slot 0-6; None empties the slot."},
    {"setAnimationTime", setAnimationTime, METH_VARARGS,
     "setAnimationTime(slot, seconds): the time at which the slot's animation is evaluated."},
    {"setBlendingWeight", setBlendingWeight, METH_VARARGS,
     "setBlendingWeight(index, w): weight 0, 1 or 2, lerping the layers of slots 1/2, 3/4 or 5/6."},
    {"pose", pose, METH_NOARGS,
     "pose(): the posed world matrix of each joint, 3x4 row-major (three rows of four floats)."},
    {"joint", joint, METH_VARARGS,
     "joint(index, space='world'): rotation, translation and scale of a joint in space 'world', 'local' or "
     "'base'."},
    {"skinningMatrices", skinningMatrices, METH_NOARGS,
     "skinningMatrices(): per joint, the posed world matrix times its inverse-bind matrix (three rows of "
     "four)."},
    {nullptr, nullptr, 0, nullptr},
};
