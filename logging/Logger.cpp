#include "logging/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <system_error>

#include <fmt/format.h>
#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/attribute_set.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/make_shared.hpp>

#include "utils/Strings.h"

namespace kvl {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace attrs = boost::log::attributes;

namespace {

constexpr std::int32_t kAlive = 0x3a875d21;
constexpr int kMaxRotationKb = 2097151;  // the largest size whose byte count fits 32 bits

// Per-thread state. The flag and the number are trivially destructible, so they stay readable while
// the thread's other thread-local objects are destroyed; a line logged from such a destructor after
// the scope is gone is written with an empty scope.
thread_local bool tlsScopeGone = false;
thread_local std::uint64_t tlsThreadNumber = 0;
std::atomic<std::uint64_t> threadCounter{1};

struct ThreadScope {
    std::string name;
    ~ThreadScope() { tlsScopeGone = true; }
};

ThreadScope& threadScope() {
    thread_local ThreadScope scope;
    return scope;
}

const char* severityPrefix(int severity) {
    switch (severity) {
        case severityLevel::warning:
            return "!WARNING! ";
        case severityLevel::error:
            return "!!!ERROR!!! ";
        case severityLevel::fatal:
            return "!!!FATAL!!! ";
        default:
            return "";
    }
}

const char* severityName(int severity) {
    static constexpr const char* names[] = {"trace", "debug", "info", "warn", "error", "fatal"};
    return severity >= 0 && severity <= 5 ? names[severity] : nullptr;
}

// Attribute names, registered once (a name built from a text looks it up in a global registry).
struct AttributeNames {
    logging::attribute_name timeStamp{"TimeStamp"};
    logging::attribute_name severity{"Severity"};
    logging::attribute_name fileName{"FileName"};
    logging::attribute_name threadId{"ThreadId"};
    logging::attribute_name scope{"Scope"};
    logging::attribute_name owner{"Owner"};
    logging::attribute_name message{"Message"};
};

const AttributeNames& names() {
    static const AttributeNames n;
    return n;
}

// Each record is formatted once per thread and shared by the sinks: the sinks are synchronous, so
// they format a record on the thread that logged it, one after the other. write() numbers the
// records of its thread; the formatter keeps the text of the last number it formatted.
thread_local std::uint64_t tlsRecordNumber = 0;
thread_local std::uint64_t tlsFormattedNumber = 0;

void appendNumber(fmt::memory_buffer& out, std::uint64_t value, int width) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int i = n; i < width; ++i)
        out.push_back('0');
    while (n > 0)
        out.push_back(digits[--n]);
}

void appendPadded(fmt::memory_buffer& out, const std::string& text, std::size_t width) {
    out.append(text);
    for (std::size_t i = text.size(); i < width; ++i)
        out.push_back(' ');
}

// The common line layout of every sink:
// "dd/mm/YYYY HH:MM:SS.ffffff|ttttt|sev  |file:line<pad to 33>(scope) message\n".
void buildLine(const logging::record_view& rec, fmt::memory_buffer& line) {
    const AttributeNames& n = names();
    const auto& values = rec.attribute_values();
    if (const auto ts = logging::extract<boost::posix_time::ptime>(n.timeStamp, values)) {
        const auto ymd = ts->date().year_month_day();
        const auto time = ts->time_of_day();
        const auto micros = time.fractional_seconds() * 1000000 / time.ticks_per_second();
        appendNumber(line, ymd.day, 2);
        line.push_back('/');
        appendNumber(line, ymd.month, 2);
        line.push_back('/');
        appendNumber(line, ymd.year, 4);
        line.push_back(' ');
        appendNumber(line, static_cast<std::uint64_t>(time.hours()), 2);
        line.push_back(':');
        appendNumber(line, static_cast<std::uint64_t>(time.minutes()), 2);
        line.push_back(':');
        appendNumber(line, static_cast<std::uint64_t>(time.seconds()), 2);
        line.push_back('.');
        appendNumber(line, static_cast<std::uint64_t>(micros), 6);
    }
    line.push_back('|');
    if (const auto id = logging::extract<std::uint64_t>(n.threadId, values))
        appendNumber(line, *id, 5);
    line.push_back('|');
    if (const auto sev = logging::extract<int>(n.severity, values)) {
        const char* name = severityName(*sev);
        appendPadded(line, name ? std::string(name) : std::to_string(*sev), 5);
    }
    line.push_back('|');
    if (const auto file = logging::extract<std::string>(n.fileName, values))
        appendPadded(line, *file, 33);
    line.push_back('(');
    if (const auto scope = logging::extract<std::string>(n.scope, values))
        line.append(*scope);
    line.push_back(')');
    line.push_back(' ');
    if (const auto message = logging::extract<std::string>(n.message, values))
        line.append(*message);
    if (line.size() == 0 || line[line.size() - 1] != '\n')
        line.push_back('\n');  // ends every line, never a second one
}

