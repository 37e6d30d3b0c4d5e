// Test program for the Win32 platform layer's UTF-8 paths, cross-compiled with mingw-w64 and run
// under wine by scripts/test-wine. Every path goes in as UTF-8; every check on the result reads
// the folder with the wide API, so a name passed through the ANSI code page shows as a wrong name.
// Works in its current directory and ends with "N passed, M failed"; exit code 0 only when every
// check passed.
//
// Built with MOSSLARK_TEST_GZIP=1 when zlib can be linked: then the gzip files are written and
// read through openGzipFile too; without it the same steps use openFile alone.

#include "WineCheck.h"
#include "platform/FileMapping.h"
#include "platform/platform.h"
#include "util/PathRules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <windows.h>

#if MOSSLARK_TEST_GZIP
#include <zlib.h>
#endif

namespace {

using WineCheck::check;

std::wstring wide(const std::string& utf8)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(std::max(length, 1)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &text[0], length);
    text.resize(text.size() - 1);
    return text;
}

std::string windowsPath(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

struct Entry
{
    std::wstring name;
    bool folder;
    bool link;
};

// The entries of a folder exactly as the system spells them, sorted; "." and ".." left out.
std::vector<Entry> listFolder(const std::string& dir)
{
    std::vector<Entry> entries;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((wide(windowsPath(dir)) + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return entries;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            entries.push_back({name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                               (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

// Every regular file below `dir`, as "a/b/c" in UTF-16; a folder adds only its files.
void collectFiles(const std::string& dir, const std::wstring& prefix, std::vector<std::wstring>& files)
{
    for (const Entry& entry : listFolder(dir)) {
        if (entry.link)
            files.push_back(L"<link>" + prefix + entry.name);
        else if (entry.folder) {
            char utf8[MAX_PATH * 4];
            WideCharToMultiByte(CP_UTF8, 0, entry.name.c_str(), -1, utf8, sizeof utf8, nullptr, nullptr);
            collectFiles(dir + "/" + utf8, prefix + entry.name + L"/", files);
        } else
            files.push_back(prefix + entry.name);
    }
}

bool holdsExactly(const std::string& dir, std::vector<std::wstring> names)
{
    std::vector<std::wstring> got;
    for (const Entry& entry : listFolder(dir))
        got.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return got == names;
}

// Read through the wide C runtime directly, not through the layer under test.
std::string readWide(const std::string& path)
{
    return WineCheck::readAndClose(_wfopen(wide(windowsPath(path)).c_str(), L"rb"));
}

bool writeThrough(const std::string& path, const char* mode, const std::string& bytes)
{
    return WineCheck::writeAndClose(Platform::openFile(path, mode), bytes);
}

std::string readThrough(const std::string& path)
{
    return WineCheck::readAndClose(Platform::openFile(path, "rb"));
}

std::string parentOf(const std::string& path)
{
    return path.substr(0, path.find_last_of('/'));
}

// The packed form of `content` as the Downloader would have stored it.
std::string packed(const std::string& content)
{
#if MOSSLARK_TEST_GZIP
    gzFile out = Platform::openGzipFile("scratch.gz", "wb");
    if (!out)
        return std::string();
    gzwrite(out, content.data(), static_cast<unsigned>(content.size()));
    gzclose(out);
    const std::string bytes = readThrough("scratch.gz");
    Platform::deleteFile("scratch.gz");
    return bytes;
#else
    return content;
#endif
}

// The engine's unpack step: the packed file read by its name, the unpacked one written by its name.
bool unpack(const std::string& source, const std::string& target)
{
#if MOSSLARK_TEST_GZIP
    gzFile in = Platform::openGzipFile(source, "rb");
    if (!in)
        return false;
    std::string content;
    char buffer[4096];
    int got;
    while ((got = gzread(in, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<std::size_t>(got));
    gzclose(in);
    return got == 0 && writeThrough(target, "wb", content);
#else
    return writeThrough(target, "wb", readThrough(source));
#endif
}

struct Named
{
    const char* name; // as listed, UTF-8
    const wchar_t* folder;
    const wchar_t* file;
};

// Three names through the steps of an update: the download's ".temp" written and resumed, its
// rename, the unpack, the move over a read-only older file; then removal of files and folders.
void testInstallNonAsciiNames()
{
    const std::vector<Named> names = {
        {"Donn\u00e9es/\u00e9tat #2.bin", L"Donn\u00e9es", L"\u00e9tat #2.bin"},
        {"\u6570\u636e/\u66f4\u65b0\u8bf4\u660e.txt", L"\u6570\u636e", L"\u66f4\u65b0\u8bf4\u660e.txt"},
        {"\u6570\u636e/\u7248\u672c \u00e4\u00f6.dat", L"\u6570\u636e", L"\u7248\u672c \u00e4\u00f6.dat"},
    };
    for (const Named& n : names) {
        const std::string name = n.name;
        const std::string content = "content of " + name;
        const std::string stored = "caches/1.0.5/" + name + ".gz";
        const std::string temp = stored + ".temp";
        const std::string unpacked = "caches/1.0.5/" + name;
        const std::string installed = "inst/" + name;

        const std::string bytes = packed(content);
        const std::size_t half = bytes.size() / 2;
        check(!bytes.empty() && Platform::makeDirectories(parentOf(stored)) &&
                  writeThrough(temp, "wb", bytes.substr(0, half)) && writeThrough(temp, "ab", bytes.substr(half)),
              name + ": the download's .temp is created and resumed");
        std::FILE* open = Platform::openFile(temp, "rb");
        check(open && Platform::openFileSize(open) == static_cast<int64_t>(bytes.size()),
              name + ": openFileSize of the .temp");
        if (open)
            std::fclose(open);
        check(Platform::renameNoReplace(temp, stored) && readWide(stored) == bytes && !Platform::pathExists(temp),
              name + ": the .temp is renamed to the packed name");
        writeThrough(temp, "wb", "other");
        check(!Platform::renameNoReplace(temp, stored) && readWide(stored) == bytes && readWide(temp) == "other",
              name + ": renameNoReplace never replaces an existing file");
        check(Platform::deleteFile(temp) && !Platform::pathExists(temp), name + ": deleteFile");

        check(unpack(stored, unpacked) && readWide(unpacked) == content, name + ": unpacked under its own name");

        // An older version, read-only, is in place: the install clears the attribute and replaces it.
        check(Platform::makeDirectories(parentOf(installed)) && writeThrough(installed, "wb", "old") &&
                  Platform::setReadOnly(installed) && Platform::readOnlyState(installed) == 1,
              name + ": the installed older version is read-only");
        check(Platform::clearReadOnly(installed) && Platform::moveFileReplacing(unpacked, installed) &&
                  readWide(installed) == content && !Platform::pathExists(unpacked),
              name + ": moveFileReplacing installs it");
        check(Platform::copyFileReplacing(installed, installed + ".copy") == 0 &&
                  readWide(installed + ".copy") == content && Platform::deleteFile(installed + ".copy"),
              name + ": copyFileReplacing");
    }

    check(holdsExactly("inst", {L"Donn\u00e9es", L"\u6570\u636e"}), "the installation holds exactly the two folders");
    check(holdsExactly("inst/Donn\u00e9es", {L"\u00e9tat #2.bin"}), "Donn\u00e9es holds exactly its file");
    check(holdsExactly("inst/\u6570\u636e", {L"\u66f4\u65b0\u8bf4\u660e.txt", L"\u7248\u672c \u00e4\u00f6.dat"}),
          "the Chinese folder holds exactly its two files");
    check(holdsExactly("caches/1.0.5/\u6570\u636e",
                       {L"\u66f4\u65b0\u8bf4\u660e.txt.gz", L"\u7248\u672c \u00e4\u00f6.dat.gz"}),
          "the cache holds exactly the packed files, no .temp");

    check(Platform::setCurrentDirectory("inst/Donn\u00e9es") && Platform::pathExists("\u00e9tat #2.bin") &&
              Platform::setCurrentDirectory("../.."),
          "setCurrentDirectory into a non-ASCII folder");

    Platform::FileLock lock;
    const std::string lockPath = "inst/\u6570\u636e/\u9501.lock";
    check(Platform::lockFileExclusive(lockPath, lock) == Platform::LockResult::Acquired &&
              holdsExactly("inst/\u6570\u636e",
                           {L"\u66f4\u65b0\u8bf4\u660e.txt", L"\u7248\u672c \u00e4\u00f6.dat", L"\u9501.lock"}),
          "lockFileExclusive creates the lock file under its own name");
    Platform::unlockFile(lock);

    check(!Platform::removeDirectory("inst/Donn\u00e9es"), "removeDirectory of a folder that is not empty fails");
    check(!Platform::deleteFile("inst/Donn\u00e9es"), "deleteFile of a folder fails");
    check(Platform::deleteFile("inst/Donn\u00e9es/\u00e9tat #2.bin") &&
              Platform::removeDirectory("inst/Donn\u00e9es") && holdsExactly("inst", {L"\u6570\u636e"}),
          "the file and then its folder are removed");
    std::vector<std::string> created;
    check(Platform::makeDirectories("inst/\u6570\u636e/\u5b50/\u5b59", &created) &&
              holdsExactly("inst/\u6570\u636e/\u5b50", {L"\u5b59"}) &&
              Platform::makeDirectories("inst/\u6570\u636e/\u5b50", &created),
          "makeDirectories creates missing parents and accepts an existing folder");
    check(created == std::vector<std::string>{"inst/\u6570\u636e/\u5b50", "inst/\u6570\u636e/\u5b50/\u5b59"},
          "makeDirectories names the folders it made, parents first, in UTF-8");

    // Not UTF-8: no file has this name, so nothing is opened or made under some other one.
    const std::string invalid = "inst/bad\xff\xfe.txt";
    check(!Platform::openFile(invalid, "wb") && !Platform::makeDirectories(invalid) && !Platform::pathExists(invalid) &&
              holdsExactly("inst", {L"\u6570\u636e"}),
          "a path that is not UTF-8 opens and creates nothing");
}

// Each name the shared rule accepts, created below a root folder the way the engine makes local
// paths, lands inside that folder as a regular file under exactly that name.
void testAcceptedNamesLand()
{
    const std::vector<std::string> names = {
        "config/config.txt.gz",
        "COM10.gz",
        "a..b.gz",
        ".hidden.gz",
        "icon.png.gz",
        "console/conf",
        "Read Me.txt",
        "100%.txt",
        "Donn\u00e9es/\u00e9tat #2.bin",
        "\u6570\u636e/\u66f4\u65b0.txt",
        "sub\\back.txt",
        "x/y/z/deep #1.txt",
    };
    const std::vector<Entry> before = listFolder(".");
    std::vector<std::wstring> expected;
    for (const std::string& name : names) {
        if (PathRules::checkName(name) != PathRules::Verdict::Safe) {
            check(false, "the rule accepts " + name);
            continue;
        }
        const std::string path = "names-root/" + PathRules::localPath(name);
        check(Platform::makeDirectories(parentOf(path)) && writeThrough(path, "wb", name),
              "created below the root: " + name);
        expected.push_back(wide(PathRules::localPath(name)));
    }
    std::vector<std::wstring> files;
    collectFiles("names-root", L"", files);
    std::sort(files.begin(), files.end());
    std::sort(expected.begin(), expected.end());
    check(files == expected, "below the root are exactly the accepted names, each a regular file");
    bool contentsMatch = true;
    for (const std::string& name : names)
        contentsMatch = readWide("names-root/" + PathRules::localPath(name)) == name && contentsMatch;
    check(contentsMatch, "each file holds what was written under its name");
    std::vector<Entry> after = listFolder(".");
    after.erase(std::remove_if(after.begin(), after.end(), [](const Entry& e) { return e.name == L"names-root"; }),
                after.end());
    check(after.size() == before.size() && std::equal(after.begin(), after.end(), before.begin(),
                                                      [](const Entry& a, const Entry& b) { return a.name == b.name; }),
          "nothing was created beside the root");
}

} // namespace

// Mapped files under UTF-8 names, as the deltas use them: a file read through its mapping, a new
// file of a fixed size written through one, with its pages given back half-way, and the cases
// without bytes or without a file.
void testFileMappings()
{
    const std::string source = "m\xC3\xA9moire-source.bin";
    const std::string target = "m\xC3\xA9moire-r\xC3\xA9sultat.bin";
    std::string bytes(3 * 65536 + 17, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    check(writeThrough(source, "wb", bytes), "mapping: source written");
    Platform::FileMapping in;
    check(Platform::mapFileForReading(source, in) && in.size == static_cast<int64_t>(bytes.size()) && in.data &&
              std::string(in.data, static_cast<std::size_t>(in.size)) == bytes,
          "mapping: a file is read through its mapping under its UTF-8 name");
    Platform::FileMapping out;
    const bool mapped = Platform::mapNewFileForWriting(target, in.size, out) && out.data && out.size == in.size;
    check(mapped, "mapping: a new file of the size is mapped for writing");
    if (mapped) {
        const std::size_t half = bytes.size() / 2;
        std::memcpy(out.data, in.data, half);
        Platform::startMappedWriteBack(out, 0, static_cast<int64_t>(half));
        Platform::releaseMappedPages(out, 0, static_cast<int64_t>(half));
        Platform::releaseMappedPages(in, 0, in.size);
        std::memcpy(out.data + half, in.data + half, bytes.size() - half);
        check(std::memcmp(out.data, bytes.data(), bytes.size()) == 0, "mapping: pages given back keep their bytes");
        check(Platform::unmapFile(out), "mapping: the written file is unmapped");
    }
    check(Platform::unmapFile(in) && in.data == nullptr, "mapping: the read file is unmapped");
    check(readWide(target) == bytes, "mapping: the written file holds the bytes, under its UTF-8 name");
    check(writeThrough("empty.bin", "wb", "") && Platform::mapFileForReading("empty.bin", in) && in.size == 0 &&
              !in.data && Platform::unmapFile(in),
          "mapping: an empty file maps without bytes");
    check(Platform::mapNewFileForWriting("made-empty.bin", 0, out) && Platform::unmapFile(out) &&
              readWide("made-empty.bin").empty() && Platform::pathExists("made-empty.bin"),
          "mapping: a new empty file is made");
    check(!Platform::mapFileForReading("no such file.bin", in) && !in.data, "mapping: a missing file fails");
    check(Platform::deleteFile(source) && Platform::deleteFile(target), "mapping: the files can be removed after");
}

int main()
{
#if MOSSLARK_TEST_GZIP
    // The header compiled against and the library loaded must be one zlib.
    check(std::strcmp(zlibVersion(), ZLIB_VERSION) == 0, std::string("zlib ") + zlibVersion());
#else
    std::printf("no zlib for this build: gzip files are tested as plain files\n");
#endif
    testInstallNonAsciiNames();
    testAcceptedNamesLand();
    testFileMappings();
    return WineCheck::summary();
}
