// Light and noise of a scene camera: the world's returns of a frame (vcam_world) turned into
// what the chips measure. Amplitudes follow reflectivity x cos(incidence) / d^2 x the
// integration time; ambient light adds to every correlation sample; each sample carries
// seeded noise (shot noise growing with signal and ambient light, plus read noise), so that
// the distance noise grows as the amplitude falls. The OPT8241 gets amplitude and phase codes
// from the samples; the epc imager renders its samples itself from the same returns
// (vcam_epc).
//
// Not thread-safe: the camera's lock guards a WorldFrames (it caches the returns).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vcam_world.h"

namespace vcam {

// Amplitude code per unit of reflect x cos / d^2 (metres) and per integration time unit: of
// the epc imagers, and of the OPT8241 (whose codes are twice as fine).
constexpr double kLightGain = 5.0;
constexpr double kOptLightGain = 12.0;
// Sample offset per unit of ambient light and per integration time unit.
constexpr double kAmbientGain = 1.0;
// Noise of one correlation sample in ADC codes: sqrt(read^2 + shot x (amplitude + ambient)).
constexpr double kReadNoise = 2.0;
constexpr double kShotNoise = 0.25;
// Frame time step of a camera streaming as fast as the host takes frames.
constexpr double kDefaultFrameRate = 30.0;

// What a test reads back of a pixel: the ideal camera's measurement of the same returns
// that made the samples.
struct PixelTruth {
    double distance = 0;   // radial distance, metres (the combined return's, unwrapped)
    double amplitude = 0;  // amplitude code before the ADC clips
    Vec3 point;            // in the camera frame
    int object = -1;       // index of the strongest return's object in the scene, -1 none
};

class WorldFrames {
  public:
    WorldFrames(std::shared_ptr<const SceneDesc> scene, const Lens &lens, uint64_t seed,
                double noise);

    const SceneDesc &scene() const { return *scene_; }
    const Tracer &tracer() const { return *tracer_; }
    const Lens &lens() const { return tracer_->lens(); }
    double noise() const { return noise_; }
    // True when consecutive frames differ (motion or noise).
    bool varies() const { return moving_ || noise_ > 0; }
    bool moving() const { return moving_; }

    // Returns of frame n (time n / fps); traced once for a static scene.
    const std::vector<PixelReturns> &returns(uint64_t frame, double fps);
    // Four standard normal values for (frame, index), the same for the same seed.
    void gauss4(uint64_t frame, uint64_t index, float out[4]) const;
    // Noise of one sample at amplitude and ambient offset (codes).
    double sample_sigma(double amplitude, double ambient) const;

    // OPT8241 amplitude and phase codes (two 12-bit words a pixel) of frame n.
    void render_opt(uint64_t frame, double fps, uint16_t intg_time, std::vector<uint16_t> &words);
    // The noise-free samples (and their noise) a chip made under a state, reused for every
    // frame while the state and the returns hold: the chip keys them by its state's bytes.
    struct Samples {
        std::vector<uint8_t> key;
        std::vector<float> mean;   // per sample
        std::vector<float> sigma;  // per pixel
    };
    Samples &samples() { return samples_; }
    // Truth of pixel (x, y) of the frame grid at frame n, at an unambiguous range; the
    // amplitude for a light gain x integration time of gain.
    PixelTruth truth(uint64_t frame, double fps, int x, int y, double range_m, double gain);

  private:
    std::shared_ptr<const SceneDesc> scene_;
    std::shared_ptr<const Tracer> tracer_;
    uint64_t seed_;
    double noise_;
    bool moving_;
    bool traced_ = false;
    uint64_t traced_frame_ = 0;
    std::vector<PixelReturns> returns_;
    std::vector<PixelReturns> scratch_;  // truth of another frame of a moving scene
    Samples samples_;
    bool scratch_valid_ = false;
    uint64_t scratch_frame_ = 0;
};

}  // namespace vcam
