/*
 * Decodes raw correlation frames of epc635/epc660 cameras into distances or gray values through a
 * per-camera depth engine. Init builds the driver data and hands the engine a port whose callbacks
 * reach the device; uninit takes them down in reverse. A frame is first described from its stream
 * header, then decoded: settings are pushed into the engine, the read-out is fitted to the frame,
 * the image is attached, read and detached, and the lens correction runs last if enabled. Filter
 * calls mostly just store values that the next decode applies, sharing the driver data under its
 * lock. The functions reach callers through the operation table at the end.
 */
#include "yvtof_driver_epc.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "adapter.h"
#include "adapter_config.h"
#include "adapter_pru.h"
#include "api.h"
#include "calculation.h"
#include "calibration.h"
#include "temperature.h"
#include "yv_log.h"
#include "yv_work_dir.h"

using namespace epc;

namespace {

// Frame size the lens parameters are given for; epc_lens_param_get scales them down from it.
constexpr int kLensWidth = 640;
constexpr int kLensHeight = 480;
// The one frame size that undistortion handles: the scratch image is allocated for it, and other
// sizes are decoded without correction.
constexpr uint32_t kUndistortWidth = 320;
constexpr uint32_t kUndistortHeight = 240;
// Frames of this format pass epc_frame_get_info without the whole-bytes-per-pixel check, but
// epc_frame_decode refuses them, as they hold no image to decode.
constexpr uint16_t kCalibrationDataFormat = 171;
constexpr int kImagerAddress = 0x20;

// Gate of the operations that need an engine: a null driver, one not initialised, or one whose
// init failed gives nullptr, which the callers turn into their own failure value.
epc_drv_data_t *drv_data(yvtof_driver_t *drv) {
    if (!drv) return nullptr;
    auto *d = static_cast<epc_drv_data_t *>(drv->priv);
    return d && d->engine ? d : nullptr;
}

// The engine's camera port: the slots the device gave the driver at bind, the parameter one
// wrapped. The engine runs only inside the open that binds it or a call holding the device's
// guard, so the camera outlives every slot call.
epc_port_ctx_t *port_ctx(void *camera) {
    return static_cast<epc_port_ctx_t *>(camera);
}
// A slot the device left empty reads as failure (0). The && also reduces the device's result to 0
// or 1, here and in the other forwarding callbacks.
int port_read_registers(void *camera, uint8_t target, uint32_t first, uint32_t *values, int count) {
    const yvtof_drv_port_t &dev = port_ctx(camera)->device;
    return dev.read_registers && dev.read_registers(dev.camera, target, first, values, count);
}
int port_write_registers(void *camera, uint8_t target, uint32_t first, const uint32_t *values,
                         int count) {
    const yvtof_drv_port_t &dev = port_ctx(camera)->device;
    return dev.write_registers && dev.write_registers(dev.camera, target, first, values, count);
}
int port_get_parameters(void *camera, yvtof_param_item_t *items, int count) {
    const yvtof_drv_port_t &dev = port_ctx(camera)->device;
    return dev.get_parameters && dev.get_parameters(dev.camera, items, count);
}
bool commands_held(const yvtof_drv_port_t &dev) {
    return dev.commands_held && dev.commands_held(dev.camera);
}
// Sends parameters to the camera; the camera takes its frames with the integration time it
// was sent last, which frames arriving from now on carry.
int send_parameters(epc_port_ctx_t *ctx, const yvtof_param_item_t *items, int count) {
    const yvtof_drv_port_t &dev = ctx->device;
    // Without a set_parameters slot the result is 0, so the loop below notes nothing: only values
    // the camera accepted (result 1) are recorded for coming frames.
    const int rc = dev.set_parameters ? dev.set_parameters(dev.camera, items, count) : 0;
    for (int i = 0; rc == 1 && i < count && dev.note_frame_context; ++i) {
        const yvtof_param_item_t &item = items[i];
        if (item.param_id != PARAM_INTG_TIME || item.param_vsize < 2) continue;
        // The integration time is sent low byte first: bytes 0xE8, 0x03 give 0x03E8 = 1000.
        // Context kind 0 is the integration time; note_frame_frequency uses kind 1.
        dev.note_frame_context(dev.camera, 0, uint32_t(item.param_val[0] | item.param_val[1] << 8));
    }
    return rc;
}
// A storage transfer keeps the camera's commands for seconds: the one parameter a decode
// sends (the automatic exposure's integration time) is kept for the next decode then, and
// the decode goes on without waiting.
int port_set_parameters(void *camera, const yvtof_param_item_t *items, int count) {
    epc_port_ctx_t *ctx = port_ctx(camera);
    // Only a single parameter is kept. There is one slot, so a later one sent during the same
    // transfer overwrites it; a group of several is sent at once even while the commands are held.
    if (count == 1 && items && commands_held(ctx->device)) {
        ctx->item = items[0];
        ctx->deferred = true;
        yv_log(YV_DBG, "[%s] parameter %u kept until the data transfer ends\n", "epc_frame_decode",
               unsigned(items[0].param_id));
        // Reported as sent, so the engine carries on as if the camera had taken the value.
        return 1;
    }
    // Reached when the transfer ended after this decode's send_deferred. Leaving the flag set
    // would make the next decode send the older value over this one. A parameter with another id
    // leaves the kept one waiting.
    if (ctx->deferred && count == 1 && items && items[0].param_id == ctx->item.param_id)
        ctx->deferred = false;  // this newer value replaces the kept one
    return send_parameters(ctx, items, count);
}

// Sends the parameter kept during a transfer once none runs. Under the driver's lock.
void send_deferred(epc_drv_data_t *d) {
    const yvtof_drv_port_t &dev = d->port.device;
    if (!d->port.deferred || commands_held(dev)) return;
    // Cleared before sending, and the result is not looked at, so a kept parameter goes out once
    // at most.
    d->port.deferred = false;
    send_parameters(&d->port, &d->port.item, 1);
}
int port_reset(void *camera, uint32_t target) {
    const yvtof_drv_port_t &dev = port_ctx(camera)->device;
    return dev.reset && dev.reset(dev.camera, target);
}

// An epc635 (the E2 cameras) runs with part type 4, an epc660 (E1) with 2.
int part_type(const yvtof_driver_t *drv) {
    return drv->tag && std::strcmp(drv->tag, "E2") == 0 ? 4 : 2;
}

// Frames taken from now on carry the modulation frequency the engine has put in force (the
// integration time is noted as it is sent, in the port).
void note_frame_frequency(yvtof_driver_t *drv, const EpcEngine *e) {
    if (!e) return;
    const yvtof_drv_port_t &dev = drv->port;
    // A negative frequency is noted as 0; cast directly to unsigned it would become a huge value.
    if (dev.note_frame_context)
        dev.note_frame_context(dev.camera, 1, uint32_t(std::max(e->chip.modulationFrequency, 0)));
}

// An empty port for a driver the device gave no camera (not open): the engine's start-up then
// fails at once.
CameraPort camera_port(const yvtof_drv_port_t &device, epc_port_ctx_t *ctx) {
    CameraPort port;
    if (!device.camera) return port;
    ctx->device = device;
    // The engine gets the context, not the device's camera, as its handle: the callbacks need the
    // deferred slot as well as the device slots. The context lies inside the driver data, which
    // must therefore outlive the engine.
    port.camera = ctx;
    port.readRegisters = port_read_registers;
    port.writeRegisters = port_write_registers;
    port.getParameters = port_get_parameters;
    port.setParameters = port_set_parameters;
    port.reset = port_reset;
    return port;
}

// Frees everything but the engine, which must already be gone or never have been made. The scratch
// image may be null, since free accepts that.
void release(epc_drv_data_t *d) {
    yv_calib_len_uninit_map(&d->len_map);
    std::free(d->lens_scratch);
    delete d;
}

int epc_init(yvtof_driver_t *drv, yvtof_dev_t *dev) {
    if (!drv) return 0;
    drv->dev = dev;
    // Set only at the end of a successful init, so after any failure drv_data refuses the driver.
    drv->priv = nullptr;
    // The braces zero the plain members: no engine, no deferred parameter and no lens warning
    // given yet.
    auto *d = new (std::nothrow) epc_drv_data_t{};
    if (!d) return 0;
    yv_calib_len_init_map(&d->len_map, &len_param_hx_20250);
    d->lens_scratch = static_cast<float *>(
        std::calloc(size_t{kUndistortWidth} * kUndistortHeight, sizeof(float)));
    // Starting filters: minimum amplitude on with a limit of 0, saturation threshold on at 10,
    // lens undistortion off.
    d->calib_mode = 2;
    d->min_amp = 0;
    d->sat_thr = 10;
    d->calib_en = 0;
    d->len_en = 0;
    d->amp_en = 1;
    d->sat_en = 1;
    // Without the scratch image no engine is built, so both failures end in the one clean-up
    // branch below.
    if (d->lens_scratch) {
        // The binding only borrows the folder's characters, so the string has to live until
        // epc_adapter_init returns.
        const std::string folder = yv_work_dir();
        EpcBinding binding;
        binding.port = camera_port(drv->port, &d->port);
        binding.partType = part_type(drv);
        binding.workFolder = folder.c_str();
        d->engine = epc_adapter_init(binding);
    }
    if (!d->engine) {
        yv_log(YV_ERR, "[%s] epc_adapter_init failed!\n", __func__);
        release(d);
        return 0;
    }
    drv->priv = d;
    note_frame_frequency(drv, d->engine);
    return 1;
}

// The engine goes before the driver data because its port context is stored there. Clearing priv
// first makes a second call return at once.
void epc_uninit(yvtof_driver_t *drv) {
    if (!drv || !drv->priv) return;
    auto *d = static_cast<epc_drv_data_t *>(drv->priv);
    drv->priv = nullptr;
    epc_adapter_uninit(d->engine);
    d->engine = nullptr;
    release(d);
}

int epc_frame_get_info(yvtof_driver_t *drv, yvtof_frame_info_t *info,
                       const yv_stream_finfo_t *sinfo) {
    epc_drv_data_t *d = drv_data(drv);
    if (!d || !info || !sinfo) return 0;
    int16_t temps[4];
    std::memcpy(temps, sinfo->temps, sizeof temps);
    // Done before the size check below, so a frame that is then refused still updates the
    // temperatures.
    temperatureSetTemperatureByFrameHeader(d->engine, temps);
    *info = yvtof_frame_info_t{};
    // A header without a size is taken as 320 x 240.
    const uint32_t width = sinfo->width ? sinfo->width : 320;
    const uint32_t height = sinfo->height ? sinfo->height : 240;
    yv_log(YV_TRC, "[%s] Frame format:%d\n", __func__, sinfo->frame_fmt);
    // Image frames must hold a whole number of bytes per pixel: 614400 bytes at 320 x 240 (76800
    // pixels) give 8. Calibration data need not divide evenly, and its pixel_bytes is then rounded
    // down.
    if (sinfo->frame_fmt != kCalibrationDataFormat && sinfo->frame_size % (width * height) != 0)
        return 0;
    info->frame_size = sinfo->frame_size;
    info->frame_format = sinfo->frame_fmt;
    info->frame_idx = sinfo->frame_idx;
    info->width = width;
    info->height = height;
    info->pixel_bytes = static_cast<uint8_t>(sinfo->frame_size / width / height);
    yv_log(YV_TRC, "[%s] frame: sz=%d, wxh = %dx%d\n", __func__, int(sinfo->frame_size), int(width),
           int(height));
    return 1;
}

// The engine reads the read-out it was configured for; a frame of another size that the imager
// can deliver (an epc635's 160 x 60) is read with the frame's geometry instead.
bool fit_read_out(EpcEngine *e, uint32_t width, uint32_t height) {
    // Rows are counted per half of the imager, so the full height is the rows of one half times
    // the number of halves.
    if (uint32_t(pruGetNCols(e)) == width &&
        uint32_t(pruGetNRowsPerHalf(e) * pruGetNumberOfHalves(e)) == height)
        return true;
    const uint32_t halves = uint32_t(pruGetNumberOfHalves(e));
    // Bounds the geometry before the engine takes it. Testing halves for 0 first also protects the
    // remainder here and the division below.
    if (width < 6 || width > uint32_t(kMaxCols) || height < 2 || height > uint32_t(kMaxRows) ||
        halves == 0 || height % halves != 0)
        return false;
    yv_log(YV_INF, "[%s] read-out follows the frame: %ux%u\n", "epc_frame_decode", width, height);
    // Columns and rows per half are multiplied by the reduction factors before being set. With two
    // halves and a row reduction of 2, a 60-row frame gives 60 / 2 * 2 = 60.
    pruSetSize(e, width * uint32_t(pruGetColReduction(e)),
               height / halves * uint32_t(pruGetRowReduction(e)));
    return true;
}

// Each row holds the pi delay, dual MGX and PN switches of one frame format: format 2 turns on the
// pi delay alone, format 0 turns all three off. Formats above 8 leave the engine's switches as
// they were.
void set_mode_flags(EpcEngine *e, uint16_t format) {
    static constexpr uint8_t kFlags[9][3] = {{0, 0, 0}, {1, 1, 0}, {1, 0, 0}, {0, 1, 1}, {0, 1, 0},
                                             {1, 0, 1}, {1, 1, 1}, {0, 0, 1}, {0, 0, 0}};
    if (format > 8) return;
    calculationEnablePiDelay(e, kFlags[format][0]);
    calculationEnableDualMGX(e, kFlags[format][1]);
    calculationEnablePN(e, kFlags[format][2]);
}

// Returns the bytes written to out, or -1. The lock is held throughout, since settings, read-out
// size and attached image are all state of the one engine.
int epc_frame_decode(yvtof_driver_t *drv, float *out, int out_bytes, int kind, const void *raw,
                     int raw_len, const yvtof_frame_info_t *info) {
    epc_drv_data_t *d = drv_data(drv);
    if (!d || !raw || !info || out_bytes < 0 || raw_len < 0 || (!out && out_bytes > 0)) return -1;
    std::lock_guard lock(d->lock);
    send_deferred(d);
    EpcEngine *e = d->engine;
    const uint16_t format = info->frame_format;
    const uint64_t pixels = uint64_t{info->width} * info->height;
    // The result is a byte count in an int, so four bytes per pixel must fit one; the product is
    // formed in 64 bits to keep the test itself from wrapping.
    if (pixels == 0 || pixels * 4 > INT_MAX) return -1;

    set_mode_flags(e, format);
    if (d->amp_en) apiSetMinAmplitude(e, d->min_amp);
    // Sent before each decode, with 0 standing for a disabled filter, so a filter change takes
    // effect at the next frame.
    apiSetSaturationRatioThreshold(e, d->sat_en ? d->sat_thr : 0);

    uint64_t raw_needed;
    if (format == 0) {
        if (kind != YVTOF_DECODE_GRAY) return -1;
        // Two correlation samples per pixel: the first two DCS frames.
        raw_needed = pixels * 4;
    } else if (format == 2) {
        if (kind != YVTOF_DECODE_DISTANCE && kind != YVTOF_DECODE_GRAY) return -1;
        // Eight bytes are four 16-bit samples per pixel: a 320 x 240 frame needs 614400 raw bytes
        // and 307200 bytes of output.
        raw_needed = pixels * 8;
    } else if (format == kCalibrationDataFormat) {
        yv_log(YV_INF, "[%s] Calibration data frame,size:%d\n", __func__, int(info->frame_size));
        return -1;
    } else {
        return -1;
    }
    if (uint64_t(out_bytes) < pixels * 4 || uint64_t(raw_len) < raw_needed) {
        yv_log(YV_ERR, "[%s] wrong data len: src=%d, dst=%d\n", __func__, raw_len, out_bytes);
        return -1;
    }
    // Comes after the length checks, so a buffer refused there does not change the engine's
    // read-out.
    if (!fit_read_out(e, info->width, info->height)) return -1;

    // The engine reads the frame through its record; never more bytes than were given.
    yvtof_frame_t frame{};
    // A copy, so that capping the size leaves the caller's frame information alone.
    frame.frame_info = *info;
    if (frame.frame_info.frame_size > uint32_t(raw_len)) frame.frame_info.frame_size = raw_len;
    frame.frame_data = const_cast<void *>(raw);
    pruSetImage(e, &frame);
    const bool undistort = d->len_en && format == 2;
    const bool lens_size = info->width == kUndistortWidth && info->height == kUndistortHeight;
    // Undistortion reads one image and writes another, so the decode goes to the scratch image
    // first and out receives the corrected one. In all other cases the values land in out
    // directly.
    float *dst = undistort && lens_size && d->len_map.ready ? d->lens_scratch : out;
    // Distances come as metres straight from the engine's last pass.
    const uint16_t *codes = nullptr;
    // For distances the engine fills dst itself and codes only shows that a result exists; for
    // gray values codes is the result, converted to float further down.
    const int n =
        kind == YVTOF_DECODE_DISTANCE
            ? apiGetDistanceMetres(e, &codes, dst, pixels, configGetModulationFrequency(e))
            : apiGetAmplitudeSorted(e, &codes);
    // The engine still points at the local frame record and the caller's raw data, so it is
    // detached before any return below, failed decodes included.
    pruClearImage(e);
    note_frame_frequency(drv, e);
    if (n < 0 || !codes) return -1;
    const size_t count = size_t(n) < pixels ? size_t(n) : size_t(pixels);

    // Given once per init, or a stream of an unsupported size would log it for each frame.
    if (undistort && !lens_size && !d->lens_size_warned) {
        d->lens_size_warned = true;
        yv_log(YV_WRN,
               "[%s] lens undistortion needs a %ux%u frame, got %ux%u: decoded without it\n",
               __func__, kUndistortWidth, kUndistortHeight, info->width, info->height);
    }
    if (kind != YVTOF_DECODE_DISTANCE)
        for (size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(codes[i]);
    if (dst != out) {
        // The fill value handed to the undistortion is 30 m for distances and 0 for gray values.
        const float fill = kind == YVTOF_DECODE_DISTANCE ? 30.0f : 0.0f;
        yv_calib_len_undistort(&d->len_map, out, int(pixels), d->lens_scratch, int(info->width),
                               int(info->height), fill);
        return static_cast<int>(pixels * 4);  // the undistortion fills the whole image
    }
    return static_cast<int>(count * 4);
}

// Scales the lens parameters to the frame, each axis by its own whole factor: 320 x 240 halves all
// four values, 160 x 60 divides cx and fx by 4, cy and fy by 8. Sizes that don't divide 640 x 480
// are refused. Only constants are read, so no lock is taken.
int epc_lens_param_get(yvtof_driver_t *drv, yvtof_lens_param_t *lens, int width, int height) {
    if (!drv_data(drv) || !lens) return 0;
    if (width <= 0 || height <= 0 || kLensWidth % width != 0 || kLensHeight % height != 0) {
        yv_log(YV_WRN, "[%s] lens param not match the frame size: lens: %dx%d, frame: %dx%d\n",
               __func__, kLensWidth, kLensHeight, width, height);
        return 0;
    }
    const int sx = kLensWidth / width;
    const int sy = kLensHeight / height;
    *lens = len_param_hx_20250;
    lens->cx = len_param_hx_20250.cx / sx;
    lens->cy = len_param_hx_20250.cy / sy;
    lens->fx = len_param_hx_20250.fx / sx;
    lens->fy = len_param_hx_20250.fy / sy;
    lens->width = width;
    lens->height = height;
    return 1;
}

int epc_use_case_get_count(yvtof_driver_t *) {
    return 0;
}

// Fills only the names whose pointers are set, and succeeds even if neither is. The lock keeps the
// engine still while its calibration names are read.
int epc_use_case_get_info(yvtof_driver_t *drv, yvtof_use_case_info_t *uc, int index) {
    epc_drv_data_t *d = drv_data(drv);
    if (!d || !uc) return 0;
    std::lock_guard lock(d->lock);
    if (uc->dist_images_name)
        calibrationGetDistanceImagesName(d->engine, uc->dist_images_name, index);
    if (uc->param_name) calibrationGetParamName(d->engine, uc->param_name, index);
    return 1;
}

// Only mode 2 does any work, setting up the engine's configuration again. Success is reported by
// handing b back unchanged.
int epc_calib_load(yvtof_driver_t *drv, void *, int b, int mode) {
    epc_drv_data_t *d = drv_data(drv);
    if (!d) return -1;
    if (mode == 2) {
        std::lock_guard lock(d->lock);
        configInit(d->engine, kImagerAddress);
    }
    return b;
}

// Runs the engine's calibration data file check and returns its result; the other arguments are
// ignored.
int epc_calib_save(yvtof_driver_t *drv, void *, int, int) {
    epc_drv_data_t *d = drv_data(drv);
    if (!d) return -1;
    std::lock_guard lock(d->lock);
    return calibrationDataFileCheck(d->engine, 1);
}

// Nothing is applied here: the answer just tells whether the driver has an engine.
int epc_calib_apply(yvtof_driver_t *drv) {
    return drv_data(drv) ? 1 : 0;
}

int epc_filter_enable(yvtof_driver_t *drv, int filter_id, void *arg, int arg_size) {
    epc_drv_data_t *d = drv_data(drv);
    if (!d) return 0;
    // Filters 1, 4 and 5 read their argument: 1, 4 and 2 bytes.
    const int needed = filter_id == 1 ? 1 : filter_id == 4 ? 4 : filter_id == 5 ? 2 : 0;
    if (needed && (!arg || arg_size < needed)) return 0;
    std::lock_guard lock(d->lock);
    switch (filter_id) {
        case 0:
            d->len_en = 1;
            break;
        case 1:
            d->calib_en = 1;
            d->calib_mode = *static_cast<const uint8_t *>(arg);
            // Unlike the other filters, mode 2 acts at once, setting up the configuration again
            // under the lock so that no decode runs meanwhile.
            if (d->calib_mode == 2) configInit(d->engine, kImagerAddress);
            break;
        case 4:
            d->amp_en = 1;
            // Copied bytewise, as the caller's argument need not be aligned for an int32_t.
            std::memcpy(&d->min_amp, arg, sizeof d->min_amp);
            break;
        case 5:
            d->sat_en = 1;
            std::memcpy(&d->sat_thr, arg, sizeof d->sat_thr);
            break;
        // Unknown ids change nothing yet count as success, as they do in epc_filter_disable.
        default:
            break;
    }
    return 1;
}

int epc_filter_disable(yvtof_driver_t *drv, int filter_id) {
    epc_drv_data_t *d = drv_data(drv);
    if (!d) return 0;
    std::lock_guard lock(d->lock);
    switch (filter_id) {
        case 0:
            d->len_en = 0;
            break;
        case 1:
            d->calib_en = 0;
            break;
        case 4:
            d->amp_en = 0;
            break;
        case 5:
            d->sat_en = 0;
            d->sat_thr = 0;
            break;
        default:
            break;
    }
    return 1;
}

// The read-out the engine is set up for: every DCS sample of it, two bytes each.
uint32_t epc_raw_frame_size(yvtof_driver_t *drv) {
    epc_drv_data_t *d = drv_data(drv);
    if (!d) return 0;
    std::lock_guard lock(d->lock);
    EpcEngine *e = d->engine;
    // For 120 rows per half, 2 halves, 320 columns and 4 DCS frames this is 307200 samples, hence
    // 614400 bytes.
    const long samples =
        long{pruGetNRowsPerHalf(e)} * pruGetNumberOfHalves(e) * pruGetNCols(e) * pruGetNDCS(e);
    // A size that is not positive, or whose doubling could pass INT32_MAX, is reported as 0.
    return samples > 0 && samples < long{INT32_MAX} / 2 ? uint32_t(samples * 2) : 0;
}

}  // namespace

// Makes the engine's own conversion available outside it, so both give the same metres: code 15000
// at 12000 kHz is half of 12.5 m, 6.25 m.
float epc_code_to_metres(uint16_t code, int modulation_khz) {
    return epc::calculationCodeMetres(code, modulation_khz);
}

// Filled by position: the entries must stay in the member order of yvtof_driver_op_t, and the null
// slot keeps the later ones in place. The E1 and E2 cameras share this table; part_type tells them
// apart at init.
const yvtof_driver_op_t g_yvtof_driver_op_epc = {
    epc_init,
    epc_uninit,
    epc_frame_get_info,
    epc_frame_decode,
    epc_lens_param_get,
    epc_use_case_get_count,
    epc_use_case_get_info,
    nullptr,  // reserved
    epc_calib_load,
    epc_calib_save,
    epc_calib_apply,
    epc_filter_enable,
    epc_filter_disable,
    epc_raw_frame_size,
};
