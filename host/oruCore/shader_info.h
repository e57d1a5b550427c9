// oruCore.shader(name): what the engine's shader of a descriptor holds, for pipeline scripts and tests.
#pragma once

#include <Python.h>

// shader(name): builds (or finds) the shader named by a descriptor's hexadecimal text and returns
// {"vertexSource", "fragmentSource", "globals", "locals", "attributes"}: the two programs, the uniforms
// the render context supplies and those a material supplies (each {"name", "type", "unit"}; unit None
// for a uniform that is not a sampler), and the vertex input names in declaration order. ValueError for
// a name that is not 1-64 hexadecimal digits or a shader that does not build.
PyObject* shaderInfo(PyObject* module, PyObject* args) noexcept;
