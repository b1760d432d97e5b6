/** @file
 * yvtof.h - public C interface of the yvtof time-of-flight camera SDK.
 *
 * Threading: every call runs on the calling application thread. Calls that
 * act on one device are meant to be made from one thread at a time; the
 * frame-ready and error callbacks run inside the retrieval calls, on the
 * thread that made them. The library owns one USB event thread per open
 * camera, which never calls application code.
 *
 * Results: calls that act return 1 on success and 0 on failure; fetch calls
 * return a frame count or a negative code; conversion calls return a count
 * of values.
 */
#ifndef YVTOF_H
#define YVTOF_H

#include <stddef.h>
#include <stdint.h>

/** Marks the calls the shared library exports. */
#if defined(YVTOF_BUILDING_LIBRARY)
#define YVTOF_API __attribute__((visibility("default")))
#else
#define YVTOF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define YVTOF_VERSION "v2.100" /**< version text of this header */

/* ---- result codes of the capture (error callback and fetch results) ---- */
#define YVTOF_ERR_CAP_UNKNOWN (-10)   /**< a transfer ended in a way the capture cannot name */
#define YVTOF_ERR_CAP_ERROR (-8)      /**< a bulk transfer failed (the camera left, an I/O error) */
#define YVTOF_ERR_CAP_STALL (-7)      /**< the bulk endpoint stalled */
#define YVTOF_ERR_CAP_TIMEOUT (-5)    /**< no data arrived within the capture's time-out */
#define YVTOF_OK 0                    /**< no error */
#define YVTOF_ERR_CAP_FRAME_DISCARD 3 /**< frames were discarded (damaged or incomplete) */

/* ---- log levels (yvtof_log_cfg) ---- */
#define YVTOF_LOG_TRC 0  /**< trace: every transfer */
#define YVTOF_LOG_DBG 1  /**< debug */
#define YVTOF_LOG_INF 2  /**< information */
#define YVTOF_LOG_WRN 3  /**< warnings */
#define YVTOF_LOG_ERR 4  /**< errors */
#define YVTOF_LOG_NONE 5 /**< nothing */

/* ---- console streams of the log (yvtof_log_console) ---- */
#define YVTOF_LOG_STDOUT 1 /**< standard output (the default) */
#define YVTOF_LOG_STDERR 2 /**< standard error */

/* ---- reset targets (yvtof_dev_reset) ---- */
#define DEV_RST_SYS 0 /**< the whole camera restarts */
#define DEV_RST_TFC 1 /**< the time-of-flight imager is reset */
#define DEV_RST_USB 3 /**< the USB interface re-enumerates; the host re-opens it */

/* ---- device parameters (yvtof_param_item_t.param_id) ---- */
/** Identifiers of the device parameters; values are little-endian. */
typedef enum yvtof_param_id {
    PARAM_DEV_MODE = 0,     /**< device mode (1 byte): DEV_MODE_NORMAL or DEV_MODE_DATA_UP */
    PARAM_INFO_VENDOR = 2,  /**< vendor text */
    PARAM_INFO_PRODUCT = 3, /**< product text ("YV-T0-320"): its middle field picks the driver */
    PARAM_INFO_SERIAL = 5,  /**< serial bytes */
    PARAM_INFO_SENSOR = 7,  /**< sensor: part version, chip ID, wafer ID (16 bits each) */
    PARAM_INFO_CALIB = 8,   /**< the stored calibration bundle: valid flag, version, sizes */
    PARAM_INTG_TIME = 13,   /**< integration time (16 bits) */
    PARAM_TEMP = 15         /**< temperature readings (16-bit signed each) */
} yvtof_param_id_t;         /**< Identifiers of the device parameters. */

#define DEV_MODE_NORMAL 0  /**< device mode: streaming frames */
#define DEV_MODE_DATA_UP 9 /**< device mode: sends its stored calibration bundle as one frame */

/* ---- frame file storage formats ---- */
#define YVTOF_FRAME_SAVE_F32 0 /**< 32-bit floats (distance files) */
#define YVTOF_FRAME_SAVE_U32 1 /**< 32-bit whole millimetres (distance files) */
#define YVTOF_FRAME_SAVE_U16 2 /**< 16-bit whole millimetres or gray values */
#define YVTOF_FRAME_SAVE_U8 3  /**< 8-bit gray values (gray files) */

/* ---- colour output formats of yvtof_cmap_float ---- */
#define YVTOF_CMAP_RGB 0  /**< 3 bytes: red, green, blue */
#define YVTOF_CMAP_RGBX 1 /**< 4 bytes: red, green, blue, 0 */
#define YVTOF_CMAP_BGR 2  /**< 3 bytes: blue, green, red */

