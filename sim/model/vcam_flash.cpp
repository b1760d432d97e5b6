// The virtual camera's storage: flash images by type and the calibration bundle.
#include "vcam_flash.h"

#include "vcam_epc_calib.h"
#include "vcam_scene.h"
#include "yv_le.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vcam {

namespace {

constexpr uint16_t kActDataInfo = 0;
constexpr uint16_t kActInfo = 1;
constexpr uint16_t kActAck = 4;
constexpr uint16_t kActAckShort = 5;
constexpr uint16_t kActData = 6;
constexpr uint16_t kActErase = 7;
constexpr uint16_t kActPayload = 17;

constexpr uint8_t kAckReady = 1;
constexpr uint8_t kAckRefused = 2;
constexpr uint8_t kAckInfoOk = 3;
constexpr uint8_t kAckErasing = 4;

constexpr uint32_t kChunk = 1018;
constexpr uint32_t kNoData = 0xFFFFFFFFu;
constexpr size_t kBundleHeader = 17;
constexpr uint16_t kCalibFormat = 171;

uint16_t crc16_xmodem(const uint8_t *p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (uint16_t{p[i]} << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Content of an image described in the configuration: a pattern of type and version.
std::vector<uint8_t> pattern(uint8_t type, uint16_t version, uint32_t size) {
    std::vector<uint8_t> d(size);
    for (uint32_t i = 0; i < size; ++i)
        d[i] = static_cast<uint8_t>(i * 31u + type * 7u + version + (i >> 8));
    return d;
}

std::string image_file(const std::string &dir, uint8_t type, uint16_t version) {
    char name[64];
    std::snprintf(name, sizeof name, "/flash_%u_v%u.bin", unsigned{type}, unsigned{version});
    return dir + name;
}

// "flash_T_vV.bin" -> type, version.
bool parse_image_name(const char *name, uint8_t *type, uint16_t *version) {
    unsigned t = 0, v = 0;
    char tail[8] = {};
    if (std::sscanf(name, "flash_%u_v%u%7s", &t, &v, tail) != 3) return false;
    if (std::strcmp(tail, ".bin") != 0 || t > 0xFF || v > 0xFFFF) return false;
    *type = static_cast<uint8_t>(t);
    *version = static_cast<uint16_t>(v);
    return true;
}

// An epc660 camera (product tag E1) holds its calibration set as its bundle. The epc635 (E2)
// holds none by default: the host names an E2 camera's calibration files as an epc660's and a
// calibrated E2 decodes far off, so a default bundle would make its frames worse.
bool epc_chip_tag(const yvtof_vcam_config_t &cfg) {
    const auto tag = product_tag(cfg.product);
    return tag[0] == 'E' && tag[1] == '1';
}

}  // namespace

// ---- flash store ----

FlashStore::FlashStore(const yvtof_vcam_config_t &cfg) : erase_ms_(cfg.erase_ms) {
    const size_t dlen = strnlen(cfg.flash_dir, sizeof cfg.flash_dir);
    dir_.assign(cfg.flash_dir, dlen);
    for (uint8_t i = 0; i < std::min<uint8_t>(cfg.fw_count, 8); ++i) {
        Image img;
        img.version = cfg.fw[i].version;
        img.data = pattern(cfg.fw[i].type, cfg.fw[i].version, cfg.fw[i].size);
        images_[cfg.fw[i].type] = std::move(img);
    }
    // What an earlier program left in the folder wins over the description's images.
    if (!dir_.empty()) load_dir();
}

void FlashStore::load_dir() {
    DIR *d = ::opendir(dir_.c_str());
    if (!d) return;
    while (const dirent *e = ::readdir(d)) {
        uint8_t type = 0;
        uint16_t version = 0;
        if (!parse_image_name(e->d_name, &type, &version)) continue;
        std::ifstream in(dir_ + "/" + e->d_name, std::ios::binary);
        Image img;
        img.version = version;
        img.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        images_[type] = std::move(img);
    }
    ::closedir(d);
}

void FlashStore::persist(uint8_t type) const {
    if (dir_.empty()) return;
    ::mkdir(dir_.c_str(), 0755);
    // Older versions of the type go; the new one is written beside and renamed in.
    if (DIR *d = ::opendir(dir_.c_str())) {
        std::vector<std::string> old;
        while (const dirent *e = ::readdir(d)) {
            uint8_t t = 0;
            uint16_t v = 0;
            if (parse_image_name(e->d_name, &t, &v) && t == type) old.push_back(e->d_name);
        }
        ::closedir(d);
        for (const auto &n : old) std::remove((dir_ + "/" + n).c_str());
    }
    const auto it = images_.find(type);
    if (it == images_.end()) return;
    const std::string path = image_file(dir_, type, it->second.version);
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(it->second.data.data()),
                  static_cast<std::streamsize>(it->second.data.size()));
        if (!out) return;
    }
    std::rename(tmp.c_str(), path.c_str());
}

