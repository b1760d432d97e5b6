// Point clouds from distance images: the camera model from the caller or from the device's
// chip driver (lens_param_get), one point per valid pixel, packed without gaps.
#include <atomic>
#include <cmath>
#include <cstddef>

#include "imgproc/yv_cmap.h"
#include "yv_log.h"
#include "yvtof.h"
#include "yvtof_dev.h"
#include "yvtof_driver.h"

namespace {

// Distances outside (0, 60) m carry no point (the epc markers of 65.3 m and above included).
constexpr float kMaxDistance = 60.0f;
// Each coordinate is pulled back by its own offset times this factor.
constexpr double kCorrection = 20.0;
constexpr double kCorrectionScale = 1e-6;

struct Model {
    double cx, cy, fx, fy;
    float scale;
};

// Writes the points of a row-major image of `rows` x `cols` distances; `per_point` floats per
// point (3, or 4 with w); `stop_when_full`: the device calls end the scan at the first pixel
// without room, the depth call scans on and writes nothing more.
int project(float *out, int out_len, const float *dist, int rows, int cols, const Model &m,
            int per_point, bool pseudo_color, bool stop_when_full) {
    if (!out || !dist || rows <= 0 || cols <= 0 || out_len < 0) return 0;
    const yv_cmap_t cmap = pseudo_color ? yv_cmap_lib_snapshot() : yv_cmap_t{};
    int points = 0;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const bool room = int64_t{per_point} * (points + 1) <= out_len;
            if (!room && stop_when_full) return points;
            const float v = dist[static_cast<size_t>(r) * cols + c];
            if (!(v > 0.0f && v < kMaxDistance) || !room) continue;
            const float d = v * m.scale;
            const float u = static_cast<float>(c - m.cx);
            const float t = static_cast<float>(r - m.cy);
            const float ud = u * d, td = t * d;
            const float fxd = static_cast<float>(m.fx * d);
            const float root_x = std::sqrt(static_cast<float>(m.fx * m.fx + double(u) * u));
            const float root_y = std::sqrt(static_cast<float>(m.fy * m.fy + double(t) * t));
            float *p = out + static_cast<size_t>(per_point) * points;
            p[0] = static_cast<float>(ud / root_x - u * kCorrection * kCorrectionScale);
            p[1] = static_cast<float>(td / root_y - t * kCorrection * kCorrectionScale);
            p[2] = static_cast<float>(fxd / root_x - m.fx * kCorrection * kCorrectionScale);
            if (per_point == 4) {
                p[3] = pseudo_color
                           ? static_cast<float>(yv_cmap_get_color(
                                 &cmap, static_cast<int32_t>(std::trunc(double(d) * 1000))))
                           : d;
            }
            ++points;
        }
    }
    return points;
}

// The camera model of a device call: the caller's, or the driver's lens scaled to the image.
bool device_model(yvtof_dev_t *dev, yvtof_dev_guard &call, const yvtof_cam_param_t *param,
                  int width, int height, Model *m, const char *fn) {
    if (param) {
        *m = Model{param->cx, param->cy, param->fx, param->fy, param->scale};
        return true;
    }
    yvtof_driver_t *drv =
        call ? std::atomic_ref<yvtof_driver_t *>(call.state()->driver).load() : nullptr;
    if (!dev || !drv || !drv->op || !drv->op->lens_param_get) {
        yv_log(YV_ERR, "[%s] Cannot generate PCL: no lens parameter in driver.\n", fn);
        return false;
    }
    yvtof_lens_param_t lens{};
    if (!drv->op->lens_param_get(drv, &lens, width, height)) return false;
    *m = Model{lens.cx, lens.cy, lens.fx, lens.fy, 1.0f};
    return true;
}

int device_pcl(yvtof_dev_t *dev, float *out, int out_len, const float *dist, int width, int height,
               bool xyzd, uint8_t pseudo_color, const yvtof_cam_param_t *param, const char *fn) {
    if (!dev) return 0;
    yvtof_dev_guard call(dev);  // api_busy while the device is open
    Model m{};
    if (!device_model(dev, call, param, width, height, &m, fn)) return 0;
    return project(out, out_len, dist, height, width, m, xyzd ? 4 : 3, xyzd && pseudo_color != 0,
                   true);
}

}  // namespace

int yvtof_frame_get_pcl(yvtof_dev_t *dev, float *out, int out_len, const float *dist, int dist_len,
                        int width, int height, const yvtof_cam_param_t *param) {
    (void)dist_len;  // the image size is width x height
    return device_pcl(dev, out, out_len, dist, width, height, false, 0, param, __func__);
}

int yvtof_frame_get_pcl_xyzd(yvtof_dev_t *dev, float *out, int out_len, const float *dist,
                             int dist_len, int width, int height, uint8_t pseudo_color,
                             const yvtof_cam_param_t *param) {
    (void)dist_len;
    return device_pcl(dev, out, out_len, dist, width, height, true, pseudo_color, param, __func__);
}

int yvtof_depth_to_pcl(float *out, int out_len, const float *depth, int rows, int cols,
                       const yvtof_cam_param_t *param) {
    if (!param) return 0;
    const Model m{param->cx, param->cy, param->fx, param->fy, 1.0f};
    return project(out, out_len, depth, rows, cols, m, 3, false, false);
}

static_assert(sizeof(yvtof_cam_param_t) == 20);
static_assert(offsetof(yvtof_cam_param_t, fx) == 8);
static_assert(offsetof(yvtof_cam_param_t, scale) == 16);
