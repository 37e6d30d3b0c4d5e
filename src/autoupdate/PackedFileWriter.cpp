#include "autoupdate/PackedFileWriter.h"

#include "platform/platform.h"
#include "util/FileUtils.h"
#include "util/WorkerPool.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <utility>

namespace AutoUpdate {

PackedFileWriter::PackedFileWriter(unsigned threads)
{
    try {
        _helpers = std::make_unique<Orvane::WorkerPool>(threads);
    } catch (...) {
        // Without helpers every unit is closed and renamed by the transfer thread, as post says.
    }
}

PackedFileWriter::~PackedFileWriter()
{
    _helpers.reset();
    for (Unit& unit : _done)
        if (unit.file && unit.file->file)
            std::fclose(unit.file->file);
}

bool PackedFileWriter::storeBytes(Downloader::FileDescriptor& fd, const Downloader::ProgressData& pd, int& createErrno)
{
    createErrno = 0;
    bool written = true;
    if (fd.held) {
        fd.held = false;
        fd.file = Platform::openFile(pd.dir + pd.fileName + ".temp", "wb");
        if (!fd.file) {
            createErrno = errno;
        } else {
            // One write for the whole file, straight from the buffer.
            std::setvbuf(fd.file, nullptr, _IONBF, 0);
            const std::size_t size = static_cast<std::size_t>(fd.written);
            written = size == 0 || std::fwrite(fd.buffer.get(), 1, size, fd.file) == size;
        }
    }
    // The close stores the last buffered bytes; when it cannot, they never reached the file.
    const bool closed = !fd.file || std::fclose(fd.file) == 0;
    fd.file = nullptr;
    fd.buffer.reset();
    return createErrno == 0 && written && closed;
}

void PackedFileWriter::store(Unit& unit)
{
    const Downloader::ProgressData& pd = *unit.progress;
    unit.stored = storeBytes(*unit.file, pd, unit.createErrno);
    unit.renamed = unit.stored && renameInDir(pd.dir, pd.fileName + ".temp", pd.fileName);
}

void PackedFileWriter::finish(Unit& unit)
{
    store(unit);
    const std::lock_guard<std::mutex> lock(_mutex);
    _done.push_back(std::move(unit)); // into the room post reserved: it cannot throw
    _stored.notify_all();
}

bool PackedFileWriter::post(Unit& unit)
{
    std::shared_ptr<Unit> job;
    try {
        {
            // Room for every unit out, so that a helper's push never needs memory.
            const std::lock_guard<std::mutex> lock(_mutex);
            _done.reserve(_outstanding + 1);
        }
        // std::function copies what it holds: the unit travels behind a shared pointer.
        job = std::make_shared<Unit>(std::move(unit));
        if (_helpers && _helpers->post([this, job] { finish(*job); })) {
            ++_outstanding;
            return true;
        }
    } catch (...) {
    }
    if (job)
        unit = std::move(*job);
    return false;
}

std::vector<PackedFileWriter::Unit> PackedFileWriter::take(bool wait)
{
    std::vector<Unit> units;
    std::unique_lock<std::mutex> lock(_mutex);
    if (wait)
        _stored.wait(lock, [&] { return !_done.empty() || _outstanding == 0; });
    units.swap(_done);
    _outstanding -= units.size();
    return units;
}

} // namespace AutoUpdate
