#include "util/NameCollisions.h"

#include <QChar>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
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

// `name` folded into `out`, whose room is kept from name to name.
void foldInto(std::string_view name, std::string& out)
{
    // ASCII, as nearly every name is, byte for byte into room made once.
    out.resize(name.size());
    std::size_t i = 0;
    for (; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80)
            break;
        out[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c == '\\' ? '/' : static_cast<char>(c);
    }
    out.resize(i);
    while (i < name.size()) {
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
}

// Runs `work(0)` .. `work(parts - 1)` at once, on threads of their own where threads are to be
// had and one after the other where not; returns when all are done.
template <typename Work> void inParallel(std::size_t parts, Work work)
{
    std::vector<std::thread> threads;
    std::size_t started = 1;
    for (; started < parts; ++started) {
        try {
            threads.emplace_back(work, started);
        } catch (const std::system_error&) {
            break;
        }
    }
    work(std::size_t(0));
    for (std::size_t part = started; part < parts; ++part)
        work(part);
    for (std::thread& thread : threads)
        thread.join();
}

// Sorts `paths`, which orders them by hash first. A hash's top bits split the paths into as
// many parts as there are threads to sort them (a list of hundreds of thousands of names spends
// most of this check sorting), each part sorted on its own: no second copy is needed.
void sortByHash(NameCollisions::Path* begin, NameCollisions::Path* end, unsigned splitBits)
{
    std::vector<NameCollisions::Path*> bounds{begin, end};
    for (unsigned bit = 0; bit < splitBits; ++bit) {
        std::vector<NameCollisions::Path*> finer;
        const uint64_t mask = uint64_t(1) << (63 - bit);
        for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
            finer.push_back(bounds[k]);
            finer.push_back(std::partition(bounds[k], bounds[k + 1], [mask](uint64_t p) { return (p & mask) == 0; }));
        }
        finer.push_back(end);
        bounds.swap(finer);
    }
    inParallel(bounds.size() - 1, [&](std::size_t part) { std::sort(bounds[part], bounds[part + 1]); });
}

std::size_t positionOf(NameCollisions::Path path)
{
    return static_cast<std::size_t>((path & 0xffffffffu) >> 1);
}

} // namespace

std::string NameCollisions::folded(std::string_view name)
{
    std::string out;
    foldInto(name, out);
    return out;
}

int NameCollisions::pathHashes(std::string_view name, std::string& scratch, uint32_t hashes[2])
{
    const std::hash<std::string_view> hash;
    foldInto(name, scratch);
    hashes[0] = static_cast<uint32_t>(hash(scratch));
    bool has = false;
    const std::string_view installed = installedForm(scratch, has);
    if (!has)
        return 1;
    hashes[1] = static_cast<uint32_t>(hash(installed));
    return 2;
}

NameCollisions::Path NameCollisions::path(uint32_t hash, std::size_t position, bool installed)
{
    return (static_cast<uint64_t>(hash) << 32) | (static_cast<uint64_t>(position) << 1) | (installed ? 1 : 0);
}

std::vector<std::size_t> NameCollisions::find(const std::vector<std::string_view>& names)
{
    std::vector<Path> paths;
    paths.reserve(names.size() * 2);
    std::string scratch;
    for (std::size_t i = 0; i < names.size(); ++i) {
        uint32_t hashes[2];
        const int count = pathHashes(names[i], scratch, hashes);
        for (int k = 0; k < count; ++k)
            paths.push_back(path(hashes[k], i, k == 1));
    }
    return find(paths, [&names](std::size_t position) { return names[position]; });
}

std::vector<std::size_t> NameCollisions::find(std::vector<Path>& paths,
                                              const std::function<std::string_view(std::size_t)>& nameAt)
{
    // Sorting brings equal paths together, and only names whose hashes meet are folded again and
    // compared. A list of a million names costs 16 MB here, not a copy of every folded name.
    const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    // A few thousand paths take less time than a thread's start.
    const unsigned splitBits = paths.size() < 32768 ? 0 : threads >= 4 ? 2 : threads >= 2 ? 1 : 0;
    sortByHash(paths.data(), paths.data() + paths.size(), splitBits);

    const auto pathOf = [&](Path p) {
        std::string folded = NameCollisions::folded(nameAt(positionOf(p)));
        bool has = false;
        return (p & 1) ? std::string(installedForm(folded, has)) : folded;
    };
    std::vector<std::size_t> colliding;
    // The paths of one hash, sorted: equal ones next to each other, however many a hostile list
    // makes (every letter-case variant of one name, say).
    std::vector<std::pair<std::string, std::size_t>> group;
    const std::size_t count = paths.size();
    for (std::size_t start = 0; start < count;) {
        std::size_t end = start + 1;
        while (end < count && (paths[end] >> 32) == (paths[start] >> 32))
            ++end;
        if (end - start > 1) {
            group.clear();
            for (std::size_t i = start; i < end; ++i)
                group.emplace_back(pathOf(paths[i]), positionOf(paths[i]));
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
