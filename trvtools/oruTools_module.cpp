// The _oruTools extension module: seven functions that load scenes into editable figures, convert
// textures, report alpha and pack folders.
#include <Python.h>

#include <climits>
#include <exception>
#include <string>

#include "base/engine_log.h"
#include "base/path_utils.h"
#include "base/tarviTime.h"
#include "host/oruCore/editable_figure_object.h"
#include "host/oruCore/module_api.h"
#include "host/oruCore/py_path.h"
#include "host/oruCore/py_ref.h"
#include "platform/os/interrupt_check.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/folder_packer.h"
#include "trvtools/tarviImageConv.h"
#include "trvtools/tarviSceneLoader.h"

namespace {

using tarvi::tarviEditableFigure;
using tarvi::tarviFigureExportConfigManager;

// The host module's figure type, fetched at start-up and held for the life of the process.
PyObject* g_editable_figure_type = nullptr;

// Longest output path the file system accepts, terminating NUL included.
constexpr size_t kMaxOutputPath = PATH_MAX;

// One docstring line per source line.
// clang-format off
#define TRV_LOAD_DOC(title, call, path_line)                          \
  title "\n"                                                          \
  "\n"                                                                \
  "oruTools." call "(filePath, editableFigure, options)\n"            \
  "\n"                                                                \
  "Parameters\n"                                                      \
  "----------\n"                                                      \
  "    filePath : string\n"                                           \
  "        " path_line "\n"                                           \
  "    editableFigure : oruCore.editableFigure\n"                     \
  "        The editableFigure object to which the Collada file is read\n" \
  "    options : dict\n"                                              \
  "        Various options to specify when converting data\t\n"       \
  "            {BASE_SCALE:1.0,\t\n"                                  \
  "             EXPORT_NAMES:1,\t\n"                                  \
  "             TRIANGLE_STRIP:1,\t\n"                                \
  "             INHERIT_JOINT_NAME:1,\t\n"                            \
  "             CLOP_JOINT:1,\t\n"                                    \
  "             GEN_MIPMAP:1,\t\n"                                    \
  "             KILL_MIPMAP:1,\t\n"                                   \
  "             FREEZE_GEOMETORY:1,\t\n"                              \
  "             COMPUTE_PERIOD:1}\n"
// clang-format on

constexpr const char kLoadModelDoc[] =
    TRV_LOAD_DOC("Import 3D model scene to editableFigure", "loadModel", "dae or fbx file path to read");
constexpr const char kLoadAnimationDoc[] = TRV_LOAD_DOC("Import 3D animation scene to editableFigure",
                                                        "loadAnimation", "dae or fbx file path to read");
constexpr const char kLoadColladaDoc[] =
    TRV_LOAD_DOC("Load collada file to editableFigure", "loadCollada", "collada file path to read");
#undef TRV_LOAD_DOC

// Fills the export option table from an options dictionary: every option byte is reset to unset, then
// each entry with a string key is stored by its value's kind. An entry whose key or value cannot be
// converted (bad UTF-8, an integer outside a C long) is skipped and its error cleared, so no exception is
// left pending.
void ReadOptionsDict(PyObject* options) {
  tarviFigureExportConfigManager& config = tarviFigureExportConfigManager::Instance();
  config.Reset();
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(options, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) continue;
    const char* name = PyUnicode_AsUTF8AndSize(key, nullptr);
    if (name == nullptr) {
      PyErr_Clear();
      continue;
    }
    if (PyLong_Check(value)) {
      int overflow = 0;
      const long number = PyLong_AsLongAndOverflow(value, &overflow);
      if (overflow != 0 || (number == -1 && PyErr_Occurred() != nullptr)) {
        PyErr_Clear();
        continue;
      }
      config.SetOption(name, number);
    } else if (PyFloat_Check(value)) {
      config.SetBaseScale(name, static_cast<float>(PyFloat_AsDouble(value)));
    } else if (PyUnicode_Check(value)) {
      const char* word = PyUnicode_AsUTF8AndSize(value, nullptr);
      if (word == nullptr) {
        PyErr_Clear();
        continue;
      }
      config.SetOptionWord(name, word);
    }
  }
}

enum class LoadRoad { SceneModel, SceneAnimation, ColladaModel, ColladaAnimation };

