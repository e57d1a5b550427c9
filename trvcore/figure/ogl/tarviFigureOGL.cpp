// The run-time figure's OpenGL side: drawing, vertex arrays and buffer deletion.
#include <algorithm>
#include <cstring>
#include <vector>

#include "animation/world_matrices.h"
#include "base/engine_log.h"
#include "platform/gl/egl_context.h"
#include "platform/gl/gl_api.h"
#include "platform/os/aligned_memory.h"
#include "trvcore/figure/tarviFigure.h"
#include "trvcore/render/ogl/gl_error_check.h"
#include "trvcore/render/render_state_ids.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/render/tarviShader.h"

namespace tarvi {

// The error check after the figure's OpenGL calls, naming this source as the engine's logs do.
#define TRV_FIGURE_GL_CHECK() ::tarvi::ogl::CheckGLError("trvcore/figure/ogl/tarviFigureOGL", __LINE__)

namespace {

// Each skinning matrix is a 3x4 block of 12 floats, and the skinning and scratch blocks are
// indexed in these units: joint 5 starts at float 60.
constexpr std::size_t kMatrixFloats = 12;

// A 16-byte aligned float scratch block freed when it goes.
class AlignedFloats {
 public:
  // A count of 0 still asks for one float, so a figure with no joints or no palette gets a usable
  // pointer; only a failed allocation leaves get() null, which Render treats as a reason to draw
  // nothing. The floats are not initialised.
  explicit AlignedFloats(std::size_t count)
      : floats_(static_cast<float*>(os::AlignedAlloc((count != 0 ? count : 1) * sizeof(float), 16))) {}
  // Frees with os::AlignedFree to match os::AlignedAlloc in the constructor.
  ~AlignedFloats() { os::AlignedFree(floats_); }
  // Copying is deleted so that two objects can never free the same block.
  AlignedFloats(const AlignedFloats&) = delete;
  AlignedFloats& operator=(const AlignedFloats&) = delete;
  float* get() const { return floats_; }

 private:
  // Null when the aligned allocation failed.
  float* floats_;
};

}  // namespace

// Deletes the GL names held by count buffer records and resets each record to a value-initialised
// FigureMeshBuffers, so the next DrawMesh creates fresh objects. A null array or a count of 0
// returns at once.
void tarviFigure::DeleteMeshBuffers(FigureMeshBuffers* buffers, std::size_t count) {
  if (buffers == nullptr || count == 0) return;
  // Context readiness is checked once for the whole array; a record's names are deleted only when
  // a context is current.
  const bool current = gl::IsReady();
  for (std::size_t i = 0; i < count; ++i) {
    FigureMeshBuffers& b = buffers[i];
    if (current) {
      if (b.vertexBuffer != 0) glDeleteBuffers(1, &b.vertexBuffer);
      if (b.indexBuffer != 0) glDeleteBuffers(1, &b.indexBuffer);
      if (b.vertexArray != 0) glDeleteVertexArrays(1, &b.vertexArray);
      if (b.shadowVertexArray != 0) glDeleteVertexArrays(1, &b.shadowVertexArray);
      // The error check runs only when at least one name was non-zero, that is when some delete
      // call was actually made for this record.
      if (b.vertexBuffer != 0 || b.indexBuffer != 0 || b.vertexArray != 0 || b.shadowVertexArray != 0) {
        TRV_FIGURE_GL_CHECK();
      }
    }
    // Without a current context the names cannot be deleted; they are forgotten all the same.
    b = FigureMeshBuffers{};
  }
}

// Generates a vertex array, binds it and leaves it bound on return, which DrawMesh relies on so
// the index buffer it binds next is recorded in this array. vertex_buffer is bound to
// GL_ARRAY_BUFFER while the attribute pointers are set, so every pointer refers to that buffer.
uint32_t tarviFigure::CreateVertexArray(tarviShader* shader, const FigureMeshRecord& mesh,
                                        uint32_t vertex_buffer) {
  GLuint vertex_array = 0;
  glGenVertexArrays(1, &vertex_array);
  glBindVertexArray(vertex_array);
  glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer);
  // mesh.attributes holds an address stored as an integer; it is turned back into an array of
  // numAttributes records.
  const auto* attributes = reinterpret_cast<const VertexAttribute*>(static_cast<uintptr_t>(mesh.attributes));
  for (uint32_t a = 0; a < mesh.numAttributes; ++a) {
    const VertexAttribute& attribute = attributes[a];
    const int32_t location = shader->GetAttributeLocation(attribute.id);
    // Attributes the shader does not use (location -1) are skipped. So are component counts
    // outside 1..4, which glVertexAttribPointer does not accept.
    if (location == -1 || attribute.components < 1 || attribute.components > 4) continue;
    glVertexAttribPointer(static_cast<GLuint>(location), attribute.components, attribute.type,
                          attribute.normalised != 0 ? GL_TRUE : GL_FALSE, mesh.stride,
                          reinterpret_cast<const void*>(static_cast<uintptr_t>(attribute.offset)));
    glEnableVertexAttribArray(static_cast<GLuint>(location));
  }
  return vertex_array;
}

