/*
 * Turns a raw frame into distance and gray images, colours them, builds the point cloud with index
 * maps both ways, and measures frame rate, losses and jitter. convert_frame has to come first
 * because it sets the sizes and the float images; colour_frame and build_point_cloud then read
 * those, in either order, and colour_frame can be repeated alone for new display settings.
 * FrameCounter and FrameTiming carry state from frame to frame without a lock, so callers must
 * keep each to one thread at a time.
 */
#include "frame_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace yvview {
namespace {

constexpr float kOpt8241Focal = 319.33f;  // pixels, at 320 columns

// The length is bounded by the field, so a product string that fills the array without a
// terminating zero is not read past its end.
bool is_opt8241(const yvtof_dev_t &dev) {
    const std::string product(dev.product, strnlen(dev.product, sizeof dev.product));
    return product.find("-T0-") != std::string::npos;
}

}  // namespace

std::string convert_frame(yvtof_dev_t *dev, const void *raw, const yvtof_frame_info_t &info,
                          FrameImages *out) {
    const size_t pixels = size_t(info.width) * info.height;
    // The upper limit, 16777216 pixels, also keeps the int casts of the pixel count and of four
    // values per pixel in range.
    if (pixels == 0 || pixels > (1u << 24)) return "frame of unexpected size";
    out->width = info.width;
    out->height = info.height;
    out->frame_idx = info.frame_idx;
    out->distance.assign(pixels, 0.0f);
    out->gray.assign(pixels, 0.0f);
    const int n_dist = yvtof_frame_get_distance(dev, out->distance.data(), int(pixels), raw,
                                                int(info.frame_size), &info);
    const int n_gray =
        yvtof_frame_get_gray(dev, out->gray.data(), int(pixels), raw, int(info.frame_size), &info);
    // By now out already has its new sizes and perhaps one good image, so the caller must test the
    // returned string before using it.
    if (n_dist <= 0 || n_gray <= 0) return "the driver could not convert the frame";
    return {};
}

void colour_frame(const DisplaySettings &s, FrameImages *img) {
    const size_t pixels = img->distance.size();
    img->colours = s;
    img->depth_rgba.assign(pixels * 4, 0);
    yvtof_cmap_float(img->depth_rgba.data(), int(img->depth_rgba.size()), img->distance.data(),
                     int(pixels), YVTOF_CMAP_RGBX, s.range_min, s.range_max);
    for (size_t i = 0; i < pixels; ++i) img->depth_rgba[i * 4 + 3] = 255;

    img->gray_white = s.gray_max;
    if (s.gray_auto) {
        // auto_gray_max returns 0 when no pixel qualifies; the fixed gray_max then stays in force.
        if (const float g = auto_gray_max(img->gray, img->distance); g > 0) img->gray_white = g;
    }
    img->gray_rgba.assign(img->gray.size() * 4, 255);
    const float gray_max = img->gray_white;
    const float scale = gray_max > 0 ? 255.0f / gray_max : 0.0f;
    for (size_t i = 0; i < img->gray.size(); ++i) {
        const float g = img->gray[i];
        // A NaN would pass through clamp, and converting it to an integer is undefined, so
        // non-finite values become black first. With white at 0.5 the scale is 510, and a gray of
        // 0.25 gives 127.
        const uint8_t v = std::isfinite(g) ? uint8_t(std::clamp(g * scale, 0.0f, 255.0f)) : 0;
        img->gray_rgba[i * 4] = img->gray_rgba[i * 4 + 1] = img->gray_rgba[i * 4 + 2] = v;
    }

    img->legend_rgba = make_legend(s.range_min, s.range_max);
}

std::vector<uint8_t> make_legend(float range_min, float range_max) {
    // From the far end at the top to the near end at the bottom, one value per step taken at
    // the middle of the step.
    std::vector<float> ramp(kLegendSteps);
    const float span = range_max - range_min;
    // For 0 to 5 m a step is about 0.0195 m, so the first entry is about 4.990 and the last about
    // 0.010.
    for (int i = 0; i < kLegendSteps; ++i)
        ramp[size_t(i)] = range_max - span * (float(i) + 0.5f) / float(kLegendSteps);
    std::vector<uint8_t> rgba(size_t(kLegendSteps) * 4, 255);
    yvtof_cmap_float(rgba.data(), int(rgba.size()), ramp.data(), kLegendSteps, YVTOF_CMAP_RGBX,
                     range_min, range_max);
    for (int i = 0; i < kLegendSteps; ++i) rgba[size_t(i) * 4 + 3] = 255;
    return rgba;
}

