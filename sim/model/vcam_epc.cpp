// Rendering of a virtual epc imager's frames.
#include "vcam_epc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace vcam {

namespace {

// Lens of the camera module for its 640 x 480 reference size; the imager sees it scaled to
// its calibrated window.
constexpr double kLensCx = 324.00744, kLensCy = 220.10985;
constexpr double kLensFx = 638.66337, kLensFy = 638.51692;
constexpr double kLensWidth = 640, kLensHeight = 480;

// Calibrated window: sensor column 4 and row 6 of each half are its first.
constexpr int kCalX0 = 4;
constexpr int kCalY0 = 6;

// Plane scenes: a ray that meets the plane this flat (or behind the camera) sees nothing
// within range.
constexpr double kGrazing = 0.02;
constexpr double kFarAway = 100.0;
// Half the speed of light, metres per second.
constexpr double kSpeedOfLightDiv2M = 149896229.0;

uint16_t clip_sample(double v) {
    return static_cast<uint16_t>(std::clamp(std::lround(v), 0l, 4095l));
}

}  // namespace

double epc_modulation_khz(const std::array<uint8_t, 256> &regs) {
    const unsigned mul = regs[kEpcRegClockMul] & 0x1F;
    const unsigned shift = (regs[kEpcRegClockShift] >> 4) & 0x3;
    const double clock = static_cast<double>(((mul + 1) * 4000u) >> shift);
    return clock / (4.0 * (regs[kEpcRegModDivider] + 1.0));
}

EpcImager::EpcImager(const yvtof_vcam_config_t &cfg)
    : truth_(cfg),
      chip_(truth_.chip()),
      format_(cfg.format),
      forced_width_(cfg.width),
      forced_height_(cfg.height),
      plane_(cfg.plane != 0) {
    const double sx = kLensWidth / chip_.cal_width;
    const double sy = kLensHeight / (2.0 * chip_.cal_rows_per_half);
    cx_ = kLensCx / sx;
    cy_ = kLensCy / sy;
    fx_ = kLensFx / sx;
    fy_ = kLensFy / sy;
}

EpcImager::Window EpcImager::window(const EpcState &s) const {
    if (forced_width_ && forced_height_) {
        const int halves = forced_height_ % 2 == 0 ? 2 : 1;
        return Window{kCalX0, forced_width_, kCalY0, forced_height_ / halves, halves, false};
    }
    const int tlx = s.regs[kEpcRegRoi] << 8 | s.regs[kEpcRegRoi + 1];
    const int brx = s.regs[kEpcRegRoi + 2] << 8 | s.regs[kEpcRegRoi + 3];
    const int tly = s.regs[kEpcRegRoi + 4];
    const int bry = s.regs[kEpcRegRoi + 5];
    // The window is what the region of interest covers of the pixel field; a region that
    // covers nothing reads out the calibrated window.
    const int field_x0 = chip_.epc635 ? kCalX0 : 0, field_y0 = chip_.epc635 ? kCalY0 : 0;
    const int x0 = std::max(tlx, field_x0), x1 = std::min(brx, chip_.field_x_max);
    const int y0 = std::max(tly, field_y0), y1 = std::min(bry, chip_.field_y_max);
    if (x1 < x0 || y1 < y0)
        return Window{kCalX0, chip_.cal_width, kCalY0, chip_.cal_rows_per_half, 2, true};
    return Window{x0, x1 - x0 + 1, y0, y1 - y0 + 1, 2, true};
}

FrameGeometry EpcImager::geometry(const EpcState &s) const {
    const Window w = window(s);
    FrameGeometry g;
    g.chip = Chip::Epc;
    g.format = format_;
    g.width = static_cast<uint16_t>(w.width);
    g.height = static_cast<uint16_t>(w.rows * w.halves);
    const unsigned dcs = format_ == 0 ? 2 : kEpcSamplesPerPixel;
    g.frame_size = static_cast<uint32_t>(g.width) * g.height * 2 * dcs;
    return g;
}

