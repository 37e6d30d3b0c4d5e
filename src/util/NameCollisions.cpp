#include "util/NameCollisions.h"

#include <QChar>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

namespace {

// The code point of the well-formed UTF-8 sequence at `at` and its length; length 0 when there is
// none (a stray byte, an overlong form, a surrogate, past U+10FFFF).
char32_t decode(std::string_view text, std::size_t at, std::size_t& length)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    length = 0;
    std::size_t size = 0;
    char32_t point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() - at < size)
        return 0;
    for (std::size_t k = 1; k < size; ++k) {
        if ((byte(k) & 0xC0) != 0x80)
            return 0;
        point = (point << 6) | (byte(k) & 0x3F);
    }
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[size] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    length = size;
    return point;
}

void append(std::string& out, char32_t point)
{
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// The installed form of a folded name: without its last "." and what follows (no letter folds to
// or from "."), "" for a name without one.
std::string_view installedForm(std::string_view folded, bool& has)
{
    const std::size_t dot = folded.rfind('.');
    has = dot != std::string_view::npos;
    return has ? folded.substr(0, dot) : std::string_view();
}

} // namespace

std::string NameCollisions::folded(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c == '\\' ? '/' : static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t length = 0;
        const char32_t point = decode(name, i, length);
        if (length == 0) {
            out += name[i++];
            continue;
        }
        append(out, static_cast<char32_t>(QChar::toUpper(static_cast<uint>(point))));
        i += length;
    }
    return out;
}

std::vector<std::size_t> NameCollisions::find(const std::vector<std::string_view>& names)
{
    // One entry per path a name takes (its packed path, and its installed path when it has one),
    // by the hash of the folded path: sorting brings equal paths together, and only names whose
    // hashes meet are folded again and compared. A list of a million names costs 32 MB here for
    // a moment, not a copy of every folded name.
    struct Entry
    {
        uint64_t hash;
        uint32_t name;
        bool installed;
    };
    std::vector<Entry> entries;
    entries.reserve(names.size() * 2);
    const std::hash<std::string_view> hash;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string path = folded(names[i]);
        entries.push_back({hash(path), static_cast<uint32_t>(i), false});
        bool has = false;
        const std::string_view installed = installedForm(path, has);
        if (has)
            entries.push_back({hash(installed), static_cast<uint32_t>(i), true});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.hash < b.hash; });

    const auto pathOf = [&](const Entry& entry) {
        std::string path = folded(names[entry.name]);
        bool has = false;
        return entry.installed ? std::string(installedForm(path, has)) : path;
    };
    std::vector<std::size_t> colliding;
    // The paths of one hash, sorted: equal ones next to each other, however many a hostile list
    // makes (every letter-case variant of one name, say).
    std::vector<std::pair<std::string, uint32_t>> group;
    for (std::size_t start = 0; start < entries.size();) {
        std::size_t end = start + 1;
        while (end < entries.size() && entries[end].hash == entries[start].hash)
            ++end;
        if (end - start > 1) {
            group.clear();
            for (std::size_t i = start; i < end; ++i)
                group.emplace_back(pathOf(entries[i]), entries[i].name);
            std::sort(group.begin(), group.end());
            for (std::size_t first = 0; first < group.size();) {
                std::size_t last = first + 1;
                while (last < group.size() && group[last].first == group[first].first)
                    ++last;
                // A name's own two paths never meet (the installed one is shorter).
                if (group[last - 1].second != group[first].second) {
                    for (std::size_t i = first; i < last; ++i)
                        colliding.push_back(group[i].second);
                }
                first = last;
            }
        }
        start = end;
    }
    std::sort(colliding.begin(), colliding.end());
    colliding.erase(std::unique(colliding.begin(), colliding.end()), colliding.end());
    return colliding;
}
