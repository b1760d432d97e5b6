// The imager of a virtual epc camera (epc660 for E1, epc635 for products naming "635"):
// what its registers and the integration time make of the scene. It renders differential
// correlation samples (DCS) in the imager's read-out order, at the modulation frequency that
// the clock registers and the divider set, over the read-out window that the region-of-
// interest registers set, with an amplitude that grows with the integration time and
// samples that clip at the 12-bit ADC's limits; the distances it measures carry the camera's
// calibration truth (vcam_epc_calib.h).
//
// Not thread-safe: the camera's lock guards it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "vcam_epc_calib.h"
#include "vcam_render.h"
#include "vcam_scene.h"
#include "yvtof_vcam.h"

namespace vcam {

// Imager registers (register target 1) the camera acts on.
constexpr uint32_t kEpcRegClockShift = 0x81;  // bits 4..5
constexpr uint32_t kEpcRegClockMul = 0x82;    // bits 0..4
constexpr uint32_t kEpcRegModDivider = 0x85;  // modulation clock divider code
constexpr uint32_t kEpcRegRoi = 0x96;         // 0x96..0x9B: tlX hi/lo, brX hi/lo, tlY, brY

// Mid-scale of the ADC: the samples' level without modulated light.
constexpr double kEpcSampleBase = 2048.0;
// Amplitude code per unit of scene amplitude and per integration time unit.
constexpr double kEpcAmplitudePerTime = 4096.0 / 1000.0;

// What the host has set that changes the frames.
struct EpcState {
    std::array<uint8_t, 256> regs{};  // the imager register file
    uint16_t intg_time = 700;
    std::array<int16_t, 4> temps{};
    bool operator==(const EpcState &) const = default;
};

// Modulation frequency in kHz that the clock registers and the divider select.
double epc_modulation_khz(const std::array<uint8_t, 256> &regs);

class EpcImager {
  public:
    explicit EpcImager(const yvtof_vcam_config_t &cfg);

    // Frame geometry under a state (the read-out window, or the configured size).
    FrameGeometry geometry(const EpcState &s) const;
    // 16-bit samples of one frame (12 significant bits) in read-out order: of the scene, or
    // of frame `frame` of the world when there is one.
    void render(const Scene &scene, const EpcState &s, std::vector<uint16_t> &words,
                WorldFrames *world = nullptr, uint64_t frame = 0, double fps = 0) const;
    // True distance (metres) and amplitude (amplitude code before clipping) of pixel (x, y)
    // of the image the host decodes from a frame; false outside the frame.
    bool expected(const Scene &scene, const EpcState &s, int x, int y, double *metres,
                  double *amplitude) const;
    // The same of a world's frame, with the point and the object hit.
    bool expected_world(WorldFrames &world, const EpcState &s, uint64_t frame, double fps, int x,
                        int y, PixelTruth *truth) const;
    // The light gain (amplitude code per unit of reflect x cos / d^2) under a state.
    static double light_gain(const EpcState &s) { return kLightGain * s.intg_time; }
    // Unambiguous range (metres) under a state.
    static double range_m(const EpcState &s);
    // Size of the world's grid: the calibrated window.
    int grid_width() const { return chip_.cal_width; }
    int grid_height() const { return 2 * chip_.cal_rows_per_half; }

    const EpcTruth &truth() const { return truth_; }

  private:
    struct Window {
        int x0, width;  // first sensor column, columns
        int y0, rows;   // first row of a half, rows per half
        int halves;
        bool windowed;  // false: the configured frame size, pixels taken one to one
    };
    Window window(const EpcState &s) const;
    // Sensor position (calibrated-window coordinates) of image pixel (x, r).
    void sensor_xy(const Window &w, int x, int r, int *X, int *Y) const;
    double scene_distance(const Scene &scene, int X, int Y) const;
    void render_world(WorldFrames &world, const EpcState &s, std::vector<uint16_t> &words,
                      uint64_t frame, double fps) const;
    // Grid index of sensor position (X, Y), clamped to the calibrated window.
    size_t grid_index(int X, int Y) const;

    EpcTruth truth_;
    EpcChip chip_;
    uint16_t format_;
    uint16_t forced_width_, forced_height_;
    bool plane_;
    double cx_, cy_, fx_, fy_;  // lens of the calibrated window
};

}  // namespace vcam
