// Calibration bundle download and unpacking. See yvtof_calib_bundle.h.
//
// Process-wide state: the count of files unpacked so far (the log numbers them on across
// opens).
#include "yvtof_calib_bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "yv_log.h"
#include "yv_pending_file.h"
#include "yv_stream.h"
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

uint32_t get_le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// CRC-32 of ZIP entries (IEEE 802.3, reflected).
class Crc32 {
  public:
    Crc32() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table_[i] = c;
        }
    }
    uint32_t update(uint32_t crc, const uint8_t *p, size_t n) const {
        crc = ~crc;
        for (size_t i = 0; i < n; ++i) crc = table_[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
        return ~crc;
    }

  private:
    std::array<uint32_t, 256> table_{};
};
const Crc32 &crc32_table() {
    static const Crc32 t;
    return t;
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// The path components of an entry name, or false when the name must not be unpacked:
// absolute, with "..", empty. Backslashes count as separators, as an archive made elsewhere
// means them.
bool split_entry_name(const char *raw, std::vector<std::string> *parts, bool *is_dir) {
    if (!raw || !*raw) return false;
    std::string name(raw);
    for (char &c : name)
        if (c == '\\') c = '/';
    if (name[0] == '/') return false;
    *is_dir = name.back() == '/';
    parts->clear();
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        parts->push_back(part);
    }
    return !parts->empty();
}

// Opens (creating when missing) the folders of parts[0 .. n-1] below dir_fd without following
// any symbolic link. Invalid Fd on failure.
Fd open_folders(int dir_fd, const std::vector<std::string> &parts, size_t n) {
    Fd cur(::dup(dir_fd));
    for (size_t i = 0; i < n && cur.get() >= 0; ++i) {
        int next =
            ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && ::mkdirat(cur.get(), parts[i].c_str(), 0755) == 0)
            next = ::openat(cur.get(), parts[i].c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        cur = Fd(next);
    }
    return cur;
}

