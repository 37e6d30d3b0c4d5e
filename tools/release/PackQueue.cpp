#include "PackQueue.h"

#include "Utf8Path.h"
#include "platform/platform.h"
#include "util/MD5.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace ReleaseTool {

namespace {

// Blocks taken but not yet written: two per thread and a few more, room for the threads to go on
// while one slow block holds up the writing of its file, and a bound on the memory (about 1 MiB
// each) that the finished ones take.
int64_t blocksInFlight(int threads)
{
    return 2 * static_cast<int64_t>(threads) + 32;
}

struct FileCloser
{
    void operator()(std::FILE* file) const
    {
        if (file)
            std::fclose(file);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A file packed in blocks while it is being packed.
struct BlockFile
{
    std::size_t task = 0;
    int64_t size = 0;
    int64_t blocks = 0;
    int64_t nextToWrite = 0;                 // the block the output waits for
    bool writing = false;                    // a thread is writing this file's blocks
    std::map<int64_t, PackedBlock> finished; // deflated, not yet written
    FilePtr output;                          // opened with the first block's writing
    Orvane::MD5 digest;                      // of the output so far
    unsigned long crc = 0;                   // of the data written so far
    int64_t packedSize = 0;
};

// What a thread took from the queue.
struct Work
{
    enum Kind
    {
        None,
        Block,
        Whole
    } kind = None;
    std::size_t file = 0; // Block: index into PackRun::_blockFiles; Whole: the task
    int64_t block = 0;
    PackedBlock output; // Block: a spare buffer for the deflated bytes
};

// The source a thread reads blocks from, kept open from one block of a file to the next.
struct BlockReader
{
    std::size_t task = static_cast<std::size_t>(-1);
    std::ifstream in;
    std::vector<char> buffer;
};

// One run of PackQueue::run: the queue, the files being packed in blocks and the outcome.
class PackRun
{
public:
    PackRun(const Packer& packer, int threads, const std::vector<PackTask>& tasks, std::vector<PackResult>& results,
            const std::function<void(std::size_t, int64_t)>& onProgress, const std::atomic<bool>* interrupted)
        : _packer(packer), _tasks(tasks), _results(results), _onProgress(onProgress), _interrupted(interrupted),
          _blockBudget(blocksInFlight(threads))
    {
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (Packer::packedInBlocks(tasks[i].size)) {
                BlockFile file;
                file.task = i;
                file.size = tasks[i].size;
                file.blocks = Packer::blockCount(tasks[i].size);
                _blockFiles.push_back(std::move(file));
            } else {
                _wholeFiles.push_back(i);
            }
        }
        _failed = tasks.size();
    }

    void work();
    std::size_t failed() const { return _failed; }
    // What the threads can take at once: the blocks and the files packed whole.
    std::size_t pieces() const;

private:
    bool take(Work& work);
    void packBlock(Work& work, BlockReader& reader);
    void deliver(std::size_t fileIndex, int64_t index, PackedBlock block);
    std::string writeBlock(BlockFile& file, const PackedBlock& block);
    void packWhole(std::size_t task);
    void fail(std::size_t task, const std::string& why);
    void failLocked(std::size_t task, const std::string& why);
    void stop();
    bool interrupted() const { return _interrupted && _interrupted->load(); }
    void progress(std::size_t files, int64_t bytes) const
    {
        if (_onProgress)
            _onProgress(files, bytes);
    }

    const Packer& _packer;
    const std::vector<PackTask>& _tasks;
    std::vector<PackResult>& _results;
    const std::function<void(std::size_t, int64_t)>& _onProgress;
    const std::atomic<bool>* _interrupted;
    const int64_t _blockBudget;

    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<BlockFile> _blockFiles;
    std::vector<std::size_t> _wholeFiles;
    std::size_t _nextBlockFile = 0; // the file whose block is taken next
    int64_t _nextBlock = 0;         // and that block
    std::size_t _nextWhole = 0;     // into _wholeFiles
    int64_t _blocksInFlight = 0;    // taken and not yet written
    std::vector<std::vector<unsigned char>> _spareBuffers;
    std::size_t _failed;            // the task that failed first, or _tasks.size()
    std::atomic<bool> _stop{false}; // a failure or an interruption: take nothing more
};

void PackRun::work()
{
    BlockReader reader;
    Work work;
    while (take(work)) {
        if (interrupted()) {
            stop();
            return;
        }
        if (work.kind == Work::Block)
            packBlock(work, reader);
        else
            packWhole(work.file);
    }
}

bool PackRun::take(Work& work)
{
    std::unique_lock<std::mutex> lock(_mutex);
    if (work.output.bytes.capacity() > 0) // a block that was not delivered
        _spareBuffers.push_back(std::move(work.output.bytes));
    work = Work();
    for (;;) {
        if (_stop)
            return false;
        const bool blocksLeft = _nextBlockFile < _blockFiles.size();
        if (blocksLeft && _blocksInFlight < _blockBudget) {
            work.kind = Work::Block;
            work.file = _nextBlockFile;
            work.block = _nextBlock++;
            if (_nextBlock == _blockFiles[_nextBlockFile].blocks) {
                ++_nextBlockFile;
                _nextBlock = 0;
            }
            ++_blocksInFlight;
            if (!_spareBuffers.empty()) {
                work.output.bytes = std::move(_spareBuffers.back());
                _spareBuffers.pop_back();
            }
            return true;
        }
        if (_nextWhole < _wholeFiles.size()) {
            work.kind = Work::Whole;
            work.file = _wholeFiles[_nextWhole++];
            return true;
        }
        if (!blocksLeft)
            return false; // what is still running is finished by the threads running it
        _changed.wait(lock);
    }
}

void PackRun::packBlock(Work& work, BlockReader& reader)
{
    const BlockFile& file = _blockFiles[work.file];
    const PackTask& task = _tasks[file.task];
    // Each thread reads its blocks itself (the 32 KiB before a block, then the block), so that
    // reading runs on all threads too; blocks are taken in order and finish in any order.
    if (reader.task != file.task) {
        reader.in.close();
        reader.in.clear();
        reader.in.open(toPath(task.source), std::ios::binary);
        if (!reader.in) {
            fail(file.task, "cannot open " + task.source + ": " + std::strerror(errno));
            return;
        }
        reader.task = file.task;
        reader.buffer.resize(static_cast<std::size_t>(Packer::kDictionarySize + Packer::kParallelBlockSize));
    }
    const int64_t start = work.block * Packer::kParallelBlockSize;
    const int64_t dictionary = std::min(Packer::kDictionarySize, start);
    const int64_t length = std::min(Packer::kParallelBlockSize, file.size - start);
    const bool last = work.block + 1 == file.blocks;
    reader.in.seekg(static_cast<std::streamoff>(start - dictionary));
    reader.in.read(reader.buffer.data(), static_cast<std::streamsize>(dictionary + length));
    if (reader.in.gcount() != static_cast<std::streamsize>(dictionary + length)) {
        fail(file.task, reader.in.bad() ? "cannot read " + task.source : task.source + " changed while it was packed");
        return;
    }
    if (last && reader.in.peek() != std::ifstream::traits_type::eof()) {
        fail(file.task, task.source + " changed while it was packed");
        return;
    }
    reader.in.clear();
    progress(0, length);
    const auto* data = reinterpret_cast<const unsigned char*>(reader.buffer.data());
    if (!_packer.packBlock(data, dictionary, data + dictionary, length, last, work.output)) {
        fail(file.task, "compression failed");
        return;
    }
    deliver(work.file, work.block, std::move(work.output));
}

void PackRun::deliver(std::size_t fileIndex, int64_t index, PackedBlock block)
{
    std::unique_lock<std::mutex> lock(_mutex);
    BlockFile& file = _blockFiles[fileIndex];
    file.finished.emplace(index, std::move(block));
    // One thread at a time writes a file, in block order; the others leave their blocks to it.
    if (file.writing)
        return;
    file.writing = true;
    while (!_stop) {
        const auto next = file.finished.find(file.nextToWrite);
        if (next == file.finished.end())
            break;
        PackedBlock ready = std::move(next->second);
        file.finished.erase(next);
        lock.unlock();
        const std::string error = writeBlock(file, ready);
        lock.lock();
        ++file.nextToWrite;
        --_blocksInFlight;
        _spareBuffers.push_back(std::move(ready.bytes));
        _changed.notify_all();
        if (!error.empty()) {
            failLocked(file.task, error);
            break;
        }
    }
    file.writing = false;
}

// Called without the lock by the one thread writing `file`; its fields are that thread's then.
std::string PackRun::writeBlock(BlockFile& file, const PackedBlock& block)
{
    const std::string& target = _tasks[file.task].target;
    const auto write = [&](const unsigned char* bytes, std::size_t count) {
        if (count > 0 && std::fwrite(bytes, 1, count, file.output.get()) != count)
            return false;
        file.digest.append(bytes, static_cast<int64_t>(count));
        file.packedSize += static_cast<int64_t>(count);
        return true;
    };
    const auto writeError = [&]() { return "cannot write " + target + ": " + std::strerror(errno); };
    if (file.nextToWrite == 0) {
        file.output.reset(Platform::openFile(target.c_str(), "wb"));
        if (!file.output)
            return "cannot create " + target + ": " + std::strerror(errno);
        const std::string header = _packer.header();
        if (!write(reinterpret_cast<const unsigned char*>(header.data()), header.size()))
            return writeError();
    }
    file.crc = Packer::combineCrc(file.crc, block.crc, block.length);
    if (!write(block.bytes.data(), block.bytes.size()))
        return writeError();
    if (file.nextToWrite + 1 < file.blocks)
        return std::string();

    const std::string trailer = Packer::trailer(file.crc, file.size);
    if (!write(reinterpret_cast<const unsigned char*>(trailer.data()), trailer.size()))
        return writeError();
    // fclose reports a late write failure (a full disk) that fwrite may not have seen.
    if (std::fclose(file.output.release()) != 0)
        return writeError();
    PackResult& result = _results[file.task];
    result.ok = true;
    result.md5 = file.digest.toHex(true);
    result.size = file.packedSize;
    progress(1, 0);
    return std::string();
}

void PackRun::packWhole(std::size_t task)
{
    const PackTask& file = _tasks[task];
    const auto onRead = [&](int64_t bytes) {
        progress(0, bytes);
        if (interrupted())
            stop();
    };
    PackResult result = _packer.packFile(file.source, file.target, onRead, &_stop, file.size);
    if (!result.ok) {
        // Stopped by another thread's failure or an interruption: not this file's fault.
        if (!(_stop && result.error == "interrupted"))
            fail(task, result.error);
        return;
    }
    _results[task] = std::move(result);
    progress(1, 0);
}

void PackRun::fail(std::size_t task, const std::string& why)
{
    std::lock_guard<std::mutex> lock(_mutex);
    failLocked(task, why);
}

void PackRun::failLocked(std::size_t task, const std::string& why)
{
    if (_failed == _tasks.size() && !interrupted()) {
        _failed = task;
        _results[task].error = why;
    }
    _stop = true;
    _changed.notify_all();
}

void PackRun::stop()
{
    // Under the lock, so that a thread about to wait in take() cannot miss it.
    std::lock_guard<std::mutex> lock(_mutex);
    _stop = true;
    _changed.notify_all();
}

std::size_t PackRun::pieces() const
{
    std::size_t count = _wholeFiles.size();
    for (const BlockFile& file : _blockFiles)
        count += static_cast<std::size_t>(file.blocks);
    return count;
}

} // namespace

PackQueue::PackQueue(const Packer& packer, int threads) : _packer(packer), _threads(threads)
{
    if (_threads < 1)
        _threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::size_t PackQueue::run(const std::vector<PackTask>& tasks, std::vector<PackResult>& results,
                           const std::function<void(std::size_t, int64_t)>& onProgress,
                           const std::atomic<bool>* interrupted) const
{
    results.assign(tasks.size(), PackResult());
    PackRun run(_packer, _threads, tasks, results, onProgress, interrupted);
    const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(_threads), run.pieces());
    if (workers <= 1) {
        run.work();
        return run.failed();
    }
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i)
        pool.emplace_back([&run]() { run.work(); });
    for (std::thread& thread : pool)
        thread.join();
    return run.failed();
}

} // namespace ReleaseTool