std::vector<float> legend_ticks(float lo, float hi, int max_ticks) {
    std::vector<float> ticks;
    // Written as a negation so that a NaN end also returns no ticks.
    if (!(hi > lo) || max_ticks < 2) return ticks;
    const double span = double(hi) - double(lo);
    // Starts at a tenth of the span's power of ten and takes the first step that fits. For 0 to 5
    // m and 6 ticks it starts at 0.1; steps 0.1, 0.2, 0.25 and 0.5 give 51, 26, 21 and 11 ticks,
    // then 1 gives 6 and is taken.
    double step = std::pow(10.0, std::floor(std::log10(span)) - 1);
    static const double factors[] = {1, 2, 2.5, 5};
    for (int decade = 0; decade < 4; ++decade, step *= 10) {
        for (double f : factors) {
            const double s = step * f;
            // A tolerance of a ten-thousandth step: float ends like 0.3f count as round.
            const double first = std::ceil(double(lo) / s - 1e-4) * s;
            const int count = int(std::floor((double(hi) - first) / s + 1e-4)) + 1;
            if (count <= max_ticks) {
                // Each tick is multiplied out from the first, so rounding errors do not add up
                // along the axis.
                for (int i = 0; i < count; ++i) ticks.push_back(float(first + i * s));
                return ticks;
            }
        }
    }
    return ticks;
}

std::string tick_label(float value, float step) {
    // The fewest decimals that show the step whole: 1 -> 0, 0.5 -> 1, 0.25 -> 2.
    int decimals = 0;
    double scaled = std::fabs(double(step));
    while (decimals < 3 && std::fabs(scaled - std::round(scaled)) > 1e-3) {
        scaled *= 10;
        ++decimals;
    }
    char buf[32];
    // Adding 0.0 turns a negative zero into a plain one, which would otherwise print with a minus
    // sign.
    std::snprintf(buf, sizeof buf, "%.*f m", decimals, double(value) + 0.0);
    return buf;
}

float auto_gray_max(const std::vector<float> &gray, const std::vector<float> &distance) {
    const bool by_distance = distance.size() == gray.size();
    std::vector<float> v;
    v.reserve(gray.size());
    for (size_t i = 0; i < gray.size(); ++i) {
        const float g = gray[i];
        if (by_distance && !yvtof_pcl_has_point(distance[i])) continue;
        if (std::isfinite(g) && g > 0) v.push_back(g);
    }
    if (v.empty()) return 0.0f;
    // With 200 values k is 198, leaving one value above it.
    const size_t k = std::min(v.size() - 1, v.size() * 99 / 100);
    // Only the k-th value needs its sorted place, so a full sort is avoided; v is a copy, and the
    // image keeps its pixel order.
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k] * 1.25f;
}

CamParam default_cam_param(uint32_t width, uint32_t height) {
    // Both focal lengths follow the width alone: 640 x 480 gives 638.66 for each, with the centre
    // at 320, 240.
    const float f = kOpt8241Focal * float(width) / 320.0f;
    return CamParam{float(width) / 2.0f, float(height) / 2.0f, f, f, 1.0f};
}

void map_points_to_pixels(const std::vector<float> &distance, size_t max_points,
                          std::vector<int32_t> *point_pixel, std::vector<int32_t> *pixel_point) {
    point_pixel->clear();
    pixel_point->assign(distance.size(), -1);
    // The two maps are inverses: distances 0, 1.2, 70, 2 give pixel_point -1, 0, -1, 1 and
    // point_pixel 1, 3. Once max_points is reached, the remaining pixels keep -1.
    for (size_t i = 0; i < distance.size() && point_pixel->size() < max_points; ++i) {
        const float v = distance[i];
        if (!yvtof_pcl_has_point(v)) continue;  // the point-cloud call's own rule
        (*pixel_point)[i] = int32_t(point_pixel->size());
        point_pixel->push_back(int32_t(i));
    }
}

