#pragma once

// The full set of skin images under their resource file names: the `vorn` skin the launcher
// window uses, the plainer `keli` and `drassel` skins and the untagged copyright mark.

#include "SkinImage.h"

#include <vector>

namespace MosslarkSkin {

// Paints every image, in the order of the resource list. Needs loadSkinFonts to have succeeded.
std::vector<SkinImage> paintAllImages();

} // namespace MosslarkSkin