void EpcImager::sensor_xy(const Window &w, int x, int r, int *X, int *Y) const {
    if (!w.windowed) {
        *X = x;
        *Y = r;
        return;
    }
    *X = w.x0 + x - kCalX0;
    // Rows of the upper half run upward from the sensor's middle, those of the lower half
    // downward; read-out line l of a half is row y0 + l of that half.
    const int half_rows = chip_.cal_rows_per_half;
    if (r < w.rows) {
        const int line = w.rows - 1 - r;
        *Y = half_rows - 1 - (w.y0 + line - kCalY0);
    } else {
        const int line = r - w.rows;
        *Y = half_rows + (w.y0 + line - kCalY0);
    }
}

double EpcImager::scene_distance(const Scene &scene, int X, int Y) const {
    if (!plane_) return scene.distance + scene.tilt_x * X + scene.tilt_y * Y;
    // A flat plane z = distance + tilt_x * x + tilt_y * y (metres), seen along the rays of
    // the camera model the host's point clouds use: a pixel's horizontal angle sets x and z,
    // its vertical angle y.
    const double u = X - cx_, t = Y - cy_;
    const double ru = std::sqrt(fx_ * fx_ + u * u), rt = std::sqrt(fy_ * fy_ + t * t);
    const double along = fx_ / ru - scene.tilt_x * (u / ru) - scene.tilt_y * (t / rt);
    if (along < kGrazing) return kFarAway;
    return scene.distance / along;
}

double EpcImager::range_m(const EpcState &s) {
    return kSpeedOfLightDiv2M / (epc_modulation_khz(s.regs) * 1000.0);
}

size_t EpcImager::grid_index(int X, int Y) const {
    const int x = std::clamp(X, 0, chip_.cal_width - 1);
    const int y = std::clamp(Y, 0, 2 * chip_.cal_rows_per_half - 1);
    return static_cast<size_t>(y) * chip_.cal_width + x;
}

bool EpcImager::expected_world(WorldFrames &world, const EpcState &s, uint64_t frame, double fps,
                               int x, int y, PixelTruth *truth) const {
    const Window w = window(s);
    const FrameGeometry g = geometry(s);
    if (x < 0 || y < 0 || x >= g.width || y >= g.height) return false;
    int X, Y;
    sensor_xy(w, x, y, &X, &Y);
    const size_t i = grid_index(X, Y);
    const int gw = chip_.cal_width;
    *truth = world.truth(frame, fps, static_cast<int>(i % gw), static_cast<int>(i / gw), range_m(s),
                         light_gain(s));
    return true;
}

void EpcImager::render(const Scene &scene, const EpcState &s, std::vector<uint16_t> &words,
                       WorldFrames *world, uint64_t frame, double fps) const {
    const Window w = window(s);
    const FrameGeometry g = geometry(s);
    const int width = g.width, height = g.height;
    const size_t plane = static_cast<size_t>(width) * height;
    const unsigned dcs = format_ == 0 ? 2 : kEpcSamplesPerPixel;
    words.assign(plane * dcs, 0);

    const double f_khz = epc_modulation_khz(s.regs);
    // The reading the drift follows: an epc660's four sensors on average, an epc635's first.
    const double temp =
        chip_.epc635 ? s.temps[0] : (s.temps[0] + s.temps[1] + s.temps[2] + s.temps[3]) / 4.0;
    const double amp = scene.amplitude * kEpcAmplitudePerTime * s.intg_time;
    if (world) return render_world(*world, s, words, frame, fps);
    for (int r = 0; r < height; ++r) {
        // Raw position of image row r: read-out line l holds the upper half's row, then the
        // lower half's (a single half reads out from the bottom row up).
        size_t raw_row;
        if (w.halves == 2)
            raw_row = r < w.rows ? static_cast<size_t>(w.rows - 1 - r) * 2 * width
                                 : static_cast<size_t>(r - w.rows) * 2 * width + width;
        else
            raw_row = static_cast<size_t>(height - 1 - r) * width;
        for (int x = 0; x < width; ++x) {
            int X, Y;
            sensor_xy(w, x, r, &X, &Y);
            const size_t at = raw_row + x;
            const double code = truth_.raw_code(X, Y, scene_distance(scene, X, Y), f_khz, temp);
            // The host's distance code is the phase plus half a turn: phase 0 reads 15000.
            const double theta = 2 * std::numbers::pi * (code / 30000.0 + 0.5);
            const double c = amp * std::cos(theta), sn = amp * std::sin(theta);
            words[at] = clip_sample(kEpcSampleBase - c);
            words[plane + at] = clip_sample(kEpcSampleBase - sn);
            if (dcs == 4) {
                words[2 * plane + at] = clip_sample(kEpcSampleBase + c);
                words[3 * plane + at] = clip_sample(kEpcSampleBase + sn);
            }
        }
    }
}

