#include "corvane-objstore/tests/test_support.h"

#include <stdlib.h>

#include <filesystem>

namespace corvane::objstore::testing {

std::string fresh_temp_dir(const std::string& tag) {
  std::string templ = (std::filesystem::temp_directory_path() / ("objstore-" + tag + "-XXXXXX")).string();
  char* made = ::mkdtemp(templ.data());
  if (made == nullptr) std::abort();
  return made;
}

}  // namespace corvane::objstore::testing
