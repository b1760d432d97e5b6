// From a raw frame to what the viewer shows: distance and gray images through the chip
// driver, their colours (the library's colour map for distance), the point cloud from the
// library's point-cloud call with the pixel of every point, and the frame counters. Runs on
// the capture thread, which owns the device; the results are plain values for the UI.
#pragma once

#include <yvtof.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace yvview {

// Whether this build of the library has the point-cloud calls.
#if defined(YVTOF_VIEWER_HAS_PCL)
constexpr bool kPointCloudAvailable = true;
#else
constexpr bool kPointCloudAvailable = false;
#endif

struct DisplaySettings {
    float range_min = 0.0f;  // distance colour range, metres
    float range_max = 5.0f;
    float gray_max = 1.0f;  // gray value shown white, unless gray_auto
    // The gray value shown white follows each frame (auto_gray_max), so the picture stays
    // readable while the exposure changes.
    bool gray_auto = true;
    bool operator==(const DisplaySettings &) const = default;
};

struct FrameImages {
    uint32_t width = 0, height = 0;
    uint16_t frame_idx = 0;
    uint64_t frame_number = 0;    // frames received in this session when it was taken
    std::vector<float> distance;  // metres, row by row
    std::vector<float> gray;
    std::vector<uint8_t> depth_rgba;  // width x height x 4
    std::vector<uint8_t> gray_rgba;
    DisplaySettings colours;           // the settings the colours were made with
    float gray_white = 0;              // the gray value shown white (gray_max, or under
                                       // gray_auto the frame's own)
    std::vector<uint8_t> legend_rgba;  // kLegendSteps x 1, from range_max (top) to range_min
    std::vector<float> points;         // x, y, z, distance per point
    std::vector<int32_t> point_pixel;  // pixel of each point
    std::vector<int32_t> pixel_point;  // point of each pixel, -1 for none
    std::string pcl_error;             // why there is no point cloud, empty when there is
};

constexpr int kLegendSteps = 256;

// Decodes distance and gray with the device's driver into out (sizes from info). Returns an
// empty string, or what went wrong.
std::string convert_frame(yvtof_dev_t *dev, const void *raw, const yvtof_frame_info_t &info,
                          FrameImages *out);

// Colours distance (library colour map over the range), gray (0 .. gray_max as black .. white,
// gray_max from the frame itself under gray_auto) and the legend.
void colour_frame(const DisplaySettings &settings, FrameImages *img);

// The legend of a distance range: kLegendSteps RGBA colours from range_max (top) to range_min,
// each the library's colour of the middle of its step. Any thread (the library locks its map).
std::vector<uint8_t> make_legend(float range_min, float range_max);

// Tick values of a legend or axis over [lo, hi] metres: multiples of a round step (1, 2 or 5
// times a power of ten, or 0.25 / 2.5 ...) giving at most max_ticks ticks, ascending.
std::vector<float> legend_ticks(float lo, float hi, int max_ticks);
// The label of a tick in metres with as many decimals as the step needs: "1 m", "0.5 m".
std::string tick_label(float value, float step);

// Fills points, point_pixel and pixel_point with the library's point-cloud call; on failure
// leaves them empty and says why in pcl_error. A camera without lens parameters of its own
// (the OPT8241) gets default_cam_param.
void build_point_cloud(yvtof_dev_t *dev, FrameImages *img);

// Which pixel each point of the library's point cloud came from: points are packed in pixel
// order and a pixel yields one exactly when its distance lies strictly between 0 and 60 m.
// point_pixel gets one entry per point (at most max_points), pixel_point one per pixel.
void map_points_to_pixels(const std::vector<float> &distance, size_t max_points,
                          std::vector<int32_t> *point_pixel, std::vector<int32_t> *pixel_point);

// A gray value to show white: a quarter above the 99th percentile of the finite values above
// 0, so that the bright parts of a scene show bright but not clipped. 0 when there are none.
// Pixels without a measured distance (distance given, of the same size, and the point-cloud
// rule says no point: saturated or too dark pixels, whose gray values are the engine's
// markers) do not count.
float auto_gray_max(const std::vector<float> &gray, const std::vector<float> &distance = {});

struct CamParam {
    float cx, cy, fx, fy, scale;
};
// A pinhole for a camera whose driver has no lens parameters: the principal point in the
// middle and the focal length of the 320 x 240 OPT8241 lens, scaled to the image width.
CamParam default_cam_param(uint32_t width, uint32_t height);

// Frames received, dropped (gaps in the 16-bit frame index) and the rate over the last second.
class FrameCounter {
  public:
    using Clock = std::chrono::steady_clock;
    void reset();
    void on_frame(uint16_t frame_idx, Clock::time_point when);
    uint64_t frames() const { return frames_; }
    uint64_t dropped() const { return dropped_; }
    double fps(Clock::time_point now) const;

  private:
    uint64_t frames_ = 0, dropped_ = 0;
    int last_idx_ = -1;
    std::deque<Clock::time_point> recent_;
};

// The frame period and its jitter from the frames' arrival times (the library's metadata,
// monotonic clock, nanoseconds), over the last 30 frames.
class FrameTiming {
  public:
    void reset() { arrivals_.clear(); }
    void on_arrival(int64_t first_byte_mono_ns);
    // Mean spacing of the recent arrivals in milliseconds (0 until there are two).
    double period_ms() const;
    // Standard deviation of the spacing in milliseconds (0 until there are three).
    double jitter_ms() const;

  private:
    std::deque<int64_t> arrivals_;
};

}  // namespace yvview