bool FlashStore::set(uint8_t type, uint16_t version, const uint8_t *data, size_t len) {
    if (len >= kNoData || (len && !data)) return false;
    Image img;
    img.version = version;
    if (len) img.data.assign(data, data + len);
    images_[type] = std::move(img);
    persist(type);
    return true;
}

int64_t FlashStore::get(uint8_t type, uint16_t *version, uint8_t *buf, size_t cap) const {
    const auto it = images_.find(type);
    if (it == images_.end()) return -1;
    if (version) *version = it->second.version;
    if (buf && cap) std::memcpy(buf, it->second.data.data(), std::min(cap, it->second.data.size()));
    return static_cast<int64_t>(it->second.data.size());
}

void FlashStore::clear(uint8_t type) {
    images_.erase(type);
    persist(type);
}

// While the camera erases, the host polls with whole exchanges and may send other commands
// between two polls; anywhere else in a write another command is interleaved.
void FlashStore::note_other_command() {
    if (phase_ != Phase::Idle && phase_ != Phase::Done && phase_ != Phase::Refused &&
        phase_ != Phase::Erasing)
        ++stats_.interleaved;
}

size_t FlashStore::ack(uint8_t *out, size_t n, Clock::time_point now) {
    uint8_t rec[13] = {};
    uint32_t next = 0;
    uint8_t status = 0;
    switch (phase_) {
        case Phase::Refused:
            status = kAckRefused;
            break;
        case Phase::Announced:
            status = kAckInfoOk;
            break;
        case Phase::Erasing:
            if (erase_forever_ || now < erase_until_) {
                status = kAckErasing;
                break;
            }
            phase_ = Phase::Receiving;
            [[fallthrough]];
        case Phase::Receiving:
        case Phase::Done: {
            next = w_next_;
            status = kAckReady;
            const auto bad = std::find(wrong_acks_.begin(), wrong_acks_.end(), w_next_);
            if (bad != wrong_acks_.end()) {
                wrong_acks_.erase(bad);
                next = w_next_ + 1;
            }
            break;
        }
        case Phase::Idle:
            break;
    }
    yv_put_le32(rec, next);
    rec[4] = status;
    const size_t actual = std::min(n, sizeof rec);
    std::memcpy(out, rec, actual);
    return actual;
}

FlashStore::Reply FlashStore::data_chunk(const uint8_t *p, size_t n) {
    Reply r;
    r.actual = n;
    if (phase_ != Phase::Receiving) {
        r.error = "data packet outside a write";
        return r;
    }
    if (n < 6) {
        r.error = "data packet without header";
        return r;
    }
    const uint16_t crc = yv_get_le16(p);
    const uint32_t len = yv_get_le32(p + 2);
    const uint64_t off = uint64_t{w_next_} * kChunk;
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kChunk, w_size_ - off));
    if (len != want || n != 6 + len) {
        // Refused: the acknowledgement repeats the chunk's own index.
        ++stats_.chunks_rejected;
        return r;
    }
    std::vector<uint8_t> chunk(p + 6, p + 6 + len);
    const auto bad = std::find(corrupt_chunks_.begin(), corrupt_chunks_.end(), w_next_);
    if (bad != corrupt_chunks_.end()) {
        corrupt_chunks_.erase(bad);
        chunk[chunk.size() / 2] ^= 0x5A;  // damaged on the way in
    }
    if (crc16_xmodem(chunk.data(), chunk.size()) != crc) {
        ++stats_.chunks_rejected;
        return r;
    }
    std::memcpy(w_data_.data() + off, chunk.data(), len);
    ++w_next_;
    ++stats_.chunks_taken;
    if (uint64_t{w_next_} * kChunk >= w_size_) {
        Image img;
        img.version = w_version_;
        img.data = std::move(w_data_);
        w_data_.clear();
        images_[w_type_] = std::move(img);
        persist(w_type_);
        ++stats_.writes_done;
        phase_ = Phase::Done;
    }
    if (unplug_after_ > 0 && --unplug_after_ == 0) {
        unplug_after_ = -1;
        r.unplug = true;
    }
    return r;
}