/* ---- epc pixel filters (yvtof_filter_enable) ---- */
#define YVTOF_FILTER_UNDISTORT 0     /**< lens undistortion of 320 x 240 images */
#define YVTOF_FILTER_CALIB_MODE 1    /**< argument byte 2 reloads calibration and config.txt */
#define YVTOF_FILTER_MIN_AMPLITUDE 4 /**< minimum amplitude (int32_t, default 0) */
#define YVTOF_FILTER_SATURATION_RATIO \
    5 /**< saturation threshold per mille of the exposure (uint16_t) */

/** Internal state of an open device; owned by the library. */
typedef struct yvtof_dev_state yvtof_dev_state_t;

/** Calibration file names of one use case, written by the chip driver at open. */
typedef struct yvtof_use_case_info {
    uint32_t reserved[3];   /**< not used */
    char *dist_images_name; /**< 256-byte buffer owned by the library */
    char *param_name;       /**< 256-byte buffer owned by the library */
} yvtof_use_case_info_t;

/**
 * One camera. The application owns the record (or passes NULL to open and
 * gets the library's static one); everything behind h_dev is the library's.
 * The information fields survive a close, so the record can be re-opened and
 * then takes the camera at the same bus and port.
 */
typedef struct yvtof_dev {
    yvtof_dev_state_t *h_dev; /**< NULL while closed */
    uint8_t usb_bus_num;      /**< USB bus of the camera */
    uint8_t usb_port_num;     /**< USB port of the camera */
    uint8_t usb_addr;         /**< USB address of the camera's last enumeration */
    uint8_t usb_speed;        /**< libusb speed code: 0 unknown, 1 low, 2 full, 3 high, 4 super */
    char product[32];         /**< NUL-terminated only if shorter than 32 */
    char vendor[32];          /**< vendor text, NUL-terminated only if shorter than 32 */
    uint8_t serial[32];       /**< serial bytes as the camera gives them (not a text) */
    char *cfg_path;           /**< 256-byte configuration directory, library-owned */
    yvtof_use_case_info_t use_case[2]; /**< calibration file names of the two use cases */
    uint8_t usb_loc_valid;             /**< 1: open takes exactly the camera at bus/port */
    uint8_t heap_alloc;                /**< 1: close (and a failed open) free the record itself */
    uint8_t api_busy;                  /**< set by the library while a call uses the device */
} yvtof_dev_t;

/** Description of one raw frame. */
typedef struct yvtof_frame_info {
    uint32_t frame_size;   /**< bytes of the raw frame */
    uint16_t frame_format; /**< format code set by the camera (epc: 0 gray, 2 distance) */
    uint16_t frame_idx;    /**< frame index, counting up (16-bit wrap) */
    uint32_t width;        /**< image width in pixels */
    uint32_t height;       /**< image height in pixels */
    uint8_t pixel_bytes;   /**< bytes of one pixel in the raw frame */
    uint8_t reserved0;     /**< not used */
    uint16_t reserved1;    /**< not used */
} yvtof_frame_info_t;

/** A raw frame as handed to the frame-ready callback; data valid during the call only. */
typedef struct yvtof_frame {
    yvtof_frame_info_t frame_info; /**< what the frame is */
    void *frame_data;              /**< its raw bytes, frame_info.frame_size of them */
} yvtof_frame_t;

/** One device parameter; arrays of items have a 24-byte stride. */
typedef struct yvtof_param_item {
    uint32_t param_id;     /**< only the low 8 bits reach the camera */
    uint8_t param_vsize;   /**< meaningful bytes in param_val */
    uint8_t param_val[18]; /**< little-endian, unaligned */
    uint8_t reserved;      /**< not used */
} yvtof_param_item_t;

/** Lens parameters of a pinhole model with radial and tangential distortion. */
typedef struct yvtof_lens_param {
    double cx;      /**< principal point, x, in pixels */
    double cy;      /**< principal point, y, in pixels */
    double fx;      /**< focal length along x, in pixels */
    double fy;      /**< focal length along y, in pixels */
    double k1;      /**< radial distortion, r^2 term */
    double k2;      /**< radial distortion, r^4 term */
    double p1;      /**< tangential distortion, first */
    double p2;      /**< tangential distortion, second */
    double k3;      /**< radial distortion, r^6 term */
    int32_t width;  /**< image width the parameters are for */
    int32_t height; /**< image height the parameters are for */
} yvtof_lens_param_t;

