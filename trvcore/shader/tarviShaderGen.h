// The working object of shader source generation: the target name of the source being prepared.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace tarvi {

// A declaration found in a program source: (name, type), e.g. ("DiffuseColor", "vec4").
using ShaderDeclaration = std::pair<std::string, std::string>;

// Holds the target name ("GL3VP", "GL3FP", ...) between the steps that finish a generated source: the
// preamble step stores it and the preprocessing step reads it to choose the version line. One generator
// per source in preparation; it is not shared between threads, but distinct generators may work at the
// same time (the caller's thread and the build thread).
class tarviShaderGen {
 public:
  tarviShaderGen() = default;
  tarviShaderGen(const tarviShaderGen&) = default;
  tarviShaderGen(tarviShaderGen&&) = default;
  tarviShaderGen& operator=(const tarviShaderGen&) = default;
  tarviShaderGen& operator=(tarviShaderGen&&) = default;
  ~tarviShaderGen() = default;

  const std::string& target() const { return target_; }
  void setTarget(std::string target) { target_ = std::move(target); }

  // Appends the shader library for target after the "#define" block already in out: the common header,
  // then for "MAYA" every text (vertex and fragment declarations, vertex and fragment programs, effect
  // techniques); otherwise for a target containing "VP" the vertex declarations and program, else for one
  // containing "FP" the fragment declarations and program, else nothing more. Flushes out and remembers
  // target for PreprocessShaderSource. A null target counts as "".
  void AddShaderPreamble(const char* target, std::ostream& out);

  // Runs the macro preprocessor over source (a "#define" block followed by shader library text) and
  // writes the program: the version line of the target ("#version 330" for GL3VP/GL3FP, "#version 100"
  // for GLES2VP/GLES2FP, "#version 300 es" for GLES3VP/GLES3FP, none for any other), the preprocessed
  // text, a newline. The text keeps the source's line positions with one blank between the tokens of a
  // line. A source the preprocessor rejects (#error, a bad macro call, an unbalanced conditional, ...) is
  // logged as "shader:<line>: <problem>" and returns false with nothing written.
  bool PreprocessShaderSource(const std::string& source, std::ostream& out) const;

  // Appends to decls a (name, type) record for every declaration introduced by keyword ("uniform",
  // "attribute", "in") in source: the token after the keyword is the type, unless it is "mediump" or
  // "lowp", which is skipped once; the token after the type is the name. Tokens are separated by blanks,
  // tabs, newlines, ',', '=' and ';' (quotes ' and " group). Nothing is deduplicated; a keyword without
  // both a type and a name before the end of the text adds nothing.
  void CollectShaderDeclarations(const std::string& source, std::vector<ShaderDeclaration>& decls,
                                 const char* keyword) const;
  // The same in two steps, so that one tokenization of a source serves several keywords: the tokens of
  // source as CollectShaderDeclarations separates them, and the declarations of keyword among tokens.
  static void DeclarationTokens(const std::string& source, std::vector<std::string>& tokens);
  static void CollectDeclarations(const std::vector<std::string>& tokens,
                                  std::vector<ShaderDeclaration>& decls, const char* keyword);

 private:
  std::string target_;
};

class tarviShaderDescriptor;

// The whole generation of one program, as the shader resource and the material builder run it: the
// "#define" block of descriptor for target (GenerateDefines), the library (AddShaderPreamble), then
// PreprocessShaderSource. descriptor must have been through UpdateDerivedFields. On success *out_source is
// the program text (version line first); on a preprocessing failure, logged as PreprocessShaderSource
// does, it returns false and leaves *out_source unchanged.
bool GenerateShaderProgram(const tarviShaderDescriptor& descriptor, const char* target,
                           std::string* out_source);

// Splits text into tokens (tokens is cleared first). Each argument is a set of single characters:
// delimiters end a token and are dropped (runs of them give no empty tokens); kept delimiters end a token
// and stand as one-character tokens; a quote character opens a quote (dropped) in which every character
// but the same quote is ordinary, until the same quote closes it (dropped); an escape character is dropped
// and makes the next character ordinary, inside quotes too (at the very end it adds nothing).
void Tokenize(const std::string& text, std::vector<std::string>& tokens, const std::string& delimiters,
              const std::string& kept_delimiters, const std::string& quotes, const std::string& escapes);

}  // namespace tarvi
