// The storage sub-commands of the yvtof tool. See storage_commands.h.
//
// Every transfer runs under CloseOnInterrupt: Ctrl-C or SIGTERM closes the camera from the
// signal watcher, which ends the library's blocking call (its pending file goes with it);
// the command then takes the camera up again, puts it back in normal mode and exits with
// 128 + the signal.
#include "storage_commands.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yvtof.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli_support.h"
#include "interrupt.h"
#include "progress.h"

namespace yvtool {
namespace {

namespace fs = std::filesystem;

// What the progress callback shows, and the wait it announces once the bytes are all sent.
struct TransferView {
    Progress bar;
    std::string wait_note;  // printed when the last byte went (empty: none)
    bool announced = false;
};

void on_progress(yvtof_dev_t *, uint64_t done, uint64_t total, void *user) {
    auto *view = static_cast<TransferView *>(user);
    view->bar.update(done, total);
    if (done >= total && !view->wait_note.empty() && !view->announced) {
        view->announced = true;
        view->bar.finish();
        std::fprintf(stderr, "yvtof: %s\n", view->wait_note.c_str());
        std::fflush(stderr);
    }
}

// The chosen camera, opened; closed when this goes.
class OpenCamera {
  public:
    explicit OpenCamera(const CameraChoice &choice) {
        rc_ = select_camera(choice, &dev_);
        if (rc_ == EXIT_OK) rc_ = open_camera(&dev_);
    }
    ~OpenCamera() { yvtof_dev_close(&dev_); }
    OpenCamera(const OpenCamera &) = delete;
    OpenCamera &operator=(const OpenCamera &) = delete;
    int rc() const { return rc_; }
    yvtof_dev_t *dev() { return &dev_; }

  private:
    yvtof_dev_t dev_{};
    int rc_ = EXIT_OK;
};

bool stored(const yvtof_data_info_t &info) {
    return info.size != 0xFFFFFFFFu;
}

// After an interrupted transfer: the camera (closed by the watcher) is opened again at its
// place and put back in normal mode; says what came of it and returns the exit code.
int after_interrupt(yvtof_dev_t *dev, const std::string &removed) {
    std::string state;
    yvtof_dev_close(dev);  // when the signal came after the call had already returned
    if (yvtof_dev_open(dev)) {
        yvtof_param_item_t mode{};
        mode.param_id = PARAM_DEV_MODE;
        if (yvtof_param_batch_get(dev, &mode, 1) == 1 && mode.param_vsize >= 1 &&
            mode.param_val[0] != DEV_MODE_NORMAL) {
            mode.param_vsize = 1;
            mode.param_val[0] = DEV_MODE_NORMAL;
            yvtof_param_batch_set(dev, &mode, 1);
        }
        mode = yvtof_param_item_t{};
        mode.param_id = PARAM_DEV_MODE;
        const bool normal = yvtof_param_batch_get(dev, &mode, 1) == 1 && mode.param_vsize >= 1 &&
                            mode.param_val[0] == DEV_MODE_NORMAL;
        state = normal ? "the camera is back in normal mode"
                       : "the camera's mode could not be read back";
        yvtof_dev_close(dev);
    } else {
        state = "the camera does not open now (it may be restarting)";
    }
    std::fprintf(stderr, "yvtof: %s; %s%s%s\n",
                 interrupt_signal() == SIGTERM ? "terminated" : "interrupted", state.c_str(),
                 removed.empty() ? "" : "; ", removed.c_str());
    return interrupt_exit_code();
}

// Names and change times of the regular files in dir.
std::map<std::string, fs::file_time_type> files_in(const std::string &dir) {
    std::map<std::string, fs::file_time_type> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) files[it->path().filename()] = it->last_write_time(ec);
    }
    return files;
}

// Why no bundle came: the camera's own word that it stores none, else the library's reason.
int no_bundle(yvtof_dev_t *dev) {
    const std::string why = library_reason();
    yvtof_param_item_t item{};
    item.param_id = PARAM_INFO_CALIB;
    const bool none_stored = yvtof_param_batch_get(dev, &item, 1) == 1 && item.param_vsize >= 1 &&
                             item.param_val[0] != 1;
    if (none_stored)
        std::fprintf(stderr, "yvtof: no calibration bundle: the camera stores none\n");
    else
        std::fprintf(stderr, "yvtof: the calibration bundle did not come down%s\n", why.c_str());
    return EXIT_TRANSFER;
}