// A temporary file in a folder: removed unless renamed into place.
class TempEntry {
  public:
    explicit TempEntry(int dir_fd) : dir_fd_(dir_fd) {
        static std::atomic<uint32_t> seq{0};
        for (int attempt = 0; attempt < 100 && fd_.get() < 0; ++attempt) {
            name_ = ".yvtof-part-" + std::to_string(::getpid()) + "-" +
                    std::to_string(seq.fetch_add(1));
            fd_ = Fd(::openat(dir_fd_, name_.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        }
        if (fd_.get() < 0) name_.clear();
    }
    ~TempEntry() {
        if (!name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
    }
    TempEntry(const TempEntry &) = delete;
    TempEntry &operator=(const TempEntry &) = delete;

    int fd() const { return fd_.get(); }
    // Renamed only once written whole; no fsync per entry (an archive of a thousand files
    // would otherwise take seconds), the split calibration files are synced.
    bool commit(const std::string &final_name) {
        fd_ = Fd();
        if (::renameat(dir_fd_, name_.c_str(), dir_fd_, final_name.c_str()) != 0) return false;
        name_.clear();
        return true;
    }

  private:
    int dir_fd_;
    std::string name_;
    Fd fd_;
};

bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

enum class EntryResult { Written, Skipped, Abort };

// One entry of the archive into the folder.
EntryResult unpack_entry(zip_t *za, zip_uint64_t i, int dir_fd, const std::string &dir,
                         const yv_unzip_limits_t &lim, uint64_t *total, std::string *path_out) {
    const char *fn = "yv_unzip";
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
        yv_log(YV_ERR, "[%s] entry %u unreadable: %s\n", fn, unsigned(i), zip_strerror(za));
        return EntryResult::Skipped;
    }
    std::vector<std::string> parts;
    bool is_dir = false;
    if (!split_entry_name(st.name, &parts, &is_dir)) {
        yv_log(YV_ERR, "[%s] entry \"%s\" leaves the folder: skipped\n", fn, st.name);
        return EntryResult::Skipped;
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
        const mode_t type = (attr >> 16) & S_IFMT;
        if (type == S_IFDIR) is_dir = true;
        if (type != 0 && type != S_IFREG && type != S_IFDIR) {
            yv_log(YV_ERR, "[%s] entry \"%s\" is not a regular file (mode 0%o): skipped\n", fn,
                   st.name, unsigned(attr >> 16));
            return EntryResult::Skipped;
        }
    }
    if (is_dir) {
        if (open_folders(dir_fd, parts, parts.size()).get() < 0)
            yv_log(YV_ERR, "[%s] folder \"%s\" cannot be made: skipped\n", fn, st.name);
        return EntryResult::Skipped;
    }
    Fd parent = open_folders(dir_fd, parts, parts.size() - 1);
    if (parent.get() < 0) {
        yv_log(YV_ERR, "[%s] entry \"%s\": its folder cannot be made (%s): skipped\n", fn, st.name,
               std::strerror(errno));
        return EntryResult::Skipped;
    }
    zip_file_t *zf = zip_fopen_index(za, i, 0);
    if (!zf) {
        yv_log(YV_ERR, "[%s] entry \"%s\" cannot be opened: %s\n", fn, st.name, zip_strerror(za));
        return EntryResult::Skipped;
    }
    std::unique_ptr<zip_file_t, int (*)(zip_file_t *)> zf_owner(zf, zip_fclose);
    TempEntry tmp(parent.get());
    if (tmp.fd() < 0) {
        yv_log(YV_ERR, "[%s] entry \"%s\" cannot be written: %s\n", fn, st.name,
               std::strerror(errno));
        return EntryResult::Skipped;
    }
    std::vector<uint8_t> buf(65536);
    uint64_t bytes = 0;
    uint32_t crc = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
        if (n < 0) {
            yv_log(YV_ERR, "[%s] entry \"%s\" is damaged: %s\n", fn, st.name,
                   zip_file_strerror(zf));
            return EntryResult::Skipped;
        }
        if (n == 0) break;
        *total += static_cast<uint64_t>(n);
        if (*total > lim.max_total) {
            yv_log(YV_ERR, "[%s] archive unpacks to more than %llu bytes: stopped\n", fn,
                   static_cast<unsigned long long>(lim.max_total));
            return EntryResult::Abort;
        }
        bytes += static_cast<uint64_t>(n);
        crc = crc32_table().update(crc, buf.data(), static_cast<size_t>(n));
        if (!write_all(tmp.fd(), buf.data(), static_cast<size_t>(n))) {
            yv_log(YV_ERR, "[%s] entry \"%s\" cannot be written: %s\n", fn, st.name,
                   std::strerror(errno));
            return EntryResult::Skipped;
        }
    }
    if (((st.valid & ZIP_STAT_SIZE) && bytes != st.size) ||
        ((st.valid & ZIP_STAT_CRC) && crc != st.crc)) {
        yv_log(YV_ERR, "[%s] entry \"%s\" fails its CRC or size check: skipped\n", fn, st.name);
        return EntryResult::Skipped;
    }
    if (!tmp.commit(parts.back())) {
        yv_log(YV_ERR, "[%s] entry \"%s\" cannot be put in place: %s\n", fn, st.name,
               std::strerror(errno));
        return EntryResult::Skipped;
    }
    std::string path = dir;
    for (const auto &p : parts) path += "/" + p;
    *path_out = path;
    return EntryResult::Written;
}

int unzip_archive(zip_t *za, const char *dir, const yv_unzip_limits_t &lim, yv_unzip_entry_cb cb,
                  void *arg) {
    const char *fn = "yv_unzip";
    const zip_int64_t n = zip_get_num_entries(za, 0);
    if (n < 0 || static_cast<uint64_t>(n) > lim.max_entries) {
        yv_log(YV_ERR, "[%s] archive has %lld entries, at most %u are taken\n", fn,
               static_cast<long long>(n), lim.max_entries);
        return -1;
    }
    // What the archive itself announces is refused before anything is written; what it
    // really unpacks to is counted as it goes.
    uint64_t announced = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
            (st.valid & ZIP_STAT_SIZE))
            announced += st.size;
    }
    if (announced > lim.max_total) {
        yv_log(YV_ERR, "[%s] archive unpacks to %llu bytes, more than %llu\n", fn,
               static_cast<unsigned long long>(announced),
               static_cast<unsigned long long>(lim.max_total));
        return -1;
    }
    Fd dir_fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) {
        yv_log(YV_ERR, "[%s] folder %s cannot be opened: %s\n", fn, dir, std::strerror(errno));
        return -1;
    }
    std::string base(dir);
    while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
    uint64_t total = 0;
    int written = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        std::string path;
        const EntryResult r =
            unpack_entry(za, static_cast<zip_uint64_t>(i), dir_fd.get(), base, lim, &total, &path);
        if (r == EntryResult::Abort) return -1;
        if (r != EntryResult::Written) continue;
        ++written;
        if (cb && cb(path.c_str(), arg) < 0) break;
    }
    return written;
}

