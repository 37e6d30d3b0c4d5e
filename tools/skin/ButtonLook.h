#pragma once

namespace MosslarkSkin {

// The three looks of a button image: the style sheets show "normal" at rest, "in" while the
// pointer is over the button and "down" while it is pressed.
enum class ButtonLook
{
    Normal,
    Hover,
    Pressed
};

} // namespace MosslarkSkin