void build_point_cloud(yvtof_dev_t *dev, FrameImages *img) {
    img->points.clear();
    img->point_pixel.clear();
    img->pixel_point.assign(img->distance.size(), -1);
#if defined(YVTOF_VIEWER_HAS_PCL)
    const size_t pixels = img->distance.size();
    // Room for the largest result, one point of four floats per pixel; it is cut to the real count
    // after the call.
    img->points.resize(pixels * 4);
    const int w = int(img->width), h = int(img->height);
    int n = 0;
    if (is_opt8241(*dev)) {
        const CamParam p = default_cam_param(img->width, img->height);
        const yvtof_cam_param_t cp{p.cx, p.cy, p.fx, p.fy, p.scale};
        n = yvtof_frame_get_pcl_xyzd(dev, img->points.data(), int(img->points.size()),
                                     img->distance.data(), int(pixels), w, h, 0, &cp);
    } else {
        n = yvtof_frame_get_pcl_xyzd(dev, img->points.data(), int(img->points.size()),
                                     img->distance.data(), int(pixels), w, h, 0, nullptr);
    }
    if (n < 0) n = 0;
    img->points.resize(size_t(n) * 4);
    map_points_to_pixels(img->distance, size_t(n), &img->point_pixel, &img->pixel_point);
    if (img->point_pixel.size() != size_t(n)) {
        // The call and the pixel walk disagree: colours and hover would lie.
        img->points.clear();
        img->point_pixel.clear();
        img->pixel_point.assign(pixels, -1);
        img->pcl_error = "point cloud does not match the distance image";
        return;
    }
    img->pcl_error = n == 0 ? "no valid distance in the frame (or no lens parameters)" : "";
#else
    (void)dev;
    (void)is_opt8241;
    img->pcl_error = "this library build has no point-cloud call";
#endif
}

void FrameCounter::reset() {
    *this = FrameCounter{};
}

void FrameCounter::on_frame(uint16_t frame_idx, Clock::time_point when) {
    // An index that went back (a looped recording starting over, a camera that restarted its
    // count) is a new count, not some 65000 lost frames: half the index range is far more than
    // a capture loses before it fails.
    if (last_idx_ >= 0) {
        // The 16-bit wrap is intended: 65535 followed by 0 gives a gap of 0, and 10 followed by 13
        // gives 2. A repeated index gives 65535 and is not counted as loss.
        const uint16_t gap = uint16_t(frame_idx - uint16_t(last_idx_) - 1u);
        if (gap < 0x8000u) dropped_ += gap;
    }
    last_idx_ = frame_idx;
    ++frames_;
    recent_.push_back(when);
    // Two arrivals are kept even when older than a second, so a stream slower than one frame per
    // second still has a rate.
    while (recent_.size() > 2 && when - recent_.front() > std::chrono::seconds(1))
        recent_.pop_front();
}

double FrameCounter::fps(Clock::time_point now) const {
    // After two seconds without a frame the rate reads 0 instead of holding its last value.
    if (recent_.size() < 2 || now - recent_.back() > std::chrono::seconds(2)) return 0.0;
    const double secs = std::chrono::duration<double>(recent_.back() - recent_.front()).count();
    return secs > 0 ? double(recent_.size() - 1) / secs : 0.0;
}

void FrameTiming::on_arrival(int64_t first_byte_mono_ns) {
    if (first_byte_mono_ns <= 0) return;
    // Keeps the times strictly ascending, so no spacing is zero or negative. If the clock starts
    // over, new times are ignored until they pass the last one or reset() is called.
    if (!arrivals_.empty() && first_byte_mono_ns <= arrivals_.back()) return;
    arrivals_.push_back(first_byte_mono_ns);
    while (arrivals_.size() > 30) arrivals_.pop_front();
}

double FrameTiming::period_ms() const {
    if (arrivals_.size() < 2) return 0.0;
    return double(arrivals_.back() - arrivals_.front()) / double(arrivals_.size() - 1) * 1e-6;
}

double FrameTiming::jitter_ms() const {
    if (arrivals_.size() < 3) return 0.0;
    const double mean = period_ms();
    double sum = 0;
    for (size_t i = 1; i < arrivals_.size(); ++i) {
        const double d = double(arrivals_[i] - arrivals_[i - 1]) * 1e-6 - mean;
        sum += d * d;
    }
    // n arrivals have n - 1 spacings, and the sample deviation divides by one less, hence the
    // minimum of three. Spacings of 30 and 36 ms have mean 33 and squares summing to 18, giving
    // about 4.24 ms.
    return std::sqrt(sum / double(arrivals_.size() - 2));
}

}  // namespace yvview