// Folder of the download's working files, private to this process and removed in every case.
class WorkDir {
  public:
    WorkDir() {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/yvtof-calib-XXXXXX";
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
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

bool set_mode(yvtof_dev_t *dev, uint8_t mode) {
    yvtof_param_item_t item{};
    item.param_id = PARAM_DEV_MODE;
    item.param_vsize = 1;
    item.param_val[0] = mode;
    return _yvtof_param_batch_set(dev, &item) != 0;
}

// What the application had set; put back when the download is over.
struct AppSettings {
    uint32_t frames = YVTOF_DEFAULT_MAX_FRAMES;
    yvtof_cb_frame_ready_t on_frdy = nullptr;
    yvtof_cb_error_t on_err = nullptr;
};

// The download: mode switch, one frame, checks, unpacking into dir. Returns the number of
// files unpacked or -1. The device is back in normal mode and not capturing afterwards.
int download_bundle(yvtof_dev_t *dev, const char *dir, bool split) {
    const char *fn = kLoadFn;
    yvtof_dev_guard call(dev, fn);
    if (!call) return -1;
    yvtof_dev_state_t *st = call.state();
    if (st->capturing.load()) {
        yv_log(YV_ERR, "[%s] the device is capturing\n", fn);
        return -1;
    }
    AppSettings saved;
    if (st->stream) {
        yv_stream_cfg_t cfg{};
        saved.frames = yv_stream_get_cfg(st->stream, &cfg)->max_frames;
    }
    saved.on_frdy = st->on_cap_frdy.load();
    saved.on_err = st->on_cap_err.load();
    struct Restore {
        yvtof_dev_t *dev;
        const AppSettings &s;
        ~Restore() {
            yvtof_cap_set_frame_buffer(dev, nullptr, s.frames * YVTOF_CAP_FRAME_SLOT);
            yvtof_cap_set_callback_on_error(dev, s.on_err);
            yvtof_cap_set_callback_on_frame_ready(dev, s.on_frdy);
        }
    } restore{dev, saved};

    yvtof_cap_set_frame_buffer(dev, nullptr, kDownloadFrames * YVTOF_CAP_FRAME_SLOT);
    yvtof_cap_set_callback_on_error(dev, nullptr);
    yvtof_cap_set_callback_on_frame_ready(dev, nullptr);

    if (!set_mode(dev, DEV_MODE_DATA_UP)) {
        yv_log(YV_ERR, "[%s]  set mode to DATA_UP failed!\n", fn);
        return -1;
    }
    struct NormalMode {
        yvtof_dev_t *dev;
        ~NormalMode() { set_mode(dev, DEV_MODE_NORMAL); }
    } normal_mode{dev};

    yvtof_param_item_t info{};
    info.param_id = PARAM_INFO_CALIB;
    if (!yvtof_param_batch_get(dev, &info, 1)) {
        yv_log(YV_ERR, "[%s]  get param of calib data failed!\n", fn);
        return -1;
    }
    const uint8_t *v = info.param_val;
    const uint32_t version = get_le32(v + 3);
    const uint32_t fsize = get_le32(v + 7);
    const uint32_t valid_size = get_le32(v + 11);
    const unsigned cksum = unsigned{v[15]} | unsigned{v[16]} << 8;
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

    yvtof_cap_start(dev);
    yvtof_frame_info_t finfo{};
    const int got = _yvtof_cap_get_frames(dev, 1, buf.get(), fsize, &finfo, kFetchTimeoutMs);
    yvtof_cap_stop(dev);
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
    if (split) _parase_file(dev);
    return files;
}

}  // namespace

int yv_unzip_bytes(const uint8_t *data, size_t len, const char *dir, const yv_unzip_limits_t &lim,
                   yv_unzip_entry_cb cb, void *arg) {
    if (!data || !dir) return -1;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t *src = zip_source_buffer_create(data, len, 0, &err);
    if (!src) {
        zip_error_fini(&err);
        return -1;
    }
    zip_t *za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za) {
        yv_log(YV_ERR, "[%s] not a readable archive: %s\n", "yv_unzip", zip_error_strerror(&err));
        zip_source_free(src);
        zip_error_fini(&err);
        return -1;
    }
    zip_error_fini(&err);
    const int r = unzip_archive(za, dir, lim, cb, arg);
    zip_discard(za);
    return r;
}

