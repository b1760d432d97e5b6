// Log settings taken from the environment at library start: YVTOF_LOG_LEVEL (console
// threshold), YVTOF_LOG_CONSOLE (console stream: stdout or stderr), YVTOF_LOG_FILE (log file
// name, or "none" for no file) and YVTOF_LIBUSB_DEBUG (libusb debug level). Pure parsing;
// yvtof_init applies the result. Any thread.
#pragma once

#include <string>

struct yv_log_env_t {
    int console_level = -1;  // 0 TRC .. 5 none; -1 not set
    int console_fd = -1;     // STDOUT_FILENO or STDERR_FILENO; -1 not set
    bool file_set = false;   // YVTOF_LOG_FILE given (non-empty)
    bool file_none = false;  // ... and it says "none": no log file at all
    std::string file_name;   // the name when file_set and not file_none
    int libusb_level = -1;   // libusb's scale, 0 none .. 4 debug; -1 not set
};

// A library level: "trc", "dbg", "inf", "wrn", "err", "none" (any case) or 0..5; -1 otherwise.
int yv_log_env_parse_level(const char *text);
// A libusb level: 0..4 or "none", "error", "warning", "info", "debug" (any case); -1 otherwise.
int yv_log_env_parse_libusb_level(const char *text);

// "stdout" or "stderr" (any case): the descriptor; -1 otherwise.
int yv_log_env_parse_console(const char *text);

// Reads the four variables. An unset or empty variable counts as not set; a value that does
// not parse is reported on standard error and ignored.
yv_log_env_t yv_log_env_read();
