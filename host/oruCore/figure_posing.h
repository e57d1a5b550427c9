// Posing methods of oruCore.editableFigure: bind compiled animations to the figure's slots, set their times
// and the blending weights, and read the posed world matrices, single joints and the skinning palette.
// They keep the GIL (posing is not reentrant) and raise RuntimeError until _oruTools' start-up has made
// the render context whose scratch the evaluation runs in.
#pragma once

#include <Python.h>

// bindAnimation(slot, name): binds the animation called name (one of animationNames(), or ".BaseAnime")
// to slot 0-6; None empties the slot. KeyError for an unknown name, ValueError for a bad slot,
// RuntimeError when the animation did not compile.
PyObject* bindAnimation(PyObject* self, PyObject* args) noexcept;
// setAnimationTime(slot, seconds): the time of the animation bound to slot; ValueError for an empty or bad
// slot.
PyObject* setAnimationTime(PyObject* self, PyObject* args) noexcept;
// setBlendingWeight(index, w): weight 0-2 (slots 1/2, 3/4, 5/6); ValueError for another index.
PyObject* setBlendingWeight(PyObject* self, PyObject* args) noexcept;
// pose(): one 3x4 row-major world matrix (three rows of four floats, as tuples) per joint, in joint order;
// RuntimeError naming the engine log when the figure could not be posed.
PyObject* pose(PyObject* self, PyObject*) noexcept;
// joint(index, space="world"): the joint as {"rotation": (x, y, z, w), "translation": (x, y, z),
// "scale": (x, y, z)} in space "world" (the posed world matrix), "local" (relative to its parent joint) or
// "base" (the skeleton's base pose). IndexError for a bad index, ValueError for another space.
PyObject* joint(PyObject* self, PyObject* args) noexcept;
// skinningMatrices(): per joint, the posed world matrix times the joint's inverse-bind matrix (three rows of
// four).
PyObject* skinningMatrices(PyObject* self, PyObject*) noexcept;