bool runLoad(LoadRoad road, const char* path, tarviEditableFigure* figure, std::string* out_error) {
  switch (road) {
    case LoadRoad::SceneModel: {
      tarvi::tarviSceneLoader loader;
      return loader.LoadModel(path, figure, out_error);
    }
    case LoadRoad::SceneAnimation: {
      tarvi::tarviSceneLoader loader;
      return loader.LoadAnimation(path, figure, out_error);
    }
    case LoadRoad::ColladaModel: {
      tarvi::tarviColladaLoader loader;
      return loader.LoadCollada(path, figure, out_error);
    }
    case LoadRoad::ColladaAnimation: {
      tarvi::tarviColladaLoader loader;
      return loader.LoadColladaAnimation(path, figure, out_error);
    }
  }
  return false;
}

// The shared body of the four load functions.
PyObject* loadInto(LoadRoad road, const char* type_error, PyObject* args, PyObject* kwargs) noexcept {
  static const char* keywords[] = {"filePath", "editableFigure", "options", nullptr};
  PyPath path_argument;
  PyObject* figure_object = nullptr;
  PyObject* options = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O|O", const_cast<char**>(keywords), PyPath::convert,
                                   &path_argument, &figure_object, &options)) {
    return nullptr;
  }
  const char* path = path_argument.c_str();
  if (reinterpret_cast<PyObject*>(Py_TYPE(figure_object)) != g_editable_figure_type) {
    PyErr_SetString(PyExc_TypeError, type_error);
    return nullptr;
  }
  if (options != nullptr && PyDict_Check(options)) ReadOptionsDict(options);

  tarviEditableFigure* figure = reinterpret_cast<EditableFigureObject*>(figure_object)->figure;
  bool loaded = false;
  std::string reason;
  try {
    loaded = runLoad(road, path, figure, &reason);
  } catch (...) {
    loaded = false;  // a loader that runs out of memory has failed like any other
  }
  if (PyErr_Occurred() != nullptr) return nullptr;  // an interrupt between the load's stages
  if (!loaded) {
    // The reason, when the road gives one, as its own line; the fixed line last.
    if (!reason.empty()) tarvi::EngineLog("%s\n", reason.c_str());
    tarvi::EngineLog("Failed to load %s", path);
  }
  Py_RETURN_NONE;
}

constexpr const char kLoadModelTypeError[] =
    "Argument of loadModel must be (string, editableFigure (options)).";
constexpr const char kLoadColladaTypeError[] =
    "Argument of loadCollada must be (string, editableFigure (options)).";

PyObject* loadModel(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return loadInto(LoadRoad::SceneModel, kLoadModelTypeError, args, kwargs);
}
PyObject* loadAnimation(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return loadInto(LoadRoad::SceneAnimation, kLoadColladaTypeError, args, kwargs);
}
PyObject* loadCollada(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return loadInto(LoadRoad::ColladaModel, kLoadColladaTypeError, args, kwargs);
}
PyObject* loadColladaAnimation(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return loadInto(LoadRoad::ColladaAnimation, kLoadColladaTypeError, args, kwargs);
}

PyObject* convertTextureToPlatform(PyObject*, PyObject* args) noexcept {
  PyPath input_argument;
  PyPath output_argument;
  int platform = 0;
  int is_normal = 0;
  int wrap_repeat = 0;
  int quality = 0;
  if (!PyArg_ParseTuple(args, "O&O&iii|i", PyPath::convert, &input_argument, PyPath::convert,
                        &output_argument, &platform, &is_normal, &wrap_repeat, &quality)) {
    return nullptr;
  }
  const char* input = input_argument.c_str();
  const char* output = output_argument.c_str();
  try {
    // The output path is used whole: a path the file system cannot take is refused, never cut into the
    // name of another file.
    std::string output_path = output;
    // A path ending in '/' names a folder, not a texture: ".trvi" would make a hidden file inside it.
    if (output_path.empty() || output_path.back() == '/') {
      std::fprintf(stderr, "The output path '%s' names no file (it is empty or ends in '/').\n", output);
      Py_RETURN_NONE;
    }
    char extension[tarvi::kPathBufferSize];
    tarvi::SplitPath(output, tarvi::SplitPathExtension, extension);
    if (extension[0] == '\0') output_path += ".trvi";
    if (output_path.size() >= kMaxOutputPath) {
      std::fprintf(stderr, "The output path '%s' is too long (%zu bytes).\n", output_path.c_str(),
                   output_path.size());
      Py_RETURN_NONE;
    }
    tarvi::ImageConv converter;
    converter.SetInputFile(input);
    converter.SetOutputFile(output_path.c_str());
    converter.SetIsNormalmap(is_normal != 0);
    converter.SetTargetPlatform(platform);
    converter.SetWrapRepeat(wrap_repeat != 0);
    converter.SetAutoDetectAlpha(true);
    converter.SetQuality(quality);
    converter.DoConvert(false);
  } catch (...) {
    PyErr_SetString(PyExc_MemoryError, "Failed to allocate heap memory.");
    return nullptr;
  }
  if (PyErr_Occurred() != nullptr) return nullptr;  // an interrupt between faces or levels
  Py_RETURN_NONE;
}