thread_local bool tlsLineGone = false;

struct ThreadLine {
    fmt::memory_buffer text;
    ~ThreadLine() { tlsLineGone = true; }
};

void formatLine(const logging::record_view& rec, logging::formatting_ostream& out) {
    if (tlsLineGone) {  // logged from a thread-local destructor after the cache went
        fmt::memory_buffer line;
        buildLine(rec, line);
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        return;
    }
    thread_local ThreadLine line;
    if (tlsFormattedNumber != tlsRecordNumber) {
        line.text.clear();
        buildLine(rec, line.text);
        tlsFormattedNumber = tlsRecordNumber;
    }
    out.write(line.text.data(), static_cast<std::streamsize>(line.text.size()));
}

template <typename Sink>
void makeFormatter(const boost::shared_ptr<logging::core>& core, Sink& sink) {
    core->add_global_attribute("TimeStamp", attrs::local_clock());  // an existing one stays
    sink.set_formatter(&formatLine);
}

// A sink takes the records of its own logger at or above its level only. A plug-in that carries
// a logger of its own (the fax port monitor) shares the logging core with its host's logger; each
// writes its own lines at its own level.
template <typename Sink>
void takeOwnRecords(Sink& sink, std::uintptr_t owner, const std::atomic<int>* level) {
    sink.set_filter([owner, level](const logging::attribute_value_set& values) {
        const auto from = values[names().owner].extract<std::uintptr_t>();
        const auto severity = values[names().severity].extract<int>();
        return from && *from == owner && severity &&
               *severity >= level->load(std::memory_order_relaxed);
    });
}

// The rotating log file. Every line is written straight to the file descriptor, so it is on disk
// (in the system's cache) when the call returns. Before a line is written, when the bytes already
// in the file plus the line's length reach the limit, the file is moved to the target name
// (replacing what is there) and a new one is started; a file that exists when the sink opens it
// counts with its size. Failures to open, move or write throw std::system_error, which the sink's
// handler turns into the loss of this sink alone.
class RotatingFileBackend
    : public sinks::basic_formatted_sink_backend<char, sinks::synchronized_feeding> {
  public:
    RotatingFileBackend(std::string path, std::string target, std::uint64_t limit)
        : path_(std::move(path)), target_(std::move(target)), limit_(limit) {}
    ~RotatingFileBackend() { close(); }

    void consume(const logging::record_view&, const std::string& formatted) {
        // The formatter ends every line with its line feed.
        if (fd_ < 0)
            open();
        if (written_ > 0 && written_ + formatted.size() >= limit_) {
            rotate();
            open();
        }
        writeAll(formatted.data(), formatted.size());
    }

  private:
    [[noreturn]] void fail(const char* what) const {
        throw std::system_error(errno, std::generic_category(), fmt::format("{} {}", what, path_));
    }

    void open() {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0)
            fail("can't open");
        struct stat st {};
        written_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }

    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    void rotate() {
        close();
        std::error_code ec;
        std::filesystem::remove_all(target_, ec);
        if (::rename(path_.c_str(), target_.c_str()) != 0)
            fail("can't rotate");
    }

    void writeAll(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail("can't write to");
            data += n;
            size -= static_cast<std::size_t>(n);
            written_ += static_cast<std::uint64_t>(n);
        }
    }

    std::string path_;
    std::string target_;
    std::uint64_t limit_;
    int fd_ = -1;
    std::uint64_t written_ = 0;
};

std::string baseName(const std::string& file) {
    const std::size_t slash = file.find_last_of("/\\");
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

}  // namespace

struct Logger::Sinks {
    using ConsoleSink = sinks::synchronous_sink<sinks::text_ostream_backend>;
    using FileSink = sinks::synchronous_sink<RotatingFileBackend>;