/** Frame-ready callback: result ignored. */
typedef int (*yvtof_cb_frame_ready_t)(yvtof_dev_t *dev, yvtof_frame_t *frame);
/** Error callback: return non-zero to let the capture go on, 0 to stop it. */
typedef int (*yvtof_cb_error_t)(yvtof_dev_t *dev, int err, int arg);

/* ===== library lifecycle, logging, configuration ===== */

/** Opens the log (log_fname, or "yvtof_YYYYMMDD.log" when NULL) and builds the colour map.
 * Call before any other call and while no other call runs. The environment, when set, wins:
 * YVTOF_LOG_LEVEL the console threshold (trc, dbg, inf, wrn, err, none or 0-5),
 * YVTOF_LOG_CONSOLE the console stream (stdout, the default, or stderr),
 * YVTOF_LOG_FILE the log file name ("none": no log file, also not from yvtof_log_cfg),
 * YVTOF_LIBUSB_DEBUG the libusb debug level (libusb's scale: 0 none .. 4 debug). */
YVTOF_API void yvtof_init(const char *log_fname);
/** Releases the colour map and closes the log. */
YVTOF_API void yvtof_uninit(void);
/** Log thresholds (0 TRC .. 4 ERR, 5 none) of console and file, and the libusb level
 * (same scale) for USB contexts created afterwards. Overrides the environment's levels. */
YVTOF_API void yvtof_log_cfg(int console_level, int file_level, int usb_level);
/** Stream the console log goes to: YVTOF_LOG_STDOUT (the default) or YVTOF_LOG_STDERR, for
 * programs whose standard output is their data. Any time, any thread; kept across
 * yvtof_uninit. YVTOF_LOG_CONSOLE, when set, wins at yvtof_init. 1 set, 0 unknown stream. */
YVTOF_API int yvtof_log_console(int stream);
/** Why the calling thread's last failing call failed: the first error message (or, without
 * one, the first warning) the library logged on this thread since the thread last asked,
 * whatever the log thresholds, as text without time stamp or tag. Copies it into buf (cut to
 * len - 1 bytes and terminated; buf may be NULL to only forget it), forgets it, and returns
 * its whole length: 0 when nothing was logged. Call it with NULL before a call to start
 * afresh. Any thread; each thread has its own. */
YVTOF_API int yvtof_last_error(char *buf, int len);
/** Sets the device's configuration directory and creates it: 0 exists/created, -1 failed. */
YVTOF_API int yvtof_path_cfg(yvtof_dev_t *dev, const char *path);
/** Name of a capture result code; never NULL. */
YVTOF_API const char *yvtof_error_name(int code);

/* ===== devices ===== */

/** Fills up to dev_list_num records with the cameras found (h_dev NULL, usb_loc_valid 1);
 * returns how many. Opens no camera. */
YVTOF_API int yvtof_dev_list(yvtof_dev_t *dev_list, int dev_list_num);
/** Opens the camera of dev (from a listing: exactly that bus and port; fresh: the first that
 * opens) or, for NULL, the library's static record. Returns the record or NULL. */
YVTOF_API yvtof_dev_t *yvtof_dev_open(yvtof_dev_t *dev);
/** Not available on this platform: logs and returns NULL. */
YVTOF_API yvtof_dev_t *yvtof_dev_open_by_fd(int fd);
/** Stops a running capture and releases everything. Calls still running on the device in
 * other threads are ended first (their commands given up, their waits woken) and everything
 * is freed only after they have returned. Made inside a frame-ready or error callback of this
 * device, the close is finished when the retrieval call that runs the callback returns. */
YVTOF_API void yvtof_dev_close(yvtof_dev_t *dev);
/** Resets target 0..8 of the camera (DEV_RST_USB re-opens it at the same bus and port). */
YVTOF_API int yvtof_dev_reset(yvtof_dev_t *dev, uint32_t target);

/* ===== registers and parameters ===== */

/** reg_cnt 32-bit registers from reg_base of register space target (taken as 16-bit count). */
YVTOF_API int yvtof_reg_batch_write(yvtof_dev_t *dev, uint8_t target, uint32_t reg_base,
                                    const uint32_t *val_buf, int reg_cnt);
/** Reads reg_cnt 32-bit registers from reg_base of register space target into val_buf. */
YVTOF_API int yvtof_reg_batch_read(yvtof_dev_t *dev, uint8_t target, uint32_t reg_base,
                                   uint32_t *val_buf, int reg_cnt);
/** Sends item_cnt parameters in one command. */
YVTOF_API int yvtof_param_batch_set(yvtof_dev_t *dev, const yvtof_param_item_t *param_items,
                                    int item_cnt);
