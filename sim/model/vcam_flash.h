// The virtual camera's storage: a flash store of images by type (version, size, address)
// driven by the binary data commands of request 0xCC, and the stored calibration bundle that
// the camera streams as one frame in data-upload mode. Not thread-safe: the camera's lock
// guards both.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vcam_model.h"
#include "vcam_stream_header.h"

namespace vcam {

class FlashStore {
  public:
    explicit FlashStore(const yvtof_vcam_config_t &cfg);

    struct Reply {
        size_t actual = 0;  // data-stage bytes moved
        std::string error;  // non-empty: the command failed with this text
        bool unplug = false;
    };
    // One 0xCC command: in is the direction camera-to-host, data its n data-stage bytes.
    Reply control(bool in, uint16_t action, uint8_t *data, size_t n, Clock::time_point now);
    // Any other command (status queries aside) that reaches the camera.
    void note_other_command();

    bool set(uint8_t type, uint16_t version, const uint8_t *data, size_t len);
    // Size of the stored image (up to cap bytes copied), -1 when none is stored.
    int64_t get(uint8_t type, uint16_t *version, uint8_t *buf, size_t cap) const;
    void clear(uint8_t type);
    void set_erase_ms(uint32_t ms) { erase_ms_ = ms; }

    // The acknowledgement given while the camera expects chunk `at` names at + 1.
    void fault_wrong_ack_index(uint32_t at) { wrong_acks_.push_back(at); }
    void fault_erase_forever() { erase_forever_ = true; }
    void fault_corrupt_chunk(uint32_t index) { corrupt_chunks_.push_back(index); }
    void fault_corrupt_payload() { ++corrupt_payloads_; }
    void fault_unplug_after_chunks(uint32_t n) { unplug_after_ = static_cast<int64_t>(n); }

    yvtof_vcam_flash_stats_t stats() const { return stats_; }

  private:
    struct Image {
        uint16_t version = 0;
        std::vector<uint8_t> data;
    };
    enum class Phase { Idle, Refused, Announced, Erasing, Receiving, Done };

    void persist(uint8_t type) const;
    void load_dir();
    Reply data_chunk(const uint8_t *p, size_t n);
    size_t ack(uint8_t *out, size_t n, Clock::time_point now);
    static uint32_t addr_of(uint8_t type) { return 0x100000u * (uint32_t{type} + 1); }

    std::string dir_;
    uint32_t erase_ms_;
    std::map<uint8_t, Image> images_;

    // Write session.
    Phase phase_ = Phase::Idle;
    uint8_t w_type_ = 0;
    uint16_t w_version_ = 0;
    uint32_t w_size_ = 0;
    uint32_t w_next_ = 0;
    std::vector<uint8_t> w_data_;
    Clock::time_point erase_until_{};

    // Read session.
    uint8_t info_type_ = 0;
    uint64_t read_pos_ = 0;
    uint32_t payload_want_ = 0;

    // Faults.
    std::vector<uint32_t> wrong_acks_;
    bool erase_forever_ = false;
    std::vector<uint32_t> corrupt_chunks_;
    uint32_t corrupt_payloads_ = 0;
    int64_t unplug_after_ = -1;

    yvtof_vcam_flash_stats_t stats_{};
};

// The calibration bundle stored in the camera and its transmission as one frame of format
// 171 on the bulk stream.
class CalibStore {
  public:
    CalibStore(uint32_t chunk) : chunk_(chunk ? chunk : 65536) {}

    // Packs a combined calibration file into the bundle ("calib_and_param.bin" in a ZIP).
    bool set_combined(const std::vector<uint8_t> &combined);
    // The combined file the camera holds unless told otherwise, made when first needed.
    void set_default(std::function<std::vector<uint8_t>()> make) {
        make_default_ = std::move(make);
    }
    // The bundle bytes exactly as the camera will send them.
    void set_raw(std::vector<uint8_t> bundle, bool valid);
    bool has_bundle() const { return !bundle_.empty() || valid_; }
    // A bundle fault (YVTOF_VCAM_FAULT_CALIB_*): rebuilds the stored bundle accordingly.
    bool fault(yvtof_vcam_fault_t fault, int arg);

    // PARAM_INFO_CALIB value (17 bytes).
    int info(uint8_t *val);

    void start();
    void stop() { sending_ = false; }
    bool streaming() const { return sending_; }
    BulkResult read(uint8_t *buf, size_t len);
    uint32_t uploads() const { return uploads_; }

  private:
    void ensure() {
        if (!make_default_) return;
        auto make = std::move(make_default_);
        make_default_ = nullptr;
        set_combined(make());
    }

    std::function<std::vector<uint8_t>()> make_default_;
    std::vector<uint8_t> combined_;
    std::vector<uint8_t> bundle_;
    bool valid_ = false;
    bool no_frame_ = false;
    uint32_t chunk_;

    bool sending_ = false;
    uint64_t frame_pos_ = 0;  // bytes of the bundle already chunked
    std::array<uint8_t, kStreamHeaderSize> hdr_{};
    uint32_t chunk_len_ = 0;
    uint64_t chunk_sent_ = 0;
    bool have_chunk_ = false;
    uint16_t idx_ = 0;
    uint16_t counter_ = 0;
    uint32_t uploads_ = 0;
};

// The bundle a camera holds at plug: the combined file named by calib_file, else for an epc
// camera its own calibration set.
void init_storage(const yvtof_vcam_config_t &cfg, CalibStore *calib);

// A ZIP archive in memory. mode: Unix mode of the entry (0: a regular file 0644); zeros > 0:
// the entry holds that many zero bytes, compressed while written (the data stays unused).
struct ZipEntry {
    std::string name;
    std::vector<uint8_t> data;
    uint32_t mode = 0;
    uint64_t zeros = 0;
};
std::vector<uint8_t> build_zip(const std::vector<ZipEntry> &entries);
// Header and archive of a bundle: presence flag 1, content type, archive length.
std::vector<uint8_t> build_bundle(const std::vector<uint8_t> &archive, uint8_t content_type = 1);

}  // namespace vcam
