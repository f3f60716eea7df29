// How sure a format's recognition is that a file belongs to it.
#pragma once

#include <cstdint>

namespace corvane::tessaly {

enum class FormatRecognition : std::uint8_t {
  not_recognized = 0,
  by_name = 1,     // the file name fits, the content did not decide
  by_content = 2,  // the content fits
};

}  // namespace corvane::tessaly
