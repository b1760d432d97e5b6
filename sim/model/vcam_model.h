// Camera model of the virtual camera: answers setup packets on endpoint 0 and fills bulk-in
// buffers of endpoint 0x81, as a yvtof camera's firmware does. It knows nothing of libusb or
// of how it is reached (the in-process virtual bus, or a real USB stack).
//
// Threads: every method may be called from any thread; the model holds its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vcam_world.h"
#include "yvtof_vcam.h"

namespace vcam {

using Clock = std::chrono::steady_clock;
class Playback;

enum class CtrlOutcome {
    Ok,     // completed; `actual` data-stage bytes moved
    Stall,  // the camera refuses the request (STALL handshake)
    Hang,   // the camera never completes this transfer
};
struct CtrlResult {
    CtrlOutcome outcome = CtrlOutcome::Ok;
    size_t actual = 0;
};

enum class BulkOutcome {
    Data,    // `actual` bytes delivered, ending like a short packet
    NoData,  // nothing ready now; ask again at `next_due` (Clock::time_point::max(): never)
    Stall,   // endpoint halted until clear_halt
    Error,   // the transfer fails (bus error)
};
struct BulkResult {
    BulkOutcome outcome = BulkOutcome::NoData;
    size_t actual = 0;
    Clock::time_point next_due = Clock::time_point::max();
};

// Something the camera does to the bus: drop off and come back, or leave for good.
struct BusEvent {
    enum class Kind { None, Reenumerate, Unplug } kind = Kind::None;
    Clock::duration detach_after{};  // from now
    Clock::duration absent_for{};    // Reenumerate: how long it stays off the bus
};

class FlashStore;
class CalibStore;
// The camera's storage under its lock, for the test-facing storage calls (vcam_flash.h).
class StorageAccess {
  public:
    StorageAccess(std::mutex &mu, FlashStore &flash, CalibStore &calib)
        : lock_(mu), flash(flash), calib(calib) {}

  private:
    std::lock_guard<std::mutex> lock_;

  public:
    FlashStore &flash;
    CalibStore &calib;
};

// Defaults for a product (nullptr: "YV-T0-320"), and the "PRODUCT,key=value,..." parser.
void config_default(yvtof_vcam_config_t *cfg, const char *product);
bool config_parse(yvtof_vcam_config_t *cfg, const std::string &desc);
// The same, with the reason of a refusal in why (a scene file's name, line and reason).
bool config_parse(yvtof_vcam_config_t *cfg, const std::string &desc, std::string *why);
// The size of the grid a scene camera's world is rendered on (the frame of an OPT8241, the
// calibrated window of an epc imager), and the lens it is seen through.
void world_grid(const yvtof_vcam_config_t &cfg, int *width, int *height);
Lens config_lens(const yvtof_vcam_config_t &cfg);

class Camera {
  public:
    explicit Camera(const yvtof_vcam_config_t &cfg);
    ~Camera();
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;

    const yvtof_vcam_config_t &config() const;

    // A control transfer: setup is the 8-byte setup packet; data is its data stage
    // (wLength bytes: host data for OUT, filled by the camera for IN).
    CtrlResult control(const uint8_t setup[8], uint8_t *data, size_t len, Clock::time_point now);
    // A bulk-in transfer of up to len bytes on endpoint 0x81.
    BulkResult bulk_in(uint8_t *buf, size_t len, Clock::time_point now);
    void clear_halt(unsigned char endpoint);
    // The bus asks after every transfer whether the camera wants to leave the bus.
    BusEvent take_bus_event();
    // Called by the model whenever something changes that may let a waiting transfer
    // complete earlier (capture start, silence lifted, fault injected); set by the bus.
    void set_wakeup(std::function<void()> wake);

    // Test-facing controls and read-back (mirrors of the yvtof_vcam_ C calls).
    void set_scene(double distance, double amplitude, double tilt_x, double tilt_y);
    void set_fps(double fps);
    void set_silent(bool silent);
    bool inject(yvtof_vcam_fault_t fault, int arg, const char *text);
    uint32_t cmd_count(yvtof_vcam_cmd_kind_t kind) const;
    int last_payload(yvtof_vcam_cmd_kind_t kind, uint8_t *buf, int cap) const;
    bool get_reg(uint8_t target, uint32_t addr, uint32_t *value) const;
    bool set_reg(uint8_t target, uint32_t addr, uint32_t value);
    int get_param(uint8_t id, uint8_t *val, int cap) const;
    uint8_t dev_mode() const;
    uint16_t intg_time() const;
    uint32_t reset_count(uint32_t target) const;
    uint32_t frames_sent() const;
    bool is_streaming() const;
    bool expected_codes(int x, int y, uint16_t *amplitude, uint16_t *phase) const;
    // Temperature readings of the stream headers (epc: they also drift the distances).
    void set_temperatures(const int16_t temps[4]);
    // epc: true distance (metres) and amplitude of pixel (x, y) of the image decoded from
    // the frames now being sent.
    bool expected_epc(int x, int y, double *metres, double *amplitude) const;
    // Scene cameras. A built-in scene or scene file (as_text false) or the text of a scene
    // becomes the camera's world from the next frame on; false with the reason, and the
    // world stays as it was.
    bool set_world(const std::string &scene, bool as_text, std::string *why);
    // The lens of a scene camera at its frame size; false for a camera without world.
    bool lens(yvtof_vcam_lens_t *lens) const;
    // Truth of the frame whose counter is `frame` (-1: the frame last built) per pixel of the
    // image the host decodes: each array may be null, points take three floats a pixel.
    // Returns width x height (with the size), 0 without world or when `pixels` is too small.
    int truth(int64_t frame, float *distance, float *amplitude, float *points, int32_t *objects,
              int pixels, int *width, int *height) const;
    // Flash store and calibration bundle, held under the camera's lock.
    StorageAccess storage() const;

    // Makes this a recorded camera: the recording's answers and stream replace the model's
    // own (set before the camera is plugged in).
    void set_playback(std::unique_ptr<Playback> playback);
    uint64_t playback_transfers() const;

    // Signature check of a T0 frame (see yvtof_vcam_frame_check).
    static bool frame_check(const void *frame, size_t len, uint32_t *counter);

  private:
    struct Impl;
    Impl *impl_;
};

}  // namespace vcam
