// The run-time figure ('trvf'): a figure base built in place from one figure image (figure_image.h), whose
// materials, meshes, skeleton blob, inverse binds, lights, cameras and animation blocks it reads where the
// image holds them, drawing every mesh with OpenGL from buffers made on its first draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "trvcore/figure/figure_image.h"
#include "trvcore/figure/tarviFigureBase.h"

namespace tarvi {

class tarviShader;

// The OpenGL objects of one mesh; 0 until the mesh is first drawn.
struct FigureMeshBuffers {
  uint32_t vertexBuffer;
  uint32_t indexBuffer;
  uint32_t vertexArray;        // the ordinary passes
  uint32_t shadowVertexArray;  // the shadow pass (1)
};
static_assert(sizeof(FigureMeshBuffers) == 16);

// How one mesh is drawn.
struct FigureMeshRenderInfo {
  tarviShader* shader;        // one reference held; null for a mesh that is never drawn
  tarviShader* shadowShader;  // one reference held; null when the material makes no shadow
  float alpha;                // 1 after the build; below 0.01 the mesh is skipped
  uint8_t primitiveMode;      // 4 GL_TRIANGLES, 5 GL_TRIANGLE_STRIP
};

// Bits of tarviFigure::cloneCopyFlags.
inline constexpr uint8_t kFigureCloneCopiesSkeleton = 0x01;  // a clone takes its own skeleton blob
inline constexpr uint8_t kFigureCloneCopiesMeshes = 0x02;    // a clone takes its own mesh area and buffers

// Ownership: the image block, the mesh-buffer records shared by the clones that do not copy the mesh area,
// and the OpenGL objects of those records belong to the whole family and go with its last live member,
// whichever it is. Each instance holds one reference on every sampler texture of its materials and on every
// shader and shadow shader of its meshes. A clone owns its header copy (kFigureHeaderCopySize bytes, zeroed
// past the header), its material, light and camera copies, and, as cloneCopyFlags says, a skeleton blob copy
// and a mesh area copy with buffers of its own. Animation blocks stay in the image; an instance detaches them
// from its animators before it goes. Figures are never copied.
//
// Threads: Build runs on the build thread (and builds the textures and shaders it makes there); Render,
// DrawMesh, Release and Restore run on the thread that holds the current OpenGL context. OpenGL objects are
// deleted only while a context is current (gl::IsReady); without one they are forgotten.
class tarviFigure : public tarviFigureBase {
 public:
  // An original of resource name name (its image is the file "<name>.trvf").
  tarviFigure(const char* name, uint8_t clone_copy_flags);
  // A clone of original, filled by Clone when first waited for.
  explicit tarviFigure(tarviFigure& original);
  ~tarviFigure() override;

  tarviFigure(const tarviFigure&) = delete;
  tarviFigure& operator=(const tarviFigure&) = delete;

  // Loads "<name>.trvf" at alignment 16 and checks and relocates it (FigureImage::Relocate); then resolves
  // the materials' textures, makes one shader (and shadow shader) per mesh, fills identity pose matrices,
  // links lights and cameras to the pose matrices of their joints, wraps each animation block in an
  // animator and binds the base animation to slot 0. A load error, ResourceErrorFileVersion or
  // ResourceErrorInvalidFormat (the reason logged) end the build as failed with the image freed. A mesh
  // whose material hash names no material is logged and gets no shader (it is never drawn). Nothing when
  // the build has ended already.
  void Build() override;
  void Initialize() override;
  // copy_built: copies the original's header into a zeroed block, its material records (one more
  // reference on each texture), lights and cameras, takes one more reference on each shader, makes new
  // identity pose matrices and, as cloneCopyFlags says, copies the skeleton blob and the mesh area (with
  // buffers of its own). A clone filled already keeps what it has. Otherwise: marks it initialised.
  void Clone(bool copy_built) override;
  ResourceTypeCode ResourceType() const override { return ResourceTypeFigure; }
  // The original initialises again; a clone restores its original, drops its copies and references and
  // fills itself again. True.
  bool Restore() override;
  // Deletes the OpenGL objects of the mesh buffers this instance draws with (the shared ones, or a clone's
  // own), so the next draw makes them again, and clears the initialise bits. True.
  bool Release() override;
  // Draws the posed figure in the render context's current pass: per mesh its pass test, render states
  // (each mesh starting from the defaults), shader parameters, matrix palette and draw call. Nothing
  // before the figure is initialised and posed.
  void Render() override;
  void UpdateAnimationInfo() override {}

