// oruCore.renderFigure: draws an editable figure off screen through the engine's render context and
// returns the pixels.
#include "host/oruCore/figure_render.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/engine_log.h"
#include "base/math_types.h"
#include "host/oruCore/editable_figure_object.h"
#include "host/oruCore/py_ref.h"
#include "platform/gl/egl_context.h"
#include "platform/gl/gl_enums.h"
#include "platform/gl/offscreen_target.h"
#include "platform/image/image_file.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/render/tarviResourceCreator.h"
#include "trvcore/render/tarviTexture.h"
#include "trvcore/resource/tarviResourceManager.h"

namespace {

constexpr int kMaxSide = 4096;

// The last "CreateGLContext : ..." line the engine logged while the context was being made.
std::string g_context_failure;

int keepContextFailure(const char* line) {
  constexpr char kPrefix[] = "CreateGLContext : ";
  if (std::strncmp(line, kPrefix, sizeof(kPrefix) - 1) == 0) {
    g_context_failure = line + sizeof(kPrefix) - 1;
    while (!g_context_failure.empty()
           && (g_context_failure.back() == '\n' || g_context_failure.back() == '\r')) {
      g_context_failure.pop_back();
    }
  }
  return 0;
}

// The render context with a current OpenGL context, made on the first call; false with RuntimeError
// pending when none can be had.
bool glReady() {
  static int device = 0;  // any handle but null and -1 asks for a context
  static bool made = false;
  if (!made) {
    tarvi::tarviResourceManager::Create();  // shaders are built on its build thread
    tarvi::tarviRenderContext* context = tarvi::tarviRenderContext::CreateInstance(nullptr);
    if (context == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    g_context_failure.clear();
    tarvi::SetEngineLogLineCallback(keepContextFailure);
    made = context->CreateGLContext(&device);
    tarvi::SetEngineLogLineCallback(nullptr);
    if (!made) {
      PyErr_Format(PyExc_RuntimeError, "no OpenGL context can be made: %s",
                   g_context_failure.empty() ? "unknown reason" : g_context_failure.c_str());
      return false;
    }
  }
  if (!tarvi::gl::IsReady()) {
    PyErr_SetString(PyExc_RuntimeError, "the OpenGL context is current on another thread");
    return false;
  }
  return true;
}

// The 16 numbers of matrix; false with ValueError or TypeError pending otherwise.
bool readMatrix(PyObject* matrix, float (&out)[16]) {
  const PyRef items(PySequence_Fast(matrix, "viewProjection must be a sequence of 16 numbers"));
  if (!items) return false;
  if (PySequence_Fast_GET_SIZE(items.get()) != 16) {
    PyErr_Format(PyExc_ValueError, "viewProjection holds %zd values, not 16",
                 PySequence_Fast_GET_SIZE(items.get()));
    return false;
  }
  for (Py_ssize_t i = 0; i < 16; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!PyNumber_Check(item) || PyBool_Check(item) || PyComplex_Check(item)) {
      PyErr_Format(PyExc_ValueError, "viewProjection value %zd is not a number", i);
      return false;
    }
    const double value = PyFloat_AsDouble(item);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out[i] = static_cast<float>(value);
  }
  return true;
}

// Slot 0's animator and its time, as the caller left them.
struct SlotZero {
  tarvi::tarviAnimator* animator = nullptr;
  float time = 0.0f;
};

// Compiles the figure's new or changed animations (a base animation compiled for the first time takes slot
// 0, as the engine binds it), then poses the figure with slot 0, when bound, at seconds. Returns slot 0 as
// it was before its time was set.
SlotZero poseAt(tarvi::tarviEditableFigure& figure, double seconds) {
  figure.UpdateAnimationInfo();
  SlotZero caller{figure.GetBindedAnimator(tarvi::AnimatorSlotBase), 0.0f};
  if (caller.animator != nullptr) {
    caller.time = caller.animator->time;
    caller.animator->time = static_cast<float>(seconds);
  }
  figure.ResetState(tarvi::PoseValid);
  figure.Pose();
  return caller;
}

// Slot 0's time back to the caller's, and the pose with it.
void restorePose(tarvi::tarviEditableFigure& figure, const SlotZero& caller) {
  if (caller.animator == nullptr) return;
  caller.animator->time = caller.time;
  figure.ResetState(tarvi::PoseValid);
  figure.Pose();
}

// The texture of the image file at path, decoded with the engine's image reader into an RGBA8 texture
// registered under path: the registered one when there is one. Without a reference of the caller's: the one
// the registry gives a new texture is handed over with it (*made true). Null, logged once per path, when
// the file cannot be found or decoded.
tarvi::tarviResource* textureOf(const std::string& path, bool* made) {
  static std::set<std::string> unreadable;  // logged already
  *made = false;
  tarvi::tarviResourceManager* manager = tarvi::tarviResourceManager::Instance();
  if (manager == nullptr || unreadable.count(path) != 0) return nullptr;
  if (tarvi::tarviResource* found = manager->FindResource(path.c_str(), tarvi::ResourceTypeTexture, 1)) {
    return found;
  }
  tarvi::DecodedPixels pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;
  std::string error;
  if (!tarvi::readImage8(path.c_str(), &pixels, &width, &height, &channels, &error)) {
    unreadable.insert(path);
    tarvi::EngineLog("renderFigure : texture %s cannot be read, drawn white: %s\n", path.c_str(),
                     error.c_str());
    return nullptr;
  }
  tarvi::tarviTexture* texture = tarvi::tarviResourceCreator::Instance()->CreateTexture(
      path.c_str(), pixels.get(), width, height, tarvi::kGlRgba, false);
  if (texture == nullptr) {
    unreadable.insert(path);
    tarvi::EngineLog("renderFigure : texture %s cannot be made, drawn white\n", path.c_str());
    return nullptr;
  }
  *made = true;
  return texture;
}

// Gives every sampler of the figure's materials that holds no texture the texture of the source it names,
// resolved against folder; the figure holds one reference on each, dropped when it is cleared or destroyed.
void resolveTextures(tarvi::tarviEditableFigure& figure, const std::string& folder) {
  for (int k = 0; k < figure.NumMaterials(); ++k) {
    tarvi::FigureMaterial* material = figure.materials[static_cast<std::size_t>(k)];
    if (material == nullptr) continue;
    for (int i = 0; i < material->numParams; ++i) {
      const tarvi::FigureMaterialParam& entry = material->Entries()[i];
      if (entry.type != tarvi::MaterialParamSampler || entry.value.sampler.texture != nullptr) continue;
      const uint32_t source = entry.value.sampler.textureSourceIndex;
      if (source >= figure.textureSources.size()) continue;
      const char* relative = figure.textureSources[source].path;
      if (relative[0] == '\0') continue;
      const std::string path = (std::filesystem::path(folder) / relative).lexically_normal().string();
      bool made = false;
      tarvi::tarviResource* texture = textureOf(path, &made);
      if (texture == nullptr) continue;
      tarvi::SamplerValue value = entry.value.sampler;
      value.texture = texture;
      figure.SetMaterialParam(k, entry.nameHash, &value, tarvi::MaterialParamSampler);  // takes a reference
      if (made) texture->DecReference();  // the registry's, handed over: the figure's is the one left
    }
  }
}

void setContextMatrix(tarvi::tarviRenderContext& context, const char* name, tarvi::Mat<4, 4>& field,
                      const float (&values)[16]) {
  std::memcpy(field.P(), values, sizeof(values));
  if (const tarvi::RenderParameter* row = tarvi::tarviRenderContext::FindParameter(name)) {
    context.SetParameterValue(row->id, values);
  }
}

}  // namespace