/** Fills param_vsize and param_val of item_cnt items whose param_id is set. */
YVTOF_API int yvtof_param_batch_get(yvtof_dev_t *dev, yvtof_param_item_t *param_items,
                                    int item_cnt);

/* ===== capture ===== */

/** Frame buffer of size bytes (one frame slot per 307200 bytes); only while idle. buf unused. */
YVTOF_API int yvtof_cap_set_frame_buffer(yvtof_dev_t *dev, void *buf, uint32_t size);
/** The frame buffer's size in *size (*buf is set to NULL: the buffer is the library's). */
YVTOF_API int yvtof_cap_get_frame_buffer(yvtof_dev_t *dev, void **buf, uint32_t *size);
/** Sets (NULL: clears) the frame-ready callback; it runs inside the retrieval calls. */
YVTOF_API int yvtof_cap_set_callback_on_frame_ready(yvtof_dev_t *dev, yvtof_cb_frame_ready_t cb);
/** Sets (NULL: clears) the error callback; it runs inside the retrieval calls. */
YVTOF_API int yvtof_cap_set_callback_on_error(yvtof_dev_t *dev, yvtof_cb_error_t cb);
/** 1 while a capture runs, else 0. */
YVTOF_API int yvtof_cap_is_ongoing(yvtof_dev_t *dev);
/** Starts the capture: submits the bulk transfers and sends the capture-start command. */
YVTOF_API int yvtof_cap_start(yvtof_dev_t *dev);
/** Stops the capture: sends the capture-stop command and ends the bulk transfers. */
YVTOF_API int yvtof_cap_stop(yvtof_dev_t *dev);

/* ===== frame retrieval ===== */

/** Fetches frame_num frames back to back into buf, waiting up to 100 ms per frame + 2 s.
 * Returns frames delivered, -1 wrong arguments, -2 not capturing, or a pending capture
 * error (negative YVTOF_ERR_CAP_*). */
YVTOF_API int yvtof_cap_get_frames(yvtof_dev_t *dev, int frame_num, void *buf, uint32_t buf_size,
                                   yvtof_frame_info_t *finfo);
/** As yvtof_cap_get_frames, waiting at most timeout_ms (0: not at all) instead of the fixed
 * 100 ms per frame + 2 s: a loop that must also watch something else (a stop request) waits
 * in short steps without polling. */
YVTOF_API int yvtof_cap_get_frames_timed(yvtof_dev_t *dev, int frame_num, void *buf,
                                         uint32_t buf_size, yvtof_frame_info_t *finfo,
                                         uint32_t timeout_ms);
/** One frame if one is ready (1), else 0; never waits. Negative results as above. */
YVTOF_API int yvtof_cap_get_frame(yvtof_dev_t *dev, void *buf, uint32_t buf_size,
                                  yvtof_frame_info_t *finfo);
/** One frame, starting and stopping a capture when none runs. 1 only when a frame was
 * delivered; 0 for no frame and for every error. */
YVTOF_API int yvtof_cap_snapshot(yvtof_dev_t *dev, void *buf, uint32_t buf_size,
                                 yvtof_frame_info_t *finfo);
/** Serves the frame-ready callback until the capture stops (1) or timeout_ms passes (0);
 * timeout 0 waits without limit. */
YVTOF_API int yvtof_cap_wait(yvtof_dev_t *dev, uint32_t timeout_ms);
/** Bytes of one raw frame as the camera streams it (307200 for an OPT8241 camera, 614400 for an
 * epc camera in its start-up mode), known at open, before the first frame: size a fetch buffer
 * with it. Once frames have come, the size of the last one. 0 when the device is not open. A
 * fetch into a smaller buffer receives the frame cut to the buffer and logs one WRN per capture
 * naming both sizes. */
YVTOF_API uint32_t yvtof_cap_frame_size(yvtof_dev_t *dev);
/** Borrows the oldest frame without copying it: frame->frame_data then points into the
 * library's frame block, which stays the caller's (on any thread) until
 * yvtof_cap_release_frame gives it back; frame->frame_info describes it. Waits up to
 * timeout_ms (0: does not wait). Returns 1 with a frame, 0 when none came, negative as
 * yvtof_cap_get_frames (-1 wrong arguments or another fetch waiting, -2 not capturing, a
 * capture error). The frame-ready callback sees a borrowed frame as a fetched one. Release every
 * borrowed frame before yvtof_dev_close: close takes back the blocks still lent, and their
 * frame_data is invalid from then on. */
YVTOF_API int yvtof_cap_borrow_frame(yvtof_dev_t *dev, yvtof_frame_t *frame, uint32_t timeout_ms);
/** Gives a borrowed frame back (its block returns to the library's pool; frame_data is invalid
 * afterwards). 1, or 0 (logged) when the frame is not one this device lent. */
