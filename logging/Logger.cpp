#include "logging/Logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "logging/Strings.h"

namespace kvl {

namespace {

constexpr std::int32_t kAlive = 0x3a875d21;
constexpr int kMaxRotationKb = 2097151;  // the largest size whose byte count fits 32 bits

// Per-thread state. The flags and the numbers are trivially destructible, so they stay readable
// while the thread's other thread-local objects are destroyed; a line logged from such a destructor
// after the scope is gone is written with an empty scope.
thread_local bool tlsScopeGone = false;
thread_local std::uint64_t tlsThreadNumber = 0;
thread_local bool tlsNamedForSystem = false;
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

void appendPadded(fmt::memory_buffer& out, std::string_view text, std::size_t width) {
    out.append(text);
    for (std::size_t i = text.size(); i < width; ++i)
        out.push_back(' ');
}

std::string_view baseName(std::string_view file) {
    const std::size_t slash = file.find_last_of("/\\");
    return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

// "dd/mm/YYYY HH:MM:SS." of the local time, worked out once per second and thread.
struct SecondStamp {
    std::int64_t second = -1;
    fmt::memory_buffer text;
};

void appendTimeStamp(fmt::memory_buffer& line, SecondStamp& cache) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (cache.second != static_cast<std::int64_t>(now.tv_sec)) {
        const std::time_t seconds = now.tv_sec;
        std::tm local{};
        cache.text.clear();
        if (::localtime_r(&seconds, &local)) {
            appendNumber(cache.text, static_cast<std::uint64_t>(local.tm_mday), 2);
            cache.text.push_back('/');
            appendNumber(cache.text, static_cast<std::uint64_t>(local.tm_mon + 1), 2);
            cache.text.push_back('/');
            appendNumber(cache.text, static_cast<std::uint64_t>(local.tm_year + 1900), 4);
            cache.text.push_back(' ');
            appendNumber(cache.text, static_cast<std::uint64_t>(local.tm_hour), 2);
            cache.text.push_back(':');
            appendNumber(cache.text, static_cast<std::uint64_t>(local.tm_min), 2);
            cache.text.push_back(':');
            appendNumber(cache.text, static_cast<std::uint64_t>(local.tm_sec), 2);
            cache.text.push_back('.');
            cache.second = static_cast<std::int64_t>(now.tv_sec);
        }
    }
    if (cache.second != static_cast<std::int64_t>(now.tv_sec))
        return;  // no local time: the line goes without a stamp
    line.append(cache.text);
    appendNumber(line, static_cast<std::uint64_t>(now.tv_nsec / 1000), 6);
}

// The common line layout of every sink:
// "dd/mm/YYYY HH:MM:SS.ffffff|ttttt|sev  |file:line<pad to 33>(scope) message\n".
void buildLine(fmt::memory_buffer& line, SecondStamp& stamp, int severity, std::string_view file,
               std::uint64_t lineNumber, std::uint64_t thread, std::string_view scope,
               std::string_view text) {
    appendTimeStamp(line, stamp);
    line.push_back('|');
    appendNumber(line, thread, 5);
    line.push_back('|');
    if (const char* name = severityName(severity))
        appendPadded(line, name, 5);
    else
        appendPadded(line, std::to_string(severity), 5);
    line.push_back('|');
    const std::size_t fileStart = line.size();
    line.append(baseName(file));
    line.push_back(':');
    appendNumber(line, lineNumber, 1);
    for (std::size_t i = line.size() - fileStart; i < 33; ++i)
        line.push_back(' ');
    line.push_back('(');
    line.append(scope);
    line.push_back(')');
    line.push_back(' ');
    line.append(std::string_view(severityPrefix(severity)));
    line.append(text);
    if (line.size() == 0 || line[line.size() - 1] != '\n')
        line.push_back('\n');  // ends every line, never a second one
}

// The thread's line buffer and time stamp, reused from line to line. A line logged from a
// thread-local destructor after they went is built in buffers of its own.
thread_local bool tlsLineGone = false;

struct ThreadLine {
    fmt::memory_buffer text;
    SecondStamp stamp;
    ~ThreadLine() { tlsLineGone = true; }
};

// The rotating log file. Every line is written straight to the file descriptor, so it is on disk
// (in the system's cache) when the call returns. Before a line is written, when the bytes already
// in the file plus the line's length reach the limit, the file is moved to the target name
// (replacing what is there) and a new one is started; a file that exists when the sink opens it
// counts with its size. Failures to open, move or write throw std::system_error, which the logger
// turns into the loss of this sink alone.
class RotatingFile {
  public:
    RotatingFile(std::string path, std::string target, std::uint64_t limit)
        : path_(std::move(path)), target_(std::move(target)), limit_(limit) {}
    ~RotatingFile() { close(); }
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // The line ends with its line feed.
    void consume(const char* data, std::size_t size) {
        if (fd_ < 0)
            open();
        if (written_ > 0 && written_ + size >= limit_) {
            rotate();
            open();
        }
        writeAll(data, size);
    }

  private:
    [[noreturn]] void fail(const char* what) const {
        throw std::system_error(errno, std::generic_category(), fmt::format("{} {}", what, path_));
    }

