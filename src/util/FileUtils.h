#pragma once

// File helpers through which the launcher, the update engine and the Downloader touch the file
// system. None of them throws, logs or shows anything; each has one fixed failure result.
// Paths are UTF-8 byte strings, read alike by Qt and by the platform layer. Sizes are signed
// 64-bit. Any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The prefix of the configured relative paths: always "" (they resolve against the current directory).
std::string basePath();

// True when a file or directory of that name exists.
bool fileExists(const std::string& path);

// Size of the file in bytes; -1 when it does not exist or cannot be examined.
int64_t fileSize(const std::string& path);

// The part after the last '/' or '\'; "" when the path ends with one; the whole path when it has none.
std::string fileNameOf(const std::string& path);

// Reads the whole file into a new buffer of size + 1 bytes (the data and one zero byte).
// False, with `buffer` empty and `size` -1, when the file cannot be opened or read; never hands
// out more bytes than were read.
bool readFileBytes(const std::string& path, std::unique_ptr<char[]>& buffer, int64_t& size);

// The whole file's bytes, zero bytes included, as readFileBytes reads them. False, with `bytes`
// empty, when it cannot be opened or read.
bool readFileString(const std::string& path, std::string& bytes);

// Hands the file's bytes to `consume` in order, in blocks of `blockSize` bytes (the last one
// shorter; none for an empty file), through one buffer of that size, so that a large file is
// never held whole. Stops when `consume` returns false. False when the file cannot be opened or
// read to its end, or `consume` stopped it.
bool readFileBlocks(const std::string& path, std::size_t blockSize,
                    const std::function<bool(const char* data, std::size_t size)>& consume);

// The whole file decoded as UTF-8 up to its first zero byte (a leading BOM dropped, invalid
// sequences become U+FFFD), encoded as UTF-8 again. "" when the file cannot be opened.
std::string readTextFile(const std::string& path);

// Creates or truncates the file and writes `text` up to its first zero byte, binary.
// False when the file cannot be opened or written.
bool writeTextFile(const std::string& path, const std::string& text);

// Deletes the file, clearing a read-only attribute first. False on failure.
bool removeFile(const std::string& path);

// Renames dir + "/" + oldName to dir + "/" + newName; never replaces an existing file.
// False on failure, also when the new name exists.
bool renameInDir(const std::string& dir, const std::string& oldName, const std::string& newName);

// Moves `source` to `target`: creates the target's folder, clears its read-only attribute,
// replaces it with write-through. False on failure or when either path is empty, also when the
// move was made but its folder could not be flushed.
bool moveFile(const std::string& source, const std::string& target);

// moveFile for a source whose data Platform::flushFilesDurably has made durable: the same steps
// and verdicts, but the move does not wait for the disk; Platform::flushFolders on the target's
// folder makes the new name durable. For a run of moves, `folderMade` holds the folder the
// previous one made or found ("" before the first): a target in that same folder does not make
// it again, and the target's folder is stored there once it exists. The folders created for the
// move are appended to `created` (when given), parents first: their names in their parents are
// left to the caller's flushFolders.
bool moveFlushedFile(const std::string& source, const std::string& target, std::string* folderMade = nullptr,
                     std::vector<std::string>* created = nullptr);

// Clears the read-only attribute, keeping the others. False when the file does not exist, is not
// read-only, or the change fails.
bool clearReadOnly(const std::string& path);

// Creates the directory and every missing parent. True when it exists afterwards. Each folder
// created is appended to `created` (when given), parents first.
bool makeDirs(const std::string& path, std::vector<std::string>* created = nullptr);

// Deletes the directory with everything in it, read-only files included; goes on past entries
// that cannot be deleted and then returns false. True when the directory did not exist. Any
// thread; a tree of many folders is removed on a few helper threads of its own.
bool removeDirTree(const std::string& path);
