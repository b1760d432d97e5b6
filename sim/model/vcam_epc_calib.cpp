// Calibration truth of a virtual epc camera and its calibration set.
#include "vcam_epc_calib.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "vcam_scene.h"
#include "yv_le.h"

namespace vcam {

namespace {

// Half the speed of light, metres per second, as the host engine uses it by default.
constexpr double kSpeedOfLightDiv2 = 149896229.0;
// Distance codes of one turn of phase.
constexpr double kCodesPerTurn = 30000.0;
// Distance the host reports for a code: code x 12.5 m / 30000.
constexpr double kMetresPerCode = 12.5 / 30000.0;
// Temperature drift of the measured distance, millimetres per unit of the temperature
// reading (the coefficients the host engine compensates with by default).
constexpr double kDriftMmPerUnit660 = 1.7;
constexpr double kDriftMmPerUnit635 = 1.56131;

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
// Uniform in [-1, 1) from a seed and a salt.
double unit(uint64_t seed, uint64_t salt) {
    return static_cast<double>(mix(seed ^ mix(salt)) >> 11) / 4503599627370496.0 - 1.0;
}

std::string file_name(bool epc635, const char *kind, uint16_t wafer, uint16_t chip) {
    char name[64];
    std::snprintf(name, sizeof name, "epc%s_%s_W%03u_C%03u_10.bin", epc635 ? "635" : "660", kind,
                  static_cast<unsigned>(wafer), static_cast<unsigned>(chip));
    return name;
}

}  // namespace

EpcChip epc_chip(const yvtof_vcam_config_t &cfg) {
    char product[sizeof cfg.product + 1] = {};
    std::memcpy(product, cfg.product, sizeof cfg.product);
    EpcChip c;
    if (std::strstr(product, "635")) {
        // epc635: 160 x 60 pixels, columns 4..163 and rows 6..35 of each half.
        c.epc635 = true;
        c.cal_width = 160;
        c.cal_rows_per_half = 30;
        c.field_x_max = 163;
        c.field_y_max = 35;
    }
    return c;
}

EpcTruth::EpcTruth(const yvtof_vcam_config_t &cfg)
    : chip_(epc_chip(cfg)), wafer_(cfg.wafer), chip_id_(cfg.chip) {
    seed_ = mix((static_cast<uint64_t>(cfg.wafer) << 17) ^ (static_cast<uint64_t>(cfg.chip) << 1) ^
                (chip_.epc635 ? 1u : 0u));
    offset_drnu_ = 8364 + static_cast<int32_t>(std::lround(150 * unit(seed_, 1)));
    temp_cal_ = 350 + static_cast<int32_t>(std::lround(12 * unit(seed_, 2)));
    step_cal_mm_ = 298.2 + std::round(40 * unit(seed_, 3)) / 10.0;
    cyc_amp_m_ = 0.018 + 0.006 * unit(seed_, 4);
    cyc_phase_ = std::numbers::pi * unit(seed_, 5);
    grad_x_m_ = 0.010 * unit(seed_, 6);
    grad_y_m_ = 0.010 * unit(seed_, 7);
    offset_m_ = 0.015 * unit(seed_, 8);
}

double EpcTruth::pixel_offset_m(int X, int Y) const {
    const double w = chip_.cal_width / 2.0, h = chip_.cal_rows_per_half;
    const uint64_t salt =
        0x100000000ull + static_cast<uint64_t>(X + 16) * 4096u + static_cast<uint64_t>(Y + 16);
    return offset_m_ + grad_x_m_ * (X - w) / w + grad_y_m_ * (Y - h) / h +
           0.012 * unit(seed_, salt);
}

double EpcTruth::raw_code(int X, int Y, double d, double f_khz, double temp) const {
    const double range_m = kSpeedOfLightDiv2 / (f_khz * 1000.0);
    const double drift_mm = (chip_.epc635 ? kDriftMmPerUnit635 : kDriftMmPerUnit660);
    const double measured = d + pixel_offset_m(X, Y) +
                            cyc_amp_m_ * std::sin(8 * std::numbers::pi * d / range_m + cyc_phase_) +
                            drift_mm / 1000.0 * (temp - temp_cal_);
    const double code = measured / range_m * kCodesPerTurn + kEpcPhaseOffsetCodes;
    return code - kCodesPerTurn * std::floor(code / kCodesPerTurn);
}

double EpcTruth::step_distance(int k) const {
    // The host takes one step as stepCalMM x 30000 / rangeMM codes (rangeMM truncated to
    // whole millimetres) and adds 29.5 cm (885000 / maxDistanceCM, truncated) as offset.
    const double range_mm = std::trunc(kSpeedOfLightDiv2 / kEpcCalFreqKhz);
    const double range_cm = std::trunc(kSpeedOfLightDiv2 / (10 * kEpcCalFreqKhz));
    const double step_codes = step_cal_mm_ * kCodesPerTurn / range_mm;
    const double offset_codes = std::trunc(885000.0 / range_cm);
    return (step_codes * k + offset_codes) * kMetresPerCode;
}

std::vector<uint8_t> EpcTruth::distance_images() const {
    const int w = chip_.cal_width, h = 2 * chip_.cal_rows_per_half;
    std::vector<uint8_t> out(static_cast<size_t>(kEpcCalSteps) * w * h * 2);
    size_t at = 0;
    for (int k = 0; k < kEpcCalSteps; ++k) {
        const double d = step_distance(k);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const long code = std::lround(raw_code(x, y, d, kEpcCalFreqKhz, temp_cal_));
                out[at++] = static_cast<uint8_t>(code & 0xFF);
                out[at++] = static_cast<uint8_t>(code >> 8);
            }
        }
    }
    return out;
}

