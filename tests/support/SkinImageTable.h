#pragma once

// Every image of the three skins with its size: the resource test checks the embedded images
// against it, the skin test the generator's output.

#include <ostream>

namespace TestSupport {

struct SkinImageSpec
{
    const char* name;
    int width;
    int height;
};

// A style-sheet background tiles, so each button image is exactly its widget's size.
inline constexpr SkinImageSpec kSkinImages[] = {
    {"background_vorn.png", 650, 435},
    {"icon_vorn.png", 32, 32},
    {"closebtnnormal_vorn.png", 22, 22},
    {"closebtnin_vorn.png", 22, 22},
    {"closebtndown_vorn.png", 22, 22},
    {"minbtnnormal_vorn.png", 22, 22},
    {"minbtnin_vorn.png", 22, 22},
    {"minbtndown_vorn.png", 22, 22},
    {"configBtnNormal_vorn.png", 22, 22},
    {"configBtnIn_vorn.png", 22, 22},
    {"configBtnDown_vorn.png", 22, 22},
    {"startgamebtnnormal_vorn.png", 128, 64},
    {"startgamebtnin_vorn.png", 128, 64},
    {"startgamebtndown_vorn.png", 128, 64},
    {"updatagamebtnnormal_vorn.png", 64, 24},
    {"updatagamebtnin_vorn.png", 64, 24},
    {"updatagamebtndown_vorn.png", 64, 24},
    {"progress_vorn.png", 8, 9},
    {"progressbg_vorn.png", 390, 13},
    {"background_keli.png", 914, 557},
    {"icon_keli.png", 48, 48},
    {"closebtnnormal_keli.png", 20, 20},
    {"closebtnin_keli.png", 20, 20},
    {"closebtndown_keli.png", 20, 20},
    {"minbtnnormal_keli.png", 20, 20},
    {"minbtnin_keli.png", 20, 20},
    {"minbtndown_keli.png", 20, 20},
    {"configBtnNormal_keli.png", 20, 20},
    {"configBtnIn_keli.png", 20, 20},
    {"configBtnDown_keli.png", 20, 20},
    {"updatagamebtnnormal_keli.png", 93, 26},
    {"updatagamebtnin_keli.png", 93, 26},
    {"updatagamebtndown_keli.png", 93, 26},
    {"progress_keli.png", 8, 9},
    {"progressbg_keli.png", 370, 16},
    {"background_drassel.png", 650, 435},
    {"icon_drassel.png", 64, 64},
    {"copyright.png", 16, 16},
};

// Names the case in failure messages.
inline void PrintTo(const SkinImageSpec& spec, std::ostream* out)
{
    *out << spec.name;
}

} // namespace TestSupport