FlashStore::Reply FlashStore::control(bool in, uint16_t action, uint8_t *data, size_t n,
                                      Clock::time_point now) {
    Reply r;
    switch (action) {
        case kActDataInfo:
            if (!in) {
                if (n < 1) {
                    r.error = "data info: no type";
                    return r;
                }
                info_type_ = data[0];
                read_pos_ = 0;
                r.actual = n;
                return r;
            } else {
                uint8_t rec[16] = {};
                rec[0] = info_type_;
                const auto it = images_.find(info_type_);
                if (it == images_.end()) {
                    yv_put_le32(rec + 4, kNoData);
                } else {
                    yv_put_le16(rec + 2, it->second.version);
                    yv_put_le32(rec + 4, static_cast<uint32_t>(it->second.data.size()));
                    yv_put_le32(rec + 8, addr_of(info_type_));
                }
                r.actual = std::min(n, sizeof rec);
                std::memcpy(data, rec, r.actual);
                return r;
            }
        case kActInfo: {
            r.actual = n;
            if (in || n != 12) {
                r.error = "announcement: bad record";
                return r;
            }
            w_type_ = data[0];
            w_version_ = yv_get_le16(data + 2);
            w_size_ = yv_get_le32(data + 4);
            w_next_ = 0;
            const auto it = images_.find(w_type_);
            const bool newer = it == images_.end() || w_version_ > it->second.version;
            phase_ = newer && w_size_ > 0 && w_size_ != kNoData ? Phase::Announced : Phase::Refused;
            return r;
        }
        case kActErase:
            r.actual = n;
            if (in || n != 13 || phase_ != Phase::Announced || data[0] != w_type_ ||
                yv_get_le32(data + 1) != w_size_ || yv_get_le32(data + 5) != kChunk) {
                r.error = "erase: not announced or bad record";
                return r;
            }
            try {
                w_data_.assign(w_size_, 0xFF);
            } catch (...) {
                r.error = "erase: image too large";
                return r;
            }
            erase_until_ = now + std::chrono::milliseconds(erase_ms_);
            phase_ = Phase::Erasing;
            return r;
        case kActAck:
        case kActAckShort: {
            const size_t want = action == kActAck ? 13 : 9;
            if (!in) {
                r.actual = n;
                if (n != want) r.error = "ack request: bad length";
                return r;
            }
            r.actual = std::min(ack(data, n, now), want);
            return r;
        }
        case kActData:
            if (in) {
                r.error = "data packet: wrong direction";
                return r;
            }
            return data_chunk(data, n);
        case kActPayload: {
            if (!in) {
                r.actual = n;
                if (n != 12) {
                    r.error = "payload request: bad length";
                    return r;
                }
                payload_want_ = yv_get_le32(data + 4);
                return r;
            }
            const auto it = images_.find(info_type_);
            if (it == images_.end()) {
                r.error = "payload: no image";
                return r;
            }
            const auto &img = it->second.data;
            const uint64_t left = img.size() > read_pos_ ? img.size() - read_pos_ : 0;
            const size_t give = static_cast<size_t>(std::min<uint64_t>({left, n, payload_want_}));
            std::memcpy(data, img.data() + read_pos_, give);
            read_pos_ += give;
            r.actual = give;
            ++stats_.payload_reads;
            if (corrupt_payloads_) {
                --corrupt_payloads_;
                r.error = "payload: flash read check failed";
            }
            return r;
        }
        default:
            r.error = "binary data: unknown action";
            return r;
    }
}

// ---- calibration bundle ----

std::vector<uint8_t> build_bundle(const std::vector<uint8_t> &archive, uint8_t content_type) {
    std::vector<uint8_t> b(kBundleHeader + archive.size(), 0);
    b[0] = 1;
    b[2] = content_type;
    yv_put_le32(b.data() + 11, static_cast<uint32_t>(archive.size()));
    std::copy(archive.begin(), archive.end(), b.begin() + kBundleHeader);
    return b;
}

