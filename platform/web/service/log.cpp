#include "platform/web/service/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

namespace web::log {
namespace {

std::mutex& SinkLock() {
    static std::mutex lock;
    return lock;
}
std::function<void(std::string_view)>& Sink() {
    static std::function<void(std::string_view)> sink;
    return sink;
}

bool Printable(unsigned char c) {
    return c >= ' ' && c < 0x7F;
}

void AppendEscaped(std::string& out, unsigned char c) {
    static const char* hex = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
}

// Every byte that is not printable ASCII is written as \xNN: a value taken
// from a request can neither end the line nor reach a terminal as a control
// sequence (C1 codes, UTF-8 included).
void AppendValue(std::string& out, std::string_view v) {
    bool quote = v.empty();
    for (unsigned char c : v) {
        if (!Printable(c) || c == ' ' || c == '=' || c == '"' || c == '\\')
            quote = true;
    }
    if (!quote) {
        out += v;
        return;
    }
    out += '"';
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (Printable(c)) {
            out += static_cast<char>(c);
        } else {
            AppendEscaped(out, c);
        }
    }
    out += '"';
}

const char* LevelName(Level level) {
    switch (level) {
        case Level::Warn:
            return "warn";
        case Level::Error:
            return "error";
        default:
            return "info";
    }
}

// True when stderr is the stream systemd connected to the journal:
// JOURNAL_STREAM names its device and inode ("dev:inode"), and stays set in
// programs started from the service, whose stderr may be something else.
bool StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (stream == nullptr || ::fstat(STDERR_FILENO, &st) != 0)
        return false;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2)
        return false;
    return dev == static_cast<unsigned long long>(st.st_dev) &&
           ino == static_cast<unsigned long long>(st.st_ino);
}

void WriteAll(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n <= 0)
            return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string FormatLine(long long epochMs, Level level, std::string_view event,
                       const std::vector<Field>& fields) {
    const std::time_t seconds = static_cast<std::time_t>(epochMs / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(epochMs % 1000));
    std::string line = "ts=";
    line += stamp;
    line += " level=";
    line += LevelName(level);
    line += " event=";
    AppendValue(line, event);
    for (const Field& f : fields) {
        line += ' ';
        line += f.key;
        line += '=';
        AppendValue(line, f.value);
    }
    return line;
}

namespace {

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Write(Level level, std::string line) {
    line += '\n';
    const std::scoped_lock guard(SinkLock());
    if (Sink())
        Sink()(line);
    else
        WriteAll(STDERR_FILENO, std::string(JournalPrefix(level)) + line);
}

}  // namespace

void Event(Level level, std::string_view event, const std::vector<Field>& fields) {
    Write(level, FormatLine(NowMs(), level, event, fields));
}

void Line(Level level, std::string_view logfmt) {
    std::string line = FormatLine(NowMs(), level, "", {});
    // FormatLine ends in ' event=""'; the given text says the event itself.
    line.resize(line.size() - std::string_view(" event=\"\"").size());
    line += ' ';
    // The text is the server's own, but a byte that is not printable must still
    // neither end the line nor reach a terminal as it is.
    for (unsigned char c : logfmt) {
        if (Printable(c))
            line += static_cast<char>(c);
        else
            AppendEscaped(line, c);
    }
    Write(level, std::move(line));
}

std::string_view JournalPrefix(Level level) {
    static const bool journal = StderrIsJournal();
    if (!journal)
        return {};
    switch (level) {
        case Level::Warn:
            return "<4>";
        case Level::Error:
            return "<3>";
        default:
            return "<6>";
    }
}

TThrottle::TThrottle(std::chrono::milliseconds every) : every_(every) {}

std::optional<std::size_t> TThrottle::Admit(std::chrono::steady_clock::time_point now) {
    const std::scoped_lock guard(lock_);
    if (last_ && now - *last_ < every_) {
        ++held_;
        return std::nullopt;
    }
    last_ = now;
    return std::exchange(held_, 0);
}

void SetSink(std::function<void(std::string_view line)> sink) {
    const std::scoped_lock guard(SinkLock());
    Sink() = std::move(sink);
}

}  // namespace web::log