// Creates the GL objects lazily on the first draw of each pass. The vertex buffer and index buffer
// are shared by both passes, but each pass gets its own vertex array, because the normal and
// shadow shaders may place attributes at different locations. After that the mesh is drawn indexed
// and its array is unbound.
void tarviFigure::DrawMesh(const FigureMeshRecord& mesh, FigureMeshBuffers& buffers,
                           const FigureMeshRenderInfo& info, uint32_t pass) {
  tarviShader* shader = pass == kFigureShadowPass ? info.shadowShader : info.shader;
  // This is a reference, so the array made below is stored in buffers and reused on later frames.
  uint32_t& vertex_array = pass == kFigureShadowPass ? buffers.shadowVertexArray : buffers.vertexArray;
  const uint32_t index_size = FigureIndexSize(mesh.numVertices);
  // Only the first draw of this pass gets here.
  if (vertex_array == 0) {
    // The vertex buffer may already exist from the other pass; it is then reused as it is.
    if (buffers.vertexBuffer == 0) {
      glGenBuffers(1, &buffers.vertexBuffer);
      glBindBuffer(GL_ARRAY_BUFFER, buffers.vertexBuffer);
      // The byte size is computed in size_t before the cast. A stride of 32 with 1000 vertices
      // gives 32000 bytes.
      glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(std::size_t{mesh.stride} * mesh.numVertices),
                   reinterpret_cast<const void*>(static_cast<uintptr_t>(mesh.vertices)), GL_STATIC_DRAW);
      // Unbinds GL_ARRAY_BUFFER. CreateVertexArray binds the buffer again while it records the
      // attribute pointers.
      glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
    TRV_FIGURE_GL_CHECK();
    vertex_array = CreateVertexArray(shader, mesh, buffers.vertexBuffer);
    // The index buffer is made with the vertex array bound, which records it.
    if (buffers.indexBuffer == 0) {
      glGenBuffers(1, &buffers.indexBuffer);
      glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers.indexBuffer);
      // The index block takes index_size × numIndices bytes: 2-byte indices for 600 indices give
      // 1200 bytes.
      glBufferData(GL_ELEMENT_ARRAY_BUFFER,
                   static_cast<GLsizeiptr>(std::size_t{index_size} * mesh.numIndices),
                   reinterpret_cast<const void*>(static_cast<uintptr_t>(mesh.indices)), GL_STATIC_DRAW);
    }
    TRV_FIGURE_GL_CHECK();
  }
  glBindVertexArray(vertex_array);
  TRV_FIGURE_GL_CHECK();
  // Binding the element buffer on every draw gives the second pass's vertex array the index buffer
  // too, because that buffer already existed when the array was made and was not bound into it
  // then. With the array bound, this binding becomes part of the array's state.
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers.indexBuffer);
  // A null offset draws from the start of the bound element buffer. The index type follows
  // index_size: 2 means unsigned shorts, anything else unsigned ints.
  glDrawElements(info.primitiveMode, static_cast<GLsizei>(mesh.numIndices),
                 index_size == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT, nullptr);
  TRV_FIGURE_GL_CHECK();
  // Unbinds the array so that buffer bindings made later by other code do not change this mesh's
  // array.
  glBindVertexArray(0);
}

