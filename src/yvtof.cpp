// Library start and stop, log configuration, result-code names and the per-device
// configuration directory. Process-wide state touched here: the log (yv_log), the colour map
// g_yv_cmap and the libusb debug level (yvtof_ll_config). yvtof_init also takes the log
// settings of the environment (yv_log_env).
#include "yvtof.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "yv_cmap.h"
#include "yv_error_name.h"
#include "yv_log.h"
#include "yv_log_env.h"
#include "yvtof_dev.h"
#include "yvtof_hotplug.h"
#include "yvtof_ll.h"

// Records that cross the C interface keep their layout; arrays of parameter items are sent
// with a 24-byte stride and the value starts right behind its size byte.
static_assert(sizeof(yvtof_param_item_t) == 24);
static_assert(offsetof(yvtof_param_item_t, param_vsize) == 4);
static_assert(offsetof(yvtof_param_item_t, param_val) == 5);
static_assert(sizeof(yvtof_frame_info_t) == 20);
static_assert(sizeof(yvtof_frame_meta_t) == 80);
static_assert(offsetof(yvtof_frame_meta_t, first_byte_mono_ns) == 16);
static_assert(offsetof(yvtof_frame_meta_t, temps) == 48);
static_assert(offsetof(yvtof_frame_meta_t, intg_time_us) == 56);
static_assert(offsetof(yvtof_frame_meta_t, reserved) == 64);
static_assert(offsetof(yvtof_frame_info_t, frame_format) == 4);
static_assert(offsetof(yvtof_frame_info_t, frame_idx) == 6);
static_assert(offsetof(yvtof_frame_info_t, width) == 8);
static_assert(offsetof(yvtof_frame_info_t, height) == 12);
static_assert(offsetof(yvtof_frame_info_t, pixel_bytes) == 16);

namespace {

constexpr int32_t kLibraryColours = 30000;
constexpr size_t kCfgPathSize = 256;

// YVTOF_LOG_FILE=none at the last start: no log file, also not from yvtof_log_cfg.
std::atomic<bool> g_log_file_off{false};

// Library log levels (0 TRC .. 4 ERR, 5 none) onto libusb's (4 debug .. 1 error, 0 none).
int usb_level_of(int level) {
    switch (level) {
        case 0:
        case 1:
            return 4;
        case 2:
            return 3;
        case 3:
            return 2;
        case 4:
            return 1;
        default:
            return 0;
    }
}

bool path_exists(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

bool is_directory(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_separator(char ch) {
    return ch == '/' || ch == '\\';
}

}  // namespace

extern "C" {

YVTOF_API void yvtof_init(const char *log_fname) {
    const yv_log_env_t env = yv_log_env_read();
    if (env.console_fd >= 0) yv_log_set_console(env.console_fd);
    yv_log_enable(YV_LOG_CONSOLE, 3, nullptr);
    char day_name[64];
    if (log_fname == nullptr) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::snprintf(day_name, sizeof day_name, "yvtof_%04u%02u%02u.log",
                      static_cast<unsigned>(local.tm_year + 1900),
                      static_cast<unsigned>(local.tm_mon + 1),
                      static_cast<unsigned>(local.tm_mday));
        log_fname = day_name;
    }
    // The environment is the user's choice at run time: it wins over the program's name.
    if (env.file_set && !env.file_none) log_fname = env.file_name.c_str();
    g_log_file_off.store(env.file_none);
    if (env.file_none) {
        yv_log_disable();  // also closes a file left open by an earlier start
        yv_log_enable(YV_LOG_CONSOLE, 3, nullptr);
    } else {
        yv_log_enable(YV_LOG_FILE, 1, log_fname);
    }
    if (env.console_level >= 0) {
        yv_log_enable(YV_LOG_CONSOLE, static_cast<unsigned>(env.console_level), nullptr);
    }
    yv_log(YV_INF, "[%s]  --- %s %s(compile at %s %s) log start -----\n", "yvtof_init", "YVTOF",
           YVTOF_VERSION, __DATE__, __TIME__);
    yvtof_ll_init();
    if (env.libusb_level >= 0) yvtof_ll_set_debug(env.libusb_level);
    yv_cmap_lib_init(kLibraryColours);
}

YVTOF_API void yvtof_uninit(void) {
    yvtof_hotplug_shutdown();
    yv_log(YV_DBG, "[%s] ----- AL log END ----\n\n", __func__);
    yv_cmap_lib_uninit();
    yv_log_disable();
    g_log_file_off.store(false);
    yvtof_ll_uninit();
}

YVTOF_API void yvtof_log_cfg(int console_level, int file_level, int usb_level) {
    yv_log_enable(YV_LOG_CONSOLE, static_cast<unsigned>(console_level), nullptr);
    if (!g_log_file_off.load()) {
        yv_log_enable(YV_LOG_FILE, static_cast<unsigned>(file_level), nullptr);
    }
    yvtof_ll_set_debug(usb_level_of(usb_level));
}

YVTOF_API int yvtof_last_error(char *buf, int len) {
    const size_t n = yv_log_take_reason(buf, len > 0 ? static_cast<size_t>(len) : 0);
    return static_cast<int>(std::min<size_t>(n, INT_MAX));
}

YVTOF_API int yvtof_log_console(int stream) {
    switch (stream) {
        case YVTOF_LOG_STDOUT:
            return yv_log_set_console(STDOUT_FILENO);
        case YVTOF_LOG_STDERR:
            return yv_log_set_console(STDERR_FILENO);
        default:
            return 0;
    }
}

YVTOF_API const char *yvtof_error_name(int code) {
    return yv_error_name(code);
}

YVTOF_API int yvtof_path_cfg(yvtof_dev_t *dev, const char *path) {
    // Holds an open device for the duration; the buffer of a record that is not open is
    // whatever its owner put there.
    yvtof_dev_guard call(dev);
    if (dev == nullptr || dev->cfg_path == nullptr) {
        yv_log(YV_ERR, "[%s] no device or no configuration path buffer\n", __func__);
        return -1;
    }
    if (path == nullptr || path[0] == '\0') {
        yv_log(YV_ERR, "[%s] empty configuration path\n", __func__);
        return -1;
    }
    const size_t len = std::strlen(path);
    const size_t kept = len < kCfgPathSize ? len : kCfgPathSize - 1;
    std::memcpy(dev->cfg_path, path, kept);
    dev->cfg_path[kept] = '\0';
    yv_log(YV_INF, "[%s] CFG_PATH:%s\n", __func__, dev->cfg_path);

    // A path too long for the buffer is not created at all (the working copy stays empty).
    char work[kCfgPathSize] = {};
    if (len < kCfgPathSize) std::memcpy(work, path, len);
    size_t work_len = std::strlen(work);
    if (work_len > 0 && is_separator(work[work_len - 1])) work[--work_len] = '\0';
    if (work_len == 0 && len == 1) return is_directory("/") ? 0 : -1;  // the root itself

    // Create every missing parent; both separators are accepted, "/" is written back.
    for (size_t i = 1; i < work_len; ++i) {
        if (!is_separator(work[i])) continue;
        work[i] = '\0';
        if (!path_exists(work)) (void)::mkdir(work, 0777);
        work[i] = '/';
    }
    if (!path_exists(work)) {
        const int made = ::mkdir(work, 0777) == 0 ? 0 : -1;
        if (made != 0) yv_log(YV_ERR, "[%s] cannot create %s\n", __func__, work);
        return made;
    }
    if (!is_directory(work)) {
        yv_log(YV_ERR, "[%s] %s exists and is not a directory\n", __func__, work);
        return -1;
    }
    return 0;
}

}  // extern "C"
