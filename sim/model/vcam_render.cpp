// Light, noise and OPT8241 codes of a scene camera.
//
// Process-wide state: the rays of each lens in use, shared by the cameras that have it (a
// cache of weak references under a mutex), and the table of the normal distribution.
#include "vcam_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <tuple>

#include "vcam_scene.h"

namespace vcam {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kNormalBits = 16;

// Scrambles 64 bits by xor-shifts and odd multiplications that wrap modulo 2^64. Each step can be
// inverted, so distinct inputs give distinct outputs.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Quantiles of the standard normal distribution at the centres of 2^16 equal-probability
// bins: indexing it with random bits draws a normal value at the cost of a table look-up.
const std::vector<float> &normal_table() {
    // Built once, on the first call; the initialisation of a local static is thread-safe, and the
    // table is only read afterwards.
    static const std::vector<float> table = [] {
        std::vector<float> t(size_t{1} << kNormalBits);
        for (size_t i = 0; i < t.size(); ++i) {
            // The half-bin offset keeps p away from 0 and 1, where the logarithm below would be
            // infinite. It also bounds the noise: the outermost bins lie about 4.3 standard
            // deviations from zero.
            const double p = (static_cast<double>(i) + 0.5) / static_cast<double>(t.size());
            // Inverse of the normal distribution: Newton on erfc from a rational guess.
            double x =
                std::sqrt(2.0) * (p < 0.5 ? -1 : 1) * std::sqrt(-std::log(2 * std::min(p, 1 - p)));
            for (int it = 0; it < 40; ++it) {
                const double cdf = 0.5 * std::erfc(-x / std::sqrt(2.0));
                const double pdf = std::exp(-0.5 * x * x) / std::sqrt(2 * kPi);
                if (pdf < 1e-300) break;
                const double step = (cdf - p) / pdf;
                x -= step;
                if (std::fabs(step) < 1e-12) break;
            }
            t[i] = static_cast<float>(x);
        }
        return t;
    }();
    return table;
}

using LensKey = std::tuple<double, double, double, double, double, double, double, double, double,
                           int32_t, int32_t>;

// Cameras whose lens values are all exactly equal share one tracer. The cache holds weak
// references, so a tracer dies with its last user and its entry is swept on a later call. The
// mutex stays held while a tracer is built, so two callers cannot build the same one twice.
std::shared_ptr<const Tracer> tracer_for(const Lens &l) {
    static std::mutex mu;
    static std::map<LensKey, std::weak_ptr<const Tracer>> cache;
    const LensKey key{l.cx, l.cy, l.fx, l.fy, l.k1, l.k2, l.p1, l.p2, l.k3, l.width, l.height};
    std::lock_guard lock(mu);
    for (auto it = cache.begin(); it != cache.end();) {
        it = it->second.expired() ? cache.erase(it) : std::next(it);
    }
    if (auto found = cache.find(key); found != cache.end()) {
        // Releasing a tracer does not take mu, so the last user may let go between the sweep and
        // this lock; a new tracer then replaces the entry.
        if (auto t = found->second.lock()) return t;
    }
    auto t = std::make_shared<const Tracer>(l);
    cache[key] = t;
    return t;
}

}  // namespace

// The scene parameter has been moved from by the time moving_ is set, so that reads the member
// scene_, which is declared and therefore initialised first. Negative noise counts as none.
WorldFrames::WorldFrames(std::shared_ptr<const SceneDesc> scene, const Lens &lens, uint64_t seed,
                         double noise)
    : scene_(std::move(scene)),
      tracer_(tracer_for(lens)),
      seed_(mix(seed ^ 0x5CE7E5EEDull)),
      noise_(std::max(noise, 0.0)),
      moving_(scene_->moving()) {
    // Builds the table now, so that the first noisy frame does not pay for it.
    normal_table();
}

// The reference points at the member buffer, which the next call for another frame of a moving
// scene overwrites. Frame 60 at 30 fps is traced at 2 s; a static scene keeps its first trace for
// every frame.
const std::vector<PixelReturns> &WorldFrames::returns(uint64_t frame, double fps) {
    if (traced_ && (!moving_ || traced_frame_ == frame)) return returns_;
    const double rate = fps > 0 ? fps : kDefaultFrameRate;
    tracer_->trace(*scene_, static_cast<double>(frame) / rate, returns_);
    traced_ = true;
    traced_frame_ = frame;
    return returns_;
}

// One 64-bit hash is cut into four 16-bit table indexes. The result depends only on seed, frame
// and index, so pixels can be drawn in any order and a frame repeated exactly.
void WorldFrames::gauss4(uint64_t frame, uint64_t index, float out[4]) const {
    const uint64_t bits = mix(seed_ ^ (frame * 0x9E3779B97F4A7C15ull + index));
    const std::vector<float> &t = normal_table();
    for (int k = 0; k < 4; ++k) out[k] = t[(bits >> (16 * k)) & 0xFFFF];
}