// Draws each mesh for the render context's current pass filter. Skinning matrices are computed
// once for all joints. For each mesh it then filters by alpha, material pass and shadow flag, sets
// render states and shader parameters, uploads the matrix palette, and calls DrawMesh.
void tarviFigure::Render() {
  EnsureInitialized();
  if (!IsInitializeSuccess() || !CheckState(PoseValid)) return;  // Render never poses
  if (image == nullptr || poseMatrices == nullptr || meshRenderInfo == nullptr || !gl::IsReady()) return;

  // There are two blocks: one holds every joint's skinning matrix, and one is large enough to
  // gather the biggest palette of any mesh.
  const uint32_t joints = numJoints();
  uint32_t largest_palette = 0;
  for (uint32_t m = 0; m < numMeshes(); ++m)
    largest_palette = std::max<uint32_t>(largest_palette, mesh(m)->paletteSize);
  AlignedFloats skinning(std::size_t{joints} * kMatrixFloats);
  AlignedFloats scratch(std::size_t{largest_palette} * kMatrixFloats);
  // If either allocation fails, nothing is drawn this frame.
  if (skinning.get() == nullptr || scratch.get() == nullptr) return;
  // The skinning matrix of each joint comes from its pose matrix and the image's inverse bind
  // matrices, whose address the image stores as an integer.
  ComputeSkinningMatrices(skinning.get(), poseMatrices,
                          reinterpret_cast<const float*>(static_cast<uintptr_t>(image->inverseBindMatrices)),
                          joints);

  tarviRenderContext* context = tarviRenderContext::Instance();
  // With no render context the filter is 0. The mask test below then passes no mesh unless 0 is
  // the shadow-pass value.
  const uint32_t pass = context != nullptr ? context->GetCurrentPassFilter() : 0;

  for (uint32_t m = 0; m < numMeshes(); ++m) {
    const FigureMeshRenderInfo& info = meshRenderInfo[m];
    const FigureMeshRecord& record = *mesh(m);
    // A mesh without a material (or with a palette the programs cannot hold) got no shader at build.
    if (info.shader == nullptr || record.materialHash >= image->numMaterials) continue;
    // Meshes below the hidden threshold are skipped before any state is touched.
    if (info.alpha < kFigureHiddenAlpha) continue;
    FigureMaterial& material = *materials[record.materialHash];
    // A mesh below the opaque threshold is blended. It is drawn only in the transparent pass,
    // whatever pass its material names.
    const bool blended = info.alpha < kFigureOpaqueAlpha;
    const uint32_t pass_mask = blended ? kMaterialPassTransparent : material.pass;
    uint32_t test = pass;
    // The shadow pass draws only materials flagged to make shadows, and tests them as opaque. A
    // blended mesh (mask transparent) therefore casts no shadow.
    if (pass == kFigureShadowPass) {
      if ((material.flags & kMaterialFlagMakeShadow) == 0) continue;
      test = kMaterialPassOpaque;
    }
    if ((test & pass_mask) == 0) continue;
    tarviShader* shader = pass == kFigureShadowPass ? info.shadowShader : info.shader;
    // A mesh without a shadow shader is skipped in the shadow pass.
    if (shader == nullptr) continue;
    // Uploads go to the current program: a shader that cannot be used would take them into the
    // previous mesh's.
    shader->EnsureInitialized();
    if (!shader->IsInitializeSuccess() || shader->GetErrorCode() != ResourceErrorNone) {
      EngineLog("DrawMesh of %s skiped !!\n", ResourceName() != nullptr ? ResourceName() : "");
      continue;
    }

    // Render states: each mesh starts from the defaults.
    tarviRenderContext::ClearRenderStateSet();
    // This records whether the material's own states contained blend enable, so that a blended
    // mesh gets blending forced on exactly once below.
    bool blend_set = false;
    const FigureMaterialParam* states = material.States();
    for (uint32_t s = 0; s < material.numStates; ++s) {
      const uint32_t id = states[s].nameHash;
      if (!IsRenderStateId(id))
        continue;  // the state's slot may hold a hash: never a state id outside the table
      // For a blended mesh, the material's own blend value is replaced by enable {1, 0, 0, 0}.
      if (id == kRenderStateBlendEnable && blended) {
        tarviRenderContext::SetRenderState(static_cast<int>(id), {1, 0, 0, 0});
        blend_set = true;
      } else {
        tarviRenderContext::SetRenderState(static_cast<int>(id), states[s].value.words);
      }
    }
    if (blended && !blend_set)
      tarviRenderContext::SetRenderState(static_cast<int>(kRenderStateBlendEnable), {1, 0, 0, 0});
    // The collected states are applied before the program is made current and its parameters are
    // uploaded.
    tarviRenderContext::FlushRenderStates();

    shader->Apply();
    FigureMaterialParam* params = material.Entries();
    for (uint32_t p = 0; p < material.numParams; ++p) {
      FigureMaterialParam& entry = params[p];
      // For a blended mesh only, the diffuse alpha is scaled by the mesh alpha and restored after
      // the upload, so the shared material keeps its value. Stored 0.8 with a mesh alpha of 0.5
      // uploads 0.4 and keeps 0.8.
      if (entry.nameHash == kDiffuseColorNameHash && blended) {
        const float stored = entry.value.floats[3];
        entry.value.floats[3] = stored * info.alpha;
        shader->SetParameter(entry);
        entry.value.floats[3] = stored;
      } else {
        shader->SetParameter(entry);
      }
    }

    // Only skinned meshes (palette size above 0) upload a palette.
    if (record.paletteSize != 0) {
      const auto* palette = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(record.palette));
      const float* rows = nullptr;
      // For a contiguous palette the rows are read straight from the skinning block, starting at
      // the first palette joint. palette[0] = 7 starts at float 84, and no copy is made.
      if ((record.flags & kFigureMeshContiguousPalette) != 0) {
        rows = skinning.get() + std::size_t{palette[0]} * kMatrixFloats;
      } else {
        // Otherwise each referenced joint's 12 floats are gathered into scratch in palette order.
        // Scratch was sized for the largest palette of any mesh.
        for (uint32_t i = 0; i < record.paletteSize; ++i) {
          std::memcpy(scratch.get() + std::size_t{i} * kMatrixFloats,
                      skinning.get() + std::size_t{palette[i]} * kMatrixFloats,
                      kMatrixFloats * sizeof(float));
        }
        rows = scratch.get();
      }
      shader->SetMatrixPalette(record.paletteSize, rows);
    }

    // The error code is checked again because the parameter and palette uploads come after the
    // first check; a shader in error skips only this mesh's draw.
    if (shader->GetErrorCode() == ResourceErrorNone) {
      // meshBuffers[m] is passed by reference, so the GL names created on the first draw stay with
      // the mesh.
      DrawMesh(record, meshBuffers[m], info, pass);
    } else {
      EngineLog("DrawMesh of %s skiped !!\n", ResourceName() != nullptr ? ResourceName() : "");
    }
  }
}

}  // namespace tarvi
