// Fuzz target: the working folder of an epc camera. The input is a list of files, each a kind
// byte (bit 5: a FIFO under the name instead, bit 6: a folder), a 24-bit length and its bytes:
// "./config.txt" or one of the calibration files the camera's engine looks for (distance images,
// parameter record, DRNU table, FLIM table, gray table, of either set). They are written into the
// working folder, the camera's engine reloads them and checks its calibration, and a distance and a
// gray image are decoded: every load ends (0 or -1), every decode stays inside its image and gives
// finite values. One virtual E1 camera, opened once, serves every input, as one camera reloads its
// folder again and again.
//
// Process-wide state: the camera and the working folder, a temporary folder made at the first
// input and made current (the engine reads its files from the current folder).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "calibration.h"
#include "epc_engine.h"
#include "fuzz_support.h"
#include "yv_log.h"
#include "yvtof.h"
#include "yvtof_dev.h"
#include "yvtof_driver.h"
#include "yvtof_driver_epc.h"
#include "yvtof_vcam.h"

namespace {

constexpr uint16_t kWidth = 320, kHeight = 240;
constexpr size_t kPixels = size_t{kWidth} * kHeight;

struct Camera {
    yvtof_dev_t dev{};
    yvtof_driver_t *drv = nullptr;
    epc::EpcEngine *engine = nullptr;
    std::vector<uint16_t> raw;  // one frame of four correlation samples a pixel
    yvtof_frame_info_t info{};
};

std::string g_folder;

void remove_folder() {
    std::error_code ec;
    std::filesystem::remove_all(g_folder, ec);
}

Camera *camera() {
    static Camera *cam = [] {
        yv_log_disable();
        auto *c = new Camera;
        const char *tmp = std::getenv("TMPDIR");
        std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-epc-XXXXXX";
        FUZZ_CHECK(::mkdtemp(folder.data()) != nullptr);
        FUZZ_CHECK(::chdir(folder.c_str()) == 0);
        // The engine's folder is this one, whatever the environment named.
        FUZZ_CHECK(::setenv("YVTOF_WORK_DIR", folder.c_str(), 1) == 0);
        g_folder = folder;
        std::atexit(remove_folder);

        yvtof_vcam_config_t cfg{};
        FUZZ_CHECK(yvtof_vcam_config_parse(&cfg, "YV-E1-660,fps=0,calib=none,wafer=7,chip=12"));
        FUZZ_CHECK(yvtof_vcam_plug(&cfg) != nullptr);
        FUZZ_CHECK(yvtof_dev_open(&c->dev) == &c->dev);
        c->drv = c->dev.h_dev->driver;
        FUZZ_CHECK(c->drv && c->drv->op && c->drv->op->calib_load);
        c->engine = static_cast<epc_drv_data_t *>(c->drv->priv)->engine;

        c->raw.resize(kPixels * 4);
        for (size_t i = 0; i < c->raw.size(); ++i)
            c->raw[i] = static_cast<uint16_t>(1500 + (i * 37) % 1000);
        c->info.frame_format = 2;
        c->info.width = kWidth;
        c->info.height = kHeight;
        c->info.pixel_bytes = 8;
        c->info.frame_size = static_cast<uint32_t>(kPixels * 8);
        return c;
    }();
    return cam;
}

// The name of the file of kind k (and set), as the engine looks for it.
std::string name_of(const Camera &c, int kind, int set) {
    if (kind == 0) return "config.txt";
    char name[epc::kTableNameSize] = {};  // the gray and FLIM names are the longest
    switch (kind) {
        case 1:
            epc::calibrationGetDistanceImagesName(c.engine, name, set);
            break;
        case 2:
            epc::calibrationGetParamName(c.engine, name, set);
            break;
        case 3:
            epc::calibrationGetDRNU_LUTName(c.engine, name, set);
            break;
        case 4:
            epc::calibrationGetFlimName(c.engine, name, set);
            break;
        default:
            epc::calibrationGetGrayscaleName(c.engine, name);
            break;
    }
    return name;
}

void check_decode(Camera &c, int kind) {
    std::vector<float> out(kPixels + 1, -7.0f);
    const int n = kind == 1 ? yvtof_frame_get_distance(&c.dev, out.data(), int(kPixels),
                                                       c.raw.data(), int(c.raw.size() * 2), &c.info)
                            : yvtof_frame_get_gray(&c.dev, out.data(), int(kPixels), c.raw.data(),
                                                   int(c.raw.size() * 2), &c.info);
    FUZZ_CHECK(n >= 0 && size_t(n) <= kPixels);
    for (int i = 0; i < n; ++i) FUZZ_CHECK(std::isfinite(out[size_t(i)]));
    FUZZ_CHECK(out[kPixels] == -7.0f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Camera *c = camera();
    fuzz::Input in(data, size);
    std::vector<std::string> written;
    for (int files = 0; files < 8 && !in.empty(); ++files) {
        const uint8_t how = in.u8();
        const int kind = (how & 0x0F) % 6;
        const int set = (how >> 4) & 1;
        size_t len = 0;
        const uint32_t want = in.u16() | uint32_t{in.u8()} << 16;
        const uint8_t *bytes = in.bytes(want, &len);
        const std::string name = name_of(*c, kind, set);
        if (std::find(written.begin(), written.end(), name) != written.end()) continue;
        if (how & 0x20) {
            // A FIFO under the name: no reader may wait for its writer.
            FUZZ_CHECK(::mkfifo(name.c_str(), 0600) == 0);
        } else if (how & 0x40) {
            FUZZ_CHECK(::mkdir(name.c_str(), 0700) == 0);
        } else {
            FILE *f = std::fopen(name.c_str(), "wb");
            FUZZ_CHECK(f != nullptr);
            FUZZ_CHECK(std::fwrite(bytes, 1, len, f) == len);
            std::fclose(f);
        }
        written.push_back(name);
    }
    // The reload (configuration and tables) and the check that loads the distance images.
    const int loaded = c->drv->op->calib_load(c->drv, nullptr, 0, 2);
    FUZZ_CHECK(loaded == 0 || loaded == -1);
    const int checked = c->drv->op->calib_save(c->drv, nullptr, 0, 2);
    FUZZ_CHECK(checked == 0 || checked == -1);
    check_decode(*c, 1);
    check_decode(*c, 2);
    for (const std::string &name : written)
        if (::unlink(name.c_str()) != 0) ::rmdir(name.c_str());
    return 0;
}
