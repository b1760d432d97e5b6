// Calibration truth of a virtual epc camera and the calibration set that undoes it.
//
// Every camera (seeded by its wafer and chip) measures a distance with its own errors: a
// per-pixel offset, a smooth cyclic non-linearity of the response and a drift with the
// imager temperature, on top of the phase offset of its electronics. The calibration set
// written here is the inverse of that truth in the host engine's file formats: a DRNU
// parameter record and a stack of reference distance images (the raw code each pixel gives
// at each calibration step, at the calibration temperature), so that the engine's
// corrections bring a decoded distance back to the scene's.
//
// Pure functions of the configuration; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "yvtof_vcam.h"

namespace vcam {

struct CalibFile {
    std::string name;
    std::vector<uint8_t> bytes;
};

// The files of the camera's calibration set: the DRNU parameter record and the reference
// distance images of the 10 MHz frequency set, named after the sensor's wafer and chip.
std::vector<CalibFile> epc_calibration_set(const yvtof_vcam_config_t &cfg);
// The combined calibration file "calib_and_param.bin": the parameter record followed by the
// reference distance images, as a camera stores it in its calibration bundle.
std::vector<uint8_t> epc_calibration_combined(const yvtof_vcam_config_t &cfg);

// Writes the calibration set into dir (created when missing). Returns the number of files
// written, -1 when a file cannot be written or the camera is not an epc camera.
int epc_calibration_write(const yvtof_vcam_config_t &cfg, const std::string &dir);

// Imager kinds the virtual camera models: their pixel field and calibrated window.
struct EpcChip {
    bool epc635 = false;
    int cal_width = 320;          // columns of the calibrated window (sensor columns 4..)
    int cal_rows_per_half = 120;  // rows of one half in the calibrated window (rows 6..)
    int field_x_max = 327;        // last sensor column that exists
    int field_y_max = 125;        // last row of a half that exists
};
EpcChip epc_chip(const yvtof_vcam_config_t &cfg);

// Modulation frequency at which the calibration set was measured, kHz.
constexpr double kEpcCalFreqKhz = 12000.0;
// Reference distance images in a calibration set.
constexpr int kEpcCalSteps = 25;
// Phase offset of the camera's electronics, in distance codes (30000 a turn).
constexpr double kEpcPhaseOffsetCodes = 6600.0;

// The measuring errors of one camera.
class EpcTruth {
  public:
    explicit EpcTruth(const yvtof_vcam_config_t &cfg);

    // Raw distance code 0..29999 (fractional) that sensor pixel (X, Y) of the calibrated
    // window's coordinates reports for a target at d metres, at modulation frequency f_khz,
    // with the mean imager temperature reading temp.
    double raw_code(int X, int Y, double d, double f_khz, double temp) const;

    int32_t offset_drnu() const { return offset_drnu_; }
    int32_t temp_cal() const { return temp_cal_; }
    double step_cal_mm() const { return step_cal_mm_; }
    const EpcChip &chip() const { return chip_; }
    uint16_t wafer() const { return wafer_; }
    uint16_t chip_id() const { return chip_id_; }

    // Scene distance of calibration step k: the distance the host reports for a pixel whose
    // raw code equals that of reference image k.
    double step_distance(int k) const;

    // The reference distance images (kEpcCalSteps images of the calibrated window,
    // row-major, 16-bit little-endian) and the 16-byte parameter record.
    std::vector<uint8_t> distance_images() const;
    std::vector<uint8_t> param_record() const;
    // "epc660_drnu_param_W001_C002_10.bin" and "epc660_images_drnu_W001_C002_10.bin".
    std::string param_name() const;
    std::string images_name() const;

  private:
    double pixel_offset_m(int X, int Y) const;

    EpcChip chip_;
    uint16_t wafer_ = 0, chip_id_ = 0;
    uint64_t seed_ = 0;
    int32_t offset_drnu_ = 0;
    int32_t temp_cal_ = 0;
    double step_cal_mm_ = 0;
    double cyc_amp_m_ = 0, cyc_phase_ = 0;  // cyclic error: amplitude and phase
    double grad_x_m_ = 0, grad_y_m_ = 0;    // smooth part of the offset across the field
    double offset_m_ = 0;                   // common offset
};

}  // namespace vcam
