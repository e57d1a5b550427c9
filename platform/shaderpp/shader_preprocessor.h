// A small C preprocessor for generated shader sources: macros, conditionals, and a line-preserving
// token text.
#pragma once

#include <string>
#include <string_view>

namespace tarvi::shaderpp {

// Where and why preprocessing stopped.
struct PreprocessError {
  int line = 0;  // 1-based source line
  std::string message;
};

// Preprocesses source with no predefined macros and no include files.
//
// Handles object-like and function-like macros (variadic ones with __VA_ARGS__) with rescanning and the
// usual hide sets, '#' and '##', #define, #undef, #if/#elif with defined, integer arithmetic and true/false,
// #ifdef, #ifndef, #else, #endif and #error. Comments are removed; any other directive (#version,
// #extension, #pragma, #line, ...) is dropped. A backslash-newline counts as a blank.
//
// The output text keeps the source's line positions: two tokens on the same line are separated by one
// blank whatever the source spacing; a token on a later line is preceded by one newline per line advanced,
// so directive lines and lines skipped by conditionals stay as empty lines. All tokens of a macro
// expansion stand on the line of the macro name. No line markers are written, and the text ends with its
// last token (no final newline).
//
// Fails on #error, #include, a malformed directive or #if expression, an unbalanced conditional, a macro
// called with the wrong number of arguments or an unterminated argument list, an invalid '##' result, an
// unterminated comment, and an expansion past a million tokens. On failure *out_error names the line and
// the problem, and *out_text is left unchanged.
//
// Reentrant: calls on different threads share nothing.
bool preprocess(std::string_view source, std::string* out_text, PreprocessError* out_error);

}  // namespace tarvi::shaderpp
