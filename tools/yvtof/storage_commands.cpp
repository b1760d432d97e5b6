#include "storage_commands.h"

#include <unistd.h>
#include <yvtof.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace yvtool {
namespace {

// A progress bar on standard error, redrawn when the shown percentage changes.
struct ProgressBar {
    const char *what = "";
    int shown = -1;
};

void draw_progress(yvtof_dev_t *, uint64_t done, uint64_t total, void *user) {
    auto *bar = static_cast<ProgressBar *>(user);
    const int pct = total ? int(done * 100 / total) : 100;
    if (pct == bar->shown) return;
    bar->shown = pct;
    constexpr int kWidth = 40;
    const int filled = pct * kWidth / 100;
    std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%  %llu / %llu bytes", bar->what, filled,
                 "########################################", kWidth - filled, "", pct,
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
    if (done >= total) std::fputc('\n', stderr);
    std::fflush(stderr);
}

// The chosen camera, opened; closed when this goes.
class OpenCamera {
  public:
    explicit OpenCamera(const CameraChoice &choice) {
        rc_ = select_camera(choice, &dev_);
        if (rc_ == EXIT_OK) rc_ = open_camera(&dev_);
        open_ = rc_ == EXIT_OK;
    }
    ~OpenCamera() {
        if (open_) yvtof_dev_close(&dev_);
    }
    OpenCamera(const OpenCamera &) = delete;
    OpenCamera &operator=(const OpenCamera &) = delete;
    int rc() const { return rc_; }
    yvtof_dev_t *dev() { return &dev_; }

  private:
    yvtof_dev_t dev_{};
    int rc_ = EXIT_OK;
    bool open_ = false;
};

bool stored(const yvtof_data_info_t &info) {
    return info.size != 0xFFFFFFFFu;
}

}  // namespace

int cmd_flash_info(const FlashOptions &opt) {
    OpenCamera cam(opt.camera);
    if (cam.rc()) return cam.rc();
    int found = 0;
    for (int type = 0; type <= opt.max_type; ++type) {
        yvtof_data_info_t info{};
        if (!yvtof_data_get_info(cam.dev(), uint32_t(type), &info)) {
            std::fprintf(stderr, "yvtof: the camera does not describe image type %d\n", type);
            return EXIT_TRANSFER;
        }
        if (!stored(info)) continue;
        if (found++ == 0) std::printf("type  version  size (bytes)  address\n");
        std::printf("%4d  0x%04x   %12u  0x%08x\n", type, info.version, info.size, info.addr);
    }
    if (!found) std::printf("no stored images (types 0 to %d)\n", opt.max_type);
    return EXIT_OK;
}

int cmd_flash_read(const FlashOptions &opt) {
    const std::filesystem::path out(opt.file);
    std::error_code ec;
    const auto dir = out.has_parent_path() ? out.parent_path() : std::filesystem::path(".");
    if (!std::filesystem::is_directory(dir, ec)) {
        std::fprintf(stderr, "yvtof: no folder %s for %s\n", dir.c_str(), opt.file.c_str());
        return EXIT_OUTPUT;
    }
    OpenCamera cam(opt.camera);
    if (cam.rc()) return cam.rc();
    yvtof_data_info_t info{};
    if (!yvtof_data_get_info(cam.dev(), uint32_t(opt.type), &info)) {
        std::fprintf(stderr, "yvtof: the camera does not describe image type %d\n", opt.type);
        return EXIT_TRANSFER;
    }
    if (!stored(info)) {
        std::fprintf(stderr, "yvtof: the camera stores no image of type %d\n", opt.type);
        return EXIT_REFUSED;
    }
    ProgressBar bar{"read "};
    yvtof_data_set_progress_callback(cam.dev(), draw_progress, &bar);
    if (yvtof_data_upload(cam.dev(), uint32_t(opt.type), opt.file.c_str()) != 1) {
        if (bar.shown >= 0) std::fputc('\n', stderr);
        std::fprintf(stderr, "yvtof: reading image type %d failed (-v shows why)\n", opt.type);
        return EXIT_TRANSFER;
    }
    std::printf("type %d version 0x%04x: %u bytes into %s\n", opt.type, info.version, info.size,
                opt.file.c_str());
    return EXIT_OK;
}

int cmd_flash_write(const FlashOptions &opt, bool firmware) {
    if (::access(opt.file.c_str(), R_OK) != 0 || std::filesystem::is_directory(opt.file)) {
        std::fprintf(stderr, "yvtof: cannot read %s\n", opt.file.c_str());
        return EXIT_INPUT;
    }
    std::error_code ec;
    if (std::filesystem::file_size(opt.file, ec) == 0) {
        std::fprintf(stderr, "yvtof: %s is empty\n", opt.file.c_str());
        return EXIT_INPUT;
    }
    OpenCamera cam(opt.camera);
    if (cam.rc()) return cam.rc();
    yvtof_data_info_t info{};
    if (yvtof_data_get_info(cam.dev(), uint32_t(opt.type), &info) && stored(info) &&
        info.version >= uint32_t(opt.version)) {
        std::fprintf(stderr,
                     "yvtof: the camera stores version 0x%04x of type %d; only a newer version "
                     "is written\n",
                     info.version, opt.type);
        return EXIT_REFUSED;
    }
    if (firmware && opt.type <= 1)
        std::fprintf(stderr, "yvtof: the camera restarts after this image; do not unplug it\n");
    ProgressBar bar{"write"};
    yvtof_data_set_progress_callback(cam.dev(), draw_progress, &bar);
    const int r = firmware ? yvtof_firmware_upgrade(cam.dev(), uint32_t(opt.type),
                                                    uint32_t(opt.version), opt.file.c_str())
                           : yvtof_data_download(cam.dev(), opt.file.c_str(), uint32_t(opt.type),
                                                 uint32_t(opt.version), 0);
    if (r != 1) {
        if (bar.shown >= 0 && bar.shown < 100) std::fputc('\n', stderr);
        std::fprintf(stderr, "yvtof: writing image type %d failed (-v shows why)\n", opt.type);
        return EXIT_TRANSFER;
    }
    std::printf("type %d version 0x%04x written from %s\n", opt.type, unsigned(opt.version),
                opt.file.c_str());
    return EXIT_OK;
}

int cmd_calib_fetch(const CameraChoice &camera, const std::string &out_dir) {
    std::error_code ec;
    std::filesystem::create_directories(out_dir, ec);
    if (!std::filesystem::is_directory(out_dir, ec)) {
        std::fprintf(stderr, "yvtof: cannot make folder %s\n", out_dir.c_str());
        return EXIT_OUTPUT;
    }
    OpenCamera cam(camera);
    if (cam.rc()) return cam.rc();
    const int files = yvtof_calib_fetch(cam.dev(), out_dir.c_str());
    if (files < 0) {
        std::fprintf(stderr, "yvtof: no calibration bundle from the camera (-v shows why)\n");
        return EXIT_TRANSFER;
    }
    std::printf("%d file%s of the calibration bundle in %s\n", files, files == 1 ? "" : "s",
                out_dir.c_str());
    return EXIT_OK;
}

}  // namespace yvtool
