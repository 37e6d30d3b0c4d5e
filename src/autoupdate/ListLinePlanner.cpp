#include "autoupdate/ListLinePlanner.h"

#include "util/NameCollisions.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>

namespace AutoUpdate {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// The size field of a list line: the leading decimal digits, as a 64-bit count.
int64_t leadingInteger(const std::string& text)
{
    return std::strtoll(text.c_str(), nullptr, 10);
}

// Letters, digits and "/._-": the bytes that stay as they are in a URL.
bool isPlainUrlName(std::string_view name)
{
    // One look-up a byte: a list of hundreds of thousands of names asks this of every byte.
    static const auto plain = [] {
        std::array<bool, 256> table{};
        for (int c = 0; c < 256; ++c)
            table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '.' || c == '_' || c == '-';
        return table;
    }();
    bool all = true;
    for (const char c : name)
        all &= plain[static_cast<unsigned char>(c)];
    return all;
}

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at `at` (no overlong forms, no surrogates,
// nothing past U+10FFFF); 0 when there is none.
std::size_t sequenceLength(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (!isContinuation(byte(k)))
            return 0;
    }
    return length;
}

// `out` becomes the text with every byte that starts no well-formed sequence replaced by U+FFFD,
// in one pass.
void assignValidUtf8(std::string_view text, std::string& out)
{
    out.clear();
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out += text[i++];
            continue;
        }
        const std::size_t length = sequenceLength(text, i);
        if (length == 0) {
            out.append(kReplacement.data(), kReplacement.size());
            ++i;
        } else {
            out.append(text.data() + i, length);
            i += length;
        }
    }
}

bool isAscii(std::string_view text)
{
    // Without an early way out, so that the compiler can take many bytes at a time: lines are
    // short, and nearly all of them are ASCII.
    unsigned char any = 0;
    for (const char c : text)
        any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

// Blanks removed from both ends; a text made only of blanks stays as it is (trimString's rule).
std::string_view trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return text;
    const std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

} // namespace

void ListLinePiece::clear()
{
    entries.clear();
    refused.clear();
    hasContent = false;
}

ListLinePlanner::ListLinePlanner(std::string versionCacheDir, std::string installRoot)
    : _versionCacheDir(std::move(versionCacheDir)), _installRoot(std::move(installRoot)),
      _cacheDirSeparator(lastSeparatorOf(_versionCacheDir))
{
}

uint32_t ListLinePlanner::tagHash(std::string_view tag)
{
    return static_cast<uint32_t>(std::hash<std::string_view>{}(tag));
}

bool ListLinePlanner::installsAsVersionFile(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    return dot == 11 && name.compare(0, dot, "version.txt") == 0;
}

std::size_t ListLinePlanner::lastSeparatorOf(const std::string& path)
{
    for (std::size_t i = path.size(); i > 0; --i) {
        if (path[i - 1] == '/' || path[i - 1] == '\\')
            return i - 1;
    }
    return std::string::npos;
}

PathRules::Verdict ListLinePlanner::judgeName(const std::string& name, std::size_t separator)
{
    // A list is sorted by name, so its lines come folder by folder. The rule judges a name's
    // start, each of its components and its characters, and a skip outweighs a refusal; so the
    // verdict is the worse of the folder's and the last component's, except where the last
    // component's second character is ":" (which the rule reads as a drive letter at the start
    // of a name only).
    if (separator == std::string::npos || separator == 0 || name.find(':', separator) != std::string::npos)
        return PathRules::checkName(name);
    if (_judgedFolderVerdict < 0 || _judgedFolder.size() != separator ||
        name.compare(0, separator, _judgedFolder) != 0) {
        _judgedFolder.assign(name, 0, separator);
        _judgedFolderVerdict = static_cast<int>(PathRules::checkName(_judgedFolder));
    }
    const auto folderVerdict = static_cast<PathRules::Verdict>(_judgedFolderVerdict);
    if (folderVerdict == PathRules::Verdict::Skipped)
        return folderVerdict;
    _component.assign(name, separator + 1, std::string::npos);
    const PathRules::Verdict last = PathRules::checkName(_component);
    if (last != PathRules::Verdict::Safe)
        return last;
    return folderVerdict;
}

