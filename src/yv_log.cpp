// Process-wide log state: thresholds, the console stream, the open log file and its name.
// Per thread: the reason of the thread's last failure (its first ERR or WRN message).
#include "yv_log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "yvtof.h"

namespace {

constexpr unsigned kTargets = 3;
constexpr unsigned kSilent = 5;

// Thresholds are read by every logging thread and written by the lifecycle calls.
std::atomic<unsigned> g_level_tbl[kTargets] = {3, 1, 5};
// Descriptor of the console target; read by every logging thread.
std::atomic<int> g_console_fd{STDOUT_FILENO};

// The file and its name change only under this lock, so a record never lands in a file that
// is being closed.
std::mutex g_file_mutex;
FILE *g_log_file = nullptr;
// Whether g_log_file is open, for callers that only ask (no lock on every record).
std::atomic<bool> g_log_file_open{false};
std::string g_log_file_name;

struct LocalTime {
    std::tm tm;
    unsigned msec;
};

// The C library's time-zone state is not safe to touch from several threads at once.
std::mutex g_time_mutex;

LocalTime local_now(std::time_t *epoch_secs = nullptr) {
    const auto now = std::chrono::system_clock::now();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    LocalTime lt{};
    {
        std::lock_guard<std::mutex> lock(g_time_mutex);
        localtime_r(&secs, &lt.tm);  // already normalised broken-down local time
    }
    lt.msec = static_cast<unsigned>(ms % 1000);
    if (epoch_secs != nullptr) *epoch_secs = secs;
    return lt;
}

// The first ERR message of the thread since it last asked, or its first WRN until an ERR
// comes. Written and read by its own thread only.
struct Reason {
    unsigned level = 0;  // 0: none kept
    std::string text;
};
thread_local Reason t_reason;

void keep_reason(unsigned level, const char *fmt, va_list ap) {
    if (t_reason.level >= level) return;
    char text[512];
    const int n = std::vsnprintf(text, sizeof text, fmt, ap);
    if (n < 0) return;
    std::string_view v(text, std::min(static_cast<size_t>(n), sizeof text - 1));
    // Drop the "[function] " prefix (a reader wants the reason, not the function) and the
    // line end.
    if (!v.empty() && v.front() == '[') {
        const size_t close = v.find(']');
        if (close != std::string_view::npos) v.remove_prefix(close + 1);
    }
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' '))
        v.remove_suffix(1);
    if (v.empty()) return;
    t_reason.level = level;
    t_reason.text.assign(v);
}

}  // namespace

size_t yv_log_take_reason(char *buf, size_t len) {
    const size_t n = t_reason.level ? t_reason.text.size() : 0;
    if (buf != nullptr && len > 0) {
        const size_t copied = std::min(n, len - 1);
        std::memcpy(buf, t_reason.text.data(), copied);
        buf[copied] = '\0';
    }
    t_reason = Reason{};
    return n;
}

void yv_log(unsigned level, const char *tag, const char *fmt, ...) {
    if (level >= 3 && level <= 4) {
        va_list reason_ap;
        va_start(reason_ap, fmt);
        keep_reason(level, fmt, reason_ap);
        va_end(reason_ap);
    }
    const bool to_console = level >= g_level_tbl[YV_LOG_CONSOLE].load(std::memory_order_relaxed);
    // No record is formatted for a file that is not open.
    const bool to_file = level >= g_level_tbl[YV_LOG_FILE].load(std::memory_order_relaxed) &&
                         g_log_file_open.load(std::memory_order_relaxed);
    if (!to_console && !to_file) return;

    const LocalTime lt = local_now();
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04u/%02u/%02u %02u:%02u:%02u.%03u[%u]",
                  static_cast<unsigned>(lt.tm.tm_year + 1900),
                  static_cast<unsigned>(lt.tm.tm_mon + 1), static_cast<unsigned>(lt.tm.tm_mday),
                  static_cast<unsigned>(lt.tm.tm_hour), static_cast<unsigned>(lt.tm.tm_min),
                  static_cast<unsigned>(lt.tm.tm_sec), lt.msec,
                  static_cast<unsigned>(syscall(SYS_gettid)));

    // The whole record is formatted first and written with one call per target.
    char line[1024];
    int head = std::snprintf(line, sizeof line, "%s[%s] ", stamp, tag);
    if (head < 0) return;
    va_list ap;
    va_start(ap, fmt);
    int body = std::vsnprintf(line + head, sizeof line - static_cast<size_t>(head), fmt, ap);
    va_end(ap);
    if (body < 0) return;
    size_t total = static_cast<size_t>(head) + static_cast<size_t>(body);
    std::string big;
    const char *text = line;
    if (total >= sizeof line) {
        big.resize(total + 1);
        std::memcpy(big.data(), line, static_cast<size_t>(head));
        va_start(ap, fmt);
        std::vsnprintf(big.data() + head, static_cast<size_t>(body) + 1, fmt, ap);
        va_end(ap);
        text = big.c_str();
    }

    if (to_console) {
        (void)!::write(g_console_fd.load(std::memory_order_relaxed), text, total);
    }
    if (to_file) {
        std::lock_guard<std::mutex> lock(g_file_mutex);
        if (g_log_file != nullptr) {
            std::fwrite(text, 1, total, g_log_file);
            std::fflush(g_log_file);
        }
    }
}

