// The OpenGL half of the editable figure: drawing its meshes for the render context's pass, uploading them
// into GPU records and deleting the records' objects.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "animation/world_matrices.h"
#include "base/engine_log.h"
#include "base/name_hash.h"
#include "platform/gl/egl_context.h"
#include "platform/gl/gl_api.h"
#include "platform/os/aligned_memory.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/render/ogl/gl_error_check.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/render/tarviResourceCreator.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/resource/resource_error.h"
#include "trvcore/shader/tarviShaderDescriptor.h"

namespace tarvi {
namespace {

// The source the error checks name.
constexpr const char* kSourceName = "trvcore/tarviEditableFigure";
// Expands at each use, so __LINE__ names the line of the check and not the line of this
// definition.
#define TRV_FIGURE_GL_CHECK() ::tarvi::ogl::CheckGLError(kSourceName, __LINE__)

// ResourceName() may give null, and the log lines below hand the name to a %s conversion, so null
// becomes an empty string.
const char* nameOrEmpty(const char* name) {
  return name != nullptr ? name : "";
}

// Deleter for the skinning block: memory from os::AlignedAlloc goes back through os::AlignedFree,
// not through delete.
struct AlignedFreer {
  void operator()(float* block) const { os::AlignedFree(block); }
};

// The value of the material's blend_enable state, 0 when it has none.
uint32_t blendEnable(const FigureMaterial& material) {
  // Only the state entries are searched, and the first entry with the blend_enable hash wins.
  // Render treats the material as blended only when this word is exactly 1.
  for (int i = 0; i < material.numStates; ++i) {
    if (material.States()[i].nameHash == kRenderStateBlendEnable) return material.States()[i].value.words[0];
  }
  return 0;
}

// Stages each render-state entry with a render-state id (any other entry is passed over).
void stageStates(const FigureMaterialParam* entries, std::size_t count) {
  // Used both for a material's states and for a draw segment's states. Entries whose hash is not a
  // render-state id are skipped, so a list that mixes other entries still stages only real states.
  for (std::size_t i = 0; i < count; ++i) {
    if (IsRenderStateId(entries[i].nameHash)) {
      tarviRenderContext::SetRenderState(static_cast<int>(entries[i].nameHash), entries[i].value.words);
    }
  }
}

// Returns the first attribute with the id, or null. Render uses it to detect vertex colour, and
// uploadVertices uses it to find the Indices and Weights inputs.
const VertexAttribute* findAttribute(const EditableMesh& mesh, int id) {
  for (uint32_t i = 0; i < mesh.numAttributes; ++i) {
    if (mesh.attributes[i].id == id) return &mesh.attributes[i];
  }
  return nullptr;
}

// The material's descriptor bytes are copied raw, DescSize() of them, into a key, and the key is
// then given to out through SetValue.
void descriptorOf(const FigureMaterial& material, tarviShaderDescriptor* out) {
  tarviShaderDescriptor key;
  std::memcpy(key.GetValue(), material.descriptor, tarviShaderDescriptor::DescSize());
  out->SetValue(key);
}

// Whether an attribute can be handed to glVertexAttribPointer: 1-4 components of a known type, inside the
// vertex.
bool pointable(const VertexAttribute& a, uint32_t stride) {
  // Offset and stride count 4-byte words, and size counts bytes, so both sides are scaled to
  // bytes. For example, offset 3 and stride 4 give a one-float attribute (4 bytes) 12 + 4 <= 16,
  // which passes, while an 8-byte attribute fails.
  const uint32_t size = VertexAttributeSize(a);
  return a.components >= 1 && a.components <= 4 && size > 0
         && uint64_t{a.offset} * 4 + size <= uint64_t{stride} * 4;
}

// The vertex bytes to upload: the mesh's own, or, when an Indices word names no joint, a copy in which
// such words read 0 and their weights 0, so the shader never indexes the palette with them.
const void* uploadVertices(const EditableMesh& mesh, std::vector<uint32_t>* copy) {
  // Only a 4-byte Indices attribute is rewritten; any other layout uploads the mesh's block
  // unchanged. Vertex data is addressed in uint32 words, stride words per vertex.
  const VertexAttribute* indices = findAttribute(mesh, AttributeIndices);
  if (indices == nullptr || GLTypeSize(indices->type) != 4) return mesh.vertices;
  const uint32_t words = std::min<uint32_t>(indices->components, 4);
  // Indices words that would run past the vertex leave the data as it is. Weights that would run
  // past it are not zeroed (weight_words stays 0).
  if (uint64_t{indices->offset} + words > mesh.stride) return mesh.vertices;
  const VertexAttribute* weights = findAttribute(mesh, AttributeWeights);
  uint32_t weight_words = 0;
  if (weights != nullptr && GLTypeSize(weights->type) == 4) {
    weight_words = std::min<uint32_t>(weights->components, 4);
    if (uint64_t{weights->offset} + weight_words > mesh.stride) weight_words = 0;
  }
  const std::size_t total = std::size_t{mesh.numVertices} * mesh.stride;
  for (std::size_t v = 0; v < mesh.numVertices; ++v) {
    const uint32_t* w = mesh.vertices + v * mesh.stride + indices->offset;
    // A vertex with no kJointIndexNone word is left alone, and so is the whole mesh when no vertex
    // has one.
    if (std::find(w, w + words, kJointIndexNone) == w + words) continue;
    // The copy is made only at the first offending vertex, so a mesh without such words is
    // uploaded from its own block and is never duplicated.
    if (copy->empty()) copy->assign(mesh.vertices, mesh.vertices + total);
    uint32_t* to = copy->data() + v * mesh.stride;
    // Example: Indices {2, none, 5, none} become {2, 0, 5, 0}, and weight words 1 and 3 become 0
    // when the Weights attribute has at least 4 components.
    for (uint32_t k = 0; k < words; ++k) {
      if (to[indices->offset + k] != kJointIndexNone) continue;
      to[indices->offset + k] = 0;
      if (k < weight_words) to[weights->offset + k] = 0;  // 0.0f
    }
  }
  return copy->empty() ? static_cast<const void*>(mesh.vertices) : copy->data();
}

// Points the bound vertex array's inputs at the bound vertex buffer for shader's input locations.
void pointAttributes(const EditableMesh& mesh, const tarviShader& shader) {
  // Skips inputs the shader does not have (location -1) and attributes that fail pointable. Stride
  // and offset are scaled from words to bytes. The caller must have the vertex array and the
  // vertex buffer bound, because the pointer is taken relative to the bound buffer.
  for (uint32_t i = 0; i < mesh.numAttributes; ++i) {
    const VertexAttribute& a = mesh.attributes[i];
    const int32_t location = shader.GetAttributeLocation(a.id);
    if (location == -1 || !pointable(a, mesh.stride)) continue;
    glVertexAttribPointer(static_cast<GLuint>(location), a.components, a.type,
                          a.normalised != 0 ? GL_TRUE : GL_FALSE, static_cast<GLsizei>(mesh.stride * 4),
                          reinterpret_cast<const void*>(static_cast<std::uintptr_t>(a.offset) * 4));
    glEnableVertexAttribArray(static_cast<GLuint>(location));
  }
}

}  // namespace

// The key joins the name hash and the material hash, so each pair is logged once for the figure's
// life, and meshes that share both hashes share one report. The name comes from the last pointer
// match in meshes. Returns true only when a line was written.
bool tarviEditableFigure::reportOnce(const EditableMesh& m, const char* text) {
  const uint64_t key = (uint64_t{m.nameHash} << 32) | m.materialHash;
  if (!drawReports_.insert(key).second) return false;
  const char* mesh_name = "";
  for (std::size_t i = 0; i < meshes.size() && i < meshNames.size(); ++i) {
    if (meshes[i] == &m) mesh_name = meshNames[i].c_str();
  }
  EngineLog("%s : mesh %s (0x%08x) is not drawn: %s\n", nameOrEmpty(ResourceName()), mesh_name, m.nameHash,
            text);
  return true;
}

void tarviEditableFigure::Render() {
  EnsureInitialized();
  // The release pass comes before any drawing, so records flagged for release lose their GL
  // objects before a mesh can reuse their slot.
  if (!IsInitializeSuccess() || !CheckState(PoseValid)) return;
  ReleaseGpuRecords();
  tarviRenderContext* context = tarviRenderContext::Instance();
  if (context == nullptr || !gl::IsReady() || poseMatrices == nullptr) return;
  const uint32_t pass_now = context->GetCurrentPassFilter();

  // Skinning matrices of every joint, when every joint has its inverse bind.
  const uint32_t joint_count = static_cast<uint32_t>(SkeletonBlobView(skeletonBlob).NumJoints());
  // Matrices are computed only when every joint has an inverse bind. Otherwise skinning stays
  // null, and every palette mesh is refused below before the palette copy reads it.
  const bool binds_complete = inverseBindMatrices.size() >= joint_count;
  std::unique_ptr<float, AlignedFreer> skinning;
  if (joint_count > 0 && binds_complete) {
    // 48 bytes per joint (12 floats, 3 rows of 4), 16-byte aligned. For example, 30 joints need
    // 1440 bytes.
    skinning.reset(static_cast<float*>(os::AlignedAlloc(std::size_t{joint_count} * 48, 16)));
    if (skinning == nullptr) {
      EngineLog("%s : no memory for %u skinning matrices\n", nameOrEmpty(ResourceName()), joint_count);
      return;
    }
    ComputeSkinningMatrices(skinning.get(), poseMatrices, inverseBindMatrices.data()->P(), joint_count);
  }
  // Staging rows for one mesh's palette, reused by every mesh in this call. Each palette entry
  // takes 12 floats.
  std::array<float, kFigureMaxPaletteJoints * 12> palette_rows;

  for (EditableMesh* m : meshes) {
    if (m == nullptr) continue;
    // The palette is prepared before the alpha test, so a hidden mesh still gets its palette.
    if (m->palette == nullptr) PrepareSkinPalette(m);
    if (m->alpha < kFigureHiddenAlpha) continue;
    FigureMaterial* material = nullptr;
    for (FigureMaterial* candidate : materials) {
      if (candidate != nullptr && candidate->nameHash == m->materialHash) {
        material = candidate;
        break;
      }
    }
    if (material == nullptr) {
      reportOnce(*m, "its material is not one of the figure's");
      continue;
    }
    // Only the last palette entry is compared with the joint count. With joint_count 0, any
    // palette mesh is refused here.
    if (m->numPaletteJoints > 0) {
      const char* refusal = nullptr;
      if (m->numPaletteJoints > kFigureMaxPaletteJoints) {
        refusal = "its palette holds more than 150 joints";
      } else if (!binds_complete) {
        refusal = "the figure has fewer inverse-bind matrices than joints";
      } else if (m->palette[m->numPaletteJoints - 1] >= joint_count) {
        refusal = "a vertex names a joint the skeleton does not have";
      }
      if (refusal != nullptr) {
        reportOnce(*m, refusal);
        continue;
      }
    }

    // A mesh is transparent when it is faded below kFigureOpaqueAlpha or its material enables
    // blending; otherwise it is opaque.
    const uint32_t mesh_pass = (m->alpha < kFigureOpaqueAlpha || blendEnable(*material) == 1)
                                   ? kMaterialPassTransparent
                                   : kMaterialPassOpaque;
    tarviShaderDescriptor material_descriptor;
    descriptorOf(*material, &material_descriptor);
    tarviShaderDescriptor descriptor;
    // The shadow pass draws only opaque meshes of shadow-making materials, with a fresh descriptor
    // carrying just the skinning and the shadow bits. Other passes start from the material's
    // descriptor and need the mesh's pass bit in the filter.
    if (pass_now == kFigureShadowPass) {
      if (!material_descriptor.IsMakeShadow() || mesh_pass != kMaterialPassOpaque) continue;
      descriptor.SetSkinning(static_cast<int>(m->boneInfluences), static_cast<int>(m->numPaletteJoints));
      descriptor.SetMakeShadowShader(true, material_descriptor.IsDepthShadow());
    } else {
      if ((mesh_pass & pass_now) == 0) continue;
      descriptor.SetValue(material_descriptor);
      descriptor.SetSkinning(static_cast<int>(m->boneInfluences), static_cast<int>(m->numPaletteJoints));
      if (findAttribute(*m, AttributeColor) != nullptr) descriptor.SetVertexColor(true);
    }
    tarviShader* shader = tarviResourceCreator::Instance()->CreateShader(descriptor);
    if (shader == nullptr) {
      reportOnce(*m, "its shader cannot be made");
      continue;
    }
    if ((material->flags & kMaterialFlagDrawn) == 0) {
      // The reference Clear drops with the flag: held on the shader of the material's own descriptor.
      if (tarviShader* own = tarviResourceCreator::Instance()->CreateShader(material_descriptor)) {
        own->IncReference();
        material->flags |= kMaterialFlagDrawn;
      }
    }

    // A shader that cannot be used takes no state, parameter or palette: they would reach the program
    // current before it.
    shader->EnsureInitialized();
    if (!shader->IsInitializeSuccess() || shader->GetErrorCode() != ResourceErrorNone) {
      EngineLog("DrawMesh of %s skiped !!\n", nameOrEmpty(ResourceName()));
      continue;
    }

    // The set is cleared first so that states from the previous mesh do not carry over, and it is
    // flushed before the program is applied.
    tarviRenderContext::ClearRenderStateSet();
    stageStates(material->States(), material->numStates);
    tarviRenderContext::FlushRenderStates();

    shader->Apply();
    // Only the first numParams entries are parameters; the states that follow them were staged
    // above.
    for (int i = 0; i < material->numParams; ++i) {
      FigureMaterialParam& param = material->Entries()[i];
      // A faded mesh scales the diffuse alpha on a copy. For example, mesh alpha 0.5 and diffuse
      // alpha 0.8 send 0.4, and the material still holds 0.8.
      if (param.nameHash == kDiffuseColorNameHash && m->alpha < kFigureOpaqueAlpha) {
        FigureMaterialParam faded = param;  // the stored value stays as it is
        faded.value.floats[3] *= m->alpha;
        shader->SetParameter(faded);
      } else {
        shader->SetParameter(param);
      }
    }
    if (m->numPaletteJoints > 0) {
      for (uint32_t i = 0; i < m->numPaletteJoints; ++i) {
        // The palette maps local rows to absolute joints. For example, palette {7, 9} puts joint
        // 7's matrix in row 0 and joint 9's in row 1.
        std::memcpy(palette_rows.data() + 12 * i, skinning.get() + std::size_t{m->palette[i]} * 12, 48);
      }
      shader->SetMatrixPalette(static_cast<int>(m->numPaletteJoints), palette_rows.data());
    }
    // Setting parameters or the palette can leave an error on the shader, and the mesh is then not
    // drawn.
    if (shader->GetErrorCode() != ResourceErrorNone) {
      EngineLog("DrawMesh of %s skiped !!\n", nameOrEmpty(ResourceName()));
      continue;
    }
    DrawMesh(m, shader);
  }
}

void tarviEditableFigure::DrawMesh(EditableMesh* m, tarviShader* shader) {
  if (m == nullptr || shader == nullptr || m->numTriangles == 0 || m->numVertices == 0) return;
  if (!gl::IsReady()) return;
  // Stride is in words. For example, 100 vertices of stride 8 need 3200 bytes, and 50 triangles of
  // 2-byte indices need 300 bytes. Blocks smaller than these counts are refused rather than
  // over-read by glBufferData.
  const uint64_t vertex_bytes = uint64_t{m->numVertices} * m->stride * 4;
  const uint64_t index_bytes = uint64_t{m->indexSize} * m->numTriangles * 3;
  if (m->vertices == nullptr || m->stride == 0 || vertex_bytes > m->vertexBytes || m->indices == nullptr
      || (m->indexSize != 2 && m->indexSize != 4) || index_bytes > m->indexBytes) {
    reportOnce(*m, "its vertex or index block is smaller than its counts");
    return;
  }

  // A mesh without a valid slot takes the first slot that has no owner and no pending release, or
  // a new one. Its upload flag is cleared so the slot gets fresh buffers.
  if (m->gpuRecordIndex < 0 || static_cast<std::size_t>(m->gpuRecordIndex) >= gpuRecords.size()) {
    std::size_t index = gpuRecords.size();
    for (std::size_t i = 0; i < gpuRecords.size(); ++i) {
      if (gpuRecords[i].owner == nullptr && gpuRecords[i].pendingRelease == 0) {
        index = i;
        break;
      }
    }
    if (index == gpuRecords.size()) gpuRecords.push_back(MeshGpuRecord{});
    gpuRecords[index].owner = m;
    m->gpuRecordIndex = static_cast<int32_t>(index);
    m->uploaded = 0;
  }
  const auto index = static_cast<std::size_t>(m->gpuRecordIndex);
  // recordShaders_ is kept at least as long as gpuRecords, since both are indexed by the same
  // slot.
  if (recordShaders_.size() < gpuRecords.size()) recordShaders_.resize(gpuRecords.size(), nullptr);

  if (m->uploaded == 0) {
    // Objects of an earlier upload that no release pass has deleted yet go first.
    if (gpuRecords[index].pendingRelease != 0 || gpuRecords[index].vertexBuffer != 0
        || gpuRecords[index].vertexArray != 0) {
      gpuRecords[index].pendingRelease = 1;
      releaseRecord(index);
    }
    MeshGpuRecord& record = gpuRecords[index];
    // The copy must outlive glBufferData, because vertices may point into it.
    std::vector<uint32_t> copy;
    const void* vertices = uploadVertices(*m, &copy);
    // The vertex array is bound before the element buffer, so the index-buffer binding is recorded
    // in the vertex array.
    glGenVertexArrays(1, &record.vertexArray);
    glBindVertexArray(record.vertexArray);
    GLuint buffers[2] = {};
    glGenBuffers(2, buffers);
    record.vertexBuffer = buffers[0];
    record.indexBuffer = buffers[1];
    glBindBuffer(GL_ARRAY_BUFFER, record.vertexBuffer);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertex_bytes), vertices, GL_STATIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, record.indexBuffer);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(index_bytes), m->indices, GL_STATIC_DRAW);
    TRV_FIGURE_GL_CHECK();
    pointAttributes(*m, *shader);
    // Remembers the program the inputs were pointed for, so the check below can re-point them only
    // on a change.
    recordShaders_[index] = shader;
    TRV_FIGURE_GL_CHECK();
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // The vertex array is unbound before the element buffer. Unbinding the element buffer while
    // the array is bound would clear the array's index binding.
    glBindVertexArray(0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    TRV_FIGURE_GL_CHECK();
    m->uploaded = 1;
  }

  const MeshGpuRecord& record = gpuRecords[index];
  // A slot whose names were dropped without GL holds no buffer, so nothing is drawn until a new
  // upload.
  if (record.vertexBuffer == 0) return;
  glBindVertexArray(record.vertexArray);
  glBindBuffer(GL_ARRAY_BUFFER, record.vertexBuffer);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, record.indexBuffer);
  if (recordShaders_[index] != shader) {
    // Another program may place the inputs elsewhere.
    pointAttributes(*m, *shader);
    recordShaders_[index] = shader;
  }
  TRV_FIGURE_GL_CHECK();

  // The index count is always numTriangles x 3, whatever the mode.
  const GLenum mode = m->lineStrip != 0 ? GL_LINE_STRIP : m->primitiveMode;
  const GLenum type = m->indexSize == 4 ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT;
  if (m->drawSegments == nullptr) {
    glDrawElements(mode, static_cast<GLsizei>(m->numTriangles * 3), type, nullptr);
    TRV_FIGURE_GL_CHECK();
  } else {
    for (MeshDrawSegment& segment : *m->drawSegments) {
      // A segment's states replace the whole staged set, and its parameters are set over the
      // material's.
      if (segment.states != nullptr) {
        tarviRenderContext::ClearRenderStateSet();
        stageStates(segment.states->data(), segment.states->size());
        tarviRenderContext::FlushRenderStates();
      }
      if (segment.parameters != nullptr) {
        for (FigureMaterialParam& param : *segment.parameters) shader->SetParameter(param);
      }
      // Clipped to the mesh's triangles; the offset in bytes.
      const uint32_t first = std::min(segment.firstTriangle, m->numTriangles);
      // For example, with 10 triangles, a segment at 8 of length 5 draws 2 triangles from byte 48
      // (2-byte indices), and a segment starting at 12 is clipped to 0 and skipped.
      const uint32_t count = std::min(segment.numTriangles, m->numTriangles - first);
      if (count == 0) continue;
      const std::uintptr_t offset = std::uintptr_t{first} * 3 * m->indexSize;
      glDrawElements(mode, static_cast<GLsizei>(count * 3), type, reinterpret_cast<const void*>(offset));
      TRV_FIGURE_GL_CHECK();
    }
  }
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindVertexArray(0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

// Deletes a slot's GL objects and clears its pending flag and remembered shader. The owner is
// kept.
void tarviEditableFigure::releaseRecord(std::size_t index) {
  MeshGpuRecord& record = gpuRecords[index];
  if (!gl::IsReady()) {
    // No OpenGL call without a current context: the names are forgotten (a context that is gone took its
    // objects with it).
    record = MeshGpuRecord{0, record.owner, 0, 0, 0};
    if (index < recordShaders_.size()) recordShaders_[index] = nullptr;
    return;
  }
  if (record.vertexBuffer != 0 || record.indexBuffer != 0) {
    const GLuint buffers[2] = {record.vertexBuffer, record.indexBuffer};
    // Both names are deleted in one call; glDeleteBuffers ignores a zero name.
    glDeleteBuffers(2, buffers);
    TRV_FIGURE_GL_CHECK();
    record.vertexBuffer = 0;
    record.indexBuffer = 0;
  }
  if (record.vertexArray != 0) {
    glDeleteVertexArrays(1, &record.vertexArray);
    TRV_FIGURE_GL_CHECK();
    record.vertexArray = 0;
  }
  record.pendingRelease = 0;
  // Clearing the remembered shader makes the next upload point the inputs again.
  if (index < recordShaders_.size()) recordShaders_[index] = nullptr;
}

void tarviEditableFigure::ReleaseGpuRecords() {
  // Only slots flagged pendingRelease are deleted; slots in use keep their objects.
  if (!IsBuidSuccess()) return;  // never waits for a build
  for (std::size_t i = 0; i < gpuRecords.size(); ++i) {
    if (gpuRecords[i].pendingRelease != 0) releaseRecord(i);
  }
}

bool tarviEditableFigure::Release() {
  // Every mesh is marked first, and then the flagged slots are deleted in the same call. The
  // result is always true.
  for (EditableMesh* m : meshes) markForUpload(*m);
  ReleaseGpuRecords();
  return true;
}

}  // namespace tarvi