PathRules::Verdict ListLinePlanner::listNameVerdict(const std::string& name, std::size_t lastSeparator)
{
    const PathRules::Verdict whole = judgeName(name, lastSeparator);
    const std::size_t dot = name.rfind('.');
    if (whole == PathRules::Verdict::Skipped || dot == std::string::npos)
        return whole;
    // A safe name cut at a dot of its last component keeps safe folders, characters and device
    // stem; what the cut can break is only the end of that component (empty, dots or blanks at
    // its end). A stem that ends in another character needs no second look, and a list of
    // hundreds of thousands of lines spends a good part of its planning in that look.
    const bool dotInLastComponent = lastSeparator == std::string::npos || dot > lastSeparator;
    const std::size_t stemStart = lastSeparator == std::string::npos ? 0 : lastSeparator + 1;
    if (whole == PathRules::Verdict::Safe && dotInLastComponent && dot > stemStart && name[dot - 1] != '.' &&
        name[dot - 1] != ' ')
        return whole;
    const PathRules::Verdict installed = PathRules::checkName(name.substr(0, dot));
    return installed == PathRules::Verdict::Safe ? whole : installed;
}

void ListLinePlanner::planLines(std::string_view text, ListLinePiece& piece)
{
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        planLine(text.substr(start, end - start), piece);
        start = end + 1;
    }
}

void ListLinePlanner::planLine(std::string_view raw, ListLinePiece& piece)
{
    if (raw.find_first_not_of(kBlanks) == std::string_view::npos)
        return;
    piece.hasContent = true;
    std::string_view line = raw;
    if (!isAscii(raw)) {
        assignValidUtf8(raw, _repaired);
        line = _repaired;
    }
    line = trimmed(line);
    const std::size_t comma1 = line.find(',');
    if (comma1 == std::string_view::npos)
        return;
    const std::size_t comma2 = line.find(',', comma1 + 1);
    if (comma2 == std::string_view::npos)
        return;
    const std::size_t comma3 = line.find(',', comma2 + 1);
    std::string& name = _name;
    const std::string_view nameField = trimmed(line.substr(0, comma1));
    name.assign(nameField.data(), nameField.size());
    const std::string_view md5 = trimmed(line.substr(comma1 + 1, comma2 - comma1 - 1));
    const std::string size(trimmed(
        line.substr(comma2 + 1, comma3 == std::string_view::npos ? std::string_view::npos : comma3 - comma2 - 1)));

    // "\" separates folders on every platform: the local form is the unit's tag and path, so
    // "a\b.gz" and "a/b.gz" are one file.
    std::string converted;
    const bool hasBackslash = name.find('\\') != std::string::npos;
    if (hasBackslash)
        converted = PathRules::localPath(name);
    const std::string& local = hasBackslash ? converted : name;

    // The local form has its separators where the name has them.
    const std::size_t nameSeparator = lastSeparatorOf(name);
    const PathRules::Verdict verdict = listNameVerdict(name, nameSeparator);
    if (verdict == PathRules::Verdict::Skipped)
        return;
    if (verdict == PathRules::Verdict::Refused) {
        piece.refused.emplace_back(name, _installRoot + local.substr(0, local.rfind('.')));
        return;
    }

    // A name that another line holds already is dropped by the caller, who knows the lines
    // before; the unit is made here all the same, as nearly every name is new.
    ListLinePiece::Entry& entry = piece.entries.emplace_back();
    entry.listedSize = leadingInteger(size);
    entry.tagHash = tagHash(local);
    entry.versionFile = installsAsVersionFile(local);
    entry.pathCount = NameCollisions::pathHashes(local, _folded, entry.pathHashes);
    Downloader::DownloadUnit& unit = entry.unit;
    // Letters, digits and "/._-" stay as they are in a URL: most names need no encoded copy.
    const bool plain = isPlainUrlName(name);
    const std::string encoded = plain ? std::string() : PathRules::urlPath(name);
    const std::string& urlName = plain ? name : encoded;
    // Each string exactly as long as it needs to be: there is one of each per unit.
    unit.url.reserve(urlName.size() + md5.size() + size.size() + 4);
    unit.url.append(urlName).append(",").append(md5).append(",").append(size).append(".p");
    unit.savePath.reserve(_versionCacheDir.size() + local.size());
    unit.savePath.append(_versionCacheDir).append(local);
    unit.resume = true;
    unit.skip = false;
    // The listed size caps the download, so an answer without end cannot fill the disk. A size
    // of 0 or none still gets a cap (0 would mean none): such a unit never completes.
    unit.maxBytes = std::max<int64_t>(entry.listedSize, 1);
    unit.tag = local;
    entry.folderEnd = nameSeparator != std::string::npos ? _versionCacheDir.size() + nameSeparator : _cacheDirSeparator;
    if (piece.entries.size() > 1 && entry.folderEnd != std::string::npos) {
        const ListLinePiece::Entry& before = piece.entries[piece.entries.size() - 2];
        entry.sameFolder = before.folderEnd == entry.folderEnd &&
                           before.unit.savePath.compare(0, entry.folderEnd, unit.savePath, 0, entry.folderEnd) == 0;
    }
}

} // namespace AutoUpdate
