#include "trvtools/tarviImageConv.h"

#include <sys/stat.h>

#include <cstdio>

namespace tarvi {

bool ImageConv::DoConvert(bool /*only_alpha*/) {
  struct stat info {};
  if (::stat(input_file_.c_str(), &info) != 0) {
    std::fprintf(stderr, "The file '%s' does not exist.\n", input_file_.c_str());
    return true;
  }
  // Image decoding and block compression land with TODO(#9); until then no input type is readable.
  std::fprintf(stderr, "The file '%s' is not a supported image type.\n", input_file_.c_str());
  return true;
}

}  // namespace tarvi
