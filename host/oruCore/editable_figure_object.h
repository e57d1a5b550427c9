// Layout of an oruCore.editableFigure instance: the object header, then the engine figure it owns.
// _oruTools reads the figure pointer through this layout and never keeps, frees or changes it.
#pragma once

#include <Python.h>

namespace tarvi {
class tarviEditableFigure;
}

extern "C" {
struct EditableFigureObject {
  PyObject_HEAD tarvi::tarviEditableFigure* figure;  // never null for a constructed instance
};
}
