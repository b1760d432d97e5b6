// Frame content of the virtual camera: the geometry a product streams, the synthetic scene,
// and the sixteen precomputed frame images (one per signature counter value) the stream
// copies from. Not thread-safe: the camera's lock guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vcam_render.h"
#include "yvtof_vcam.h"

namespace vcam {

// Full scale of the OPT8241 phase code in metres (phase code 4096 would be this distance).
constexpr double kOptFullScaleM = 3.122838;
// Correlation samples per pixel an epc camera sends, whatever the frame format.
constexpr unsigned kEpcSamplesPerPixel = 4;
// Integration time of an OPT8241 camera's frames (it has no automatic exposure).
constexpr uint16_t kOptIntgTime = 700;
// Number of signature variants: the counter carried in the words is taken modulo 16.
constexpr unsigned kSignatureVariants = 16;

enum class Chip { Opt8241, Epc };

// What a camera streams, derived once from its configuration.
struct FrameGeometry {
    Chip chip = Chip::Opt8241;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t format = 0;
    uint32_t frame_size = 0;  // bytes of one frame
};

// The driver tag of a product text ("YV-T0-320" -> "T0"); empty when there is none.
std::array<char, 3> product_tag(const char *product);
// Geometry of a configuration (width/height 0 take the product's default).
FrameGeometry frame_geometry(const yvtof_vcam_config_t &cfg);

struct Scene {
    double distance = 1.5;
    double amplitude = 0.5;
    double tilt_x = 0;
    double tilt_y = 0;
};

// Upper-nibble signature of 16-bit word `word_index` of a frame whose counter is `counter`.
inline uint16_t signature_nibble(uint32_t counter, size_t word_index) {
    const uint32_t h = static_cast<uint32_t>(word_index * 2654435761u) >> 28;
    return static_cast<uint16_t>((5u * (counter & 15u) + h) & 15u);
}
// True when every 16-bit word of frame carries the signature of one counter.
bool check_signature(const void *frame, size_t len, uint32_t *counter);

// OPT8241 codes of pixel (x, y) of a scene.
void opt_codes(const Scene &scene, int x, int y, uint16_t *amplitude, uint16_t *phase);

class EpcImager;
struct EpcState;

class FrameImages {
  public:
    explicit FrameImages(const FrameGeometry &geometry) : geo_(geometry) {}

    const FrameGeometry &geometry() const { return geo_; }
    // Scene changes take effect at the next refresh (the stream refreshes at frame bounds).
    void set_scene(const Scene &scene) {
        scene_ = scene;
        dirty_ = true;
    }
    const Scene &scene() const { return scene_; }
    // epc cameras: frames (and their geometry) come from the imager under the state the
    // host set; a new state takes effect at the next refresh, like a scene.
    void set_epc(std::shared_ptr<const EpcImager> imager, const EpcState &state);
    void set_epc_state(const EpcState &state);
    const EpcImager *epc() const { return epc_.get(); }
    // The state of the frames now being sent (the one of the last refresh).
    const EpcState *epc_state() const { return epc_built_.get(); }
    // Scene cameras: frames come from the world (the scene above then goes unused).
    void set_world(std::shared_ptr<WorldFrames> world) {
        world_ = std::move(world);
        dirty_ = true;
    }
    WorldFrames *world() const { return world_.get(); }
    // Builds the frame content of the frame whose counter is `counter` if the scene or state
    // changed since the last build, or the world's frames differ over time.
    void refresh(uint16_t counter = 0, double fps = 0);
    // The number of the frame (counted from the first) whose counter is `counter`, the frame
    // last built or one before it; and the frame rate its time was taken at.
    uint64_t frame_number(uint16_t counter) const {
        return frame_ - static_cast<uint16_t>(last_counter_ - counter);
    }
    uint64_t frame_number() const { return frame_; }
    double frame_rate() const { return fps_; }
    // The image of a frame whose counter is `counter` (refresh() must have run); built on
    // first use after a refresh.
    const uint8_t *image(uint32_t counter) const;

  private:
    void build_base(std::vector<uint16_t> &words) const;

    FrameGeometry geo_;
    Scene scene_;
    bool dirty_ = true;
    std::shared_ptr<const EpcImager> epc_;
    std::shared_ptr<EpcState> epc_state_;  // as set
    std::shared_ptr<EpcState> epc_built_;  // as rendered
    std::shared_ptr<WorldFrames> world_;
    uint64_t frame_ = 0;  // frames counted since the first, by their 16-bit counters
    uint16_t last_counter_ = 0;
    double fps_ = 0;
    std::vector<uint16_t> base_;
    uint64_t generation_ = 0;
    mutable std::array<uint64_t, kSignatureVariants> built_{};
    mutable std::array<std::vector<uint8_t>, kSignatureVariants> variants_;
};

}  // namespace vcam