// Variances add under the root: amplitude 40 with ambient 8 gives sqrt(4 + 0.25 x 48) = 4 codes,
// scaled by noise_.
double WorldFrames::sample_sigma(double amplitude, double ambient) const {
    return noise_ *
           std::sqrt(kReadNoise * kReadNoise + kShotNoise * std::max(amplitude + ambient, 0.0));
}

// Works in two stages: the means and sigmas are cached in samples_ under a key, then fresh noise
// is added for each frame. The output interleaves amplitude and phase, two words a pixel.
void WorldFrames::render_opt(uint64_t frame, double fps, uint16_t intg_time,
                             std::vector<uint16_t> &words) {
    const std::vector<PixelReturns> &ret = returns(frame, fps);
    // The noise-free I and Q of every pixel, and their noise, made once for a static scene.
    uint8_t key[10] = {};
    std::memcpy(key, &intg_time, sizeof intg_time);
    // The frame enters the key only when the scene moves; otherwise these bytes stay zero and all
    // frames with the same integration time share the samples.
    if (moving_) std::memcpy(key + 2, &frame, sizeof frame);
    if (samples_.key != std::vector<uint8_t>(key, key + sizeof key)) {
        const double gain = kOptLightGain * intg_time;
        const double ambient_gain = kAmbientGain * intg_time;
        samples_.mean.resize(ret.size() * 2);
        samples_.sigma.resize(ret.size());
        for (size_t i = 0; i < ret.size(); ++i) {
            const Combined c = combine(ret[i], kOptFullScaleM);
            const double amp = c.amplitude * gain;
            const double phase = 2 * kPi * c.distance / kOptFullScaleM;
            samples_.mean[2 * i] = static_cast<float>(amp * std::cos(phase));
            samples_.mean[2 * i + 1] = static_cast<float>(amp * std::sin(phase));
            // I and Q are half-differences of two samples each.
            samples_.sigma[i] = static_cast<float>(
                sample_sigma(amp, ret[i].ambient * ambient_gain) / std::sqrt(2.0));
        }
        samples_.key.assign(key, key + sizeof key);
    }
    words.resize(ret.size() * 2);
    for (size_t i = 0; i < ret.size(); ++i) {
        // Works on copies, so the cached means stay free of noise for the next frame.
        float re = samples_.mean[2 * i], im = samples_.mean[2 * i + 1];
        if (noise_ > 0) {
            float g[4];
            gauss4(frame, i, g);
            re += samples_.sigma[i] * g[0];
            im += samples_.sigma[i] * g[1];
        }
        const float a = std::min(std::round(std::sqrt(re * re + im * im)), 4095.0f);
        // A full turn is 4096 codes, and atan2 gives the half-turn either side of zero: -pi/2
        // becomes -1024, then 3072 after the wrap.
        float code = std::round(std::atan2(im, re) * static_cast<float>(4096.0 / (2 * kPi)));
        if (code < 0) code += 4096.0f;
        words[2 * i] = static_cast<uint16_t>(a);
        words[2 * i + 1] = static_cast<uint16_t>(static_cast<uint32_t>(code) & 0xFFFu);
    }
}

// Outside the grid the default result comes back, with object -1. No noise is added, and the
// cached samples are left alone.
PixelTruth WorldFrames::truth(uint64_t frame, double fps, int x, int y, double range_m,
                              double gain) {
    PixelTruth t;
    const Lens &l = lens();
    if (x < 0 || y < 0 || x >= l.width || y >= l.height) return t;
    const std::vector<PixelReturns> *ret = &returns_;
    if (!traced_ || (moving_ && traced_frame_ != frame)) {
        if (!moving_) {
            ret = &returns(frame, fps);
        } else {
            // Another frame of a moving scene is traced into scratch_, so that asking for its
            // truth does not displace the returns held for the current frame. Further pixels of
            // that frame reuse the trace.
            if (!scratch_valid_ || scratch_frame_ != frame) {
                const double rate = fps > 0 ? fps : kDefaultFrameRate;
                tracer_->trace(*scene_, static_cast<double>(frame) / rate, scratch_);
                scratch_valid_ = true;
                scratch_frame_ = frame;
            }
            ret = &scratch_;
        }
    }
    // Returns are stored row by row: at width 320, pixel (5, 2) is entry 645.
    const PixelReturns &p = (*ret)[static_cast<size_t>(y) * l.width + x];
    const Combined c = combine(p, range_m);
    t.distance = c.distance;
    t.amplitude = c.amplitude * gain;
    t.object = p.main;
    const Vec3 d = tracer_->centre_ray(x, y);
    t.point = Vec3{d.x * c.distance, d.y * c.distance, d.z * c.distance};
    return t;
}

}  // namespace vcam
