// Driver of the epc635/epc660 cameras (product tags "E1", "E2"): binds one depth engine per
// camera at init, describes frames (and hands their header temperatures to the engine),
// decodes raw correlation samples into distances in metres or gray values, undistorts them for
// the lens when asked, names the calibration files and keeps the filter settings.
//
// Threads: every operation may run on any application thread. Decodes, reloads and filter
// changes of one camera are serialised by the camera's lock; frame_get_info takes no lock
// (it only stores the header temperatures, an atomic word), so the capture handling pass never
// waits for a decode. A driver whose init failed refuses every operation.
#pragma once

#include <cstdint>
#include <mutex>

#include "yv_imgproc.h"
#include "yvtof_driver.h"

namespace epc {
struct EpcEngine;
}

// The engine's camera port context: the bound camera's device state, and the parameter the
// engine sent while a storage transfer held the camera's commands (kept and sent at the next
// decode, so that a decode never waits for a transfer). Under the driver's lock.
struct epc_port_ctx_t {
    yvtof_drv_port_t device;  // the slots the device gave at bind
    bool deferred;
    yvtof_param_item_t item;
};

// Per-camera driver data, in the entry's priv from init to uninit.
struct epc_drv_data_t {
    epc_port_ctx_t port;         // the engine's port context (camera_port)
    yv_calib_len_map_t len_map;  // lens undistortion map of len_param_hx_20250
    uint8_t calib_mode;          // argument of filter 1
    int32_t min_amp;             // argument of filter 4
    uint16_t sat_thr;            // argument of filter 5
    uint8_t calib_en;            // filter 1 enabled
    uint8_t len_en;              // filter 0: lens undistortion
    uint8_t amp_en;              // filter 4: minimum amplitude applied before each decode
    uint8_t sat_en;              // filter 5: saturation ratio threshold (automatic exposure)
    epc::EpcEngine *engine;      // this camera's engine
    std::mutex lock;             // serialises decodes, reloads and filter changes
    float *lens_scratch;         // 320 x 240 image that undistortion reads from
    bool lens_size_warned;       // the "no undistortion for this size" warning was given
};

extern const yvtof_driver_op_t g_yvtof_driver_op_epc;

// Metres of a distance code at the modulation frequency in force (kHz): 30000 codes are one
// unambiguous range c / 2f, 12.5 m at 12 MHz (and scaled from it for other frequencies, so
// that 12 MHz stays exactly 12.5 m); the markers (65300 and above) are code / 1000, 65.3 m
// and above. A frequency of 0 or less counts as 12 MHz.
float epc_code_to_metres(uint16_t code, int modulation_khz = 12000);
