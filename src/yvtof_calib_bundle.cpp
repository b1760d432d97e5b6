// Calibration bundle download, check and split. See yvtof_calib_bundle.h.
//
// Process-wide state: the count of files unpacked so far (the log numbers them on across
// opens).
#include "yvtof_calib_bundle.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "yv_le.h"
#include "yv_log.h"
#include "yv_pending_file.h"
#include "yv_unzip.h"
#include "yv_work_dir.h"
#include "yvtof_cap.h"
#include "yvtof_dev.h"
#include "yvtof_driver.h"

namespace {

constexpr uint32_t kDownloadFrames = 40;
constexpr uint32_t kFetchTimeoutMs = 2100;
constexpr size_t kHeaderSize = 17;
constexpr uint8_t kContentZip = 1;
constexpr size_t kCopyChunk = 4096;
constexpr size_t kParamSize = 16;
// The largest bundle accepted: the stream carries no larger frame.
constexpr uint32_t kMaxBundle = 0x7FFFFFF;
constexpr const char *kBundleName = "calib_and_param.bin";
constexpr const char *kReceivedName = "calibration.bin";
constexpr const char *kZipName = "tmp.zip";
constexpr const char *kLoadFn = "_load_calib_data";

std::atomic<int> g_extracted{0};

// Folder of the download's working files, private to this process and removed in every case:
// in $TMPDIR, or in the system's temporary folder when that is unset or unusable.
class WorkDir {
  public:
    WorkDir() {
        const char *base = std::getenv("TMPDIR");
        for (const char *where : {base && *base ? base : nullptr, "/tmp"}) {
            if (!where) continue;
            std::string tmpl = std::string(where) + "/yvtof-calib-XXXXXX";
            if (::mkdtemp(tmpl.data())) {
                path_ = tmpl;
                return;
            }
            yv_log(YV_DBG, "[%s] no working folder in %s: %s\n", kLoadFn, where,
                   std::strerror(errno));
        }
    }
    ~WorkDir() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    bool ok() const { return !path_.empty(); }
    std::string file(const char *name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

bool write_file(const std::string &path, const uint8_t *data, size_t n) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

bool set_mode(yvtof_dev_state_t *st, uint8_t mode) {
    yvtof_param_item_t item{};
    item.param_id = PARAM_DEV_MODE;
    item.param_vsize = 1;
    item.param_val[0] = mode;
    return yvtof_dev_param_set(st, &item, 1) != 0;
}

// The download: mode switch, one frame, checks, unpacking into dir. Returns the number of
// files unpacked or -1. The device is back in normal mode and not capturing afterwards.
int download_bundle(yvtof_dev_state_t *st, const char *dir, bool split) {
    const char *fn = kLoadFn;
    if (yvtof_cap_running(st)) {
        yv_log(YV_ERR, "[%s] the device is capturing\n", fn);
        return -1;
    }
    // What the application had set, put back when the download is over; no application
    // callback sees the bundle.
    struct Restore {
        yvtof_dev_state_t *st;
        uint32_t frames;
        yvtof_cap_callbacks_t callbacks;
        ~Restore() {
            yvtof_cap_set_slots(st, frames);
            yvtof_cap_swap_callbacks(st, callbacks);
        }
    } restore{st, yvtof_cap_slots(st), yvtof_cap_swap_callbacks(st, {})};
    yvtof_cap_set_slots(st, kDownloadFrames);

    if (!set_mode(st, DEV_MODE_DATA_UP)) {
        yv_log(YV_ERR, "[%s]  set mode to DATA_UP failed!\n", fn);
        return -1;
    }
    struct NormalMode {
        yvtof_dev_state_t *st;
        ~NormalMode() { set_mode(st, DEV_MODE_NORMAL); }
    } normal_mode{st};

    yvtof_param_item_t info{};
    info.param_id = PARAM_INFO_CALIB;
    if (!yvtof_dev_param_get(st, &info, 1)) {
        yv_log(YV_ERR, "[%s]  get param of calib data failed!\n", fn);
        return -1;
    }
    const uint8_t *v = info.param_val;
    const uint32_t version = yv_get_le32(v + 3);
    const uint32_t fsize = yv_get_le32(v + 7);
    const uint32_t valid_size = yv_get_le32(v + 11);
    const unsigned cksum = yv_get_le16(v + 15);
    if (v[0] != 1) {
        yv_log(YV_DBG, "[%s] %s: fsize:%d, valid data size:%d, ck_sum:%d, version:%d\n", fn,
               "Calib data not valid", int(fsize), int(valid_size), int(cksum), int(version));
        return -1;
    }
    if (fsize <= kHeaderSize || fsize > kMaxBundle) {
        yv_log(YV_ERR, "[%s] calibration data of %u bytes cannot be a bundle\n", fn, fsize);
        return -1;
    }
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[fsize]());
    if (!buf) {
        yv_log(YV_ERR, "[%s] no memory for %u bytes\n", fn, fsize);
        return -1;
    }

    _yvtof_cap_start(st);
    yvtof_frame_info_t finfo{};
    const int got = _yvtof_cap_get_frames(st, 1, buf.get(), fsize, &finfo, kFetchTimeoutMs);
    if (yvtof_cap_running(st)) _yvtof_cap_stop(st);
    yv_log(YV_DBG, "[%s] get %d frames: [%u, %ux%u, %u]\n", fn, got, unsigned(finfo.frame_idx),
           unsigned(finfo.width), unsigned(finfo.height), unsigned(finfo.frame_format));
    if (got != 1) {
        yv_log(YV_DBG, "[%s] capturing is stopped due to some error!\n", fn);
        yv_log(YV_ERR, "[%s] no calibration data arrived\n", fn);
        return -1;
    }
    const size_t received = std::min<size_t>(finfo.frame_size, fsize);

    WorkDir work;
    if (!work.ok()) {
        yv_log(YV_ERR, "[%s] no working folder: %s\n", fn, std::strerror(errno));
        return -1;
    }
    // The working files are kept as the camera sent them (for a look when it goes wrong,
    // at debug level) until the folder goes.
    write_file(work.file(kReceivedName), buf.get(), received);
    const uint8_t *archive = nullptr;
    size_t archive_len = 0;
    if (!yv_calib_bundle_archive(buf.get(), received, &archive, &archive_len)) return -1;
    const std::string zip_path = work.file(kZipName);
    if (!write_file(zip_path, archive, archive_len)) {
        yv_log(YV_ERR, "[%s] %s cannot be written\n", fn, kZipName);
        return -1;
    }
    buf.reset();
    int expected = 1;
    const int files = yv_unzip_file(zip_path.c_str(), dir, yv_unzip_limits_t{},
                                    on_extract_to_folder_entry, &expected);
    if (files < 0) {
        std::printf("%s zip failed\n", kZipName);
        yv_log(YV_ERR, "[%s] %s zip failed\n", fn, kZipName);
        return -1;
    }
    if (split) _parase_file(st->dev, dir);
    return files;
}

}  // namespace

bool yv_calib_bundle_archive(const uint8_t *data, size_t received, const uint8_t **archive,
                             size_t *archive_len) {
    const char *fn = kLoadFn;
    if (!data || received < kHeaderSize || data[0] == 0 || data[2] != kContentZip) {
        yv_log(YV_ERR, "[%s] no ZIP archive in the calibration data (%zu bytes, type %d)\n", fn,
               received, received > 2 && data ? data[2] : -1);
        return false;
    }
    const uint32_t len = yv_get_le32(data + 11);
    if (len > received - kHeaderSize) {
        yv_log(YV_ERR, "[%s] archive length %u beyond the %zu bytes received\n", fn, len,
               received - kHeaderSize);
        return false;
    }
    *archive = data + kHeaderSize;
    *archive_len = len;
    return true;
}

namespace {

// Image geometry of the camera part a distance images file name belongs to ("epc660_..." or
// "epc635_..."); false for a name of no known part.
bool part_geometry(const char *images_name, uint32_t *width, uint32_t *height) {
    const char *slash = std::strrchr(images_name, '/');
    const char *base = slash ? slash + 1 : images_name;
    if (std::strncmp(base, "epc660_", 7) == 0) {
        *width = 320;
        *height = 240;
        return true;
    }
    if (std::strncmp(base, "epc635_", 7) == 0) {
        *width = 160;
        *height = 60;
        return true;
    }
    return false;
}

// Whether a combined file of size bytes, whose first 16 bytes are record, is a calibration
// the camera part of images_name can use: the parameter record and 1 to 50 whole distance
// images of the part's geometry, the record's fields in their ranges. Else false, with the
// reason in *why.
bool combined_plausible(const char *images_name, const uint8_t *record, long size,
                        std::string *why) {
    constexpr uint64_t kMaxImages = 50;
    uint32_t width = 0, height = 0;
    if (!part_geometry(images_name, &width, &height)) {
        *why = std::string("no camera part known for ") + images_name;
        return false;
    }
    const uint64_t image_bytes = uint64_t{width} * height * 2;
    const uint64_t images_bytes = static_cast<uint64_t>(size) - kParamSize;
    const uint64_t images = images_bytes / image_bytes;
    if (images_bytes % image_bytes != 0 || images == 0 || images > kMaxImages) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "%ld bytes are no parameter record and 1 to %u whole %ux%u distance images",
                      size, unsigned(kMaxImages), unsigned(width), unsigned(height));
        *why = text;
        return false;
    }
    const int32_t offset = static_cast<int32_t>(yv_get_le32(record));
    const int32_t temp = static_cast<int32_t>(yv_get_le32(record + 4));
    const uint64_t step_bits = yv_get_le64(record + 8);
    double step = 0;
    std::memcpy(&step, &step_bits, sizeof step);
    // Generous ranges: the distance codes, the temperature readout, a step of a few metres.
    if (offset < -65536 || offset > 65536 || temp < -10000 || temp > 10000 ||
        !std::isfinite(step) || step <= 0 || step > 10000) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "parameter record out of range (offset %d, temperature %d, step %g mm)",
                      int(offset), int(temp), step);
        *why = text;
        return false;
    }
    return true;
}

}  // namespace