PyObject* compressFolder(PyObject*, PyObject* args) noexcept {
  PyPath folder_argument;
  PyPath out_name_argument;  // None or absent: the folder's path
  if (!PyArg_ParseTuple(args, "O&|O&", PyPath::convert, &folder_argument, PyPath::convertOptional,
                        &out_name_argument)) {
    return nullptr;
  }
  const char* folder = folder_argument.c_str();
  const char* out_name = out_name_argument.c_str();
  // The packer reports its own failures on standard error; the result is not passed on. Like every
  // function of this module it keeps the interpreter lock. An interrupt stops it between files and is
  // raised here.
  tarvi::ContractDatabase(folder, out_name != nullptr ? out_name : folder, nullptr);
  if (PyErr_Occurred() != nullptr) return nullptr;
  Py_RETURN_NONE;
}

PyObject* isAlpha(PyObject*, PyObject* args) noexcept {
  PyPath path_argument;
  if (!PyArg_ParseTuple(args, "O&", PyPath::convert, &path_argument)) return nullptr;
  const char* path = path_argument.c_str();
  bool has_alpha = true;  // every failure reads as an image with alpha
  try {
    tarvi::ImageConv converter;
    converter.SetInputFile(path);
    has_alpha = converter.DoConvert(true);
  } catch (...) {
    has_alpha = true;
  }
  if (PyErr_Occurred() != nullptr) return nullptr;  // an interrupt after the image was read
  return PyLong_FromLong(has_alpha ? 1 : 0);
}

#define TRV_KW_FUNCTION(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef g_methods[] = {
    {"loadModel", TRV_KW_FUNCTION(loadModel), METH_VARARGS | METH_KEYWORDS, kLoadModelDoc},
    {"loadAnimation", TRV_KW_FUNCTION(loadAnimation), METH_VARARGS | METH_KEYWORDS, kLoadAnimationDoc},
    {"loadCollada", TRV_KW_FUNCTION(loadCollada), METH_VARARGS | METH_KEYWORDS, kLoadColladaDoc},
    {"loadColladaAnimation", TRV_KW_FUNCTION(loadColladaAnimation), METH_VARARGS | METH_KEYWORDS, ""},
    {"convertTextureToPlatform", convertTextureToPlatform, METH_VARARGS, ""},
    {"compressFolder", compressFolder, METH_VARARGS, ""},
    {"isAlpha", isAlpha, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
#undef TRV_KW_FUNCTION

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "oruTools", "oru deverop tool", 0, g_methods, nullptr, nullptr, nullptr, nullptr,
};

// The long calls' question between steps: a pending signal's handler (Ctrl-C's raises KeyboardInterrupt)
// runs, and when it leaves an exception the call stops and returns it. Only the thread that holds the
// interpreter lock asks Python; any other (a packer worker, the build thread) is never stopped this way.
bool interruptRequested() {
  return PyGILState_Check() != 0 && PyErr_CheckSignals() != 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__oruTools();  // the interpreter finds the module by this name
PyMODINIT_FUNC PyInit__oruTools() {
  PyObject* module = PyModule_Create2(&g_module, tarvi::kModuleApiVersion);
  if (module == nullptr) return nullptr;
  PyRef owned_module(module);

  const PyRef host(PyImport_ImportModule("oruCore"));
  if (!host) {
    PyErr_SetString(PyExc_TypeError, "dornal isn't installed. please  pip install dornal before.");
    return nullptr;
  }
  PyRef figure_type(PyObject_GetAttrString(host.get(), "editableFigure"));
  if (!figure_type) return nullptr;  // the AttributeError stays pending and the import fails with it
  g_editable_figure_type = figure_type.release();  // held for the life of the process

  // Starts the build thread and mounts the database files under the current directory.
  tarvi::tarviResourceManager::Create();
  // No device: the render context's tables and records work, and no OpenGL context is made.
  tarvi::tarviRenderContext::CreateInstance(nullptr);
  tarvi::tarviTime::Create();
  tarvi::os::SetInterruptCheck(interruptRequested);
  return owned_module.release();
}