  // The image's header (a clone's copy), without waiting for the build.
  FigureHeader* GetHeader() const { return image; }
  // The material count after waiting for the build; 0 when it failed.
  uint32_t NumMaterials();
  // Material index, or null when index >= NumMaterials().
  FigureMaterial* GetMaterial(uint32_t index);
  // The index of the first joint of the skeleton blob named name_hash; -1 when none. Does not wait.
  int FindJointIndex(uint32_t name_hash) const;

  // Uploads the mesh's buffers and makes the pass's vertex array when they are missing, then draws it.
  void DrawMesh(const FigureMeshRecord& mesh, FigureMeshBuffers& buffers, const FigureMeshRenderInfo& info,
                uint32_t pass);
  // A new vertex array over vertex_buffer with every attribute of mesh that shader reads; left bound.
  static uint32_t CreateVertexArray(tarviShader* shader, const FigureMeshRecord& mesh,
                                    uint32_t vertex_buffer);
  // Deletes the non-zero OpenGL objects of count records (with a current context) and zeroes them.
  static void DeleteMeshBuffers(FigureMeshBuffers* buffers, std::size_t count);

  // The five fields. materials and meshRenderInfo run parallel to the image's materials and meshes.
  FigureHeader* image = nullptr;
  FigureMeshBuffers* meshBuffers = nullptr;
  FigureMeshRenderInfo* meshRenderInfo = nullptr;
  FigureMaterial** materials = nullptr;
  uint8_t cloneCopyFlags = 0;

 private:
  struct SharedImage;
  struct AlignedFree {
    void operator()(void* block) const;
  };
  using AlignedBytes = std::unique_ptr<uint8_t, AlignedFree>;

  // The mesh record m of image (or of the clone's mesh copy).
  FigureMeshRecord* mesh(uint32_t m) const;
  uint32_t numMeshes() const { return image != nullptr ? image->numMeshes : 0; }
  uint32_t numJoints() const;
  // Steps of the build after the relocation; false ends it as failed (logged).
  void resolveMaterials();
  void makeShaders();
  bool allocatePoseMatrices();
  void linkLightsAndCameras(FigureLight* lights, uint32_t num_lights, FigureCamera* cameras,
                            uint32_t num_cameras);
  void makeAnimators();
  // Drops every reference and copy this instance holds of its own (the family's shared parts stay).
  void releaseInstanceData();
  // Detaches the blocks that lie in the image from this instance's animators.
  void detachAnimationBlocks();
  // Frees the image block held while building (a build that failed).
  void dropImage();

  std::shared_ptr<SharedImage> shared_;
  // This instance's own blocks.
  std::vector<FigureMaterial*> materialList_;
  std::vector<FigureMeshRenderInfo> renderInfo_;
  AlignedBytes poseBlock_;
  // A clone's copies.
  AlignedBytes headerCopy_;
  AlignedBytes materialCopy_;
  AlignedBytes skeletonCopy_;
  AlignedBytes meshCopy_;
  std::vector<FigureLight> lightCopy_;
  std::vector<FigureCamera> cameraCopy_;
  std::vector<FigureMeshBuffers> ownMeshBuffers_;  // with kFigureCloneCopiesMeshes
  bool cloneFilled_ = false;
};

}  // namespace tarvi
