#pragma once

// A streaming ZIP writer: entries are deflated with zlib as their bytes arrive, so memory stays the
// same whatever the amount of data. Archives are written under a temporary name beside the target
// and renamed into place only when complete; a writer that fails leaves no archive behind.
//
//     kvl::ZipFileWriter zip("feedback.zip");
//     auto entry = zip.addEntry("logs/kvllog.txt", size);
//     *entry << text;
//     entry->close();
//     zip.close();   // throws on any failure of the writer or an entry
//
// Names are UTF-8 and are flagged as such when they are not plain ASCII. Sizes and offsets beyond
// 4 GiB and more than 65535 entries are written in the Zip64 form.

#include <cstdint>
#include <ctime>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

namespace kvl {

// Size hint of an entry whose size is not known before it is written.
constexpr std::uint64_t kZipUnknownSize = UINT64_MAX;

struct ZipEntryHeader {
    std::uint16_t versionNeeded = 20;
    std::uint16_t flags = 0;
    std::uint16_t method = 8;  // deflate
    std::uint16_t modTime = 0;
    std::uint16_t modDate = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::string name;
    std::uint64_t localHeaderOffset = 0;
    // The local header carries Zip64 sizes; decided when the entry begins.
    bool zip64Sizes = false;
};

struct ZipWriterOptions {
    // Writes every size and offset in the Zip64 form, also where it would fit in 32 bits.
    bool alwaysZip64 = false;
    // zlib's compression level, 0..9 or Z_DEFAULT_COMPRESSION.
    int level = Z_DEFAULT_COMPRESSION;
};

class ZipFileWriter;
struct ZipDeflater;

// Deflates an entry's bytes into the archive. Failures make the stream's writes fail and mark the
// writer as failed.
class ZipStreambufCompress : public std::streambuf {
  public:
    ZipStreambufCompress(ZipFileWriter& writer, ZipEntryHeader& header, int level);
    ~ZipStreambufCompress() override;
    ZipStreambufCompress(const ZipStreambufCompress&) = delete;
    ZipStreambufCompress& operator=(const ZipStreambufCompress&) = delete;

    // Ends the entry: flushes the compressor and completes the local header. True when every byte
    // of the entry reached the archive. Later writes fail.
    bool finish() noexcept;

  protected:
    int_type overflow(int_type c) override;
    int sync() override;
    int_type underflow() override;

  private:
    bool compress(bool finishing) noexcept;

    ZipFileWriter* writer;  // null once the entry is finished
    ZipEntryHeader& header;
    std::unique_ptr<ZipDeflater> deflater;  // the writer's, for as long as the entry is open
    std::uint64_t uncompressedSize = 0;
    std::uint32_t crc = 0;
    bool valid = false;
};

// One entry's output stream; destroying it finishes the entry.
class ZIP_FILE_OSTREAM : public std::ostream {
  public:
    ZIP_FILE_OSTREAM(ZipFileWriter& writer, ZipEntryHeader& header, int level);
    ~ZIP_FILE_OSTREAM() override;

    // Finishes the entry; false (and badbit set) when the entry failed.
    bool close();

  private:
    ZipStreambufCompress buffer;
};

class ZipFileWriter {
  public:
    // Opens the archive for writing; throws std::runtime_error "ZIP: Invalid file handle" when it
    // cannot be created. An existing regular file is replaced only by close(); any other existing
    // target (a device) is written in place.
    explicit ZipFileWriter(const std::string& archivePath, ZipWriterOptions options = {});
    // Without close(): completes the archive when nothing failed and no exception is passing,
    // otherwise discards it.
    virtual ~ZipFileWriter();
    ZipFileWriter(const ZipFileWriter&) = delete;
    ZipFileWriter& operator=(const ZipFileWriter&) = delete;

    // Begins the next entry and returns its stream; an entry still open is finished first. The
    // stream must not outlive the writer's close(). `sizeHint` is the expected size of the data:
    // an entry that grows to 4 GiB or more must be begun with a hint that says so (or with
    // kZipUnknownSize), otherwise it fails. `modified` is the entry's time (0: now). Throws
    // std::runtime_error when the writer has failed or the name is longer than 65535 bytes.
    std::unique_ptr<ZIP_FILE_OSTREAM> addEntry(const std::string& name, std::uint64_t sizeHint = 0,
                                               std::time_t modified = 0);

    // Finishes the open entry, writes the central directory, flushes to disk and renames the
    // archive into place. Throws std::runtime_error (and removes the partial archive) on failure.
    void close();

    bool failed() const { return isFailed; }
    const std::string& errorText() const { return error; }

  private:
    friend class ZipStreambufCompress;

    void writeBytes(const void* data, std::size_t size);
    void writeAt(std::uint64_t offset, const void* data, std::size_t size);
    void flushBuffer();
    void writeLocalHeader(const ZipEntryHeader& entry, bool rewrite);
    void writeCentralDirectory();
    [[noreturn]] void fail(const std::string& what);
    void markFailed(const std::string& what) noexcept;
    void discard() noexcept;
    void entryEnded(ZipStreambufCompress* entry) noexcept;
    // The compressor of the next entry: the one the last entry gave back, reset, or a new one;
    // null when zlib cannot set one up.
    std::unique_ptr<ZipDeflater> takeDeflater(int level) noexcept;

    ZipWriterOptions options;
    std::string finalPath;
    std::string writePath;  // the temporary file, or finalPath when written in place
    bool renameAtEnd = false;
    int fd = -1;
    std::vector<std::unique_ptr<ZipEntryHeader>> entries;
    std::vector<unsigned char> pending;  // bytes not yet handed to the file
    std::uint64_t position = 0;          // archive size including pending bytes
    ZipStreambufCompress* current = nullptr;
    // zlib's state and the buffers of a finished entry, reused by the next one: a fresh state per
    // entry costs a quarter of a megabyte of memory to map and clear each time.
    std::unique_ptr<ZipDeflater> spareDeflater;
    bool isFailed = false;
    bool isClosed = false;
    std::string error;
    int uncaughtAtStart = 0;
};

enum class ZipSourceResult {
    added,       // the entry holds what the source gave
    missing,     // no such source: no entry
    unreadable,  // the source exists but cannot be opened (logged): no entry
};

// Adds the file as the next entry, with the file's size as hint and its modification time. A
// source that fails while it is read keeps, logged, the bytes read so far: an archive is built
// from what can be read. Throws std::runtime_error when the writer fails.
ZipSourceResult addFileEntry(ZipFileWriter& writer, const std::string& name,
                             const std::string& sourcePath);

// Writes an archive of the given files: pairs of (name in the archive, source path), both UTF-8, in
// the order given. A source that does not exist is skipped; one that exists but cannot be opened
// gets an empty entry, one that fails while it is read an entry of what was read (addFileEntry).
// True when the archive is complete; false after a logged failure of the archive itself, leaving
// no archive.
bool zipFiles(const std::vector<std::pair<std::string, std::string>>& files,
              const std::string& archivePath);

// Copies a file's bytes into the stream; false when the stream is absent, the file cannot be
// read or the stream fails. The reason goes to `errorText` when given.
bool copyFileToStream(std::ostream* stream, const std::string& sourcePath,
                      std::string* errorText = nullptr);

}  // namespace kvl
