// oruCore.renderFigure: an editable figure drawn off screen through the engine's render context. The drawing
// is RenderFigurePreview's (figure_preview.h), which C++ callers use without Python.
#pragma once

#include <Python.h>

// renderFigure(figure, width, height, viewProjection, time=0.0, textureFolder="."): gives each sampler of
// the figure's materials without a texture the texture of the source it names, read from textureFolder (a
// str or path-like; a source path starting with '/' as it is): only regular image files, read again when
// changed or created since the last call, rows bottom first, held by the figure until it is cleared or
// destroyed or the file changes, and released by the next call once no figure holds them (a source that is
// missing, not a regular file or not an image is logged once for each state it is found in and draws
// white; RenderFigurePreview in figure_preview.h has the details); compiles the
// figure's new or changed animations (a base animation compiled for the first time takes slot 0, as the
// engine binds it), poses the figure as the caller bound it with slot 0's animation, when slot 0 is bound,
// at time, and draws it in the opaque pass, then the blended pass, into a width x height framebuffer of
// RGBA8 colour and 24-bit depth cleared to transparent black. Every binding is left as it was, slot 0's
// time too (and the pose with it). viewProjection is 16 numbers, a row-major matrix applied to row vectors.
// Returns width x height x 4 bytes, top row first. A figure that cannot be posed (no skeleton) draws
// nothing. The first call makes the OpenGL context (EGL, no surface) and keeps it current on the calling
// thread. TypeError for a figure of another type or a matrix that is not a sequence; ValueError for a side
// outside 1-4096 or a matrix not of 16 numbers; RuntimeError naming the reason when no OpenGL context can
// be had.
PyObject* renderFigure(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

// oruCore._testPreviewTextures(): test hook; the number of textures renderFigure made that are still
// registered (released ones are not counted).
PyObject* testPreviewTextures(PyObject* module, PyObject* unused) noexcept;