    void open() {
        // The log is the user's alone (it shows what the applications asked for): a new file is
        // made private, and one left readable by an older version is made private too.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd_ < 0)
            fail("can't open");
        (void)::fchmod(fd_, 0600);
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

}  // namespace

// The sinks, in the order a line reaches them. One lock keeps whole lines apart in both; it is
// taken only once the line is formatted.
struct Logger::Sinks {
    std::mutex lock;
    bool console = false;
    std::ostream* consoleStream = &std::cout;
    std::unique_ptr<RotatingFile> file;
    // A file sink that threw records its generation and reason here; the writing thread then
    // drops it once its own line is through.
    std::uint64_t fileGeneration = 0;
    std::atomic<std::uint64_t> failedGeneration{0};
    std::string failure;

    void emit(const char* data, std::size_t size) noexcept {
        std::lock_guard<std::mutex> guard(lock);
        if (console) {
            try {
                consoleStream->write(data, static_cast<std::streamsize>(size));
                consoleStream->flush();
            } catch (...) {  // a console that can't be written loses the line, nothing else
            }
        }
        if (file && failedGeneration.load(std::memory_order_relaxed) != fileGeneration) {
            try {
                file->consume(data, size);
            } catch (const std::exception& e) {
                fail(e.what());
            } catch (...) {
                fail("unknown error");
            }
        }
    }

    void fail(const char* reason) noexcept {
        try {
            failure = reason;
        } catch (...) {
        }
        failedGeneration.store(fileGeneration, std::memory_order_release);
    }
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
    addConsoleSink();
    addDebuggerSink();
    setLevel(severityLevel::info);
    alive_.store(kAlive, std::memory_order_release);
}

void Logger::teardown() noexcept {
    alive_.store(0, std::memory_order_release);
    std::unique_lock<std::shared_mutex> wait(emitLock_);  // until every write in progress is done
    std::lock_guard<std::mutex> lock(sinks_->lock);
    sinks_->console = false;
    sinks_->file.reset();  // closes the file
}

void Logger::write(int severity, const std::string& file, std::uint64_t line,
                   const std::string& text) noexcept {
    if (alive_.load(std::memory_order_acquire) != kAlive)
        return;
    const std::uint64_t thread = logThreadNumber();
    if (severity < level_.load(std::memory_order_relaxed))
        return;
    bool fileFailed = false;
    try {
        std::shared_lock<std::shared_mutex> lock(emitLock_);
        if (alive_.load(std::memory_order_acquire) != kAlive)
            return;
        const std::string_view scope =
            tlsScopeGone ? std::string_view() : std::string_view(threadScope().name);
        if (tlsLineGone) {
            fmt::memory_buffer own;
            SecondStamp stamp;
            buildLine(own, stamp, severity, file, line, thread, scope, text);
            sinks_->emit(own.data(), own.size());
        } else {
            thread_local ThreadLine buffer;
            buffer.text.clear();
            buildLine(buffer.text, buffer.stamp, severity, file, line, thread, scope, text);
            sinks_->emit(buffer.text.data(), buffer.text.size());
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
        std::lock_guard<std::mutex> sinkLock(sinks_->lock);
        const std::uint64_t failed = sinks_->failedGeneration.exchange(0);
        if (failed == 0 || failed != sinks_->fileGeneration || !sinks_->file)
            return;  // another thread dropped it, or configure() has replaced it already
        sinks_->file.reset();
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
        {
            std::lock_guard<std::mutex> sinkLock(logger.sinks_->lock);
            logger.sinks_->console = false;
            logger.sinks_->file.reset();
        }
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

void Logger::useStandardError() {
    Logger& logger = instance();
    std::lock_guard<std::mutex> lock(logger.configLock_);
    if (logger.consoleToStandardError_.exchange(true))
        return;
    std::lock_guard<std::mutex> sinkLock(logger.sinks_->lock);
    logger.sinks_->consoleStream = &std::cerr;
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
    std::lock_guard<std::mutex> lock(sinks_->lock);
    sinks_->console = true;
    sinks_->consoleStream = consoleToStandardError_ ? &std::cerr : &std::cout;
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

    auto file = std::make_unique<RotatingFile>(path_, rotated, static_cast<std::uint64_t>(limit));
    std::lock_guard<std::mutex> lock(sinks_->lock);
    ++sinks_->fileGeneration;
    sinks_->file = std::move(file);
}

void logMessage(int severity, const std::string& file, std::uint64_t line,
                const std::string& text) noexcept {
    Logger::instance().write(severity, file, line, text);
}

std::uint64_t logThreadNumber() noexcept {
    if (tlsThreadNumber == 0)
        tlsThreadNumber = threadCounter.fetch_add(1, std::memory_order_relaxed);
    return tlsThreadNumber;
}

void setLogLevel(int level) {
    Logger::instance().setLevel(level);
}

std::string& logScope() {
    return threadScope().name;
}

void nameThisThread(const std::string& name) noexcept {
    if (tlsNamedForSystem || name.empty())
        return;
    tlsNamedForSystem = true;
    if (::gettid() == ::getpid())
        return;
    char shortName[kSystemThreadNameLength + 1] = {};
    name.copy(shortName, kSystemThreadNameLength);
    ::pthread_setname_np(::pthread_self(), shortName);
}

LogScopeGuard::LogScopeGuard(std::string name) : kept_(logScope()) {
    if (kept_.empty())
        nameThisThread(name);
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
    logMessage(severityLevel::debug, sourceName_, 0,
               needsLogEscape(pending_) ? escapeForLog(pending_) : pending_);
    pending_.clear();
}

}  // namespace kvl
