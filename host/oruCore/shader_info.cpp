// oruCore.shader: a shader resource's sources and lists as Python values.
#include "host/oruCore/shader_info.h"

#include <cstddef>
#include <cstring>

#include "host/oruCore/py_ref.h"
#include "host/oruCore/py_values.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/render/tarviResourceCreator.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/tarviShaderDescriptor.h"

namespace {

using namespace py_values;

// A descriptor name: 1 to 64 hexadecimal digits (the text ToHexString writes, in either case).
bool isDescriptorName(const char* name) {
  // strlen is safe on name because the "s" format below yields a NUL-terminated string and refuses
  // a str holding a NUL.
  const std::size_t length = std::strlen(name);
  // An empty name or one over 64 characters is refused; "0A3f" passes, while "0x1F" fails on the
  // 'x'.
  if (length == 0 || length > 64) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Whether p was given a texture unit: a sampler2D, or a sampler of another type (samplerCube) that the
// render parameter table names as a sampler.
bool hasUnit(const tarvi::ShaderParameter& p) {
  // A sampler2D always has a unit; any other type needs the render parameter table to call it a
  // sampler.
  if (p.type == tarvi::ShaderUniformSampler) return true;
  return p.renderParameter != nullptr && p.renderParameter->Type() == tarvi::RenderParamSampler;
}

PyRef parameterDict(const tarvi::ShaderParameter& p) {
  // "N" below steals the reference, so None is taken as a new reference rather than passed
  // borrowed.
  PyRef unit = hasUnit(p) ? PyRef(PyLong_FromLong(p.value.sampler.unit)) : PyRef::fromBorrowed(Py_None);
  return PyRef(Py_BuildValue("{s:s,s:k,s:N}", "name", p.name, "type", static_cast<unsigned long>(p.type),
                             "unit", unit.release()));
}

PyRef parameterList(const tarvi::ShaderParameter* params, int count) {
  // The first parameter whose dict fails empties the whole list, leaving the Python error pending.
  return listOf(static_cast<std::size_t>(count), [&](std::size_t i) { return parameterDict(params[i]); });
}

PyRef sourceText(const char* text, int32_t length) {
  // "replace" turns invalid UTF-8 in a source into U+FFFD rather than failing the call.
  return PyRef(PyUnicode_DecodeUTF8(text, length, "replace"));
}

}  // namespace

PyObject* shaderInfo(PyObject*, PyObject* args) noexcept {
  const char* name = nullptr;
  if (!PyArg_ParseTuple(args, "s", &name)) return nullptr;
  // The name is checked before the engine parses it, so SetFromHexString only ever sees 1 to 64
  // hexadecimal digits.
  if (!isDescriptorName(name)) {
    return PyErr_Format(PyExc_ValueError, "'%s' is not a shader name (1 to 64 hexadecimal digits)", name);
  }
  return guarded([&] {
    tarvi::tarviShaderDescriptor descriptor;
    descriptor.SetFromHexString(name);
    tarvi::tarviResourceManager::Create();  // the build runs on its build thread
    tarvi::tarviShader* shader = tarvi::tarviResourceCreator::Instance()->CreateShader(descriptor);
    // PyErr_NoMemory returns null, so this PyRef is empty and guarded passes the MemoryError on.
    if (shader == nullptr) return PyRef(PyErr_NoMemory());
    bool built = false;
    // The GIL is released while the build thread works, so no Python API may be called until it is
    // taken back.
    Py_BEGIN_ALLOW_THREADS;
    built = shader->WaitBuild();
    Py_END_ALLOW_THREADS;
    if (!built) {
      // The engine's code is shown in hex, e.g. code 7 gives "error 0x7".
      PyErr_Format(PyExc_ValueError, "shader %s does not build (error 0x%x)", name,
                   static_cast<unsigned>(shader->GetErrorCode()));
      return PyRef();
    }
    int globals = 0, locals = 0, inputs = 0;
    const tarvi::ShaderParameter* global_params = shader->GetGlobalParameters(&globals);
    const tarvi::ShaderParameter* local_params = shader->GetLocalParameters(&locals);
    const uint32_t* ids = shader->GetShaderAttributes(&inputs);
    // An attribute id without a name gives "Unknown".
    PyRef attributes = listOf(static_cast<std::size_t>(inputs), [&](std::size_t i) {
      const char* input = tarvi::AttributeName(static_cast<int>(ids[i]));
      return PyRef(PyUnicode_FromString(input != nullptr ? input : "Unknown"));
    });
    PyRef dict(PyDict_New());
    // The chain stops at the first failed step, and the dict is dropped when it goes out of scope.
    if (!dict
        || !setItem(dict.get(), "vertexSource",
                    sourceText(shader->VertexSource(), shader->VertexSourceLength()))
        || !setItem(dict.get(), "fragmentSource",
                    sourceText(shader->FragmentSource(), shader->FragmentSourceLength()))
        || !setItem(dict.get(), "globals", parameterList(global_params, globals))
        || !setItem(dict.get(), "locals", parameterList(local_params, locals))
        || !setItem(dict.get(), "attributes", attributes)) {
      return PyRef();
    }
    return dict;
  });
}
