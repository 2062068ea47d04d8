#include "common/ZipUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "logging/Log.h"

namespace kvl {

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr std::uint32_t kEndRecordSignature = 0x06054B50;
constexpr std::uint32_t kZip64EndRecordSignature = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kVersionDeflate = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kFlagUtf8Name = 0x0800;
// Made on a Unix host: readers then take names as they stand (with an MS-DOS host some convert them
// from an OEM code page, garbling UTF-8 names) and files extract as rw-r--r--.
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint32_t kRegularFileAttributes = 0100644u << 16;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;
constexpr std::size_t kWriteBufferSize = 64 * 1024;
constexpr std::size_t kCopyBufferSize = 64 * 1024;

// Little-endian record builder.
class Record {
  public:
    void u16(std::uint16_t v) { bytes(v, 2); }
    void u32(std::uint32_t v) { bytes(v, 4); }
    void u64(std::uint64_t v) { bytes(v, 8); }
    void text(const std::string& s) { data.append(s); }
    const std::string& str() const { return data; }

  private:
    void bytes(std::uint64_t v, int count) {
        for (int i = 0; i < count; ++i)
            data.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    std::string data;
};

std::uint32_t low32(std::uint64_t v) {
    return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v);
}

// The fields that the local and the central header of an entry share, from the flags to the
// length of the extra field; the sizes say "look in the Zip64 field" when sizes64.
void sharedHeaderFields(Record& r, const ZipEntryHeader& entry, bool sizes64,
                        std::uint16_t extraLength) {
    r.u16(entry.flags);
    r.u16(entry.method);
    r.u16(entry.modTime);
    r.u16(entry.modDate);
    r.u32(entry.crc32);
    r.u32(sizes64 ? kMax32 : static_cast<std::uint32_t>(entry.compressedSize));
    r.u32(sizes64 ? kMax32 : static_cast<std::uint32_t>(entry.uncompressedSize));
    r.u16(static_cast<std::uint16_t>(entry.name.size()));
    r.u16(extraLength);
}

bool isAscii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

// Deflate grows incompressible data by a few bytes per block; an entry whose expected size comes
// near 4 GiB gets room for Zip64 sizes in its local header.
bool mayNeedZip64(std::uint64_t sizeHint) {
    return sizeHint == kZipUnknownSize || sizeHint + (sizeHint >> 10) + 4096 >= kMax32;
}

// MS-DOS date and time in local time, limited to the years 1980 to 2107 the format can hold.
void toDosTime(std::time_t t, std::uint16_t& dosTime, std::uint16_t& dosDate) {
    std::tm tm{};
    if (!localtime_r(&t, &tm) || tm.tm_year < 80) {
        tm = std::tm{};
        tm.tm_year = 80;
        tm.tm_mday = 1;
    } else if (tm.tm_year > 207) {
        tm.tm_year = 207;
        tm.tm_mon = 11;
        tm.tm_mday = 31;
        tm.tm_hour = 23;
        tm.tm_min = 59;
        tm.tm_sec = 58;
    }
    dosTime = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    dosDate =
        static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

std::string systemError(const char* what, const std::string& path) {
    return fmt::format("ZIP: {} '{}': {}", what, path, std::strerror(errno));
}

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

enum class OpenResult { opened, missing, failed };

// Opens a regular file for reading without blocking on FIFOs or devices.
OpenResult openSource(const std::string& path, FilePtr& file, struct stat& st,
                      std::string& errorText) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return OpenResult::missing;
        errorText = systemError("cannot open", path);
        return OpenResult::failed;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errorText = fmt::format("ZIP: '{}' is not a regular file", path);
        ::close(fd);
        return OpenResult::failed;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file.reset(::fdopen(fd, "rb"));
    if (!file) {
        errorText = systemError("cannot open", path);
        ::close(fd);
        return OpenResult::failed;
    }
    return OpenResult::opened;
}

bool copyOpenFile(std::FILE* file, std::ostream& stream, const std::string& path,
                  std::string& errorText) {
    std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
    std::size_t n = 0;
    while ((n = std::fread(buffer.get(), 1, kCopyBufferSize, file)) > 0) {
        if (!stream.write(buffer.get(), static_cast<std::streamsize>(n))) {
            errorText = fmt::format("ZIP: writing '{}' into the archive failed", path);
            return false;
        }
    }
    if (std::ferror(file)) {
        errorText = systemError("cannot read", path);
        return false;
    }
    return true;
}

}  // namespace

// ---- ZipDeflater ----

