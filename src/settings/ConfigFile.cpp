#include "settings/ConfigFile.h"

#include "util/FileUtils.h"

#include <QByteArray>
#include <QDir>
#include <QSaveFile>
#include <QString>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

namespace Orvane {
namespace {

const char* const kDir = "config";

// The C library's white space in the "C" locale; the client splits its lines at exactly these.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string joinPath(const char* name)
{
    // The client's own paths use the system's separator (a backslash on Windows).
    return std::string(kDir) + QDir::separator().toLatin1() + name;
}

void parseLine(const std::string& bytes, std::size_t begin, std::size_t end, ConfigMap& map)
{
    if (end - begin >= 2 && bytes[begin] == '-' && bytes[begin + 1] == '-')
        return;
    std::size_t pos = begin;
    while (pos < end) {
        while (pos < end && isSpace(bytes[pos]))
            ++pos;
        const std::size_t tokenBegin = pos;
        while (pos < end && !isSpace(bytes[pos]))
            ++pos;
        if (pos == tokenBegin)
            break;
        const std::string token = bytes.substr(tokenBegin, pos - tokenBegin);
        const std::size_t equals = token.find('=');
        if (equals != std::string::npos)
            map[token.substr(0, equals)] = token.substr(equals + 1);
    }
}

// The value of `key`, or null when it is missing or empty: both mean "use the default".
const std::string* valueOf(const ConfigMap& map, const char* key)
{
    const auto it = map.find(key);
    return it == map.end() || it->second.empty() ? nullptr : &it->second;
}

// `key` read as an integer when it is present and within [low, high]; `fallback` otherwise.
int intInRange(const ConfigMap& map, const char* key, int low, int high, int fallback)
{
    const std::string* value = valueOf(map, key);
    if (!value)
        return fallback;
    const int number = ConfigFile::readInt(*value);
    return number >= low && number <= high ? number : fallback;
}

void applyFlag(const ConfigMap& map, const char* key, bool& box)
{
    // Only the exact four bytes tick the box; anything else leaves it as the user sees it.
    const std::string* value = valueOf(map, key);
    if (value && *value == "true")
        box = true;
}

// The volume slider from `SoundVolume`. The client holds the volume in single precision, so
// the range check and the scaling are done on a float.
int volumeSlider(const ConfigMap& map, int fallback)
{
    const std::string* value = valueOf(map, "SoundVolume");
    if (!value)
        return fallback;
    const double read = ConfigFile::readReal(*value);
    // Beyond the float range the conversion itself would be undefined; such a value is out of
    // range anyway.
    if (!(std::fabs(read) <= FLT_MAX))
        return fallback;
    const float volume = static_cast<float>(read);
    if (volume < 0.0f || volume > 1.0f)
        return fallback;
    // Cut toward zero, with a small offset: without it a value we wrote ourselves, such as 0.53,
    // scales to 52.999996 and comes back one position lower. 0.295 still gives 29.
    return static_cast<int>(volume * 100.0f + 0.0001f);
}

} // namespace

namespace ConfigFile {

std::string currentPath()
{
    return joinPath("config.txt");
}

std::string newPath()
{
    return joinPath("config.new.txt");
}

void read(ConfigMap& map)
{
    // An entry of that name shadows the old file even when it is empty or cannot be read
    // (a folder): the client reads it first, and so do we.
    const std::string path = fileExists(newPath()) ? newPath() : currentPath();
    std::unique_ptr<char[]> buffer;
    int64_t size = 0;
    // The raw bytes: a byte-order mark stays in front of the first key, as the client sees it.
    if (!readFileBytes(path, buffer, size))
        return;
    parse(std::string(buffer.get(), static_cast<std::size_t>(size)), map);
}

void parse(const std::string& bytes, ConfigMap& map)
{
    std::size_t begin = 0;
    while (begin < bytes.size()) {
        std::size_t end = bytes.find('\n', begin);
        const std::size_t next = end == std::string::npos ? bytes.size() : end + 1;
        if (end == std::string::npos)
            end = bytes.size();
        if (end > begin && bytes[end - 1] == '\r')
            --end;
        parseLine(bytes, begin, end, map);
        begin = next;
    }
}

int readInt(const std::string& value)
{
    std::size_t pos = 0;
    while (pos < value.size() && isSpace(value[pos]))
        ++pos;
    bool negative = false;
    if (pos < value.size() && (value[pos] == '+' || value[pos] == '-'))
        negative = value[pos++] == '-';
    // Saturates one past the largest magnitude, so the limits need no wider type than 64 bits
    // however many digits follow.
    const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int>::min())
                                   : static_cast<int64_t>(std::numeric_limits<int>::max());
    int64_t magnitude = 0;
    for (; pos < value.size() && isDigit(value[pos]); ++pos) {
        magnitude = magnitude * 10 + (value[pos] - '0');
        if (magnitude > limit)
            magnitude = limit;
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

double readReal(const std::string& value)
{
    // The accepted prefix is validated here, so that neither the C locale's decimal separator
    // nor the "inf", "nan" and hexadecimal forms of the C library are ever read.
    std::size_t pos = 0;
    while (pos < value.size() && isSpace(value[pos]))
        ++pos;
    const std::size_t begin = pos;
    if (pos < value.size() && (value[pos] == '+' || value[pos] == '-'))
        ++pos;
    std::size_t digits = 0;
    for (; pos < value.size() && isDigit(value[pos]); ++pos)
        ++digits;
    if (pos < value.size() && value[pos] == '.') {
        ++pos;
        for (; pos < value.size() && isDigit(value[pos]); ++pos)
            ++digits;
    }
    if (digits == 0)
        return 0.0;
    // An exponent counts only with at least one digit: "1e" and "1e+" read as 1.
    if (pos < value.size() && (value[pos] == 'e' || value[pos] == 'E')) {
        std::size_t exponent = pos + 1;
        if (exponent < value.size() && (value[exponent] == '+' || value[exponent] == '-'))
            ++exponent;
        if (exponent < value.size() && isDigit(value[exponent])) {
            while (exponent < value.size() && isDigit(value[exponent]))
                ++exponent;
            pos = exponent;
        }
    }
    // QByteArray's conversion always uses the C conventions. An overflow gives an infinity and an
    // underflow zero, like the C library; the prefix cannot spell a NaN.
    const double result = QByteArray(value.data() + begin, static_cast<int>(pos - begin)).toDouble();
    return std::isnan(result) ? 0.0 : result;
}

void applyConfigMap(const ConfigMap& map, ConfigControls& controls)
{
    const ConfigControls defaults;
    const std::string* width = valueOf(map, "ScreenWidth");
    const std::string* height = valueOf(map, "ScreenHeight");
    controls.width = width ? readInt(*width) : defaults.width;
    controls.height = height ? readInt(*height) : defaults.height;
    // The file counts detail up from "low"; the list counts down from "Very High".
    const int effect = intInRange(map, "GameEffectSet", 0, 3, -1);
    controls.graphicsDetailIndex = effect < 0 ? defaults.graphicsDetailIndex : 3 - effect;
    controls.antiAliasingIndex = intInRange(map, "MultiSampleType", 0, 2, defaults.antiAliasingIndex);
    controls.textureSizeIndex = intInRange(map, "TextureOD", 0, 1, defaults.textureSizeIndex);
    controls.languageIndex = 0;
    controls.viewDistance = intInRange(map, "ViewDistance", 100, 1000, defaults.viewDistance);
    controls.volume = volumeSlider(map, defaults.volume);
    applyFlag(map, "StartFullscreen", controls.fullscreen);
    applyFlag(map, "InverseMouse", controls.invertMouse);
}

std::string configFileText(const ConfigControls& controls)
{
    // -1 is a list box without a selection.
    const int detail = controls.graphicsDetailIndex == -1 ? 1 : controls.graphicsDetailIndex;
    const auto index = [](int value) { return value == -1 ? 0 : value; };
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    // Single precision, as the client holds it; "%g"-style text with a '.' whatever the C locale.
    const float volume = static_cast<float>(controls.volume) * 0.01f;
    const std::string volumeText = QString::number(static_cast<double>(volume), 'g', 6).toStdString();

    std::string text;
    text += "GameEffectSet=" + std::to_string(3 - detail) + "\r\n";
    text += "InverseMouse=" + flag(controls.invertMouse) + "\r\n";
    text += "MultiSampleQuality=0\r\n";
    text += "MultiSampleType=" + std::to_string(index(controls.antiAliasingIndex)) + "\r\n";
    text += "ScreenWidth=" + std::to_string(controls.width) + "\r\n";
    text += "ScreenHeight=" + std::to_string(controls.height) + "\r\n";
    text += "SoundVolume=" + volumeText + "\r\n";
    text += "StartFullscreen=" + flag(controls.fullscreen) + "\r\n";
    text += "TextureOD=" + std::to_string(index(controls.textureSizeIndex)) + "\r\n";
    text += "ViewDistance=" + std::to_string(controls.viewDistance) + "\r\n";
    // The client reads the file to its end, so only the English entry carries a terminator.
    text += index(controls.languageIndex) == 1 ? "language=enUS\r\n" : "language=zhCN";
    return text;
}

bool write(const ConfigControls& controls)
{
    // Usually it exists already; if it cannot be made, opening the file below fails.
    QDir().mkdir(QString::fromLatin1(kDir));
    const QByteArray text = QByteArray::fromStdString(configFileText(controls));
    // Written beside and renamed over the old file, so a failed write leaves that one whole.
    // Binary: the CR LF line ends are in the text already. Where only the file itself is
    // writable, it is truncated and written in place.
    QSaveFile file(QString::fromStdString(newPath()));
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace ConfigFile
} // namespace Orvane