YVTOF_API int yvtof_cap_release_frame(yvtof_dev_t *dev, const yvtof_frame_t *frame);

/** What the library knows of one delivered frame besides its bytes. Times are taken on the
 * camera's USB event thread when the transfers carrying the frame's first and last bytes
 * completed, on the monotonic clock (CLOCK_MONOTONIC) and the wall clock (CLOCK_REALTIME),
 * in nanoseconds. */
typedef struct yvtof_frame_meta {
    uint32_t size;              /**< bytes of this record; see yvtof_cap_get_meta */
    uint16_t frame_idx;         /**< the frame's index, as in yvtof_frame_info_t */
    uint16_t header_seq;        /**< sequence number of the stream header that began the frame */
    uint32_t lost_before;       /**< frames discarded or dropped since the frame delivered before */
    uint32_t reserved0;         /**< not used */
    int64_t first_byte_mono_ns; /**< arrival of the frame's first byte, monotonic clock */
    int64_t complete_mono_ns;   /**< arrival of its last byte, monotonic clock */
    int64_t first_byte_wall_ns; /**< arrival of its first byte, wall clock */
    int64_t complete_wall_ns;   /**< arrival of its last byte, wall clock */
    int16_t temps[4];           /**< the four temperature readings of the frame's stream header */
    uint32_t intg_time_us; /**< epc cameras: integration time in force (microseconds), else 0 */
    uint32_t mod_freq_khz; /**< epc cameras: modulation frequency in force (kHz), else 0 */
    uint32_t reserved[4];  /**< not used */
} yvtof_frame_meta_t;

/** Metadata of the frames the last retrieval call on this device delivered
 * (yvtof_cap_get_frames, _get_frames_timed, _get_frame, _snapshot), oldest first; inside the
 * frame-ready callback, of the frame handed to it. Set meta[0].size to
 * sizeof(yvtof_frame_meta_t) (records of a later, larger version are filled up to the size
 * the caller names; 0 is read as this version's size). Returns the number of records written
 * (at most meta_num), 0 when no frame was delivered, -1 for wrong arguments. */
YVTOF_API int yvtof_cap_get_meta(yvtof_dev_t *dev, yvtof_frame_meta_t *meta, int meta_num);

/* ===== several cameras in step ===== */

/** Sets of frames of several cameras taken at the same time: frames whose arrival times
 * (first byte, monotonic clock) lie within a tolerance of each other. Built on the calls
 * above; the devices stay the application's (open them before, close them after). One
 * thread uses a helper at a time. */
typedef struct yvtof_multi yvtof_multi_t;

/** What a multi-camera helper has done since its start. */
typedef struct yvtof_multi_stats {
    uint32_t sets;             /**< sets delivered */
    uint32_t sets_incomplete;  /**< sets that could not be completed: a camera had no frame
                                    within the tolerance of the others' */
    uint32_t frames_left_over; /**< frames given up without being in a set */
    uint32_t cameras_live;     /**< cameras whose capture still runs */
    int64_t tolerance_ns;      /**< the tolerance in force (0 until it is known) */
} yvtof_multi_stats_t;

/** A helper for n open devices (1..16) whose frames are at most frame_bytes bytes (frames are
 * cut to that). tolerance_ns 0: half the shortest frame period, the mean spacing of each
 * camera's recent frames. NULL for wrong arguments or when memory is short. */
YVTOF_API yvtof_multi_t *yvtof_multi_create(yvtof_dev_t *const *devs, int n, uint32_t frame_bytes,
                                            int64_t tolerance_ns);
/** Starts every camera's capture, one right after the other. 1, or 0 when one did not start
 * (those started are stopped again). */
YVTOF_API int yvtof_multi_start(yvtof_multi_t *m);
/** Waits up to timeout_ms for the next set. For camera i: bufs[i] (frame_bytes bytes) receives
 * its frame, infos[i] its description, metas[i] its metadata (metas may be NULL), status[i]
 * 1 when it is in the set, 0 when it is not (its capture ended), or its capture error
 * (negative YVTOF_ERR_CAP_*), reported once, after which the camera is out and the others go
 * on. No frame is ever in two sets. Returns the frames in the set (> 0), 0 on time-out
 * (status then tells of errors), -1 for wrong arguments, -2 when no camera captures any
 * more. */
YVTOF_API int yvtof_multi_get_set(yvtof_multi_t *m, void *const *bufs, yvtof_frame_info_t *infos,
                                  yvtof_frame_meta_t *metas, int *status, uint32_t timeout_ms);
