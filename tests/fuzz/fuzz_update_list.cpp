// Update-list planning on any bytes. The plan is the same whether the bytes come whole or in
// pieces of any size; every unit is a safe, distinct name with its URL, path and cap, and shares no
// path with another on Windows; and on ASCII text the plan is what the list format's rules give,
// line by line (the reference below).

#include "FuzzCheck.h"

#include "autoupdate/AssetsManager.h"
#include "util/NameCollisions.h"
#include "util/PathRules.h"
#include "util/StringUtils.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

using AutoUpdate::AssetsManager;
using Unit = AutoUpdate::Downloader::DownloadUnit;

namespace {

bool sameUnit(const Unit& a, const Unit& b)
{
    return a.fullUrl() == b.fullUrl() && a.savePath == b.savePath && a.tag == b.tag && a.resume == b.resume &&
           a.skip == b.skip && a.maxBytes == b.maxBytes;
}

std::set<std::string> refusedPaths(const AssetsManager::ListPlan& plan)
{
    std::set<std::string> paths;
    for (const auto& refused : plan.refused)
        paths.insert(refused.second);
    return paths;
}

void checkSamePlan(const AssetsManager::ListPlan& a, const AssetsManager::ListPlan& b, const char* property,
                   const std::string& input)
{
    fuzzCheck(a.units.size() == b.units.size(), property, input);
    for (std::size_t i = 0; i < a.units.size(); ++i)
        fuzzCheck(sameUnit(a.units[i], b.units[i]), property, a.units[i].fullUrl() + " | " + b.units[i].fullUrl());
    fuzzCheck(refusedPaths(a) == refusedPaths(b), property, input);
    fuzzCheck(a.totalSize == b.totalSize && a.hasVersionFile == b.hasVersionFile && a.hasContent == b.hasContent,
              property, input);
}

// The list format's rules for one text, written plainly: lines at LF, trimmed; three
// ","-fields, trimmed; the name judged as it is and without its last suffix; names that share a
// path once letter case is ignored refused.
AssetsManager::ListPlan referencePlan(const std::string& text, const AssetsManager::ListPlanInputs& inputs)
{
    AssetsManager::ListPlan plan;
    plan.hasContent = text.find_first_not_of(" \t\r\n") != std::string::npos;
    std::set<std::string> tags;
    std::vector<std::string> lines;
    splitString(text, '\n', lines);
    for (const std::string& rawLine : lines) {
        const std::string line = trimString(rawLine);
        std::vector<std::string> fields;
        splitString(line, ',', fields);
        if (line.empty() || fields.size() < 3)
            continue;
        const std::string name = trimString(fields[0]);
        const std::string md5 = trimString(fields[1]);
        const std::string size = trimString(fields[2]);
        PathRules::Verdict verdict = PathRules::checkName(name);
        const std::size_t dot = name.rfind('.');
        if (verdict != PathRules::Verdict::Skipped && dot != std::string::npos) {
            const PathRules::Verdict installed = PathRules::checkName(name.substr(0, dot));
            if (installed != PathRules::Verdict::Safe)
                verdict = installed;
        }
        if (verdict == PathRules::Verdict::Skipped)
            continue;
        const std::string local = PathRules::localPath(name);
        if (verdict == PathRules::Verdict::Refused) {
            plan.refused.emplace_back(name, inputs.installRoot + local.substr(0, local.rfind('.')));
            continue;
        }
        const long long bytes = std::strtoll(size.c_str(), nullptr, 10);
        plan.totalSize += static_cast<double>(bytes);
        if (!tags.insert(local).second)
            continue;
        Unit unit;
        unit.url = inputs.host + "coredownload/update/" + PathRules::urlPath(name) + "," + md5 + "," + size + ".p";
        unit.savePath = inputs.versionCacheDir + local;
        unit.tag = local;
        unit.resume = true;
        unit.maxBytes = std::max<long long>(bytes, 1);
        const std::size_t suffix = local.rfind('.');
        if (suffix == 11 && local.compare(0, suffix, "version.txt") == 0)
            plan.hasVersionFile = true;
        plan.units.push_back(unit);
    }
    // Names that share a path (the name, or the name without its last suffix) once letter case
    // is ignored are refused, every one of them.
    const auto upper = [](std::string text) {
        for (char& c : text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    std::map<std::string, std::set<std::size_t>> owners;
    for (std::size_t i = 0; i < plan.units.size(); ++i) {
        const std::string& tag = plan.units[i].tag;
        owners[upper(tag)].insert(i);
        if (tag.rfind('.') != std::string::npos)
            owners[upper(tag.substr(0, tag.rfind('.')))].insert(i);
    }
    std::set<std::size_t> colliding;
    for (const auto& owner : owners) {
        if (owner.second.size() > 1)
            colliding.insert(owner.second.begin(), owner.second.end());
    }
    std::vector<Unit> kept;
    plan.hasVersionFile = false;
    for (std::size_t i = 0; i < plan.units.size(); ++i) {
        const std::string& tag = plan.units[i].tag;
        if (colliding.count(i)) {
            plan.refused.emplace_back(tag, inputs.installRoot + tag.substr(0, tag.rfind('.')));
            continue;
        }
        const std::size_t suffix = tag.rfind('.');
        if (suffix == 11 && tag.compare(0, suffix, "version.txt") == 0)
            plan.hasVersionFile = true;
        kept.push_back(plan.units[i]);
    }
    plan.units = kept;
    return plan;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    AssetsManager::ListPlanInputs inputs;
    inputs.host = "http://127.0.0.1:8740/";
    inputs.versionCacheDir = "caches/1.0.4/";
    inputs.installRoot = "install/";

    const AssetsManager::ListPlan plan = AssetsManager::planUpdateList(bytes, inputs);

    // The same bytes in pieces of 1 to 7 bytes, the size chosen by the input. The first piece
    // holds a whole byte-order mark, as the first block read from a file does: a mark is only
    // looked for at the start of the first piece.
    AssetsManager::ListPlan pieces;
    const std::size_t piece = 1 + size % 7;
    for (std::size_t at = 0; at < size;) {
        const std::size_t length = std::min(at == 0 ? std::max<std::size_t>(piece, 3) : piece, size - at);
        AssetsManager::feedUpdateList(bytes.data() + at, length, inputs, pieces);
        at += length;
    }
    AssetsManager::finishUpdateList(inputs, pieces);
    checkSamePlan(plan, pieces, "the plan does not depend on how the bytes arrive", bytes);

    std::set<std::string> tags;
    std::set<std::string> paths; // every unit's packed and installed paths, folded
    for (std::size_t i = 0; i < plan.units.size(); ++i) {
        const Unit& unit = plan.units[i];
        fuzzCheck(tags.insert(unit.tag).second, "one unit per local name", unit.tag);
        const std::string folded = NameCollisions::folded(unit.tag);
        fuzzCheck(paths.insert(folded).second, "no two units share a path on Windows", unit.tag);
        if (folded.rfind('.') != std::string::npos)
            fuzzCheck(paths.insert(folded.substr(0, folded.rfind('.'))).second, "no two units share a path on Windows",
                      unit.tag);
        fuzzCheck(plan.find(unit.tag) == i, "the index finds every unit", unit.tag);
        fuzzCheck(PathRules::checkName(unit.tag) == PathRules::Verdict::Safe &&
                      unit.tag.find('\\') == std::string::npos,
                  "a unit's name is safe and in its local form", unit.tag);
        fuzzCheck(unit.savePath == inputs.versionCacheDir + unit.tag, "a unit is saved below the version's cache",
                  unit.savePath);
        fuzzCheck(unit.fullUrl().compare(0, inputs.host.size() + 20, inputs.host + "coredownload/update/") == 0,
                  "a unit's URL is below the list's host", unit.fullUrl());
        fuzzCheck(unit.resume && !unit.skip && unit.maxBytes >= 1, "a planned unit resumes and has a cap", unit.url);
    }
    for (const auto& refused : plan.refused)
        fuzzCheck(refused.second.compare(0, inputs.installRoot.size(), inputs.installRoot) == 0,
                  "a refused name is recorded below the installation", refused.second);
    if (!plan.hasContent)
        fuzzCheck(plan.units.empty() && plan.refused.empty(), "blank lines plan nothing", bytes);

    // On ASCII text (no byte-order mark, nothing to replace) the plan follows the rules exactly.
    if (std::none_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        checkSamePlan(plan, referencePlan(bytes, inputs), "the plan follows the list format", bytes);
    return 0;
}