int yv_unzip_file(const char *zip_path, const char *dir, const yv_unzip_limits_t &lim,
                  yv_unzip_entry_cb cb, void *arg) {
    if (!zip_path || !dir) return -1;
    int errcode = 0;
    zip_t *za = zip_open(zip_path, ZIP_RDONLY | ZIP_CHECKCONS, &errcode);
    if (!za) {
        zip_error_t err;
        zip_error_init_with_code(&err, errcode);
        yv_log(YV_ERR, "[%s] %s is not a readable archive: %s\n", "yv_unzip", zip_path,
               zip_error_strerror(&err));
        zip_error_fini(&err);
        return -1;
    }
    const int r = unzip_archive(za, dir, lim, cb, arg);
    zip_discard(za);
    return r;
}

bool yv_calib_bundle_archive(const uint8_t *data, size_t received, const uint8_t **archive,
                             size_t *archive_len) {
    const char *fn = kLoadFn;
    if (!data || received < kHeaderSize || data[0] == 0 || data[2] != kContentZip) {
        yv_log(YV_ERR, "[%s] no ZIP archive in the calibration data (%zu bytes, type %d)\n", fn,
               received, received > 2 && data ? data[2] : -1);
        return false;
    }
    const uint32_t len = get_le32(data + 11);
    if (len > received - kHeaderSize) {
        yv_log(YV_ERR, "[%s] archive length %u beyond the %zu bytes received\n", fn, len,
               received - kHeaderSize);
        return false;
    }
    *archive = data + kHeaderSize;
    *archive_len = len;
    return true;
}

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
    // present, it would stop every later download.
    if (size <= static_cast<long>(kParamSize)) {
        yv_log(YV_ERR, "[%s] %s holds %ld bytes, too few for a calibration\n", fn, path, size);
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
    if (std::fread(buf, 1, kParamSize, in) != kParamSize ||
        std::fwrite(buf, 1, kParamSize, param.file()) != kParamSize) {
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

void _parase_file(yvtof_dev_t *dev) {
    const char *fn = "_parase_file";
    const char *cfg = dev->cfg_path && dev->cfg_path[0] ? dev->cfg_path : "./";
    std::string dir(cfg);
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
            _parse_file_ex(dev->use_case[1].dist_images_name, dev->use_case[1].param_name,
                           bundle.c_str());
            break;
        }
        if (first) yv_log(YV_TRC, "[%s] try to find next\n", fn);
        first = false;
    }
    if (d) ::closedir(d);
    if (!any) yv_log(YV_ERR, "[%s] cann't find file in %s\n", fn, pattern.c_str());
}

void _load_calib_data(yvtof_dev_t *dev) {
    yvtof_dev_guard call(dev, kLoadFn);
    if (!call) return;
    const char *dir = dev->cfg_path && dev->cfg_path[0] ? dev->cfg_path : "./";
    if (download_bundle(dev, dir, true) < 0)
        yv_log(YV_ERR, "[%s] Load calibration data failed\n", kLoadFn);
    yvtof_driver_t *drv = call.state()->driver;
    if (drv && drv->op && drv->op->calib_load) drv->op->calib_load(drv, nullptr, 0, 2);
}

int yv_calib_fetch(yvtof_dev_t *dev, const char *dir) {
    yvtof_dev_guard call(dev, "yvtof_calib_fetch");
    if (!call) return -1;
    if (!dir || !*dir) return -1;
    return download_bundle(dev, dir, false);
}