/** The helper's counts into stats. 1, or 0 for a null argument. */
YVTOF_API int yvtof_multi_get_stats(const yvtof_multi_t *m, yvtof_multi_stats_t *stats);
/** Stops every camera's capture. 1. */
YVTOF_API int yvtof_multi_stop(yvtof_multi_t *m);
/** Stops and frees the helper (not the devices). */
YVTOF_API void yvtof_multi_destroy(yvtof_multi_t *m);

/* ===== conversion and filters ===== */

/** Decodes a raw frame into out_len floats (metres / gray); finfo NULL takes the frame the
 * capture handled last. Returns the number of values written, 0 on failure. */
YVTOF_API int yvtof_frame_get_distance(yvtof_dev_t *dev, float *out, int out_len, const void *raw,
                                       int raw_len, const yvtof_frame_info_t *finfo);
/** Decodes a raw frame into out_len gray values, as yvtof_frame_get_distance. */
YVTOF_API int yvtof_frame_get_gray(yvtof_dev_t *dev, float *out, int out_len, const void *raw,
                                   int raw_len, const yvtof_frame_info_t *finfo);
/** As above with the most recently opened device and the frame it handled last. */
YVTOF_API void yvtof_raw2dist(float *out, int out_len, const void *raw, int raw_len);
/** yvtof_frame_get_gray with the most recently opened device and its last frame. */
YVTOF_API void yvtof_raw2gray(float *out, int out_len, const void *raw, int raw_len);
/** 1 accepted, 0 refused (also: the driver has no filters), -1 no device or driver. */
YVTOF_API int yvtof_filter_enable(yvtof_dev_t *dev, int filter_id, void *arg, int arg_size);
/** Switches a filter off; results as yvtof_filter_enable. */
YVTOF_API int yvtof_filter_disable(yvtof_dev_t *dev, int filter_id);

/* ===== frame files (the application owns the descriptor, opened in binary mode) ===== */

/** Writes the header when fd is at offset 0, then every whole frame of dist. 1 or 0. */
YVTOF_API int yvtof_frame_save_distance(int fd, int format, const float *dist, int dist_len,
                                        int width, int height);
/** Writes the header when fd is at offset 0, then at most one frame. 1 or 0. */
YVTOF_API int yvtof_frame_save_gray(int fd, int format, const float *src, int src_len, int width,
                                    int height);
/** Reads one frame; returns the number of values stored into dst (at most dst_len), 0 on
 * failure or end of file. width/height may be NULL. */
YVTOF_API int yvtof_frame_load_distance(int fd, float *dst, int dst_len, int *width, int *height);
/** Reads one gray frame, as yvtof_frame_load_distance. */
YVTOF_API int yvtof_frame_load_gray(int fd, float *dst, int dst_len, int *width, int *height);

/* ===== colouring ===== */

/** Colours in_num distances (metres) into out (out_size bytes) for the range [lower, upper]
 * metres; returns the number of pixels coloured. Needs yvtof_init. */
YVTOF_API int yvtof_cmap_float(uint8_t *out, int out_size, const float *in, int in_num, int format,
                               float lower, float upper);

/* ===== point clouds ===== */

/** Camera model of a point cloud, given by the caller: principal point and focal lengths in
 * pixels, and a factor applied to every input distance. */
typedef struct yvtof_cam_param {
    float cx;    /**< principal point, x, in pixels */
    float cy;    /**< principal point, y, in pixels */
    float fx;    /**< focal length along x, in pixels */
    float fy;    /**< focal length along y, in pixels */
    float scale; /**< factor applied to every input distance */
} yvtof_cam_param_t;

/** The distance lens undistortion gives the pixels the lens shows nothing of (metres). No
 * camera measures that far (the epc range ends at 27.2 m), so such pixels give no point. */
#define YVTOF_DISTANCE_FILL 30.0f

/** 1 when a pixel of this distance (metres) gives a point in the point-cloud calls: strictly
 * between 0 and 60 m and not YVTOF_DISTANCE_FILL; else 0 (NaN included). Points come in pixel
 * order, so this pairs each point with its pixel. Any thread. */
YVTOF_API int yvtof_pcl_has_point(float distance);

/** Arithmetic of the point-cloud calls. EXACT (the default) keeps the calls' documented
 * arithmetic bit for bit. RAYS multiplies each distance by float rays worked out per column
 * and per row in double precision: about three times faster, but NOT bit-identical to EXACT;
 * each coordinate differs from it by at most a few float roundings (within 1e-6 of the
 * distance). */
