// Logging: one call with a level and its tag, two targets (the console, standard output unless
// told otherwise, and an optional log file), each with its own threshold.
//
// Process-wide state: the three thresholds, the console stream, the open log file and its
// name. yv_log and yv_log_set_console may be
// called from any thread; yv_log_enable and yv_log_disable only from the library lifecycle
// calls, while no other call runs.
#pragma once

#include <cstdint>
#include <ctime>

// Level and tag in their fixed pairs: yv_log(YV_ERR, "[%s] failed\n", __func__).
#define YV_TRC 0u, "TRC"
#define YV_DBG 1u, "DBG"
#define YV_INF 2u, "INF"
#define YV_WRN 3u, "WRN"
#define YV_ERR 4u, "ERR"

// Targets of yv_log_enable.
enum : unsigned { YV_LOG_CONSOLE = 0, YV_LOG_FILE = 1, YV_LOG_THIRD = 2 };

// Writes one record "<stamp>[<thread>][<tag>] <message>" to every target whose threshold the
// level reaches. Each record is one write per target, so lines of two threads never mix.
void yv_log(unsigned level, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Sets the threshold of target (0 console, 1 file, 2 third); for the file target also opens
// path ("yv.log" when NULL and no file is open) for appending. 1 on success, 0 on failure.
int yv_log_enable(unsigned target, unsigned level, const char *path);

// Console stream: STDOUT_FILENO (the default) or STDERR_FILENO, for programs whose standard
// output is their own data. 1 set, 0 for any other descriptor. Kept across disable.
int yv_log_set_console(int fd);
int yv_log_console();

// The calling thread's reason for its last failure: the message of its first ERR record
// since it last asked (or of its first WRN record when it wrote no ERR), whatever the
// thresholds, without stamp, tag, "[function] " prefix and line end. Copies it into buf
// (cut to len - 1 bytes, always terminated when len > 0), forgets it and returns its whole
// length; 0 when there is none. buf NULL only forgets.
size_t yv_log_take_reason(char *buf, size_t len);

// All thresholds to 5 (silent) and the log file closed.
void yv_log_disable();

// Current threshold of a target (5 for an unknown target).
unsigned yv_log_threshold(unsigned target);

// True when a record of this level would reach a target.
bool yv_log_enabled(unsigned level);

// Rate limit of a message that can repeat with every frame (drops, discards, missing
// frames): its first record is written; the ones after it within a second are only counted,
// and the next one after that second is preceded by a record of how many were held back.
// One per message and object, used by one thread (the object's own).
class yv_log_limit {
  public:
    // True when the caller may write its record now.
    bool admit(unsigned level, const char *tag, const char *func);
    // Reports the records still held back, if any (when the object goes away), under the
    // name the last admit gave.
    void flush(unsigned level, const char *tag);

  private:
    int64_t window_start_ms_ = 0;
    bool started_ = false;
    uint32_t held_ = 0;
    const char *func_ = "";
};

// Local wall-clock time (seconds, microseconds): the time base of stream statistics.
struct yv_timeval {
    int64_t tv_sec;
    int64_t tv_usec;
};
int yv_gettimeofday(yv_timeval *tv);