namespace {

// libzip source of `left` zero bytes, produced as they are read.
zip_int64_t zeros_source(void *state, void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto *left = static_cast<uint64_t *>(state);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            return 0;
        case ZIP_SOURCE_READ: {
            const uint64_t n = std::min<uint64_t>(len, *left);
            std::memset(data, 0, static_cast<size_t>(n));
            *left -= n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto *st = static_cast<zip_stat_t *>(data);
            zip_stat_init(st);
            return sizeof *st;
        }
        case ZIP_SOURCE_ERROR:
            return 2 * sizeof(int);
        case ZIP_SOURCE_FREE:
            delete left;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            return -1;
    }
}

}  // namespace

std::vector<uint8_t> build_zip(const std::vector<ZipEntry> &entries) {
    std::vector<uint8_t> out;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t *mem = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!mem) return out;
    zip_t *za = zip_open_from_source(mem, ZIP_TRUNCATE, &err);
    if (!za) {
        zip_source_free(mem);
        return out;
    }
    zip_source_keep(mem);
    for (const auto &e : entries) {
        zip_source_t *src;
        if (e.zeros) {
            src = zip_source_function(za, zeros_source, new uint64_t(e.zeros));
        } else {
            // libzip copies nothing: the data must live until zip_close.
            src = zip_source_buffer(za, e.data.empty() ? nullptr : e.data.data(), e.data.size(), 0);
        }
        if (!src) continue;
        const zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            zip_source_free(src);
            continue;
        }
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
        const uint32_t mode = e.mode ? e.mode : (S_IFREG | 0644);
        zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                         mode << 16);
    }
    if (zip_close(za) != 0) {
        zip_discard(za);
        zip_source_free(mem);
        return out;
    }
    zip_stat_t st;
    if (zip_source_stat(mem, &st) == 0 && zip_source_open(mem) == 0) {
        out.resize(st.size);
        const zip_int64_t got = zip_source_read(mem, out.data(), st.size);
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        zip_source_close(mem);
    }
    zip_source_free(mem);
    return out;
}