#define YVTOF_PCL_EXACT 0
#define YVTOF_PCL_RAYS 1 /**< float rays per column and row (see YVTOF_PCL_EXACT) */
/** Sets the arithmetic for the whole process (every device and thread; calls already running
 * finish with the old one). Returns the previous mode, or -1 for an unknown mode (nothing
 * changes). Any thread. */
YVTOF_API int yvtof_pcl_set_mode(int mode);

/** Turns a width x height distance image (metres, row-major, as from
 * yvtof_frame_get_distance) into points of three floats x, y, z, packed without gaps: pixels
 * whose distance is not strictly between 0 and 60 m, and those at YVTOF_DISTANCE_FILL, give
 * none (yvtof_pcl_has_point). The camera model is param, or
 * when NULL the lens of the device's chip driver scaled to the image (epc cameras; scale 1).
 * dist_len is not used. Reads only the caller's buffers; the caller owns all of them.
 * Returns the points written (at most out_len / 3): scanning stops at the first pixel
 * without room; 0 without device, or when no camera model can be had ("Cannot generate PCL"
 * in the log for a driver without lens parameters). */
YVTOF_API int yvtof_frame_get_pcl(yvtof_dev_t *dev, float *out, int out_len, const float *dist,
                                  int dist_len, int width, int height,
                                  const yvtof_cam_param_t *param);
/** As yvtof_frame_get_pcl with four floats a point: x, y, z and w, the scaled distance, or
 * with pseudo_color set the colour word of the library colour map for it (red + 256 green +
 * 65536 blue, as a number), in the range the last yvtof_cmap_float set. */
YVTOF_API int yvtof_frame_get_pcl_xyzd(yvtof_dev_t *dev, float *out, int out_len, const float *dist,
                                       int dist_len, int width, int height, uint8_t pseudo_color,
                                       const yvtof_cam_param_t *param);
/** Points of a rows x cols distance image with the caller's camera model (param required; its
 * scale is not used); no device. Returns the points written (at most out_len / 3), 0 when
 * param is NULL. Any thread. */
YVTOF_API int yvtof_depth_to_pcl(float *out, int out_len, const float *depth, int rows, int cols,
                                 const yvtof_cam_param_t *param);

/* ---- point layouts of yvtof_pcd_save ---- */
#define YVTOF_PCD_XYZ 0  /**< 3 floats a point: x, y, z */
#define YVTOF_PCD_XYZD 1 /**< 4 floats: x, y, z and the distance (field "distance") */
#define YVTOF_PCD_XYZRGB                                                 \
    2 /**< 4 floats: x, y, z and the colour word red + 256 green + 65536 \
         blue as a number (yvtof_frame_get_pcl_xyzd with pseudo_color) */

/** Writes num_points points (layout YVTOF_PCD_*) as one PCD file (version 0.7, PCL's point
 * cloud format; an unorganised cloud, HEIGHT 1) to fd, from its current offset: ASCII when
 * binary is 0, else binary little-endian. Colours are stored as PCL's packed "rgb" field.
 * The application owns fd. Returns 1, or 0 for wrong arguments or a failed write. Any
 * thread. */
YVTOF_API int yvtof_pcd_save(int fd, const float *points, int num_points, int layout, int binary);

/* ===== session recording ===== */

/** Starts recording the camera's session into the file path (created or truncated; ".yvr"):
 * its identity, the parameters and imager registers it answers now, then every byte of the
 * bulk stream as it arrives, with its arrival time. The device must be open and not yet
 * capturing (start the capture afterwards). A thread of the recorder writes the file; the
 * camera's event thread only queues the bytes (bytes that do not fit a 64 MiB queue are
 * counted as lost). 1 started, 0 refused (logged). */
YVTOF_API int yvtof_rec_start(yvtof_dev_t *dev, const char *path);
/** Ends the recording (yvtof_dev_close ends it too): writes the queued bytes and the end
 * record and closes the file. 1 when the file is whole and no byte was lost, else 0. */
YVTOF_API int yvtof_rec_stop(yvtof_dev_t *dev);
/** Checks a whole recording file (every length and checksum) and returns the number of frames
 * the camera delivered while it was recorded, or -1 when it is not a whole recording (the
 * reason is logged at ERR). Needs no device. */
YVTOF_API int yvtof_rec_frames(const char *path);

/* ===== hot-plug ===== */

#define YVTOF_HOTPLUG_ARRIVED 1 /**< a camera arrived (or was present at registration) */
#define YVTOF_HOTPLUG_LEFT 2    /**< a camera left the bus */