int yv_log_enable(unsigned target, unsigned level, const char *path) {
    if (target >= kTargets) return 0;
    g_level_tbl[target].store(level, std::memory_order_relaxed);
    if (target != YV_LOG_FILE) return 1;

    std::lock_guard<std::mutex> lock(g_file_mutex);
    if (path == nullptr) {
        if (g_log_file != nullptr) return 1;
        path = "yv.log";
    } else if (g_log_file != nullptr && g_log_file_name == path) {
        return 1;
    }
    if (g_log_file != nullptr) {
        std::fclose(g_log_file);
        g_log_file = nullptr;
        g_log_file_open.store(false, std::memory_order_relaxed);
    }
    g_log_file_name = path;
    g_log_file = std::fopen(path, "ab");
    g_log_file_open.store(g_log_file != nullptr, std::memory_order_relaxed);
    if (g_log_file == nullptr) {
        std::fprintf(stderr, "cannot open file %s for write\n", path);
        return 0;
    }
    return 1;
}

int yv_log_set_console(int fd) {
    if (fd != STDOUT_FILENO && fd != STDERR_FILENO) return 0;
    g_console_fd.store(fd, std::memory_order_relaxed);
    return 1;
}

int yv_log_console() {
    return g_console_fd.load(std::memory_order_relaxed);
}

void yv_log_disable() {
    for (auto &level : g_level_tbl) level.store(kSilent, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(g_file_mutex);
    if (g_log_file != nullptr) {
        std::fclose(g_log_file);
        g_log_file = nullptr;
        g_log_file_open.store(false, std::memory_order_relaxed);
    }
}

bool yv_log_enabled(unsigned level) {
    return level >= g_level_tbl[YV_LOG_CONSOLE].load(std::memory_order_relaxed) ||
           (level >= g_level_tbl[YV_LOG_FILE].load(std::memory_order_relaxed) &&
            g_log_file_open.load(std::memory_order_relaxed));
}

bool yv_log_limit::admit(unsigned level, const char *tag, const char *func) {
    if (!yv_log_enabled(level)) return false;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (started_ && now - window_start_ms_ < 1000) {
        ++held_;
        func_ = func;
        return false;
    }
    flush(level, tag);
    func_ = func;
    started_ = true;
    window_start_ms_ = now;
    return true;
}

void yv_log_limit::flush(unsigned level, const char *tag) {
    if (held_ == 0) return;
    yv_log(level, tag, "[%s] %u more records like the last one in a second\n", func_,
           static_cast<unsigned>(held_));
    held_ = 0;
}

unsigned yv_log_threshold(unsigned target) {
    return target < kTargets ? g_level_tbl[target].load(std::memory_order_relaxed) : kSilent;
}

int yv_gettimeofday(yv_timeval *tv) {
    // Callers only take differences; whole seconds plus milliseconds of the same clock.
    std::time_t secs = 0;
    const LocalTime lt = local_now(&secs);
    tv->tv_sec = static_cast<int64_t>(secs);
    tv->tv_usec = static_cast<int64_t>(lt.msec) * 1000;
    return 0;
}
