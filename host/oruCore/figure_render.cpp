// oruCore.renderFigure: parses the arguments and draws through the host's figure preview
// (figure_preview.h), raising what it reports.
#include "host/oruCore/figure_render.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "host/oruCore/editable_figure_object.h"
#include "host/oruCore/figure_preview.h"
#include "host/oruCore/py_path.h"
#include "host/oruCore/py_ref.h"

namespace {

// The 16 numbers of matrix; false with ValueError or TypeError pending otherwise.
bool readMatrix(PyObject* matrix, float (&out)[16]) {
  // PySequence_Fast hands back a list or tuple itself, or a new list built from any other
  // iterable; an object that cannot be iterated raises TypeError carrying the message given here.
  const PyRef items(PySequence_Fast(matrix, "viewProjection must be a sequence of 16 numbers"));
  if (!items) return false;
  if (PySequence_Fast_GET_SIZE(items.get()) != 16) {
    PyErr_Format(PyExc_ValueError, "viewProjection holds %zd values, not 16",
                 PySequence_Fast_GET_SIZE(items.get()));
    return false;
  }
  for (Py_ssize_t i = 0; i < 16; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    // Booleans and complex numbers pass PyNumber_Check but are refused here: True would otherwise
    // be read as 1.0, and a complex number has no float value.
    if (!PyNumber_Check(item) || PyBool_Check(item) || PyComplex_Check(item)) {
      PyErr_Format(PyExc_ValueError, "viewProjection value %zd is not a number", i);
      return false;
    }
    const double value = PyFloat_AsDouble(item);
    // A result of -1.0 is also a valid matrix entry, so only a pending error marks a failed
    // conversion, such as a __float__ method that raises.
    if (value == -1.0 && PyErr_Occurred()) return false;
    out[i] = static_cast<float>(value);
  }
  return true;
}

// An image side: any integer (TypeError for another object); one past the range of an int reads as 0,
// which is outside every size, so that it is refused as the others are.
bool readSide(PyObject* side, int* out) {
  const PyRef index(PyNumber_Index(side));
  if (!index) return false;
  int overflow = 0;
  // For 2**70, overflow is set to 1 and value is -1 with no error pending. For 2**40, value fits a
  // long long but exceeds INT_MAX. Both are stored as 0, which the size check in renderFigure then
  // refuses.
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred() != nullptr) return false;
  *out = overflow == 0 && value >= INT_MIN && value <= INT_MAX ? static_cast<int>(value) : 0;
  return true;
}

// The preview's destination: a new bytes object of the image's size, kept in *user (null, with the error
// pending, when none can be made).
uint8_t* newImageBytes(std::size_t bytes, void* user) {
  PyRef& image = *static_cast<PyRef*>(user);
  // Assigning to the PyRef drops any earlier bytes object it held. The buffer is left
  // uninitialised, because the preview writes every row into it.
  image = PyRef(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes)));
  return image ? reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(image.get())) : nullptr;
}

}  // namespace

PyObject* renderFigure(PyObject* module, PyObject* args, PyObject* kwargs) noexcept {
  static const char* keywords[] = {"figure", "width",         "height", "viewProjection",
                                   "time",   "textureFolder", nullptr};
  PyObject* figure_object = nullptr;
  tarvi::FigurePreviewRequest request;
  PyObject* width_object = nullptr;
  PyObject* height_object = nullptr;
  PyObject* matrix_object = nullptr;
  PyPath folder;  // None or absent: the default
  // The four required arguments are taken as raw objects, so the checks below raise their own
  // errors. time accepts anything that converts to a float, and textureFolder accepts None or
  // absence as the default.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|dO&:renderFigure", const_cast<char**>(keywords),
                                   &figure_object, &width_object, &height_object, &matrix_object,
                                   &request.time, PyPath::convertOptional, &folder)) {
    return nullptr;
  }
  try {
    // Copying the path into std::string can throw, and this function is noexcept, so bad_alloc
    // becomes MemoryError here.
    if (folder.c_str() != nullptr) request.textureFolder = folder.c_str();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  // The type is fetched from the module on each call, so instances of subclasses pass too. The
  // reinterpret_cast of figure_object further down depends on this instance check.
  const PyRef figure_type(PyObject_GetAttrString(module, "editableFigure"));
  if (!figure_type) return nullptr;
  const int is_figure = PyObject_IsInstance(figure_object, figure_type.get());
  if (is_figure < 0) return nullptr;
  if (is_figure == 0) {
    PyErr_Format(PyExc_TypeError, "renderFigure draws an oruCore.editableFigure, not %s",
                 Py_TYPE(figure_object)->tp_name);
    return nullptr;
  }
  if (!readSide(width_object, &request.width) || !readSide(height_object, &request.height)) return nullptr;
  const int width = request.width;
  const int height = request.height;
  if (width < 1 || width > tarvi::kFigurePreviewMaxSide || height < 1
      || height > tarvi::kFigurePreviewMaxSide) {
    // %S prints the objects the caller passed, so a side too large for an int appears as written
    // rather than as the 0 it was read as.
    PyErr_Format(PyExc_ValueError, "the image size %S x %S is outside 1-%d", width_object, height_object,
                 tarvi::kFigurePreviewMaxSide);
    return nullptr;
  }
  if (!readMatrix(matrix_object, request.viewProjection)) return nullptr;

  tarvi::tarviEditableFigure& figure = *reinterpret_cast<EditableFigureObject*>(figure_object)->figure;
  // image receives the bytes object through the user pointer; on every result other than kDrawn
  // the PyRef drops it.
  PyRef image;
  std::string reason;
  // reason is only read for kNoContext, where an empty string means the engine logged no cause.
  switch (tarvi::RenderFigurePreview(figure, request, newImageBytes, &image, &reason)) {
    case tarvi::FigurePreviewResult::kDrawn:
      return image.release();
    case tarvi::FigurePreviewResult::kBadSize:  // refused above
      PyErr_Format(PyExc_ValueError, "the image size %d x %d is outside 1-%d", width, height,
                   tarvi::kFigurePreviewMaxSide);
      return nullptr;
    case tarvi::FigurePreviewResult::kNoMemory:
      return PyErr_NoMemory();
    case tarvi::FigurePreviewResult::kNoContext:
      PyErr_Format(PyExc_RuntimeError, "no OpenGL context can be made: %s",
                   reason.empty() ? "unknown reason" : reason.c_str());
      return nullptr;
    case tarvi::FigurePreviewResult::kContextElsewhere:
      PyErr_SetString(PyExc_RuntimeError, "the OpenGL context is current on another thread");
      return nullptr;
    case tarvi::FigurePreviewResult::kTargetIncomplete:
      PyErr_SetString(PyExc_RuntimeError, "the off-screen framebuffer is not complete");
      return nullptr;
    case tarvi::FigurePreviewResult::kNoDestination:
      return nullptr;  // the bytes object's error is pending
  }
  return nullptr;
}

PyObject* testPreviewTextures(PyObject* /*module*/, PyObject* /*unused*/) noexcept {
  // The count first drops the recorded names whose textures the registry no longer holds, so
  // released textures are not counted.
  return PyLong_FromSize_t(tarvi::FigurePreviewTextureCount());
}
