// Finishing a generated program: preprocessing with the version line, and reading its declarations back.
#include <array>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string_view>

#include "base/engine_log.h"
#include "platform/shaderpp/shader_preprocessor.h"
#include "trvcore/shader/shader_library.h"
#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvcore/shader/tarviShaderGen.h"

namespace tarvi {
namespace {

// Returns the #version line for a GLSL target name; for example, "GLES3FP" gives "#version 300
// es\n". Any other name, "MAYA" included, gives an empty view, so no version line is written.
std::string_view versionLine(const std::string& target) {
  if (target == "GL3VP" || target == "GL3FP") return "#version 330\n";
  if (target == "GLES2VP" || target == "GLES2FP") return "#version 100\n";
  if (target == "GLES3VP" || target == "GLES3FP") return "#version 300 es\n";
  return {};
}

}  // namespace

// Chooses the pieces that follow the common header by name. "MAYA" gets both stages and the
// techniques; otherwise a name containing "VP" gets the vertex pieces, with "VP" tested before
// "FP". The name kept in target_ later picks the version line, so this must run before
// PreprocessShaderSource on the same object.
void tarviShaderGen::AddShaderPreamble(const char* target, std::ostream& out) {
  namespace lib = shader_library;
  const std::string_view name = target != nullptr ? target : "";
  const auto put = [&out](std::string_view text) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  };
  put(lib::kCommonHeader);
  if (name == "MAYA") {
    put(lib::kVertexDeclarations);
    put(lib::kFragmentDeclarations);
    put(lib::kVertexProgram);
    put(lib::kFragmentProgram);
    put(lib::kEffectTechniques);
  } else if (name.find("VP") != std::string_view::npos) {
    put(lib::kVertexDeclarations);
    put(lib::kVertexProgram);
  } else if (name.find("FP") != std::string_view::npos) {
    put(lib::kFragmentDeclarations);
    put(lib::kFragmentProgram);
  }
  out.flush();
  target_ = name;
}

bool tarviShaderGen::PreprocessShaderSource(const std::string& source, std::ostream& out) const {
  std::string text;
  shaderpp::PreprocessError error;
  // The version line is written ahead of the preprocessed text rather than into the source, since
  // GLSL requires #version to come first. On failure only the error is logged, and out is left
  // untouched.
  if (!shaderpp::preprocess(source, &text, &error)) {
    EngineLog("shader:%d: %s\n", error.line, error.message.c_str());
    return false;
  }
  const std::string_view version = versionLine(target_);
  out.write(version.data(), static_cast<std::streamsize>(version.size()));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.put('\n');
  out.flush();
  return true;
}

void tarviShaderGen::CollectShaderDeclarations(const std::string& source,
                                               std::vector<ShaderDeclaration>& decls,
                                               const char* keyword) const {
  std::vector<std::string> tokens;
  DeclarationTokens(source, tokens);
  CollectDeclarations(tokens, decls, keyword);
}

void tarviShaderGen::DeclarationTokens(const std::string& source, std::vector<std::string>& tokens) {
  // Splits on whitespace, commas, equals signs and semicolons, dropping them, and keeps quoted
  // text within one token.
  Tokenize(source, tokens, " \t\n,=;", "", "'\"", "");
}

// Finds each token equal to keyword, skips one lowp or mediump qualifier, and records (name, type)
// from the next two tokens, resuming after the name. For example, "uniform mediump FLOAT4
// DiffuseColor;" with keyword "uniform" gives type FLOAT4 and name DiffuseColor.
void tarviShaderGen::CollectDeclarations(const std::vector<std::string>& tokens,
                                         std::vector<ShaderDeclaration>& decls, const char* keyword) {
  const std::string_view key = keyword != nullptr ? keyword : "";
  size_t i = 0;
  while (i < tokens.size()) {
    if (tokens[i] != key) {
      ++i;
      continue;
    }
    size_t type = i + 1;
    if (type < tokens.size() && (tokens[type] == "mediump" || tokens[type] == "lowp")) ++type;
    const size_t name = type + 1;
    if (name >= tokens.size()) break;  // no declaration can end the text
    decls.emplace_back(tokens[name], tokens[type]);
    i = name + 1;
  }
}

bool GenerateShaderProgram(const tarviShaderDescriptor& descriptor, const char* target,
                           std::string* out_source) {
  tarviShaderGen gen;
  std::ostringstream source;
  // The defines are written first so that every #if in the library text sees them; out_source is
  // only written when preprocessing succeeds.
  descriptor.GenerateDefines(target, source);
  gen.AddShaderPreamble(target, source);
  std::ostringstream program;
  if (!gen.PreprocessShaderSource(source.str(), program)) return false;
  *out_source = std::move(program).str();
  return true;
}

void Tokenize(const std::string& text, std::vector<std::string>& tokens, const std::string& delimiters,
              const std::string& kept_delimiters, const std::string& quotes, const std::string& escapes) {
  // The sets each character belongs to, looked up once per character.
  enum : uint8_t { kEscape = 1, kQuote = 2, kDelimiter = 4, kKept = 8 };
  std::array<uint8_t, 256> sets{};
  const auto mark = [&sets](const std::string& set, uint8_t bit) {
    for (const char c : set) sets[static_cast<unsigned char>(c)] |= bit;
  };
  mark(escapes, kEscape);
  mark(quotes, kQuote);
  mark(delimiters, kDelimiter);
  mark(kept_delimiters, kKept);

  tokens.clear();
  std::string token;
  bool in_quote = false;
  char quote = '\0';
  const auto push = [&] {
    // Clearing after the move gives token a known empty state. Empty tokens are never pushed, so
    // runs of delimiters add nothing.
    if (!token.empty()) tokens.push_back(std::move(token));
    token.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const uint8_t in = sets[static_cast<unsigned char>(c)];
    // An escape character takes the next character literally, even inside quotes; an escape as the
    // last character is dropped.
    if ((in & kEscape) != 0) {
      if (i + 1 < text.size()) token += text[++i];
      continue;
    }
    if (in_quote) {
      if (c == quote) {
        in_quote = false;
      } else {
        token += c;
      }
      continue;
    }
    // Quote characters are not kept, and quoted text joins the surrounding token, so a"b c"d gives
    // the single token ab cd.
    if ((in & kQuote) != 0) {
      in_quote = true;
      quote = c;
    } else if ((in & kDelimiter) != 0) {
      push();
    } else if ((in & kKept) != 0) {
      push();
      tokens.emplace_back(1, c);
    } else {
      token += c;
    }
  }
  // Flushes the last token, which also keeps any text after an unclosed quote.
  push();
}

}  // namespace tarvi