bool is_epc(const yvtof_dev_t &dev) {
    const std::string product(dev.product, strnlen(dev.product, sizeof dev.product));
    return product.find("-E1-") != std::string::npos || product.find("-E2-") != std::string::npos;
}

}  // namespace

int cmd_flash_info(const FlashOptions &opt) {
    if (int rc = enter_calib_dir(opt.camera, {})) return rc;
    OpenCamera cam(opt.camera);
    if (cam.rc()) return cam.rc();
    int found = 0;
    for (int type = 0; type <= opt.max_type && !interrupt_signal(); ++type) {
        yvtof_data_info_t info{};
        if (!yvtof_data_get_info(cam.dev(), uint32_t(type), &info)) {
            std::fprintf(stderr, "yvtof: the camera does not describe image type %d\n", type);
            return EXIT_TRANSFER;
        }
        if (!stored(info)) continue;
        if (found++ == 0) std::printf("type  version  size (bytes)  address\n");
        std::printf("%4d  0x%04x   %12u  0x%08x\n", type, info.version, info.size, info.addr);
    }
    if (interrupt_signal()) return interrupt_exit_code();
    if (!found) std::printf("no stored images (types 0 to %d)\n", opt.max_type);
    return EXIT_OK;
}

int cmd_flash_read(const FlashOptions &options) {
    FlashOptions opt = options;
    if (int rc = check_output_file(opt.file)) return rc;
    if (int rc = enter_calib_dir(opt.camera, {&opt.file})) return rc;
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
    TransferView view{Progress("read ", "bytes"), {}, false};
    yvtof_data_set_progress_callback(cam.dev(), on_progress, &view);
    int r = -1;
    {
        CloseOnInterrupt closer(cam.dev());
        forget_library_reason();
        r = yvtof_data_upload(cam.dev(), uint32_t(opt.type), opt.file.c_str());
    }
    const std::string why = r == 1 ? std::string() : library_reason();
    view.bar.finish();
    if (interrupt_signal()) {
        // The library writes the image under a temporary name and renames it only when whole:
        // an interrupted read leaves nothing. A read that ended just before the signal did
        // finish; it is removed too, as the user asked to stop.
        const bool had = r == 1 && ::unlink(opt.file.c_str()) == 0;
        return after_interrupt(cam.dev(), had ? opt.file + " removed" : "no file written");
    }
    if (r != 1) {
        std::fprintf(stderr, "yvtof: reading image type %d failed%s\n", opt.type, why.c_str());
        return EXIT_TRANSFER;
    }
    std::printf("type %d version 0x%04x: %u bytes into %s\n", opt.type, info.version, info.size,
                options.file.c_str());
    return EXIT_OK;
}

