// Synthetic frame content and its signature.
#include "vcam_scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vcam_epc.h"

namespace vcam {

// Turns a camera configuration into a frame geometry, and a scene into the 12-bit words of a frame
// with a 4-bit signature on top of each. refresh() applies pending scene, state and frame rate
// changes, and builds the unsigned base words when something marked them stale. image() then
// stamps the signature of a counter onto those words, once per variant and generation. So
// refresh() has to run before image(), and check_signature() can later recover the counter modulo
// 16 from the frame bytes alone.
std::array<char, 3> product_tag(const char *product) {
    std::array<char, 3> tag{};
    const char *first = std::strchr(product, '-');
    if (!first) return tag;
    const char *second = std::strchr(first + 1, '-');
    // For "YV-T0-320" the dashes stand at 2 and 5, so n is 2; a tag of another length counts as
    // none.
    const size_t n = second ? static_cast<size_t>(second - first - 1) : std::strlen(first + 1);
    if (n != 2) return tag;
    tag[0] = first[1];
    tag[1] = first[2];
    return tag;
}

FrameGeometry frame_geometry(const yvtof_vcam_config_t &cfg) {
    // One byte longer than the field, so a product text that fills it still ends in a zero for the
    // string searches.
    char product[sizeof cfg.product + 1] = {};
    std::memcpy(product, cfg.product, sizeof cfg.product);
    const auto tag = product_tag(product);

    FrameGeometry g;
    g.format = cfg.format;
    unsigned bytes_per_pixel;
    uint16_t def_w = 320, def_h = 240;
    if (tag[0] == 'T' && tag[1] == '0') {
        g.chip = Chip::Opt8241;
        bytes_per_pixel = 4;
    } else {
        // epc cameras (and products of an unknown tag) stream raw correlation samples.
        g.chip = Chip::Epc;
        bytes_per_pixel = 2 * kEpcSamplesPerPixel;
        if (std::strstr(product, "635")) {
            def_w = 160;
            def_h = 60;
        }
    }
    g.width = cfg.width ? cfg.width : def_w;
    g.height = cfg.height ? cfg.height : def_h;
    // A T0 camera at its defaults gives 320 * 240 * 4 = 307200 bytes; an epc "635" gives 160 * 60
    // * 8 = 76800.
    g.frame_size = static_cast<uint32_t>(g.width) * g.height * bytes_per_pixel;
    return g;
}

bool check_signature(const void *frame, size_t len, uint32_t *counter) {
    if (!frame || len < 2 || len % 2 != 0) return false;
    const auto *bytes = static_cast<const uint8_t *>(frame);
    const size_t words = len / 2;
    // 13 is the inverse of 5 modulo 16.
    const uint32_t first = (13u * ((bytes[1] >> 4) - signature_nibble(0, 0) + 16u)) & 15u;
    // A counter of 3 puts nibble 15 on word 0, and 13 * 15 modulo 16 gives 3 back; the other words
    // must then agree with it.
    for (size_t i = 0; i < words; ++i) {
        if ((bytes[2 * i + 1] >> 4) != signature_nibble(first, i)) return false;
    }
    if (counter) *counter = first;
    return true;
}

void opt_codes(const Scene &scene, int x, int y, uint16_t *amplitude, uint16_t *phase) {
    // Full amplitude would round to 4096, one more than 12 bits hold, hence the clamp to 4095.
    const double amp = std::clamp(std::round(scene.amplitude * 4096.0), 0.0, 4095.0);
    const double d = scene.distance + scene.tilt_x * x + scene.tilt_y * y;
    // The default 1.5 m gives step 1967; a step of -1 wraps to 4095 below.
    const double steps = std::round(d / kOptFullScaleM * 4096.0);
    // A far or negative distance wraps like the phase does.
    const double wrapped = steps - 4096.0 * std::floor(steps / 4096.0);
    *amplitude = static_cast<uint16_t>(amp);
    *phase = static_cast<uint16_t>(static_cast<uint32_t>(wrapped) & 0xFFFu);
}

void FrameImages::build_base(std::vector<uint16_t> &words) const {
    const size_t pixels = static_cast<size_t>(geo_.width) * geo_.height;
    if (geo_.chip == Chip::Opt8241 && world_) {
        world_->render_opt(frame_, fps_, kOptIntgTime, words);
        return;
    }
    if (geo_.chip == Chip::Opt8241) {
        words.resize(pixels * 2);
        for (int y = 0; y < geo_.height; ++y) {
            for (int x = 0; x < geo_.width; ++x) {
                const size_t p = static_cast<size_t>(y) * geo_.width + x;
                opt_codes(scene_, x, y, &words[2 * p], &words[2 * p + 1]);
            }
        }
        return;
    }
    if (epc_ && epc_built_) {
        epc_->render(scene_, *epc_built_, words, world_.get(), frame_, fps_);
        return;
    }
    // An epc product without imager: kEpcSamplesPerPixel plain ramps.
    words.resize(pixels * kEpcSamplesPerPixel);
    for (unsigned k = 0; k < kEpcSamplesPerPixel; ++k) {
        for (int y = 0; y < geo_.height; ++y) {
            for (int x = 0; x < geo_.width; ++x) {
                const size_t p = static_cast<size_t>(y) * geo_.width + x;
                // The planes follow one another, unlike the OPT8241's interleaved pairs; x = 1, y
                // = 1, k = 1 gives 1034.
                words[k * pixels + p] = static_cast<uint16_t>((x * 8 + y * 2 + k * 1024) & 0xFFF);
            }
        }
    }
}

void FrameImages::set_epc(std::shared_ptr<const EpcImager> imager, const EpcState &state) {
    epc_ = std::move(imager);
    set_epc_state(state);
}

void FrameImages::set_epc_state(const EpcState &state) {
    // An equal state does not mark the frames stale, so setting it again costs no rebuild.
    if (epc_state_ && *epc_state_ == state) return;
    // Replaced in place: a streaming camera allocates nothing per frame.
    if (epc_state_)
        *epc_state_ = state;
    else
        epc_state_ = std::make_shared<EpcState>(state);
    dirty_ = true;
}

void FrameImages::refresh(uint16_t counter, double fps) {
    if (counter != last_counter_) {
        // The 16-bit difference survives a counter wrap: from 65535 to 2 counts 3 frames.
        frame_ += static_cast<uint16_t>(counter - last_counter_);
        last_counter_ = counter;
        if (world_ && world_->varies()) dirty_ = true;
    }
    if (fps != fps_) {
        fps_ = fps;
        if (world_ && world_->moving()) dirty_ = true;
    }
    if (!dirty_) return;
    // Rendering works from a copy, so a state set while a frame goes out does not alter what
    // epc_state() reports for it. The geometry has to follow before build_base(), which sizes its
    // words by it.
    if (epc_ && epc_state_) {
        if (epc_built_)
            *epc_built_ = *epc_state_;
        else
            epc_built_ = std::make_shared<EpcState>(*epc_state_);
        geo_ = epc_->geometry(*epc_built_);
    }
    build_base(base_);
    // Outdates all sixteen variants at once without touching them; image() rebuilds each when it
    // is next asked for.
    ++generation_;
    dirty_ = false;
}

const uint8_t *FrameImages::image(uint32_t counter) const {
    const uint32_t c = counter % kSignatureVariants;
    std::vector<uint8_t> &img = variants_[c];
    if (built_[c] != generation_) {
        img.resize(geo_.frame_size);
        const size_t words = std::min(base_.size(), img.size() / 2);
        for (size_t i = 0; i < words; ++i) {
            // Base word 0x7AF at index 0 with counter 1 gets nibble 5 and becomes 0x57AF, stored
            // as AF 57.
            const uint16_t w =
                static_cast<uint16_t>((base_[i] & 0x0FFF) | signature_nibble(c, i) << 12);
            img[2 * i] = static_cast<uint8_t>(w & 0xFF);
            img[2 * i + 1] = static_cast<uint8_t>(w >> 8);
        }
        built_[c] = generation_;
    }
    return img.data();
}

}  // namespace vcam
