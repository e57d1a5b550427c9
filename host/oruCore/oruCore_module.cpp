// The host module oruCore: the editableFigure type whose instances own one engine editable figure.
#include <Python.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "host/oruCore/editable_figure_object.h"
#include "host/oruCore/figure_accessors.h"
#include "host/oruCore/figure_render.h"
#include "host/oruCore/module_api.h"
#include "host/oruCore/py_path.h"
#include "host/oruCore/py_ref.h"
#include "host/oruCore/shader_info.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/resource/resource_error.h"
#include "trvcore/resource/tarviDatabase.h"
#include "trvcore/resource/tarviResourceManager.h"

namespace {

// editableFigure(name=None). The figure is made here, not in __init__, so an instance never holds a null
// figure, even when a subclass skips the base initialiser. It is owned by the Python object, not by the
// resource manager, and built before it is handed out: with a name, from the figure image <name>.trvf in
// the working directory or a mounted database file (missing: empty; not sound: logged
// "<name> : <message>" and empty); without one, empty and ready for the loaders.
PyObject* figureNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  static const char* keywords[] = {"name", nullptr};
  PyPath name_argument;  // a path to the image, less its extension: str, bytes or os.PathLike
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O&:editableFigure", const_cast<char**>(keywords),
                                   PyPath::convertOptional, &name_argument)) {
    return nullptr;
  }
  const char* name = name_argument.c_str();
  PyRef object(type->tp_alloc(type, 0));
  if (!object) return nullptr;
  auto* self = reinterpret_cast<EditableFigureObject*>(object.get());
  try {
    self->figure = new tarvi::tarviEditableFigure;  // tarviObject's allocator: null on failure
  } catch (...) {
    self->figure = nullptr;  // the figure's own blocks could not be allocated
  }
  if (self->figure == nullptr) return PyErr_NoMemory();  // the holder frees the figureless instance
  if (name != nullptr && name[0] != '\0') {
    tarvi::tarviResourceManager::Create();  // files and mounted database files are read through it
    self->figure->SetResourceName(name);
  }
  tarvi::tarviEditableFigure* figure = self->figure;
  Py_BEGIN_ALLOW_THREADS;
  figure->Build();
  Py_END_ALLOW_THREADS;
  return object.release();
}

void figureDealloc(PyObject* object) noexcept {
  auto* self = reinterpret_cast<EditableFigureObject*>(object);
  PyTypeObject* type = Py_TYPE(object);
  // Instances of a heap type hold a reference to it: taken over here, dropped once the memory is freed.
  const PyRef type_reference(reinterpret_cast<PyObject*>(type));
  delete self->figure;
  self->figure = nullptr;
  type->tp_free(object);
}

PyType_Slot g_editable_figure_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(figureNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(figureDealloc)},
    {Py_tp_methods, g_editable_figure_methods},
    {Py_tp_doc,
     const_cast<char*>("An editable figure: meshes, materials, skeleton and animations of a model.")},
    {0, nullptr},
};

