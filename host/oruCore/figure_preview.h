// The body of oruCore.renderFigure without Python: an editable figure drawn off screen through the engine's
// render context and its pixels read back. The module parses renderFigure's arguments and calls it; the
// benchmarks call it as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvi {

class tarviEditableFigure;

// The largest side of a preview.
constexpr int kFigurePreviewMaxSide = 4096;

// What a preview draws: a width x height image (each side 1-kFigurePreviewMaxSide) through viewProjection
// (16 numbers, a row-major matrix applied to row vectors), slot 0 at time, texture sources read from
// textureFolder.
struct FigurePreviewRequest {
  int width = 0;
  int height = 0;
  float viewProjection[16] = {};
  double time = 0.0;
  std::string textureFolder = ".";
};

// How a preview ended.
enum class FigurePreviewResult {
  kDrawn,             // the destination holds the image
  kBadSize,           // a side outside 1-kFigurePreviewMaxSide; nothing done
  kNoMemory,          // no render context could be allocated, or an allocation failed while drawing
  kNoContext,         // no OpenGL context can be made; the reason is the engine's (empty when it gave none)
  kContextElsewhere,  // the OpenGL context is current on another thread
  kTargetIncomplete,  // the off-screen framebuffer is not complete
  kNoDestination,     // the destination callback gave null
};

// Gives the width x height x 4 bytes the image is written to (user is RenderFigurePreview's); null ends the
// preview with kNoDestination, the figure as the caller left it.
using FigurePreviewDestination = uint8_t* (*)(std::size_t bytes, void* user);

// Deletes the resources nothing holds any more (the textures of figures dropped since, and of files
// changed since); gives each sampler of the figure's materials without a texture of its own the texture of
// the source it names, read from textureFolder (a source path starting with '/' as it is): only a regular
// image file, decoded (rows bottom first, as OpenGL and the texture files keep them) into an RGBA8 texture
// registered under the file's device, inode, size and times of change, so that a file changed or created
// since the last call is read again and one unchanged is decoded once while some figure holds it; held by
// the figure until it is cleared or destroyed or the file changes. A source that is missing, not a regular
// file (a FIFO or a device is never waited on) or not an image draws white, logged once for each state the
// file is found in. Then deletes what nothing holds again; compiles the
// figure's new or changed animations (a base animation compiled for the first time takes slot 0, as the
// engine binds it), poses the figure as the caller bound it with slot 0's animation, when slot 0 is bound,
// at time, and draws it in the opaque pass, then the blended pass, into a framebuffer of RGBA8 colour and
// 24-bit depth cleared to transparent black; then writes its pixels, top row first, to the bytes destination
// gives. Every binding is left as it was, slot 0's time too (and the pose with it), however the call ends. A
// figure that cannot be posed (no skeleton) draws nothing. The first call makes the render context (with the
// resource manager) and its OpenGL context (EGL, no surface) and keeps it current on the calling thread;
// later calls draw with it. *reason (nullable) receives the engine's reason for kNoContext.
// The textures the previews made that are still registered (a test's view of their release).
std::size_t FigurePreviewTextureCount();

FigurePreviewResult RenderFigurePreview(tarviEditableFigure& figure, const FigurePreviewRequest& request,
                                        FigurePreviewDestination destination, void* user,
                                        std::string* reason) noexcept;

}  // namespace tarvi