PyObject* renderFigure(PyObject* module, PyObject* args, PyObject* kwargs) noexcept {
  static const char* keywords[] = {"figure", "width",         "height", "viewProjection",
                                   "time",   "textureFolder", nullptr};
  PyObject* figure_object = nullptr;
  int width = 0;
  int height = 0;
  PyObject* matrix_object = nullptr;
  double seconds = 0.0;
  PyObject* folder_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OiiO|dO:renderFigure", const_cast<char**>(keywords),
                                   &figure_object, &width, &height, &matrix_object, &seconds,
                                   &folder_object)) {
    return nullptr;
  }
  std::string folder = ".";
  if (folder_object != nullptr && folder_object != Py_None) {
    PyObject* encoded = nullptr;  // a str or path-like object as file-system bytes
    if (PyUnicode_FSConverter(folder_object, &encoded) == 0) return nullptr;
    const PyRef owned(encoded);
    folder = PyBytes_AS_STRING(encoded);
  }
  const PyRef figure_type(PyObject_GetAttrString(module, "editableFigure"));
  if (!figure_type) return nullptr;
  const int is_figure = PyObject_IsInstance(figure_object, figure_type.get());
  if (is_figure < 0) return nullptr;
  if (is_figure == 0) {
    PyErr_Format(PyExc_TypeError, "renderFigure draws an oruCore.editableFigure, not %s",
                 Py_TYPE(figure_object)->tp_name);
    return nullptr;
  }
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) {
    PyErr_Format(PyExc_ValueError, "the image size %d x %d is outside 1-%d", width, height, kMaxSide);
    return nullptr;
  }
  float view_projection[16];
  if (!readMatrix(matrix_object, view_projection) || !glReady()) return nullptr;

  tarvi::tarviEditableFigure& figure = *reinterpret_cast<EditableFigureObject*>(figure_object)->figure;
  tarvi::tarviRenderContext& context = *tarvi::tarviRenderContext::Instance();
  // Slot 0's time is put back however the drawing ends.
  struct Restore {
    tarvi::tarviEditableFigure& figure;
    SlotZero caller;
    ~Restore() { restorePose(figure, caller); }
  };
  try {
    std::vector<uint8_t> pixels;
    resolveTextures(figure, folder);
    const Restore restore{figure, poseAt(figure, seconds)};
    {
      tarvi::gl::OffscreenTarget target(width, height, true);
      if (!target.Complete()) {
        PyErr_SetString(PyExc_RuntimeError, "the off-screen framebuffer is not complete");
        return nullptr;
      }
      const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
      setContextMatrix(context, "ViewProj", context.GetViewProjectionMatrix(), view_projection);
      setContextMatrix(context, "World", context.GetWorldMatrix(), identity);
      setContextMatrix(context, "WorldInverse", context.GetWorldInverseMatrix(), identity);
      const uint32_t pass = context.GetCurrentPassFilter();
      for (uint32_t drawn : {tarvi::kMaterialPassOpaque, tarvi::kMaterialPassTransparent}) {
        context.SetCurrentPassFilter(drawn);
        figure.Render();
      }
      context.SetCurrentPassFilter(pass);
      // The states the figure changed go back to their defaults.
      tarvi::tarviRenderContext::ClearRenderStateSet();
      tarvi::tarviRenderContext::FlushRenderStates();
      pixels = target.Pixels();
    }
    // OpenGL's rows run from the bottom; the image's from the top.
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    PyRef image(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(pixels.size())));
    if (!image) return nullptr;
    char* out = PyBytes_AS_STRING(image.get());
    for (int y = 0; y < height; ++y) {
      std::memcpy(out + static_cast<std::size_t>(y) * row,
                  pixels.data() + static_cast<std::size_t>(height - 1 - y) * row, row);
    }
    return image.release();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}
