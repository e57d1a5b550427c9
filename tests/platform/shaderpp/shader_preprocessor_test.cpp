// The shader preprocessor: macro expansion (the C standard's rescanning examples), conditionals, dropped
// directives, the line-preserving text layout and the error table.
#include "platform/shaderpp/shader_preprocessor.h"

#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tarvi::shaderpp {
namespace {

// Preprocesses a source that must succeed; on failure the line and message of the error are
// printed with the test failure, and the returned text is whatever preprocess left in it.
std::string run(const std::string& source) {
  std::string text;
  PreprocessError error;
  EXPECT_TRUE(preprocess(source, &text, &error)) << "line " << error.line << ": " << error.message;
  return text;
}

// Each case pins the exact output: tokens joined by one blank, each token kept on its source line,
// trailing newlines dropped ("a\n\nb\n" gives "a\n\nb"), and directive and comment lines left as
// empty lines.
TEST(ShaderPreprocessor, TextLayout) {
  const struct {
    const char* name;
    const char* source;
    const char* text;
  } cases[] = {
      {"one blank between tokens", "a   b\t\tc", "a b c"},
      {"punctuation separated", "vec4(1.0,2.5e-3)+.5;", "vec4 ( 1.0 , 2.5e-3 ) + .5 ;"},
      {"multi-character operators", "a+=b<<=2&&c!=d++", "a += b <<= 2 && c != d ++"},
      {"line positions kept", "a\n\nb\n", "a\n\nb"},
      {"leading empty lines", "\n\nx", "\n\nx"},
      {"comments removed", "a // tail\nb /* in */ c", "a\nb c"},
      {"block comment over lines", "a /* one\ntwo\nthree */ b\nc", "a\n\nb\nc"},
      {"comment-only line", "// head\nx", "\nx"},
      {"directive lines become empty", "#define A 1\nA\n#undef A\nA", "\n1\n\nA"},
      {"dropped directives",
       "#version 330\n#extension GL_ARB_foo : enable\n#pragma optimize(on)\n#line 10\n#unknown x\n#\nx",
       "\n\n\n\n\n\nx"},
      {"directive after blanks", "  #  define A 2\nA", "\n2"},
      {"hash inside a line is a token", "a # b", "a # b"},
      {"string literal kept", "s = \"a  b\";", "s = \"a  b\" ;"},
      {"empty source", "", ""},
  };
  // SCOPED_TRACE names the case, so a mismatch says which layout rule broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.source), c.text);
  }
}

