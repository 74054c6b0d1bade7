#pragma once

#include <string_view>

namespace mirelane {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF). Every program checks outside text with this
// before treating it as text.
bool isValidUTF8(std::string_view bytes);

}  // namespace mirelane