    boost::shared_ptr<logging::core> core = logging::core::get();
    boost::shared_ptr<ConsoleSink> console;
    boost::shared_ptr<FileSink> file;
    // A file sink that threw records its generation and reason here; the writing thread then
    // drops it once its own line is through.
    std::uint64_t fileGeneration = 0;
    std::atomic<std::uint64_t> failedGeneration{0};
    std::mutex failureLock;
    std::string failure;
};

struct LoggerTeardown {
    Logger* logger;
    ~LoggerTeardown() { logger->teardown(); }
};

Logger& Logger::instance() {
    // Never deleted: a line logged by any static destructor, early or late, finds a valid object
    // (and, after the teardown below, drops itself).
    static Logger* const logger = new Logger();
    static LoggerTeardown teardown{logger};
    (void)teardown;
    return *logger;
}

Logger::Logger() : sinks_(std::make_unique<Sinks>()) {
    sinks_->core->set_exception_handler(logging::make_exception_suppressor());
    addConsoleSink();
    addDebuggerSink();
    setLevel(severityLevel::info);
    alive_.store(kAlive, std::memory_order_release);
}

void Logger::teardown() noexcept {
    alive_.store(0, std::memory_order_release);
    std::unique_lock<std::shared_mutex> wait(emitLock_);  // until every write in progress is done
    try {
        std::lock_guard<std::mutex> lock(configLock_);
        removeSinks();  // flushes and closes the file
    } catch (...) {
    }
}

void Logger::write(int severity, const std::string& file, std::uint64_t line,
                   const std::string& text) noexcept {
    if (alive_.load(std::memory_order_acquire) != kAlive)
        return;
    bool fileFailed = false;
    try {
        std::shared_lock<std::shared_mutex> lock(emitLock_);
        if (alive_.load(std::memory_order_acquire) != kAlive)
            return;
        if (tlsThreadNumber == 0)
            tlsThreadNumber = threadCounter.fetch_add(1, std::memory_order_relaxed);

        const AttributeNames& n = names();
        logging::attribute_set attributes;
        attributes.insert(n.severity, attrs::constant<int>(severity));
        attributes.insert(n.fileName,
                          attrs::constant<std::string>(fmt::format("{}:{}", baseName(file), line)));
        attributes.insert(n.threadId, attrs::constant<std::uint64_t>(tlsThreadNumber));
        attributes.insert(n.owner, attrs::constant<std::uintptr_t>(ownerId()));
        attributes.insert(n.scope, attrs::constant<std::string>(tlsScopeGone ? std::string()
                                                                             : threadScope().name));
        const auto& core = sinks_->core;
        logging::record rec = core->open_record(attributes);
        if (rec) {
            {
                logging::record_ostream message(rec);
                message << severityPrefix(severity) << text;
                message.flush();
            }
            ++tlsRecordNumber;
            core->push_record(std::move(rec));
        }
        fileFailed = sinks_->failedGeneration.load(std::memory_order_acquire) != 0;
    } catch (...) {
        // nothing a caller could do about a line that can't be written
    }
    if (fileFailed)
        dropFailedFileSink();
}

void Logger::dropFailedFileSink() noexcept {
    std::string reason;
    std::string failedPath;
    try {
        std::lock_guard<std::mutex> lock(configLock_);
        const std::uint64_t failed = sinks_->failedGeneration.exchange(0);
        if (failed == 0 || failed != sinks_->fileGeneration || !sinks_->file)
            return;  // another thread dropped it, or configure() has replaced it already
        sinks_->core->remove_sink(sinks_->file);
        sinks_->file.reset();
        std::lock_guard<std::mutex> failureLock(sinks_->failureLock);
        reason = sinks_->failure;
        failedPath = path_;
    } catch (...) {
        return;
    }
    write(severityLevel::error, __FILE__, __LINE__,
          fmt::format("log file '{}' can't be written, file logging stopped: {}", failedPath,
                      reason));
}

void Logger::setLevel(int level) {
    level_.store(level, std::memory_order_relaxed);
}

