// The configuration file's reader on any bytes: the controls it sets are in their ranges, the
// text written for them reads back to the same controls, and the number readers agree with the
// C library where the C library reads the same text.

#include "FuzzCheck.h"

#include "settings/ConfigFile.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace Orvane;

namespace {

bool sameControls(const ConfigControls& a, const ConfigControls& b)
{
    return a.width == b.width && a.height == b.height && a.graphicsDetailIndex == b.graphicsDetailIndex &&
           a.antiAliasingIndex == b.antiAliasingIndex && a.textureSizeIndex == b.textureSizeIndex &&
           a.languageIndex == b.languageIndex && a.viewDistance == b.viewDistance && a.volume == b.volume &&
           a.fullscreen == b.fullscreen && a.invertMouse == b.invertMouse;
}

void checkNumbers(const std::string& value)
{
    // strtoll reads the same decimal prefix (its white space is that of the "C" locale, the
    // program's locale here); it saturates at 64 bits, readInt at 32.
    const long long wide = std::strtoll(value.c_str(), nullptr, 10);
    const long long expected = wide > INT_MAX ? INT_MAX : wide < INT_MIN ? INT_MIN : wide;
    fuzzCheck(ConfigFile::readInt(value) == expected, "readInt reads what strtol reads", value);
    fuzzCheck(!std::isnan(ConfigFile::readReal(value)), "readReal never gives a NaN", value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    ConfigMap map;
    ConfigFile::parse(bytes, map);
    for (const auto& entry : map) {
        fuzzCheck(entry.first.find_first_of(" \t\n\v\f\r") == std::string::npos &&
                      entry.second.find_first_of(" \t\n\v\f\r") == std::string::npos,
                  "keys and values hold no white space", entry.first + "=" + entry.second);
        checkNumbers(entry.second);
    }
    checkNumbers(bytes);

    ConfigControls controls;
    ConfigFile::applyConfigMap(map, controls);
    fuzzCheck(controls.graphicsDetailIndex >= 0 && controls.graphicsDetailIndex <= 3 &&
                  controls.antiAliasingIndex >= 0 && controls.antiAliasingIndex <= 2 &&
                  controls.textureSizeIndex >= 0 && controls.textureSizeIndex <= 1 && controls.languageIndex == 0 &&
                  controls.viewDistance >= 100 && controls.viewDistance <= 1000 && controls.volume >= 0 &&
                  controls.volume <= 100,
              "the file sets the controls within their ranges", bytes);

    // What the dialog writes for these controls reads back as the same controls.
    const std::string text = ConfigFile::configFileText(controls);
    ConfigMap written;
    ConfigFile::parse(text, written);
    ConfigControls reread;
    ConfigFile::applyConfigMap(written, reread);
    fuzzCheck(sameControls(controls, reread), "the written file reads back to the same controls", text);
    return 0;
}
