// Parsing of the logging variables of the environment.
#include "yv_log_env.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Index of text in names (case-insensitive), or the number it spells when it is a single
// digit up to max; -1 otherwise.
int parse_named(const char *text, const char *const *names, int count, int max) {
    if (text == nullptr || text[0] == '\0') return -1;
    // Only a lone digit counts as a number: "05" or "10" goes on to the name search and ends as
    // -1.
    if (text[0] >= '0' && text[0] <= '9' && text[1] == '\0') {
        const int n = text[0] - '0';
        // With max 5, "7" gives -1 here without a look at the names.
        return n <= max ? n : -1;
    }
    for (int i = 0; i < count; ++i) {
        if (names[i] != nullptr && ::strcasecmp(text, names[i]) == 0) return i;
    }
    return -1;
}

// The pointer leads into the environment's own storage, so it must be used or copied before the
// variable is changed.
const char *non_empty_env(const char *name) {
    const char *v = std::getenv(name);
    return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

}  // namespace

int yv_log_env_parse_level(const char *text) {
    // The position is the level, so the order must follow the numeric scale: "WRN" and "3" both
    // give 3. The 6 and 5 below must change with the list.
    static const char *const names[] = {"trc", "dbg", "inf", "wrn", "err", "none"};
    return parse_named(text, names, 6, 5);
}

int yv_log_env_parse_libusb_level(const char *text) {
    // This scale runs the other way from the library's: "none" is 0 here but 5 there.
    static const char *const names[] = {"none", "error", "warning", "info", "debug"};
    return parse_named(text, names, 5, 4);
}

// Descriptor numbers are not accepted: "1" gives -1, although STDOUT_FILENO is 1.
int yv_log_env_parse_console(const char *text) {
    if (text == nullptr) return -1;
    if (::strcasecmp(text, "stdout") == 0) return STDOUT_FILENO;
    if (::strcasecmp(text, "stderr") == 0) return STDERR_FILENO;
    return -1;
}

yv_log_env_t yv_log_env_read() {
    yv_log_env_t env;
    if (const char *v = non_empty_env("YVTOF_LOG_LEVEL")) {
        env.console_level = yv_log_env_parse_level(v);
        // The parser's -1 is also the field's unset mark, so a bad value needs no reset, just the
        // message.
        if (env.console_level < 0) {
            std::fprintf(stderr,
                         "yvtof: YVTOF_LOG_LEVEL=\"%s\" ignored: use trc, dbg, inf, wrn, err, "
                         "none or 0-5\n",
                         v);
        }
    }
    if (const char *v = non_empty_env("YVTOF_LOG_CONSOLE")) {
        env.console_fd = yv_log_env_parse_console(v);
        if (env.console_fd < 0) {
            std::fprintf(stderr, "yvtof: YVTOF_LOG_CONSOLE=\"%s\" ignored: use stdout or stderr\n",
                         v);
        }
    }
    if (const char *v = non_empty_env("YVTOF_LOG_FILE")) {
        env.file_set = true;
        env.file_none = ::strcasecmp(v, "none") == 0;
        // The string takes its own copy, so the name outlives later changes to the environment.
        if (!env.file_none) env.file_name = v;
    }
    if (const char *v = non_empty_env("YVTOF_LIBUSB_DEBUG")) {
        env.libusb_level = yv_log_env_parse_libusb_level(v);
        if (env.libusb_level < 0) {
            std::fprintf(stderr,
                         "yvtof: YVTOF_LIBUSB_DEBUG=\"%s\" ignored: use 0-4 (none, error, "
                         "warning, info, debug)\n",
                         v);
        }
    }
    return env;
}
