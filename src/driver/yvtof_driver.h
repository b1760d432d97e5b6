// Driver registry: a fixed table of chip drivers, chosen by the middle field of a camera's
// product text. The table is process-wide and read-only; a device binds its own copy of the
// entry it matches (yvtof_drv_bind), so that two cameras of one family keep their own dev and
// priv.
#pragma once

#include "yv_stream.h"
#include "yvtof.h"

struct yvtof_driver_t;

// Output kinds of frame_decode.
enum : int { YVTOF_DECODE_DISTANCE = 1, YVTOF_DECODE_GRAY = 2 };

// Fourteen operation slots; an empty slot means the driver does not offer the operation.
struct yvtof_driver_op_t {
    int (*init)(yvtof_driver_t *drv, yvtof_dev_t *dev);
    void (*uninit)(yvtof_driver_t *drv);
    int (*frame_get_info)(yvtof_driver_t *drv, yvtof_frame_info_t *info,
                          const yv_stream_finfo_t *sinfo);
    // Returns the bytes written to out (4 a value; fewer than a full frame when the output or
    // the raw data hold fewer) or negative.
    int (*frame_decode)(yvtof_driver_t *drv, float *out, int out_bytes, int kind, const void *raw,
                        int raw_len, const yvtof_frame_info_t *info);
    int (*lens_param_get)(yvtof_driver_t *drv, yvtof_lens_param_t *lens, int width, int height);
    int (*use_case_get_count)(yvtof_driver_t *drv);
    int (*use_case_get_info)(yvtof_driver_t *drv, yvtof_use_case_info_t *uc, int index);
    void *reserved;
    int (*calib_load)(yvtof_driver_t *drv, void *buf, int len, int mode);
    // >= 0: calibration files present on the host; negative: fetch them from the camera.
    int (*calib_save)(yvtof_driver_t *drv, void *buf, int len, int mode);
    int (*calib_apply)(yvtof_driver_t *drv);
    int (*filter_enable)(yvtof_driver_t *drv, int filter_id, void *arg, int arg_size);
    int (*filter_disable)(yvtof_driver_t *drv, int filter_id);
    // Bytes of the raw frames the camera streams in the mode the driver set up (before any
    // frame has arrived); 0 when unknown.
    uint32_t (*raw_frame_size)(yvtof_driver_t *drv);
};

// The camera as a driver reaches it: register, parameter and reset slots called with camera.
// The device fills it when it binds the driver (its internal batches on the camera's state);
// empty for a driver bound to no open camera. Each command slot blocks on one control command
// and its status (the link's command lock taken and released inside) and returns 1 or 0.
struct yvtof_drv_port_t {
    void *camera = nullptr;
    int (*read_registers)(void *camera, uint8_t target, uint32_t first, uint32_t *values,
                          int count) = nullptr;
    int (*write_registers)(void *camera, uint8_t target, uint32_t first, const uint32_t *values,
                           int count) = nullptr;
    int (*get_parameters)(void *camera, yvtof_param_item_t *items, int count) = nullptr;
    int (*set_parameters)(void *camera, const yvtof_param_item_t *items, int count) = nullptr;
    int (*reset)(void *camera, uint32_t target) = nullptr;
    // 1 while a storage transfer holds the camera's commands (a command would wait seconds);
    // never blocks.
    int (*commands_held)(void *camera) = nullptr;
    // Notes the context of the frames that arrive from now on (word 0: integration time in
    // microseconds, 1: modulation frequency in kHz), stamped into their metadata; never blocks.
    void (*note_frame_context)(void *camera, int word, uint32_t value) = nullptr;
};

struct yvtof_driver_t {
    const char *name;
    const char *tag;
    const yvtof_driver_op_t *op;
    yvtof_dev_t *dev;       // set by the driver's init
    void *priv;             // the driver's per-device data (epc only)
    yvtof_drv_port_t port;  // the bound camera (set by the device before init)
};

constexpr int YVTOF_DRIVER_COUNT = 3;
// The table (src/driver/yvtof_driver_table.cpp, the one file that knows every chip driver).
extern yvtof_driver_t g_yvtof_drivers[YVTOF_DRIVER_COUNT];

// The entry whose tag equals the middle "-"-separated field of dev->product, or nullptr.
yvtof_driver_t *yvtof_drv_find(const yvtof_dev_t *dev);

// Copies the table entry found for dev into slot (the device's own entry, dev, priv and port
// empty) and returns slot, or nullptr when no entry matches.
yvtof_driver_t *yvtof_drv_bind(const yvtof_dev_t *dev, yvtof_driver_t *slot);