void Logger::configure(const std::string& directory, const std::string& fileName, int rotationKb) {
    Logger& logger = instance();
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(logger.configLock_);
        // Sizes outside the usable range would rotate on every line or overflow the byte count.
        if (rotationKb <= 0)
            rotationKb = 10000;
        logger.rotationKb_.store(std::min(rotationKb, kMaxRotationKb));
        logger.path_ = joinPath(directory, fileName);
        logger.removeSinks();
        logger.addDebuggerSink();
        logger.addConsoleSink();
        try {
            logger.addFileSink();
            return;
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    logger.write(severityLevel::error, __FILE__, __LINE__,
                 fmt::format("log file '{}' can't be opened: {}", logger.path(), failure));
}

void Logger::removeSinks() {
    if (sinks_->console)
        sinks_->core->remove_sink(sinks_->console);
    if (sinks_->file)
        sinks_->core->remove_sink(sinks_->file);
    sinks_->console.reset();
    sinks_->file.reset();
}

void Logger::useStandardError() {
    Logger& logger = instance();
    std::lock_guard<std::mutex> lock(logger.configLock_);
    if (logger.consoleToStandardError_.exchange(true))
        return;
    if (logger.sinks_->console)
        logger.sinks_->core->remove_sink(logger.sinks_->console);
    logger.addConsoleSink();
}

std::string Logger::path() const {
    std::lock_guard<std::mutex> lock(configLock_);
    return path_;
}

std::string Logger::rotatedPath() const {
    std::lock_guard<std::mutex> lock(configLock_);
    return path_ + oldSuffix_;
}

// There is no debugger output channel on this platform: the line goes to standard output and the
// file only.
void Logger::addDebuggerSink() {}

void Logger::addConsoleSink() {
    auto backend = boost::make_shared<sinks::text_ostream_backend>();
    std::ostream& stream = consoleToStandardError_ ? std::cerr : std::cout;
    backend->add_stream(boost::shared_ptr<std::ostream>(&stream, boost::null_deleter()));
    backend->auto_flush(true);
    auto sink = boost::make_shared<Sinks::ConsoleSink>(backend);
    makeFormatter(sinks_->core, *sink);
    takeOwnRecords(*sink, ownerId(), &level_);
    sinks_->core->add_sink(sink);
    sinks_->console = sink;
}

void Logger::addFileSink() {
    namespace fs = std::filesystem;
    const std::string rotated = path_ + oldSuffix_;
    const std::int64_t limit = std::int64_t{rotationKb_.load()} * 1024;
    std::error_code ec;
    const auto size = fs::file_size(path_, ec);
    if (!ec && static_cast<std::int64_t>(size) >= limit) {
        fs::remove_all(rotated, ec);
        fs::rename(path_, rotated, ec);
        if (ec)
            fs::remove(path_, ec);  // a log that can't be kept must not grow without limit
    }

    auto backend =
        boost::make_shared<RotatingFileBackend>(path_, rotated, static_cast<std::uint64_t>(limit));
    auto sink = boost::make_shared<Sinks::FileSink>(backend);
    makeFormatter(sinks_->core, *sink);
    takeOwnRecords(*sink, ownerId(), &level_);
    const std::uint64_t generation = ++sinks_->fileGeneration;
    Sinks* state = sinks_.get();
    sink->set_exception_handler([state, generation]() {
        std::string reason = "unknown error";
        try {
            throw;
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
        }
        std::lock_guard<std::mutex> lock(state->failureLock);
        state->failure = reason;
        state->failedGeneration.store(generation, std::memory_order_release);
    });
    sinks_->core->add_sink(sink);
    sinks_->file = sink;
}

void logMessage(int severity, const std::string& file, std::uint64_t line,
                const std::string& text) noexcept {
    Logger::instance().write(severity, file, line, text);
}

void setLogLevel(int level) {
    Logger::instance().setLevel(level);
}

std::string& logScope() {
    return threadScope().name;
}

LogScopeGuard::LogScopeGuard(std::string name) : kept_(logScope()) {
    logScope() = std::move(name);
}

LogScopeGuard::~LogScopeGuard() {
    if (!tlsScopeGone)
        logScope().swap(kept_);
}

LoggerStringBuf::LoggerStringBuf(std::string sourceName)
    : sourceName_(std::move(sourceName)), stream(this) {
    // No put area: every character reaches overflow() on its own.
    setp(nullptr, nullptr);
    setg(nullptr, nullptr, nullptr);
}

LoggerStringBuf::~LoggerStringBuf() {
    flushPending();
}

LoggerStringBuf::int_type LoggerStringBuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof()) || c == '\n' || c == '\r')
        flushPending();
    else
        pending_ += traits_type::to_char_type(c);
    return c;
}

void LoggerStringBuf::flushPending() {
    if (pending_.empty())
        return;
    logMessage(severityLevel::debug, sourceName_, 0, pending_);
    pending_.clear();
}

}  // namespace kvl