void init_storage(const yvtof_vcam_config_t &cfg, CalibStore *calib) {
    const size_t n = strnlen(cfg.calib_file, sizeof cfg.calib_file);
    if (std::string(cfg.calib_file, n) == "none") return;
    if (n == 0) {
        if (epc_chip_tag(cfg)) calib->set_default([cfg] { return epc_calibration_combined(cfg); });
        return;
    }
    std::ifstream in(std::string(cfg.calib_file, n), std::ios::binary);
    if (!in) return;
    const std::vector<uint8_t> combined((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
    calib->set_combined(combined);
}

bool CalibStore::set_combined(const std::vector<uint8_t> &combined) {
    make_default_ = nullptr;
    combined_ = combined;
    no_frame_ = false;
    const auto archive = build_zip({ZipEntry{"calib_and_param.bin", combined_}});
    if (archive.empty()) return false;
    bundle_ = build_bundle(archive);
    valid_ = true;
    return true;
}

void CalibStore::set_raw(std::vector<uint8_t> bundle, bool valid) {
    make_default_ = nullptr;
    bundle_ = std::move(bundle);
    valid_ = valid;
    no_frame_ = false;
}

bool CalibStore::fault(yvtof_vcam_fault_t fault, int arg) {
    ensure();
    const ZipEntry good{"calib_and_param.bin", combined_};
    switch (fault) {
        case YVTOF_VCAM_FAULT_CALIB_INVALID:
            valid_ = false;
            return true;
        case YVTOF_VCAM_FAULT_CALIB_WRONG_TYPE:
            if (bundle_.size() < kBundleHeader) return false;
            bundle_[2] = 2;
            return true;
        case YVTOF_VCAM_FAULT_CALIB_TRUNCATED: {
            if (bundle_.size() < kBundleHeader) return false;
            const size_t archive = bundle_.size() - kBundleHeader;
            bundle_.resize(kBundleHeader + archive / 2);
            yv_put_le32(bundle_.data() + 11, static_cast<uint32_t>(archive / 2));
            return true;
        }
        case YVTOF_VCAM_FAULT_CALIB_LENGTH_BEYOND:
            if (bundle_.size() < kBundleHeader) return false;
            yv_put_le32(bundle_.data() + 11, yv_get_le32(bundle_.data() + 11) + 4096);
            return true;
        case YVTOF_VCAM_FAULT_CALIB_HOSTILE: {
            const std::vector<uint8_t> evil{'e', 'v', 'i', 'l'};
            const std::string target = "../hostile-link-target.bin";
            std::vector<ZipEntry> entries{
                {"../escape-up.bin", evil},
                {"/tmp/yvtof-escape-absolute.bin", evil},
                {"sub/../../escape-nested.bin", evil},
                {"..\\escape-backslash.bin", evil},
                {"link.bin", std::vector<uint8_t>(target.begin(), target.end()), S_IFLNK | 0777},
                {"device.bin", {}, S_IFCHR | 0644},
                {"fifo.bin", {}, S_IFIFO | 0644},
                good,
            };
            const auto archive = build_zip(entries);
            if (archive.empty()) return false;
            bundle_ = build_bundle(archive);
            valid_ = true;
            return true;
        }
        case YVTOF_VCAM_FAULT_CALIB_BOMB: {
            std::vector<ZipEntry> entries;
            if (arg == 1) {
                for (int i = 0; i < 1100; ++i)
                    entries.push_back({"many-" + std::to_string(i) + ".bin", {uint8_t(i)}});
            } else {
                entries.push_back({"bomb.bin", {}, 0, uint64_t{300} << 20});
            }
            entries.push_back(good);
            const auto archive = build_zip(entries);
            if (archive.empty()) return false;
            bundle_ = build_bundle(archive);
            valid_ = true;
            return true;
        }
        case YVTOF_VCAM_FAULT_CALIB_NO_FRAME:
            no_frame_ = true;
            return true;
        default:
            return false;
    }
}

int CalibStore::info(uint8_t *val) {
    ensure();
    std::memset(val, 0, 17);
    val[0] = valid_ ? 1 : 0;
    yv_put_le32(val + 3, 1);  // version
    yv_put_le32(val + 7, static_cast<uint32_t>(bundle_.size()));
    const uint32_t archive =
        bundle_.size() > kBundleHeader ? static_cast<uint32_t>(bundle_.size() - kBundleHeader) : 0;
    yv_put_le32(val + 11, archive);
    uint16_t sum = 0;
    for (uint8_t b : bundle_) sum = static_cast<uint16_t>(sum + b);
    yv_put_le16(val + 15, sum);
    return 17;
}

void CalibStore::start() {
    ensure();
    sending_ = !bundle_.empty() && !no_frame_;
    frame_pos_ = 0;
    have_chunk_ = false;
}

BulkResult CalibStore::read(uint8_t *buf, size_t len) {
    BulkResult r;
    if (!sending_) return r;
    r.outcome = BulkOutcome::Data;
    if (len == 0) return r;
    if (!have_chunk_) {
        chunk_len_ = static_cast<uint32_t>(std::min<uint64_t>(chunk_, bundle_.size() - frame_pos_));
        StreamHeader hdr;
        hdr.idx = idx_++;
        hdr.len = chunk_len_;
        hdr.frame_size = static_cast<uint32_t>(bundle_.size());
        hdr.frame_idx = counter_;
        hdr.frame_fmt = kCalibFormat;
        hdr.flags = frame_pos_ == 0 ? kStreamFrameStart : 0;
        hdr_ = stream_header_bytes(hdr);
        chunk_sent_ = 0;
        have_chunk_ = true;
    }
    const uint64_t total = kStreamHeaderSize + chunk_len_;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, total - chunk_sent_));
    size_t done = 0;
    if (chunk_sent_ < kStreamHeaderSize) {
        done = std::min<size_t>(n, kStreamHeaderSize - chunk_sent_);
        std::memcpy(buf, hdr_.data() + chunk_sent_, done);
    }
    if (done < n) {
        const uint64_t from = frame_pos_ + (chunk_sent_ + done - kStreamHeaderSize);
        std::memcpy(buf + done, bundle_.data() + from, n - done);
    }
    chunk_sent_ += n;
    r.actual = n;
    if (chunk_sent_ == total) {
        have_chunk_ = false;
        frame_pos_ += chunk_len_;
        if (frame_pos_ >= bundle_.size()) {
            sending_ = false;
            ++counter_;
            ++uploads_;
        }
    }
    return r;
}

}  // namespace vcam