// One raw deflate stream (no zlib or gzip wrapper, 32 KiB window, memory level 8) with the input
// and output buffers of an entry.
struct ZipDeflater {
    static constexpr std::size_t kBufferSize = 64 * 1024;

    explicit ZipDeflater(int compressionLevel)
        : level(compressionLevel),
          input(new char[kBufferSize]),
          output(new unsigned char[kBufferSize]) {
        ready = deflateInit2(&zstream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~ZipDeflater() {
        if (ready)
            deflateEnd(&zstream);
    }
    ZipDeflater(const ZipDeflater&) = delete;
    ZipDeflater& operator=(const ZipDeflater&) = delete;

    const int level;
    z_stream zstream{};
    bool ready = false;
    std::unique_ptr<char[]> input;
    std::unique_ptr<unsigned char[]> output;
};

// ---- ZipStreambufCompress ----

ZipStreambufCompress::ZipStreambufCompress(ZipFileWriter& archiveWriter, ZipEntryHeader& entry,
                                           int level)
    : writer(&archiveWriter), header(entry), deflater(archiveWriter.takeDeflater(level)) {
    archiveWriter.current = this;
    if (!deflater) {
        archiveWriter.markFailed("libz: failed to deflateInit");
        return;
    }
    try {
        header.localHeaderOffset = archiveWriter.position;
        archiveWriter.writeLocalHeader(header, false);
    } catch (const std::exception&) {
        return;  // the writer has recorded the failure
    }
    setp(deflater->input.get(), deflater->input.get() + ZipDeflater::kBufferSize);
    valid = true;
}

ZipStreambufCompress::~ZipStreambufCompress() {
    finish();
}

bool ZipStreambufCompress::compress(bool finishing) noexcept {
    if (!valid || !writer || !deflater)
        return false;
    constexpr std::size_t kBufferSize = ZipDeflater::kBufferSize;
    z_stream& zstream = deflater->zstream;
    unsigned char* const output = deflater->output.get();
    const auto count = static_cast<std::size_t>(pptr() - pbase());
    auto* bytes = reinterpret_cast<Bytef*>(pbase());
    crc = static_cast<std::uint32_t>(crc32_z(crc, bytes, count));
    uncompressedSize += count;
    zstream.next_in = bytes;
    zstream.avail_in = static_cast<uInt>(count);
    try {
        int rc = Z_OK;
        do {
            zstream.next_out = output;
            zstream.avail_out = static_cast<uInt>(kBufferSize);
            rc = deflate(&zstream, finishing ? Z_FINISH : Z_NO_FLUSH);
            const std::size_t produced = kBufferSize - zstream.avail_out;
            if (rc == Z_STREAM_ERROR || (finishing && rc == Z_BUF_ERROR && produced == 0)) {
                valid = false;
                writer->markFailed(
                    fmt::format("gzip: gzip error {}", zstream.msg ? zstream.msg : ""));
                return false;
            }
            if (produced > 0) {
                writer->writeBytes(output, produced);
                header.compressedSize += produced;
            }
        } while (finishing ? rc != Z_STREAM_END : zstream.avail_out == 0);
    } catch (const std::exception&) {
        valid = false;  // the writer has recorded the failure
        return false;
    }
    setp(deflater->input.get(), deflater->input.get() + kBufferSize);
    return true;
}

bool ZipStreambufCompress::finish() noexcept {
    if (!writer)
        return valid;
    ZipFileWriter* archiveWriter = writer;
    bool ok = valid && compress(true);
    // A stream that ended cleanly serves the writer's next entry; any other is dropped.
    if (ok)
        archiveWriter->spareDeflater = std::move(deflater);
    deflater.reset();
    if (ok) {
        header.crc32 = crc;
        header.uncompressedSize = uncompressedSize;
        if (!header.zip64Sizes &&
            (header.uncompressedSize >= kMax32 || header.compressedSize >= kMax32)) {
            archiveWriter->markFailed(fmt::format(
                "ZIP: entry '{}' reached 4 GiB but was not begun as a large entry", header.name));
            ok = false;
        } else {
            try {
                archiveWriter->writeLocalHeader(header, true);
            } catch (const std::exception&) {
                ok = false;
            }
        }
    } else {
        archiveWriter->markFailed(fmt::format("ZIP: entry '{}' failed", header.name));
    }
    valid = ok;
    writer = nullptr;
    setp(nullptr, nullptr);  // every later write reaches overflow and fails
    archiveWriter->entryEnded(this);
    return ok;
}

ZipStreambufCompress::int_type ZipStreambufCompress::overflow(int_type c) {
    if (!compress(false))
        return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int ZipStreambufCompress::sync() {
    if (pptr() > pbase())
        return compress(false) ? 0 : -1;
    return 0;
}

ZipStreambufCompress::int_type ZipStreambufCompress::underflow() {
    return traits_type::eof();
}

// ---- ZIP_FILE_OSTREAM ----

ZIP_FILE_OSTREAM::ZIP_FILE_OSTREAM(ZipFileWriter& writer, ZipEntryHeader& header, int level)
    : std::ostream(nullptr), buffer(writer, header, level) {
    rdbuf(&buffer);
}

ZIP_FILE_OSTREAM::~ZIP_FILE_OSTREAM() = default;

bool ZIP_FILE_OSTREAM::close() {
    const bool ok = buffer.finish() && good();
    if (!ok)
        setstate(std::ios::badbit);
    return ok;
}

// ---- ZipFileWriter ----

ZipFileWriter::ZipFileWriter(const std::string& archivePath, ZipWriterOptions writerOptions)
    : options(writerOptions), finalPath(archivePath), uncaughtAtStart(std::uncaught_exceptions()) {
    struct stat st {};
    if (!archivePath.empty() && ::stat(archivePath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A device is written in place, since it cannot be replaced by a rename. A FIFO without a
        // reader fails at once instead of blocking, and with one fails at the first header rewrite.
        if (S_ISDIR(st.st_mode))
            errno = EISDIR;
        else
            fd = ::open(archivePath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
        writePath = archivePath;
    } else if (!archivePath.empty()) {
        std::string name = archivePath + ".partXXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        writePath = name;
        renameAtEnd = true;
    }
    if (fd < 0) {
        KLOG_WARN("{}", systemError("cannot create", archivePath));
        throw std::runtime_error("ZIP: Invalid file handle");
    }
    pending.reserve(kWriteBufferSize);
}

ZipFileWriter::~ZipFileWriter() {
    if (isClosed)
        return;
    if (std::uncaught_exceptions() > uncaughtAtStart)
        markFailed(fmt::format("ZIP: archive '{}' abandoned by an exception", finalPath));
    if (!isFailed) {
        try {
            close();
            return;
        } catch (const std::exception& e) {
            KLOG_ERROR("ZipFileWriter failed: {}", e.what());
            return;
        }
    }
    if (current)
        current->finish();
    KLOG_WARN("ZIP: archive '{}' discarded: {}", finalPath, error);
    discard();
}

std::unique_ptr<ZIP_FILE_OSTREAM> ZipFileWriter::addEntry(const std::string& name,
                                                          std::uint64_t sizeHint,
                                                          std::time_t modified) {
    if (isClosed)
        throw std::runtime_error("ZIP: the archive is closed");
    if (current)
        current->finish();
    if (isFailed)
        throw std::runtime_error(error);
    if (name.size() > kMax16)
        throw std::runtime_error(
            fmt::format("ZIP: entry name of {} bytes is too long", name.size()));
    auto header = std::make_unique<ZipEntryHeader>();
    header->name = name;
    header->zip64Sizes = options.alwaysZip64 || mayNeedZip64(sizeHint);
    header->versionNeeded = header->zip64Sizes ? kVersionZip64 : kVersionDeflate;
    header->flags = isAscii(name) ? 0 : kFlagUtf8Name;
    toDosTime(modified != 0 ? modified : std::time(nullptr), header->modTime, header->modDate);
    ZipEntryHeader& entry = *header;
    entries.push_back(std::move(header));
    auto stream = std::make_unique<ZIP_FILE_OSTREAM>(*this, entry, options.level);
    if (isFailed)
        throw std::runtime_error(error);
    return stream;
}

void ZipFileWriter::close() {
    if (isClosed)
        return;
    if (current)
        current->finish();
    try {
        if (isFailed)
            throw std::runtime_error(error);
        writeCentralDirectory();
        flushBuffer();
        if (renameAtEnd && ::fsync(fd) != 0)
            fail(systemError("cannot write", finalPath));
        const int rc = ::close(fd);
        fd = -1;
        if (rc != 0)
            fail(systemError("cannot write", finalPath));
        if (renameAtEnd && ::rename(writePath.c_str(), finalPath.c_str()) != 0)
            fail(systemError("cannot rename the archive to", finalPath));
        isClosed = true;
        entries.clear();
    } catch (const std::exception&) {
        discard();
        throw;
    }
}

void ZipFileWriter::writeBytes(const void* data, std::size_t size) {
    if (isFailed)
        throw std::runtime_error(error);
    const auto* bytes = static_cast<const unsigned char*>(data);
    pending.insert(pending.end(), bytes, bytes + size);
    position += size;
    if (pending.size() >= kWriteBufferSize)
        flushBuffer();
}

void ZipFileWriter::flushBuffer() {
    std::size_t done = 0;
    while (done < pending.size()) {
        const ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            fail(systemError("cannot write", finalPath));
        }
        done += static_cast<std::size_t>(n);
    }
    pending.clear();
}

void ZipFileWriter::writeAt(std::uint64_t offset, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::uint64_t pendingStart = position - pending.size();
    // The part still in the buffer is patched there, the part already written goes to the file.
    for (std::size_t i = 0; i < size;) {
        const std::uint64_t at = offset + i;
        if (at >= pendingStart) {
            std::memcpy(pending.data() + (at - pendingStart), bytes + i, size - i);
            break;
        }
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - i, pendingStart - at));
        const ssize_t n = ::pwrite(fd, bytes + i, chunk, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(systemError("cannot write", finalPath));
        i += static_cast<std::size_t>(n);
    }
}

void ZipFileWriter::writeLocalHeader(const ZipEntryHeader& entry, bool rewrite) {
    Record r;
    r.u32(kLocalHeaderSignature);
    r.u16(entry.versionNeeded);
    sharedHeaderFields(r, entry, entry.zip64Sizes, entry.zip64Sizes ? 20 : 0);
    r.text(entry.name);
    if (entry.zip64Sizes) {
        r.u16(kZip64ExtraId);
        r.u16(16);
        r.u64(entry.uncompressedSize);
        r.u64(entry.compressedSize);
    }
    if (rewrite)
        writeAt(entry.localHeaderOffset, r.str().data(), r.str().size());
    else
        writeBytes(r.str().data(), r.str().size());
}

namespace {

// An entry's central directory header: sizes and offset in its Zip64 extra field where they do not
// fit 32 bits (the offset always with alwaysZip64).
Record centralHeader(const ZipEntryHeader& entry, bool alwaysZip64) {
    const bool sizes64 =
        entry.zip64Sizes || entry.uncompressedSize >= kMax32 || entry.compressedSize >= kMax32;
    const bool offset64 = alwaysZip64 || entry.localHeaderOffset >= kMax32;
    Record extra;
    if (sizes64 || offset64) {
        extra.u16(kZip64ExtraId);
        extra.u16(static_cast<std::uint16_t>((sizes64 ? 16 : 0) + (offset64 ? 8 : 0)));
        if (sizes64) {
            extra.u64(entry.uncompressedSize);
            extra.u64(entry.compressedSize);
        }
        if (offset64)
            extra.u64(entry.localHeaderOffset);
    }
    const std::uint16_t version = sizes64 || offset64 ? kVersionZip64 : entry.versionNeeded;
    Record r;
    r.u32(kCentralHeaderSignature);
    r.u16(kMadeByUnix | version);
    r.u16(version);
    sharedHeaderFields(r, entry, sizes64, static_cast<std::uint16_t>(extra.str().size()));
    r.u16(0);  // comment length
    r.u16(0);  // disk number start
    r.u16(0);  // internal attributes
    r.u32(kRegularFileAttributes);
    r.u32(offset64 ? kMax32 : static_cast<std::uint32_t>(entry.localHeaderOffset));
    r.text(entry.name);
    r.text(extra.str());
    return r;
}

// The Zip64 end record of a central directory of `count` entries and `size` bytes at `start`,
// itself at `offset`, and its locator.
Record zip64EndRecord(std::uint64_t count, std::uint64_t size, std::uint64_t start,
                      std::uint64_t offset) {
    Record z;
    z.u32(kZip64EndRecordSignature);
    z.u64(44);  // size of the rest of this record
    z.u16(kVersionZip64);
    z.u16(kVersionZip64);
    z.u32(0);  // this disk
    z.u32(0);  // disk of the central directory
    z.u64(count);
    z.u64(count);
    z.u64(size);
    z.u64(start);
    z.u32(kZip64LocatorSignature);
    z.u32(0);  // disk of the Zip64 end record
    z.u64(offset);
    z.u32(1);  // disks in total
    return z;
}

// The end record: fields that do not fit, or all of them in the Zip64 form, say "look in the
// Zip64 record".
Record endRecord(std::uint64_t count, std::uint64_t size, std::uint64_t start, bool alwaysZip64) {
    const std::uint16_t count16 =
        alwaysZip64 || count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count);
    Record r;
    r.u32(kEndRecordSignature);
    r.u16(0);
    r.u16(0);
    r.u16(count16);
    r.u16(count16);
    r.u32(alwaysZip64 ? kMax32 : low32(size));
    r.u32(alwaysZip64 ? kMax32 : low32(start));
    r.u16(0);
    return r;
}

}  // namespace

void ZipFileWriter::writeCentralDirectory() {
    const auto write = [this](const Record& r) { writeBytes(r.str().data(), r.str().size()); };
    const std::uint64_t start = position;
    for (const auto& entry : entries)
        write(centralHeader(*entry, options.alwaysZip64));
    const std::uint64_t size = position - start;
    const std::uint64_t count = entries.size();
    if (options.alwaysZip64 || count >= kMax16 || size >= kMax32 || start >= kMax32)
        write(zip64EndRecord(count, size, start, position));
    write(endRecord(count, size, start, options.alwaysZip64));
}

void ZipFileWriter::fail(const std::string& what) {
    markFailed(what);
    throw std::runtime_error(what);
}

void ZipFileWriter::markFailed(const std::string& what) noexcept {
    if (isFailed)
        return;
    isFailed = true;
    error = what;
    KLOG_DEBUG("{}", what);
}

void ZipFileWriter::discard() noexcept {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (renameAtEnd && !writePath.empty())
        ::unlink(writePath.c_str());
    pending.clear();
    entries.clear();
    isClosed = true;
}

void ZipFileWriter::entryEnded(ZipStreambufCompress* entry) noexcept {
    if (current == entry)
        current = nullptr;
}

std::unique_ptr<ZipDeflater> ZipFileWriter::takeDeflater(int level) noexcept {
    std::unique_ptr<ZipDeflater> deflater = std::move(spareDeflater);
    if (deflater && deflater->level == level && deflateReset(&deflater->zstream) == Z_OK)
        return deflater;
    try {
        deflater = std::make_unique<ZipDeflater>(level);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!deflater->ready)
        return nullptr;
    return deflater;
}

// ---- free functions ----

bool copyFileToStream(std::ostream* stream, const std::string& sourcePath, std::string* errorText) {
    std::string reason;
    bool ok = false;
    if (!stream) {
        reason = "ZIP: no stream to copy into";
    } else {
        FilePtr file;
        struct stat st {};
        const OpenResult opened = openSource(sourcePath, file, st, reason);
        if (opened == OpenResult::missing)
            reason = fmt::format("ZIP: '{}' does not exist", sourcePath);
        else if (opened == OpenResult::opened)
            ok = copyOpenFile(file.get(), *stream, sourcePath, reason);
    }
    if (!ok && errorText)
        *errorText = reason;
    return ok;
}

ZipSourceResult addFileEntry(ZipFileWriter& writer, const std::string& name,
                             const std::string& sourcePath) {
    FilePtr file;
    struct stat st {};
    std::string reason;
    const OpenResult opened = openSource(sourcePath, file, st, reason);
    if (opened == OpenResult::missing)
        return ZipSourceResult::missing;
    if (opened == OpenResult::failed) {
        KLOG_WARN("{}", reason);
        return ZipSourceResult::unreadable;
    }
    auto entry = writer.addEntry(name, static_cast<std::uint64_t>(st.st_size), st.st_mtime);
    if (!copyOpenFile(file.get(), *entry, sourcePath, reason)) {
        if (writer.failed())
            throw std::runtime_error(writer.errorText());
        // The source failed while it was read: the entry keeps the bytes read so far.
        KLOG_WARN("{}; the entry '{}' holds what was read before", reason, name);
    }
    if (!entry->close())
        throw std::runtime_error(writer.errorText());
    return ZipSourceResult::added;
}

bool zipFiles(const std::vector<std::pair<std::string, std::string>>& files,
              const std::string& archivePath) {
    try {
        ZipFileWriter writer(archivePath);
        for (const auto& [name, source] : files) {
            if (addFileEntry(writer, name, source) != ZipSourceResult::unreadable)
                continue;
            // A source that cannot be opened still has its place in the archive, empty.
            if (!writer.addEntry(name)->close())
                throw std::runtime_error(writer.errorText());
        }
        writer.close();
        return true;
    } catch (const std::exception& e) {
        KLOG_ERROR("ZipFileWriter failed: {}", e.what());
    } catch (...) {
        KLOG_ERROR("ZipFileWriter failed: Unknown error!");
    }
    return false;
}

}  // namespace kvl