PyType_Spec g_editable_figure_spec = {
    "oruCore.editableFigure",
    static_cast<int>(sizeof(EditableFigureObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    g_editable_figure_slots,
};

// exportOption(name): the export option byte stored under name (255 when unset), or None for a name
// that is not an option. Lets a pipeline script see what an options dictionary set.
PyObject* exportOption(PyObject*, PyObject* args) noexcept {
  const char* name = nullptr;
  if (!PyArg_ParseTuple(args, "s", &name)) return nullptr;
  const tarvi::tarviFigureExportConfigManager& config = tarvi::tarviFigureExportConfigManager::Instance();
  const int index = config.FindOption(name);
  if (index < 0) Py_RETURN_NONE;
  return PyLong_FromLong(config.GetOptionValue(index));
}

// baseScale(): the BASE_SCALE float the loaders scale by.
PyObject* baseScale(PyObject*, PyObject*) noexcept {
  return PyFloat_FromDouble(tarvi::tarviFigureExportConfigManager::Instance().GetBaseScale());
}

// readDatabase(path): every file of the database file at path, as {name: bytes} (names decoded
// as the file system encodes them), read through the
// engine's database reader. OSError when the database cannot be read or a file in it does not unpack.
PyObject* readDatabase(PyObject*, PyObject* args) noexcept {
  PyPath path_argument;
  if (!PyArg_ParseTuple(args, "O&", PyPath::convert, &path_argument)) return nullptr;
  const char* path = path_argument.c_str();
  std::unique_ptr<tarvi::tarviDatabase> database(new tarvi::tarviDatabase(path));
  if (database == nullptr) return PyErr_NoMemory();
  Py_BEGIN_ALLOW_THREADS;
  database->Build();
  Py_END_ALLOW_THREADS;
  if (!database->IsBuidSuccess()) {
    return PyErr_Format(PyExc_OSError, "cannot read the database file '%s' (error 0x%x)", path,
                        static_cast<unsigned>(database->GetErrorCode()));
  }
  PyRef files(PyDict_New());
  if (!files) return nullptr;
  unsigned cursor = 1;  // past the head's empty name
  while (const char* name = database->NextFileName(&cursor)) {
    void* buffer = nullptr;
    unsigned size = 0;
    uint16_t result = 0;
    Py_BEGIN_ALLOW_THREADS;
    result = database->ReadFile(name, &buffer, &size, 1);
    Py_END_ALLOW_THREADS;
    if (result != tarvi::ResourceErrorNone) {
      std::free(buffer);
      return PyErr_Format(PyExc_OSError, "cannot read '%s' from '%s' (error 0x%x)", name, path,
                          static_cast<unsigned>(result));
    }
    const PyRef bytes(PyBytes_FromStringAndSize(static_cast<const char*>(buffer), size));
    std::free(buffer);
    const PyRef key(PyUnicode_DecodeFSDefault(name));  // file names as os.listdir gives them
    if (!bytes || !key || PyDict_SetItem(files.get(), key.get(), bytes.get()) != 0) return nullptr;
  }
  return files.release();
}

PyMethodDef g_methods[] = {
    {"readDatabase", readDatabase, METH_VARARGS,
     "readDatabase(path): every file of a .trvd database file as {name: bytes}."},
    {"exportOption", exportOption, METH_VARARGS, "exportOption(name): the option byte, 255 when unset."},
    {"baseScale", baseScale, METH_NOARGS, "baseScale(): the BASE_SCALE float."},
    {"shader", shaderInfo, METH_VARARGS,
     "shader(name): the sources, the context-supplied and material uniforms ({name, type, unit}) and the "
     "vertex inputs of the shader of a descriptor's hexadecimal name; ValueError when it does not build."},
    {"renderFigure", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(renderFigure)),
     METH_VARARGS | METH_KEYWORDS,
     "renderFigure(figure, width, height, viewProjection, time=0.0, textureFolder='.'): the figure drawn "
     "off screen as the caller bound it, slot 0 (when bound) at time, its texture sources read from "
     "textureFolder, as width x height RGBA8 bytes, top row first; bindings and times are as they were "
     "afterwards."},
    {"_testFillFigure", testFillFigure, METH_VARARGS,
     "_testFillFigure(figure, circular=False): test hook; fills an empty figure with a small fixed model "
     "through the engine's mutators (a quad mesh, one material with a texture, two joints, an animation, a "
     "light, a camera); circular makes each joint the other's parent."},
    {"_testPreviewTextures", testPreviewTextures, METH_NOARGS,
     "_testPreviewTextures(): test hook; the number of textures renderFigure made that are still "
     "registered."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "oruCore",
    "Engine objects for the content pipeline.",
    0,
    g_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_oruCore();  // the interpreter finds the module by this name
PyMODINIT_FUNC PyInit_oruCore() {
  PyRef module(PyModule_Create2(&g_module, tarvi::kModuleApiVersion));
  if (!module) return nullptr;
  const PyRef type(PyType_FromSpec(&g_editable_figure_spec));
  // PyModule_AddObjectRef takes a reference of its own, so the holder drops this one on every path.
  if (!type || PyModule_AddObjectRef(module.get(), "editableFigure", type.get()) < 0) return nullptr;
  return module.release();
}
