#pragma once

// The client's configuration file, without widgets: which file is read, how its lines become
// key/value pairs, how the values map onto the settings dialog's controls, and the exact text of
// "config.new.txt". Paths are relative to the current directory (the installation). Everything
// here is independent of the C locale. UI thread (no shared state).

#include <map>
#include <string>

namespace Orvane {

// Key to value, both byte strings, compared byte by byte. A missing key and an empty value mean
// the same: the default applies.
using ConfigMap = std::map<std::string, std::string>;

// The state of the settings dialog's controls that the file feeds and that is written back.
// The defaults are the dialog's defaults.
struct ConfigControls
{
    // applyConfigMap: the resolution the file asks for (the dialog then picks the list entry).
    // configFileText: the selected entry's size; the dialog puts 1280 x 720 here when none is selected.
    int width = 1280;
    int height = 720;
    int graphicsDetailIndex = 1; // 0 "Very High" .. 3 "low"; -1 (no selection) is written as 1
    int antiAliasingIndex = 0;   // -1 is written as 0, like the other list indexes
    int textureSizeIndex = 0;
    int languageIndex = 0;
    int viewDistance = 420; // slider, 100..1000
    int volume = 100;       // slider, 0..100
    bool fullscreen = false;
    bool invertMouse = false;
};

namespace ConfigFile {

// "config/config.txt" and "config/config.new.txt" ("config\..." on Windows).
std::string currentPath();
std::string newPath();

// Chooses the file (an entry named "config.new.txt" shadows "config.txt", even when it is empty
// or a folder), reads its raw bytes and stores every entry into `map`. A file that cannot be
// opened leaves `map` unchanged. Reports nothing.
void read(ConfigMap& map);

// Parses the bytes of a configuration file into `map`: LF-separated lines (a CR before the LF is
// dropped), "--" comment lines, entries split at white space and at their first "=". A later
// entry replaces an earlier one.
void parse(const std::string& bytes, ConfigMap& map);

// Decimal integer: optional leading white space and sign, the digits up to the first other
// character; no digits gives 0, a value beyond 32 bits gives the nearest limit.
int readInt(const std::string& value);

// Decimal real: optional sign, digits, "." and fraction, exponent; nothing readable gives 0.
// "inf", "nan" and hexadecimal forms give 0.
double readReal(const std::string& value);

// Sets `controls` from the file's entries by the key table: out-of-range or missing values take
// the defaults; the two boxes are ticked only by the exact value "true" and otherwise left as
// they are; the language index becomes 0.
void applyConfigMap(const ConfigMap& map, ConfigControls& controls);

// The exact bytes of "config.new.txt" for `controls`: eleven key=value lines joined by CR LF,
// the last ("language=zhCN") without a terminator.
std::string configFileText(const ConfigControls& controls);

// Creates "config" (a failure is ignored) and replaces "config.new.txt" with
// configFileText(controls), binary. Where the folder allows, the text goes to a temporary file
// beside it that is then renamed over it, so a failed write leaves the earlier file whole.
// False when the file cannot be created or written; the caller reports nothing.
bool write(const ConfigControls& controls);

} // namespace ConfigFile
} // namespace Orvane