int on_extract_to_folder_entry(const char *file_name, void *arg) {
    const int expected = arg ? *static_cast<const int *>(arg) : 0;
    yv_log(YV_DBG, "[%s] Extracted: %s (%d of %d)\n", __func__, file_name,
           g_extracted.fetch_add(1) + 1, expected);
    return 0;
}

int _parse_file_ex(const char *dist_images_name, const char *param_name, const char *path) {
    const char *fn = "_parse_file_ex";
    if (!dist_images_name || !*dist_images_name || !param_name || !*param_name || !path) {
        yv_log(YV_ERR, "[%s] no calibration file names\n", fn);
        return -1;
    }
    FILE *in = std::fopen(path, "rb");
    if (!in) {
        std::printf("%s open failed\n", path);
        return -1;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> in_owner(in, std::fclose);
    long size = -1;
    if (std::fseek(in, 0, SEEK_END) == 0) size = std::ftell(in);
    std::rewind(in);
    // A parameter record with no distance image after it is no calibration: taken as
    // present, it would stop every later download. Nor is one that the camera's part cannot
    // use: installed, it would decode wrongly for good. Such a file goes, nothing of it stays.
    uint8_t record[kParamSize] = {};
    std::string why;
    if (size <= static_cast<long>(kParamSize)) {
        char text[64];
        std::snprintf(text, sizeof text, "%ld bytes, too few for a calibration", size);
        why = text;
    } else if (std::fread(record, 1, kParamSize, in) != kParamSize) {
        yv_log(YV_ERR, "[%s] %s: parameter record not read\n", fn, path);
        return -1;
    } else {
        combined_plausible(dist_images_name, record, size, &why);
    }
    if (!why.empty()) {
        yv_log(YV_ERR, "[%s] %s: %s; not installed\n", fn, path, why.c_str());
        in_owner.reset();
        std::remove(path);
        return -1;
    }
    yv_pending_file param(param_name);
    yv_pending_file images(dist_images_name);
    if (!param.file()) {
        std::printf("%s open failed\n", param_name);
        yv_log(YV_ERR, "[%s] %s\n", fn, param.error().c_str());
        return -1;
    }
    if (!images.file()) {
        std::printf("%s open failed\n", dist_images_name);
        yv_log(YV_ERR, "[%s] %s\n", fn, images.error().c_str());
        return -1;
    }
    uint8_t buf[kCopyChunk];
    if (std::fwrite(record, 1, kParamSize, param.file()) != kParamSize) {
        yv_log(YV_ERR, "[%s] %s: parameter record not copied\n", fn, path);
        return -1;
    }
    uint64_t left = static_cast<uint64_t>(size) - kParamSize;
    while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kCopyChunk));
        if (std::fread(buf, 1, n, in) != n || std::fwrite(buf, 1, n, images.file()) != n) {
            yv_log(YV_ERR, "[%s] %s: distance images not copied\n", fn, path);
            return -1;
        }
        left -= n;
    }
    // The distance images decide whether the calibration counts as present: they go last.
    if (!param.commit() || !images.commit()) {
        yv_log(YV_ERR, "[%s] calibration files cannot be put in place: %s\n", fn,
               std::strerror(errno));
        return -1;
    }
    in_owner.reset();
    std::remove(path);
    return 0;
}