/** A camera arrived or left: event is YVTOF_HOTPLUG_ARRIVED or _LEFT; dev holds its location
 * only (bus, port, address, speed, usb_loc_valid 1, h_dev NULL) and is valid during the call:
 * copy it to open the camera there. */
typedef void (*yvtof_cb_hotplug_t)(int event, const yvtof_dev_t *dev, void *user);

/** Calls cb for every camera of the SDK's vendor/product pair that arrives or leaves, first
 * reporting the cameras already present as arrivals. All callbacks run on one hot-plug thread
 * of the library (never an application thread, never a camera's event thread), one at a
 * time; a callback may list, open and close cameras and may deregister itself. Returns a
 * handle > 0, or -1 (no callback, or no hot-plug support on this platform). */
YVTOF_API int yvtof_hotplug_register(yvtof_cb_hotplug_t cb, void *user);
/** Ends a registration; once it returns (on another thread than the hot-plug thread) its
 * callback runs no more. 1 done, 0 unknown handle. */
YVTOF_API int yvtof_hotplug_deregister(int handle);

/* ===== camera storage: flash images and firmware =====
 *
 * Images of a type (firmware, calibration data, ...) and a 16-bit version move between a file
 * and the camera's flash. "Download" goes from the host into the camera, "upload" from the
 * camera into a file. Each call blocks the calling thread for the whole transfer and returns
 * 1 on success, -1 on failure (logged) or when the device is not open. One transfer runs at a
 * time per camera: a second one meanwhile is refused with -1. Other calls on the same camera
 * from other threads wait while a transfer exchanges with the camera. */

/** The link record at the head of an open device's state (yvtof_ll_firmware_upgrade). */
typedef struct yvtof_ll_dev_t yvtof_ll_dev_t;

/** Progress of a transfer: bytes_done of bytes_total, called on the transferring thread after
 * every chunk (0 of total first). It must not call into the library for the same camera. */
typedef void (*yvtof_cb_progress_t)(yvtof_dev_t *dev, uint64_t bytes_done, uint64_t bytes_total,
                                    void *user);

/** A stored image as the camera describes it. */
typedef struct yvtof_data_info {
    uint32_t type;    /**< image type (firmware, calibration data, ...) */
    uint32_t version; /**< 16-bit version of the stored image */
    uint32_t size;    /**< bytes; 0xFFFFFFFF: no valid image of this type */
    uint32_t addr;    /**< flash address */
} yvtof_data_info_t;

/** Sets (cb NULL: clears) the progress callback of the device's transfers; 1 or 0. */
YVTOF_API int yvtof_data_set_progress_callback(yvtof_dev_t *dev, yvtof_cb_progress_t cb,
                                               void *user);
/** Describes the stored image of type (low 8 bits); 1, or 0 when the exchange fails. */
YVTOF_API int yvtof_data_get_info(yvtof_dev_t *dev, uint32_t type, yvtof_data_info_t *info);
/** Writes file name into the camera as an image of type (low 8 bits) and version (low 16 bits);
 * only a version newer than the stored one is written. addr is accepted and not used. Types
 * 0 and 1 restart the camera afterwards (the call returns about 20 s later, with the device
 * taken up again); types 2 and 3 wait 7 s for the camera. */
YVTOF_API int yvtof_data_download(yvtof_dev_t *dev, const char *name, uint32_t type,
                                  uint32_t version, uint32_t addr);
/** Reads the stored image of type into path ("calib.bin" when NULL). The file appears whole
 * or not at all. */
YVTOF_API int yvtof_data_upload(yvtof_dev_t *dev, uint32_t type, const char *path);
/** yvtof_data_download without an address. */
YVTOF_API int yvtof_firmware_upgrade(yvtof_dev_t *dev, uint32_t type, uint32_t version,
                                     const char *name);
/** The same on a bare link record (no device record, no progress callback). */
YVTOF_API int yvtof_ll_firmware_upgrade(yvtof_ll_dev_t *ll, uint32_t type, uint32_t version,
                                        const char *name);
/** Downloads the camera's stored calibration bundle (the camera sends it as one frame in its
 * data-upload mode) and unpacks its files into the existing folder dir. Entries that would
 * leave the folder, links and other non-regular entries are skipped; each file appears whole
 * or not at all. Returns the number of files unpacked, or -1 (no bundle, a damaged one, the
 * device capturing or not open). The device is back in normal mode afterwards, with the
 * application's frame buffer and callbacks. (At open, an epc camera whose calibration files
 * are missing in the current folder does this itself and splits the bundle into them.) */
YVTOF_API int yvtof_calib_fetch(yvtof_dev_t *dev, const char *dir);

#ifdef __cplusplus
}
#endif

#endif /* YVTOF_H */
