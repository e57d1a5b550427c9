// A generated COLLADA document of a skinned tube of 30,000 triangles, as a character exporter writes one:
// quads in a <polylist> with positions, normals and texture coordinates on their own offsets (positions
// wrap around the tube, texture coordinates have a seam, normals are shared up the height), a chain of
// eight joints skinning it (two influences per position, five on every ninth), one phong material and
// two animated joint angles. The load digest test and the model benchmark read the same bytes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace tarvi::testing {

inline constexpr int kTubeAround = 150;  // quads around the tube
inline constexpr int kTubeUp = 100;      // quads up the tube
inline constexpr int kTubeJoints = 8;
// Each quad is split into two triangles, so 2 * 150 * 100 = 30,000.
inline constexpr int kTubeTriangles = 2 * kTubeAround * kTubeUp;

// Appends printf-style text (up to 511 characters) to out.
__attribute__((format(printf, 2, 3))) inline void AppendFormat(std::string& out, const char* format, ...) {
  // vsnprintf returns the length the full text would need, so output longer than 511 characters is
  // cut by the min below; a negative result (an encoding error) appends nothing.
  char buffer[512];
  va_list arguments;
  va_start(arguments, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  if (n > 0) out.append(buffer, static_cast<size_t>(std::min(n, static_cast<int>(sizeof buffer) - 1)));
}

inline std::string SkinnedTubeDocument() {
  std::string out;
  // Reserves 4 MiB up front so that the many small appends do not keep regrowing the string.
  out.reserve(size_t{4} << 20);
  char buffer[160];
  // Positions wrap around the tube, so a ring has 150 of them over 101 rings (15,150). Texture
  // coordinates get one extra column per row for the seam, giving 151 * 101 = 15,251.
  constexpr int kPositions = kTubeAround * (kTubeUp + 1);
  constexpr int kTexcoords = (kTubeAround + 1) * (kTubeUp + 1);
  constexpr double kTwoPi = 6.283185307179586;
  // With eight joints spread over a height of 4, the step is 4 / 7, about 0.571429.
  constexpr double kHeight = 4.0, kJointStep = kHeight / (kTubeJoints - 1);
  out +=
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n"
      "<asset><unit name=\"meter\" meter=\"1\"/><up_axis>Y_UP</up_axis></asset>\n"
      "<library_effects><effect id=\"skin-fx\"><profile_COMMON><technique sid=\"common\"><phong>"
      "<diffuse><color>0.8 0.6 0.5 1</color></diffuse><shininess><float>20</float></shininess>"
      "</phong></technique></profile_COMMON></effect></library_effects>\n"
      "<library_materials><material id=\"skin-mat\" name=\"skin\"><instance_effect url=\"#skin-fx\"/>"
      "</material></library_materials>\n"
      "<library_geometries><geometry id=\"tube\" name=\"tube\"><mesh>\n";
  AppendFormat(out, "<source id=\"tube-p\"><float_array id=\"tube-p-a\" count=\"%d\">", kPositions * 3);
  for (int r = 0; r <= kTubeUp; ++r)
    for (int c = 0; c < kTubeAround; ++c) {
      // Row r sits at height 4 * r / 100, and its radius bulges with sin(0.2 * r) around 1. Row 0
      // has radius exactly 1.
      const double a = kTwoPi * c / kTubeAround, radius = 1.0 + 0.1 * std::sin(r * 0.2);
      AppendFormat(out, "%.5f %.5f %.5f ", radius * std::cos(a), kHeight * r / kTubeUp, radius * std::sin(a));
    }
  AppendFormat(
      out,
      "</float_array><technique_common><accessor source=\"#tube-p-a\" count=\"%d\" stride=\"3\">"
      "<param name=\"X\" type=\"float\"/><param name=\"Y\" type=\"float\"/><param name=\"Z\" type=\"float\"/>"
      "</accessor></technique_common></source>\n",
      kPositions);
  // There is one normal per column: horizontal, with y = 0, and shared by every row. It ignores
  // the radius bulge.
  AppendFormat(out, "<source id=\"tube-n\"><float_array id=\"tube-n-a\" count=\"%d\">", kTubeAround * 3);
  for (int c = 0; c < kTubeAround; ++c) {
    const double a = kTwoPi * c / kTubeAround;
    AppendFormat(out, "%.6f 0 %.6f ", std::cos(a), std::sin(a));
  }
  AppendFormat(
      out,
      "</float_array><technique_common><accessor source=\"#tube-n-a\" count=\"%d\" stride=\"3\">"
      "<param name=\"X\" type=\"float\"/><param name=\"Y\" type=\"float\"/><param name=\"Z\" type=\"float\"/>"
      "</accessor></technique_common></source>\n",
      kTubeAround);
  AppendFormat(out, "<source id=\"tube-t\"><float_array id=\"tube-t-a\" count=\"%d\">", kTexcoords * 2);
  for (int r = 0; r <= kTubeUp; ++r)
    for (int c = 0; c <= kTubeAround; ++c)
      AppendFormat(out, "%.6f %.6f ", double(c) / kTubeAround, double(r) / kTubeUp);
  AppendFormat(
      out,
      "</float_array><technique_common><accessor source=\"#tube-t-a\" count=\"%d\" stride=\"2\">"
      "<param name=\"S\" type=\"float\"/><param name=\"T\" type=\"float\"/></accessor></technique_common>"
      "</source>\n",
      kTexcoords);
  AppendFormat(out,
               "<vertices id=\"tube-v\"><input semantic=\"POSITION\" source=\"#tube-p\"/></vertices>\n"
               "<polylist count=\"%d\" material=\"skin-sym\"><input semantic=\"VERTEX\" source=\"#tube-v\" "
               "offset=\"0\"/>"
               "<input semantic=\"NORMAL\" source=\"#tube-n\" offset=\"1\"/>"
               "<input semantic=\"TEXCOORD\" source=\"#tube-t\" offset=\"2\" set=\"0\"/><vcount>",
               kTubeAround * kTubeUp);
  // Every polygon of the polylist has four corners.
  for (int q = 0; q < kTubeAround * kTubeUp; ++q) out += "4 ";
  out += "</vcount><p>";
  for (int r = 0; r < kTubeUp; ++r)
    for (int c = 0; c < kTubeAround; ++c) {
      // c1 wraps, so the quad at column 149 joins positions and normals of column 0. Its texture
      // coordinate uses c + 1 = 150 instead (u = 1.0), which makes the seam.
      const int c1 = (c + 1) % kTubeAround;
      // The corners are (r,c), (r+1,c), (r+1,c1), (r,c1). Each triple is a position, normal and
      // texcoord index, in the order of the offsets 0, 1 and 2.
      const int corners[4][3] = {{r * kTubeAround + c, c, r * (kTubeAround + 1) + c},
                                 {(r + 1) * kTubeAround + c, c, (r + 1) * (kTubeAround + 1) + c},
                                 {(r + 1) * kTubeAround + c1, c1, (r + 1) * (kTubeAround + 1) + c + 1},
                                 {r * kTubeAround + c1, c1, r * (kTubeAround + 1) + c + 1}};
      for (const auto& corner : corners) AppendFormat(out, "%d %d %d ", corner[0], corner[1], corner[2]);
    }
  out += "</p></polylist>\n</mesh></geometry></library_geometries>\n";

  // Skin: joint j sits at height j * kJointStep; a position follows the two joints around its height, and
  // every ninth one also three small far influences.
  out +=
      "<library_controllers><controller id=\"tube-skin\"><skin source=\"#tube\">"
      "<bind_shape_matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</bind_shape_matrix>";
  AppendFormat(out, "<source id=\"tube-j\"><Name_array id=\"tube-j-a\" count=\"%d\">", kTubeJoints);
  for (int j = 0; j < kTubeJoints; ++j) AppendFormat(out, "b%d ", j);
  AppendFormat(
      out,
      "</Name_array><technique_common><accessor source=\"#tube-j-a\" count=\"%d\"><param name=\"JOINT\" "
      "type=\"name\"/></accessor></technique_common></source>",
      kTubeJoints);
  AppendFormat(out, "<source id=\"tube-m\"><float_array id=\"tube-m-a\" count=\"%d\">", kTubeJoints * 16);
  for (int j = 0; j < kTubeJoints; ++j)
    AppendFormat(out, "1 0 0 0 0 1 0 %.6f 0 0 1 0 0 0 0 1 ", -j * kJointStep);
  AppendFormat(
      out,
      "</float_array><technique_common><accessor source=\"#tube-m-a\" count=\"%d\" stride=\"16\"><param "
      "name=\"TRANSFORM\" type=\"float4x4\"/></accessor></technique_common></source>",
      kTubeJoints);
  // Weights, counts and pairs are gathered apart because the weight float_array must come before
  // vertex_weights, and its count is known only after the loop.
  std::string weights, vcount, v;
  int weight_count = 0;
  for (int r = 0; r <= kTubeUp; ++r)
    for (int c = 0; c < kTubeAround; ++c) {
      // t maps the row onto the joint chain. For r = 50, t = 3.5, so j = 3, f = 0.5, and the
      // position is split 0.5/0.5 between joints 3 and 4. For r = 100, t = 7; j is clamped to 6 so
      // that j + 1 stays a valid joint, and f = 1 puts all weight on joint 7.
      const double t = double(r) * (kTubeJoints - 1) / kTubeUp;
      const int j = std::min(static_cast<int>(t), kTubeJoints - 2);
      const double f = t - j;
      // Every ninth position by its index in the positions source is a far one. Its two near
      // weights are scaled by 0.94, and the three far ones add 0.06, so the weights still sum to
      // 1.
      const bool far = (r * kTubeAround + c) % 9 == 0;
      const double scale = far ? 0.94 : 1.0;
      // The offsets 3, 4 and 6 modulo 8 never equal 0 or 1, so the far joints always differ from j
      // and j + 1. For example, j = 6 gives joints 1, 2 and 4.
      const int joints[5] = {j, j + 1, (j + 3) % kTubeJoints, (j + 4) % kTubeJoints, (j + 6) % kTubeJoints};
      const double values[5] = {(1.0 - f) * scale, f * scale, 0.03, 0.02, 0.01};
      const int influences = far ? 5 : 2;
      std::snprintf(buffer, sizeof buffer, "%d ", influences);
      vcount += buffer;
      for (int i = 0; i < influences; ++i) {
        std::snprintf(buffer, sizeof buffer, "%.6f ", values[i]);
        weights += buffer;
        // Each influence gets its own entry in the weight array. The v pairs are therefore (joint,
        // running weight index), matching offsets 0 and 1.
        std::snprintf(buffer, sizeof buffer, "%d %d ", joints[i], weight_count++);
        v += buffer;
      }
    }
  AppendFormat(out, "<source id=\"tube-w\"><float_array id=\"tube-w-a\" count=\"%d\">", weight_count);
  out += weights;
  AppendFormat(
      out,
      "</float_array><technique_common><accessor source=\"#tube-w-a\" count=\"%d\"><param name=\"WEIGHT\" "
      "type=\"float\"/></accessor></technique_common></source>",
      weight_count);
  // There is one vcount entry per position, in the same row-then-column order as the positions
  // source.
  AppendFormat(out,
               "<joints><input semantic=\"JOINT\" source=\"#tube-j\"/><input semantic=\"INV_BIND_MATRIX\" "
               "source=\"#tube-m\"/></joints><vertex_weights count=\"%d\"><input semantic=\"JOINT\" "
               "source=\"#tube-j\" "
               "offset=\"0\"/><input semantic=\"WEIGHT\" source=\"#tube-w\" offset=\"1\"/><vcount>",
               kPositions);
  out += vcount + "</vcount><v>" + v + "</v></vertex_weights></skin></controller></library_controllers>\n";

  // Two joints' angles animated over 40 keys.
  out += "<library_animations>";
  for (const int joint : {2, 5}) {
    const std::string id = "b" + std::to_string(joint) + "-angle";
    AppendFormat(out, "<animation id=\"%s\"><source id=\"%s-in\"><float_array id=\"%s-in-a\" count=\"40\">",
                 id.c_str(), id.c_str(), id.c_str());
    // The key times are k / 30, running from 0 to 1.3 seconds.
    for (int k = 0; k < 40; ++k) AppendFormat(out, "%.6f ", k / 30.0);
    AppendFormat(
        out,
        "</float_array><technique_common><accessor source=\"#%s-in-a\" count=\"40\"><param name=\"TIME\" "
        "type=\"float\"/></accessor></technique_common></source>",
        id.c_str());
    AppendFormat(out, "<source id=\"%s-out\"><float_array id=\"%s-out-a\" count=\"40\">", id.c_str(),
                 id.c_str());
    // The angles swing 25 degrees either way, with the phase shifted by the joint number so that
    // joints 2 and 5 differ.
    for (int k = 0; k < 40; ++k) AppendFormat(out, "%.5f ", 25.0 * std::sin(k * 0.3 + joint));
    AppendFormat(
        out,
        "</float_array><technique_common><accessor source=\"#%s-out-a\" count=\"40\"><param name=\"ANGLE\" "
        "type=\"float\"/></accessor></technique_common></source>",
        id.c_str());
    AppendFormat(
        out,
        "<sampler id=\"%s-s\"><input semantic=\"INPUT\" source=\"#%s-in\"/><input semantic=\"OUTPUT\" "
        "source=\"#%s-out\"/></sampler>",
        id.c_str(), id.c_str(), id.c_str());
    // The target addresses the ANGLE of the rotate with sid r inside joint node b2 or b5.
    AppendFormat(out, "<channel source=\"#%s-s\" target=\"b%d/r.ANGLE\"/></animation>", id.c_str(), joint);
  }
  out += "</library_animations>\n<library_visual_scenes><visual_scene id=\"scene\">";
  // Nodes are opened without being closed, so each b(j) is a child of b(j-1). The root has no
  // offset and each child is raised one step, so joint j rests at height j * step, matching its
  // inverse bind matrix.
  for (int j = 0; j < kTubeJoints; ++j)
    AppendFormat(
        out,
        "<node id=\"b%d\" name=\"b%d\" sid=\"b%d\" type=\"JOINT\"><translate sid=\"t\">0 %.6f 0</translate>"
        "<rotate sid=\"r\">0 0 1 0</rotate>",
        j, j, j, j == 0 ? 0.0 : kJointStep);
  // This closes all eight nested joint nodes at once.
  for (int j = 0; j < kTubeJoints; ++j) out += "</node>";
  // The skeleton starts at b0, the root of the chain.
  out +=
      "<node id=\"tube-node\" name=\"tube\"><instance_controller url=\"#tube-skin\"><skeleton>#b0</skeleton>"
      "<bind_material><technique_common><instance_material symbol=\"skin-sym\" target=\"#skin-mat\"/>"
      "</technique_common></bind_material></instance_controller></node>"
      "</visual_scene></library_visual_scenes>\n"
      "<scene><instance_visual_scene url=\"#scene\"/></scene>\n</COLLADA>\n";
  return out;
}

// Writes the document to path; false when the file cannot be written.
inline bool WriteSkinnedTubeDocument(const std::string& path) {
  // The whole document is built in memory first and then written in one call.
  const std::string text = SkinnedTubeDocument();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose is checked as well, since buffered data is flushed on close. The result is true only
  // when both the write and the close succeed.
  return std::fclose(file) == 0 && written;
}

}  // namespace tarvi::testing
