// Path arguments of the modules' functions as Python passes them: a str, bytes or an os.PathLike object
// becomes the file system's bytes, as os.fsencode gives them, so that a name that is not UTF-8 (a str
// holding surrogate escapes, or bytes) reaches the file system, and the engine log, as the bytes it is.
// With the GIL held.
#pragma once

#include <Python.h>

#include "host/oruCore/py_ref.h"

// One path argument's bytes, held for the call that parsed it.
class PyPath {
 public:
  // The path, NUL-terminated (a path with a NUL inside is refused by the conversion); null when an optional
  // path was None or absent.
  const char* c_str() const { return bytes_ ? PyBytes_AS_STRING(bytes_.get()) : nullptr; }

  // A converter for "O&" in PyArg_Parse* formats, out a PyPath: str (encoded with the file system's
  // encoding and error handler), bytes, or an os.PathLike object whose __fspath__ gives either. Fails with
  // TypeError for any other object and ValueError for a path holding a NUL.
  static int convert(PyObject* object, void* out) {
    PyObject* bytes = nullptr;
    if (PyUnicode_FSConverter(object, &bytes) == 0) return 0;
    static_cast<PyPath*>(out)->bytes_ = PyRef(bytes);
    return 1;
  }
  // convert, with None giving no path.
  static int convertOptional(PyObject* object, void* out) {
    return object == Py_None ? 1 : convert(object, out);
  }

 private:
  PyRef bytes_;
};
