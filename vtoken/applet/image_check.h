#pragma once
// The consistency of a token's content beyond its byte form: what a token that only ever ran its own
// commands can hold. `vtoken check` runs it over the saved images after a soak or a crash.

#include <string>
#include <vector>

#include "vtoken/applet/token_image.h"

namespace vtoken {

// One line per defect found; empty when the image is consistent.
std::vector<std::string> ImageProblems(const TokenImage& image);

} // namespace vtoken