// Beyond plain substitution these cases pin the edge rules: a macro does not expand inside its own
// expansion, so "x" through "y" stops at "x"; a function-like name not followed by "(" stays as it
// is; a blank before "(" in a definition makes the macro object-like; an invocation whose
// arguments span lines puts the expansion on the name's line and keeps later tokens on their own
// lines.
TEST(ShaderPreprocessor, Macros) {
  const struct {
    const char* name;
    const char* source;
    const char* text;
  } cases[] = {
      {"rescanning", "#define A B\n#define B C\nA", "\n\nC"},
      {"self reference", "#define foo foo + 1\nfoo", "\nfoo + 1"},
      {"mutual reference", "#define x y\n#define y x\nx y", "\n\nx y"},
      {"function-like", "#define MUL(a, b) ((a) * (b))\nMUL(1 + 2, x)", "\n( ( 1 + 2 ) * ( x ) )"},
      {"arguments expanded first", "#define ONE 1\n#define ID(a) a\nID(ONE)", "\n\n1"},
      {"nested parentheses and commas", "#define F(a, b) b a\nF((1, 2), g(3, 4))", "\ng ( 3 , 4 ) ( 1 , 2 )"},
      {"name without arguments", "#define F(a) <a>\nF + F (1)", "\nF + < 1 >"},
      {"object-like with parenthesis", "#define P (1)\nP", "\n( 1 )"},
      {"empty argument list", "#define E() done\nE()", "\ndone"},
      {"empty argument", "#define F(a) [a]\nF()", "\n[ ]"},
      {"invocation over lines", "#define F(a, b) a + b\nF(1,\n2) x", "\n1 + 2\nx"},
      {"stringizing", "#define S(x) #x\nS(a  +   \"q\\n\")", "\n\"a + \\\"q\\\\n\\\"\""},
      {"stringizing after expansion", "#define S(x) #x\n#define X(x) S(x)\n#define V 4\nS(V) X(V)",
       "\n\n\n\"V\" \"4\""},
      {"pasting", "#define CAT(a, b) a##b\nCAT(vec, 4) CAT(x, CAT) CAT(1, .5)", "\nvec4 xCAT 1.5"},
      {"pasting empty arguments", "#define CAT(a, b) a ## b\n[CAT(, y)] [CAT(x, )] [CAT(,)]",
       "\n[ y ] [ x ] [ ]"},
      {"pasted name rescanned", "#define CAT(a, b) a##b\n#define ab done\nCAT(a, b)", "\n\ndone"},
      {"variadic", "#define V(f, ...) f(__VA_ARGS__)\nV(g, 1, 2) V(h)", "\ng ( 1 , 2 ) h ( )"},
      {"redefinition", "#define A 1\n#define A 2\nA", "\n\n2"},
      {"undefined", "#define A 1\n#undef A\n#undef NEVER\nA", "\n\n\nA"},
      {"function-like macro needs no space", "#define F (a) a\nF", "\n( a ) a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.source), c.text);
  }
}

// The rescanning example of the C standard (6.10.3.5), with this preprocessor's layout: one blank between
// tokens, each expansion on the line of its macro name.
TEST(ShaderPreprocessor, StandardRescanningExample) {
  // Fourteen directive lines, then five lines of code whose expansions exercise rescanning,
  // redefinition, pasting with empty arguments and stringizing.
  const std::string source =
      "#define x 3\n"
      "#define f(a) f(x * (a))\n"
      "#undef x\n"
      "#define x 2\n"
      "#define g f\n"
      "#define z z[0]\n"
      "#define h g(~\n"
      "#define m(a) a(w)\n"
      "#define w 0,1\n"
      "#define t(a) a\n"
      "#define p() int\n"
      "#define q(x) x\n"
      "#define r(x,y) x ## y\n"
      "#define str(x) # x\n"
      "f(y+1) + f(f(z)) % t(t(g)(0) + t)(1);\n"
      "g(x+(3,4)-w) | h 5) & m\n"
      "(f)^m(m);\n"
      "p() i[q()] = { q(1), r(2,3), r(4,), r(,5), r(,) };\n"
      "char c[2][6] = { str(hello), str() };\n";
  // Fourteen newlines stand for the fourteen directive lines. The "m" at the end of the sixteenth
  // line takes its argument "(f)" from the next line, so its expansion stays on the sixteenth line
  // and only "^ m ( 0 , 1 ) ;" is left on the seventeenth; r(,) pastes two empty arguments into
  // nothing, leaving "5 , }".
  const std::string expected = std::string(14, '\n')
                               + "f ( 2 * ( y + 1 ) ) + f ( 2 * ( f ( 2 * ( z [ 0 ] ) ) ) ) % f ( 2 * ( 0 ) ) + t ( 1 ) ;\n"
                                 "f ( 2 * ( 2 + ( 3 , 4 ) - 0 , 1 ) ) | f ( 2 * ( ~ 5 ) ) & f ( 2 * ( 0 , 1 ) )\n"
                                 "^ m ( 0 , 1 ) ;\n"
                                 "int i [ ] = { 1 , 23 , 4 , 5 , } ;\n"
                                 "char c [ 2 ] [ 6 ] = { \"hello\" , \"\" } ;";
  EXPECT_EQ(run(source), expected);
}

TEST(ShaderPreprocessor, Conditionals) {
  const std::string source =
      "#define GLSL\n"        // 1
      "#define LEVEL 2\n"     // 2
      "#if defined(GLSL)\n"   // 3
      "glsl\n"                // 4
      "#if LEVEL > 2\n"       // 5
      "high\n"                // 6
      "#elif LEVEL == 2\n"    // 7
      "two\n"                 // 8
      "#elif 1/0\n"           // 9: not evaluated, a branch was taken
      "never\n"               // 10
      "#else\n"               // 11
      "low\n"                 // 12
      "#endif\n"              // 13
      "#else\n"               // 14
      "#error not reached\n"  // 15
      "#if garbage (((\n"     // 16: dead, not evaluated
      "#endif\n"              // 17
      "#endif\n"              // 18
      "#ifdef CGFX\n"         // 19
      "cgfx\n"                // 20
      "#endif\n"              // 21
      "#ifndef CGFX\n"        // 22
      "not_cgfx\n"            // 23
      "#endif\n";             // 24
  EXPECT_EQ(run(source), "\n\n\nglsl\n\n\n\ntwo" + std::string(15, '\n') + "not_cgfx");
}

// Among the truths: an undefined name such as NOPE counts as 0, "true" counts as true, "1 || 1 %
// 0" never evaluates the modulo, and "(2 | 1) ^ 1 & 3 == 2" relies on C precedence: 3 == 2 is 0, 1
// & 0 is 0, 3 ^ 0 is 3, which is true.
TEST(ShaderPreprocessor, IfExpressions) {
  const char* truths[] = {
      "1 + 2 * 3 == 7",
      "(1 << 4) == 16",
      "0x10 == 16",
      "010 == 8",
      "-1 < 0",
      "!defined(NOPE)",
      "defined HAVE",
      "defined ( HAVE )",
      "NOPE == 0",
      "true",
      "!false",
      "1 ? 2 : 0",
      "0 ? 0 : 3",
      "1 && 2",
      "1 || 1 % 0",
      "5 % 3 == 2",
      "~0 == -1",
      "THREE > 2",
      "TWICE(THREE) == 6",
      "10u == 10UL",
      "(2 | 1) ^ 1 & 3 == 2",
      "7 >= 7 && 6 <= 7 && 8 != 7",
  };
  // "0 && 1 / 0" shows that the right side of && is skipped when the left side is false, so no
  // division-by-zero error is raised.
  const char* falsehoods[] = {"0", "0 && 1 / 0", "NOPE", "false", "defined NOPE", "THREE < 3", "1 - 1", "!1"};
  const std::string head = "#define HAVE\n#define THREE 3\n#define TWICE(a) ((a) * 2)\n";
  for (const char* e : truths) {
    EXPECT_EQ(run(head + "#if " + e + "\nyes\n#else\nno\n#endif\n"), "\n\n\n\nyes") << e;
  }
  for (const char* e : falsehoods) {
    EXPECT_EQ(run(head + "#if " + e + "\nyes\n#else\nno\n#endif\n"), "\n\n\n\n\n\nno") << e;
  }
}

// Each case pins the reported line and the exact message; unclosed conditionals and argument lists
// name the line where they opened, not the end of the source, and "#error" text is collapsed to
// single blanks.
TEST(ShaderPreprocessor, ErrorsNameTheirLine) {
  const struct {
    const char* source;
    int line;
    const char* message;
  } cases[] = {
      {"a\n#error stop  here\nb", 2, "#error stop here"},
      {"a\n#if 1\nb", 2, "unterminated conditional directive"},
      {"#ifdef A\n#else\n#if 1\n#endif", 1, "unterminated conditional directive"},
      {"x\n#endif", 2, "#endif without #if"},
      {"#else", 1, "#else without #if"},
      {"#elif 1", 1, "#elif without #if"},
      {"#if 1\n#else\n#else\n#endif", 3, "#else after #else"},
      {"#if 1\n#else\n#elif 1\n#endif", 3, "#elif after #else"},
      {"#define F(a, b) a\nF(1)", 2, "macro \"F\" expects 2 arguments, but 1 given"},
      {"#define F(a) a\n\nF(1, 2)", 3, "macro \"F\" expects 1 arguments, but 2 given"},
      {"#define F(a) a\nF(1", 2, "unterminated argument list invoking macro \"F\""},
      {"#define F(a) a\nF(1\n#define X\n)", 2, "unterminated argument list invoking macro \"F\""},
      {"#if 1 +\n#endif", 1, "missing operand in #if expression"},
      {"#if 1 / 0\n#endif", 1, "division by zero in #if expression"},
      {"#if (1\n#endif", 1, "missing ')' in #if expression"},
      {"#if 1 ? 2\n#endif", 1, "missing ':' in #if expression"},
      {"#if\n#endif", 1, "#if with no expression"},
      {"#if 1.5\n#endif", 1, "invalid integer \"1.5\" in #if expression"},
      {"#if 1 2\n#endif", 1, "unexpected \"2\" in #if expression"},
      {"#if defined(\n#endif", 1, "operator \"defined\" requires an identifier"},
      {"#if defined(A\n#endif", 1, "missing ')' after \"defined\""},
      {"#ifdef\n#endif", 1, "#ifdef needs a macro name"},
      {"#define", 1, "#define needs a macro name"},
      {"#define 3 x", 1, "macro names must be identifiers"},
      {"#define defined 1", 1, "\"defined\" cannot be used as a macro name"},
      {"#define F(a, a) a", 1, "duplicate macro parameter \"a\""},
      {"#define F(a b) a", 1, "invalid parameter list in the definition of \"F\""},
      {"#define F(a", 1, "unterminated parameter list in the definition of \"F\""},
      {"#define G(a) #b", 1, "'#' is not followed by a macro parameter"},
      {"#define H x ##", 1, "'##' cannot appear at either end of a macro expansion"},
      {"#define CAT(a, b) a##b\n\nCAT(+, /)", 3,
       "pasting \"+\" and \"/\" does not give a valid preprocessing token"},
      {"#undef 3", 1, "#undef needs a macro name"},
      {"a\n/* open\n", 2, "unterminated comment"},
      {"#include \"lights.h\"", 1, "#include: no include files are available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // A non-empty preset shows that a failed run leaves the caller's text as it was.
    std::string text = "untouched";
    PreprocessError error;
    EXPECT_FALSE(preprocess(c.source, &text, &error));
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(text, "untouched");
  }
}

TEST(ShaderPreprocessor, DeadBranchesAreNotErrors) {
  EXPECT_EQ(run("#if 0\n#error no\n#include \"x\"\n#define F(a\n#endif\nok"), "\n\n\n\n\nok");
}

// a0 holds two tokens and each later macro doubles the one before it, so a18 would expand to 2^19
// = 524288 tokens, which must be refused.
TEST(ShaderPreprocessor, RunawayExpansionFails) {
  std::string source = "#define a0 x x\n";
  for (int i = 1; i <= 18; ++i) {
    source +=
        "#define a" + std::to_string(i) + " a" + std::to_string(i - 1) + " a" + std::to_string(i - 1) + "\n";
  }
  source += "a18";
  std::string text;
  PreprocessError error;
  EXPECT_FALSE(preprocess(source, &text, &error));
  EXPECT_EQ(error.message, "macro expansion is too large");
  EXPECT_EQ(error.line, 20);
}

// The shape of a generated program: a define block, the language layer, declarations and code.
TEST(ShaderPreprocessor, GeneratedProgramShape) {
  const std::string source =
      "#define GLSL\n"
      "#define VP\n"
      "#if defined(GLSL)\n"
      "#define FLOAT4 vec4\n"
      "#define float4 vec4\n"
      "#endif\n"
      "#ifdef VP\n"
      "uniform  FLOAT4   DiffuseColor;   // colour\n"
      "#endif\n"
      "void main() { gl_Position = float4(0.0); }\n";
  EXPECT_EQ(
      run(source),
      std::string(7, '\n') + "uniform vec4 DiffuseColor ;\n\nvoid main ( ) { gl_Position = vec4 ( 0.0 ) ; }");
}

// Mutations of a source that uses every feature either preprocess or fail with a message and a line
// inside the text; under the sanitizers this also shows that nothing reads or writes out of bounds.
TEST(ShaderPreprocessor, SurvivesMutatedSources) {
  // The seed combines pasting, stringizing, variadic macros, #if expressions, #elif and #else,
  // comments and a string literal, so random edits hit every code path.
  const std::string seed =
      "#define CAT(a, b) a ## b\n#define S(x) #x\n#define V(f, ...) f(__VA_ARGS__)\n#define N 3\n"
      "#if defined(N) && N > 2 /* c */\nV(CAT(vec, N), S(a \"b\"), N)\n#elif 0\n#else\n#endif\n"
      "#ifdef N\nuniform vec4 P[N * 2]; // t\n#endif\n";
  // The alphabet holds the characters that start directives, comments, strings, pastes and
  // operators, so most mutations change how the source is tokenized.
  const std::string alphabet = "#()\",\\/*\n ab_1.-+<>=!&|?:~^%'";
  // A fixed seed makes the 3000 mutated sources identical on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(2024);
  int failures = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string source = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, so an insertion can append at the end; erase and replace
      // first check that a character exists there.
      const size_t at = rng() % (source.size() + 1);
      switch (rng() % 3) {
        case 0:
          source.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 1:
          // Erases one to eight characters; std::string::erase stops at the end of the string when
          // fewer remain.
          if (at < source.size()) source.erase(at, 1 + rng() % 8);
          break;
        default:
          if (at < source.size()) source[at] = alphabet[rng() % alphabet.size()];
          break;
      }
    }
    std::string text;
    PreprocessError error;
    if (!preprocess(source, &text, &error)) {
      ++failures;
      // A source with n newlines has n + 1 lines, which bounds the line any error may report.
      const int lines = 1 + static_cast<int>(std::count(source.begin(), source.end(), '\n'));
      EXPECT_FALSE(error.message.empty()) << source;
      EXPECT_GE(error.line, 1) << source;
      EXPECT_LE(error.line, lines) << source;
    }
  }
  // At least one mutation must fail, so the checks on error messages and lines above actually ran.
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace tarvi::shaderpp