std::vector<uint8_t> EpcTruth::param_record() const {
    std::vector<uint8_t> rec(16);
    yv_put_le32(rec.data(), static_cast<uint32_t>(offset_drnu_));
    yv_put_le32(rec.data() + 4, static_cast<uint32_t>(temp_cal_));
    uint64_t bits;
    static_assert(sizeof bits == sizeof step_cal_mm_);
    std::memcpy(&bits, &step_cal_mm_, sizeof bits);
    for (int i = 0; i < 8; ++i) rec[8 + i] = static_cast<uint8_t>(bits >> (8 * i));
    return rec;
}

std::string EpcTruth::param_name() const {
    return file_name(chip_.epc635, "drnu_param", wafer_, chip_id_);
}

std::string EpcTruth::images_name() const {
    return file_name(chip_.epc635, "images_drnu", wafer_, chip_id_);
}

std::vector<CalibFile> epc_calibration_set(const yvtof_vcam_config_t &cfg) {
    const EpcTruth truth(cfg);
    std::vector<CalibFile> files;
    files.push_back({truth.param_name(), truth.param_record()});
    files.push_back({truth.images_name(), truth.distance_images()});
    return files;
}

std::vector<uint8_t> epc_calibration_combined(const yvtof_vcam_config_t &cfg) {
    const EpcTruth truth(cfg);
    std::vector<uint8_t> out = truth.param_record();
    const std::vector<uint8_t> images = truth.distance_images();
    out.insert(out.end(), images.begin(), images.end());
    return out;
}

int epc_calibration_write(const yvtof_vcam_config_t &cfg, const std::string &dir) {
    if (frame_geometry(cfg).chip != Chip::Epc || dir.empty()) return -1;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    int written = 0;
    for (const CalibFile &f : epc_calibration_set(cfg)) {
        const std::string path = dir + "/" + f.name;
        std::FILE *fp = std::fopen(path.c_str(), "wb");
        if (!fp) return -1;
        const bool ok = std::fwrite(f.bytes.data(), 1, f.bytes.size(), fp) == f.bytes.size();
        if (std::fclose(fp) != 0 || !ok) return -1;
        ++written;
    }
    return written;
}

}  // namespace vcam