int cmd_flash_write(const FlashOptions &options, bool firmware) {
    FlashOptions opt = options;
    if (::access(opt.file.c_str(), R_OK) != 0 || fs::is_directory(opt.file)) {
        std::fprintf(stderr, "yvtof: cannot read %s\n", opt.file.c_str());
        return EXIT_INPUT;
    }
    std::error_code ec;
    if (fs::file_size(opt.file, ec) == 0) {
        std::fprintf(stderr, "yvtof: %s is empty\n", opt.file.c_str());
        return EXIT_INPUT;
    }
    if (int rc = enter_calib_dir(opt.camera, {&opt.file})) return rc;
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
    // The camera's own waits after the image (the library's): a restart for types 0 and 1,
    // storing for 2 and 3.
    TransferView view{Progress("write", "bytes"), {}, false};
    if (opt.type <= 1) {
        std::fprintf(stderr,
                     "yvtof: the camera restarts after this image (type %d): it leaves the bus "
                     "for about 20 s; do not unplug it\n",
                     opt.type);
        view.wait_note = "waiting for the camera to restart, 20 s";
    } else if (opt.type <= 3) {
        view.wait_note = "waiting for the camera to store the image, 7 s";
    }
    yvtof_data_set_progress_callback(cam.dev(), on_progress, &view);
    int r = -1;
    {
        CloseOnInterrupt closer(cam.dev());
        forget_library_reason();
        r = firmware ? yvtof_firmware_upgrade(cam.dev(), uint32_t(opt.type), uint32_t(opt.version),
                                              opt.file.c_str())
                     : yvtof_data_download(cam.dev(), opt.file.c_str(), uint32_t(opt.type),
                                           uint32_t(opt.version), 0);
    }
    const std::string why = r == 1 ? std::string() : library_reason();
    view.bar.finish();
    if (interrupt_signal()) {
        return after_interrupt(cam.dev(), view.announced
                                              ? "the image was sent whole before the signal"
                                              : "the stored image was not replaced");
    }
    if (r != 1) {
        std::fprintf(stderr, "yvtof: writing image type %d failed%s\n", opt.type, why.c_str());
        return EXIT_TRANSFER;
    }
    std::printf("type %d version 0x%04x written from %s\n", opt.type, unsigned(opt.version),
                options.file.c_str());
    return EXIT_OK;
}

int cmd_calib_fetch(const CameraChoice &camera, const std::string &out_dir) {
    std::error_code ec;
    if (fs::exists(out_dir, ec) && !fs::is_directory(out_dir, ec)) {
        std::fprintf(stderr, "yvtof: %s is not a folder\n", out_dir.c_str());
        return EXIT_OUTPUT;
    }
    fs::create_directories(out_dir, ec);
    if (!fs::is_directory(out_dir, ec) || ::access(out_dir.c_str(), W_OK) != 0) {
        std::fprintf(stderr, "yvtof: cannot make or write into the folder %s\n", out_dir.c_str());
        return EXIT_OUTPUT;
    }
    // DIR is the working folder while the camera is open: an epc camera whose calibration
    // set is missing there fetches it at open, and then that is the one download.
    CameraChoice choice = camera;
    choice.calib_dir = fs::absolute(out_dir, ec).string();
    const std::string dir = choice.calib_dir;
    const auto before = files_in(dir);
    if (int rc = enter_calib_dir(choice, {})) return rc;
    int files = -1;
    {
        OpenCamera cam(choice);
        if (cam.rc()) return cam.rc();
        if (is_epc(*cam.dev()) && cam.dev()->use_case[1].dist_images_name &&
            *cam.dev()->use_case[1].dist_images_name) {
            const std::string images = cam.dev()->use_case[1].dist_images_name;
            const std::string param =
                cam.dev()->use_case[1].param_name ? cam.dev()->use_case[1].param_name : "";
            const auto after = files_in(dir);
            auto fetched_at_open = [&](const std::string &name) {
                const auto now = after.find(fs::path(name).filename());
                if (now == after.end()) return false;
                const auto then = before.find(now->first);
                return then == before.end() || then->second != now->second;
            };
            const bool present = after.count(fs::path(images).filename()) > 0 &&
                                 (param.empty() || after.count(fs::path(param).filename()) > 0);
            // The open asked the camera already; a second download would fail alike.
            if (!present) return no_bundle(cam.dev());
            if (fetched_at_open(images)) {
                std::printf("calibration set in %s: %s%s%s\n", out_dir.c_str(),
                            fs::path(images).filename().c_str(), param.empty() ? "" : ", ",
                            fs::path(param).filename().c_str());
                return EXIT_OK;
            }
        }
        {
            CloseOnInterrupt closer(cam.dev());
            forget_library_reason();
            files = yvtof_calib_fetch(cam.dev(), dir.c_str());
        }
        if (interrupt_signal()) {
            // Each unpacked file appears whole or not at all; the library removes its
            // temporaries.
            return after_interrupt(cam.dev(), "");
        }
        if (files < 0) return no_bundle(cam.dev());
    }
    std::printf("%d file%s of the calibration bundle in %s\n", files, files == 1 ? "" : "s",
                out_dir.c_str());
    return EXIT_OK;
}

}  // namespace yvtool
