// Read-only views of an oruCore.editableFigure for pipeline scripts and tests, and the test hook that fills
// a figure through the engine's mutators.
#pragma once

#include <Python.h>

// The type's methods (null-terminated).
extern PyMethodDef g_editable_figure_methods[];

// oruCore._testFillFigure(figure, circular=False): fills an empty figure with a small fixed model through the
// mutators; circular then makes each joint the other's parent, so the skeleton cannot be compiled.
PyObject* testFillFigure(PyObject* module, PyObject* args) noexcept;