void _parase_file(yvtof_dev_t *dev, const char *folder) {
    const char *fn = "_parase_file";
    std::string dir(folder && *folder ? folder : "./");
    const bool has_sep = dir.back() == '/' || dir.back() == '\\';
    const std::string pattern = dir + (has_sep ? "" : "/") + "*.bin";
    const std::string bundle = dir + (has_sep ? "" : "/") + kBundleName;
    DIR *d = ::opendir(dir.c_str());
    bool any = false;
    bool first = true;
    while (d) {
        const dirent *e = ::readdir(d);
        if (!e) break;
        const size_t len = std::strlen(e->d_name);
        if (len < 4 || std::strcmp(e->d_name + len - 4, ".bin") != 0) continue;
        any = true;
        if (first)
            yv_log(YV_DBG, "[%s] find:%s\n", fn, e->d_name);
        else
            yv_log(YV_TRC, "[%s] find:%s\n", fn, e->d_name);
        if (std::strcmp(e->d_name, kBundleName) == 0) {
            yv_log(YV_TRC, "[%s] parse...\n", fn);
            // The two files go beside the bundle, where the engine looks for them.
            _parse_file_ex(yv_work_path(dir, dev->use_case[1].dist_images_name).c_str(),
                           yv_work_path(dir, dev->use_case[1].param_name).c_str(), bundle.c_str());
            break;
        }
        if (first) yv_log(YV_TRC, "[%s] try to find next\n", fn);
        first = false;
    }
    if (d) ::closedir(d);
    if (!any) yv_log(YV_ERR, "[%s] cann't find file in %s\n", fn, pattern.c_str());
}

void _load_calib_data(yvtof_dev_state_t *st) {
    if (!st) return;
    const yvtof_dev_t *dev = st->dev;
    // The camera's working folder (YVTOF_WORK_DIR), where its engine reads the set.
    const std::string work = yv_work_dir();
    const char *dir = !work.empty()                       ? work.c_str()
                      : dev->cfg_path && dev->cfg_path[0] ? dev->cfg_path
                                                          : "./";
    if (download_bundle(st, dir, true) < 0)
        yv_log(YV_ERR, "[%s] Load calibration data failed\n", kLoadFn);
    yvtof_driver_t *drv = st->driver;
    if (drv && drv->op && drv->op->calib_load) drv->op->calib_load(drv, nullptr, 0, 2);
}

int yv_calib_fetch(yvtof_dev_state_t *st, const char *dir) {
    if (!st || !dir || !*dir) return -1;
    return download_bundle(st, dir, false);
}