void EpcImager::render_world(WorldFrames &world, const EpcState &s, std::vector<uint16_t> &words,
                             uint64_t frame, double fps) const {
    const Window w = window(s);
    const FrameGeometry g = geometry(s);
    const int width = g.width, height = g.height;
    const size_t plane = static_cast<size_t>(width) * height;
    const unsigned dcs = format_ == 0 ? 2 : kEpcSamplesPerPixel;
    words.resize(plane * dcs);
    WorldFrames::Samples &cache = world.samples();
    // The noise-free samples hold while the state does (and, in a still scene, the returns).
    std::vector<uint8_t> key(sizeof s + sizeof frame);
    std::memcpy(key.data(), &s, sizeof s);
    if (world.moving()) std::memcpy(key.data() + sizeof s, &frame, sizeof frame);
    if (cache.key != key || cache.mean.size() != plane * 4) {
        const std::vector<PixelReturns> &ret = world.returns(frame, fps);
        const double f_khz = epc_modulation_khz(s.regs);
        const double temp = (s.temps[0] + s.temps[1] + s.temps[2] + s.temps[3]) / 4.0;
        const double range = range_m(s), gain = light_gain(s);
        const double ambient_gain = kAmbientGain * s.intg_time;
        cache.mean.assign(plane * 4, 0.0f);
        cache.sigma.assign(plane, 0.0f);
        for (int r = 0; r < height; ++r) {
            const size_t raw_row =
                w.halves == 2 ? (r < w.rows ? static_cast<size_t>(w.rows - 1 - r) * 2 * width
                                            : static_cast<size_t>(r - w.rows) * 2 * width + width)
                              : static_cast<size_t>(height - 1 - r) * width;
            for (int x = 0; x < width; ++x) {
                int X, Y;
                sensor_xy(w, x, r, &X, &Y);
                const PixelReturns &p = ret[grid_index(X, Y)];
                const Combined comb = combine(p, range);
                const double amp = comb.amplitude * gain;
                const double ambient = p.ambient * ambient_gain;
                double c = 0, sn = 0;
                if (amp > 0) {
                    // The camera's own errors apply to the phase it measures, mixed pixels
                    // included.
                    const double code = truth_.raw_code(X, Y, comb.distance, f_khz, temp);
                    const double theta = 2 * std::numbers::pi * (code / 30000.0 + 0.5);
                    c = amp * std::cos(theta);
                    sn = amp * std::sin(theta);
                }
                const double base = kEpcSampleBase + ambient;
                const size_t at = raw_row + x;
                float *m = &cache.mean[4 * at];
                m[0] = static_cast<float>(base - c);
                m[1] = static_cast<float>(base - sn);
                m[2] = static_cast<float>(base + c);
                m[3] = static_cast<float>(base + sn);
                cache.sigma[at] = static_cast<float>(world.sample_sigma(amp, ambient));
            }
        }
        cache.key = key;
    }
    const bool noisy = world.noise() > 0;
    for (size_t at = 0; at < plane; ++at) {
        const float *m = &cache.mean[4 * at];
        float g[4] = {};
        if (noisy) world.gauss4(frame, at, g);
        for (unsigned k = 0; k < dcs; ++k) {
            const float v = m[k] + cache.sigma[at] * g[k];
            words[k * plane + at] = static_cast<uint16_t>(std::clamp(std::lround(v), 0l, 4095l));
        }
    }
}

bool EpcImager::expected(const Scene &scene, const EpcState &s, int x, int y, double *metres,
                         double *amplitude) const {
    const Window w = window(s);
    const FrameGeometry g = geometry(s);
    if (x < 0 || y < 0 || x >= g.width || y >= g.height) return false;
    int X, Y;
    sensor_xy(w, x, y, &X, &Y);
    if (metres) *metres = scene_distance(scene, X, Y);
    if (amplitude) *amplitude = scene.amplitude * kEpcAmplitudePerTime * s.intg_time;
    return true;
}

}  // namespace vcam
