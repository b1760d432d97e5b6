// The yvtof_vcam_ C API: plugging, unplugging and moving cameras is the bus's; everything
// else forwards to the camera model, waking event handlers where the camera's state changes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vcam_epc_calib.h"
#include "vcam_flash.h"
#include "vcam_playback.h"
#include "vusb_bus.h"

using vusb::bus;

namespace {

// Bus and port numbers count from 1. Plugging and moving both test this before they take the bus
// lock, so a zero is refused with the topology untouched.
bool valid_location(uint8_t bus_num, uint8_t port) {
    return bus_num >= 1 && port >= 1;
}

}  // namespace

namespace vusb {

// Builds the camera completely before the bus can see it, then checks the port and publishes it
// under one lock, so two threads cannot both win the same port. The returned pointer stays in the
// bus's camera list until yvtof_vcam_unplug or yvtof_vcam_unplug_all deletes it. Null means a bad
// location or speed, a failed allocation or model, or a taken port.
yvtof_vcam_t *plug_camera(const yvtof_vcam_config_t &c,
                          const std::function<void(vcam::Camera &)> &prepare) {
    if (!valid_location(c.bus, c.port)) return nullptr;
    if (c.speed != YVTOF_VCAM_SPEED_FULL && c.speed != YVTOF_VCAM_SPEED_HIGH) return nullptr;
    auto *cam = new (std::nothrow) yvtof_vcam;
    if (!cam) return nullptr;
    try {
        cam->camera = std::make_shared<vcam::Camera>(c);
        // Runs while no event handler can reach the camera, so the callback may change the model
        // without any lock. It has finished before this function returns, which lets callers
        // capture locals by reference.
        if (prepare) prepare(*cam->camera);
    } catch (...) {
        // The callers are C functions, so an exception from the model or from prepare ends here as
        // a null result.
        delete cam;
        return nullptr;
    }
    cam->cfg = c;
    cam->bus = c.bus;
    cam->port = c.port;
    // Bus::wake locks the bus mutex, so the model must not call this hook on a thread that already
    // holds it. That is one reason why poll() drops the lock before it asks a camera.
    cam->camera->set_wakeup([] { bus().wake(); });
    // Zero means no planned unplug. The count is capped because inject takes an int: 3000000000
    // becomes 2147483647 instead of turning negative.
    if (c.unplug_after > 0)
        cam->camera->inject(YVTOF_VCAM_FAULT_UNPLUG_AFTER_FRAMES,
                            int(std::min<uint32_t>(c.unplug_after, INT32_MAX)), nullptr);
    vusb::Bus &b = bus();
    {
        std::lock_guard<std::mutex> lk(b.mu);
        // Detaches and returns that are already due are applied first, so their hot-plug events
        // are queued ahead of this camera's arrival.
        b.advance(vusb::Clock::now());
        // A listed camera that is off the bus for the moment still reserves its port, so a
        // newcomer cannot take the place it will come back to.
        if (!b.port_taken(cam->bus, cam->port, nullptr)) {
            b.cams.push_back(cam);
            b.attach(cam);
            return cam;
        }
    }
    // Reached with the lock released, so tearing down the model does not hold up the bus.
    delete cam;
    return nullptr;
}

// Plugs the cameras listed in YVTOF_VCAM, separated by semicolons, in builds with VCAM_DROPIN set;
// otherwise it does nothing. A bad entry is reported on stderr and the remaining ones are still
// plugged.
void plug_from_environment() {
#if defined(VCAM_DROPIN) && VCAM_DROPIN
    static std::once_flag once;
    // Later calls return at once, and a thread arriving during the first call waits until the list
    // has been worked through. The caller must not hold the bus mutex, because plugging locks it.
    std::call_once(once, [] {
        const char *env = getenv("YVTOF_VCAM");
        if (!env) return;
        const std::string all(env);
        size_t start = 0;
        // For "a;b" (size 3) start goes 0, 2, 4: the last entry ends at the string's end, and
        // stepping one past that end is what stops the loop.
        while (start <= all.size()) {
            size_t end = all.find(';', start);
            if (end == std::string::npos) end = all.size();
            std::string desc = all.substr(start, end - start);
            start = end + 1;
            // An entry of blanks only, such as the one after a trailing semicolon, is skipped
            // without a message.
            const size_t first = desc.find_first_not_of(" \t");
            if (first == std::string::npos) continue;
            desc = desc.substr(first, desc.find_last_not_of(" \t") - first + 1);
            if (desc.rfind("file=", 0) == 0) {
                // A recording played back: "file=PATH[,loop=1][,pace=recorded|fast]".
                const size_t comma = desc.find(',');
                // The first comma ends the path, so a path cannot contain one. In
                // "file=a.rec,loop=1" the comma is at 10, giving the 5 characters "a.rec" and the
                // options "loop=1".
                const std::string path =
                    desc.substr(5, comma == std::string::npos ? std::string::npos : comma - 5);
                const std::string opts = comma == std::string::npos ? "" : desc.substr(comma + 1);
                char why[256] = {};
                if (!yvtof_vcam_plug_recording(path.c_str(), opts.c_str(), why, sizeof why))
                    fprintf(stderr, "vcam: YVTOF_VCAM: %s\n", why);
                continue;
            }
            // Left uninitialised, so it may be used only after the parse has succeeded; the
            // else-if below keeps that order.
            yvtof_vcam_config_t cfg;
            char why[512] = {};
            if (!yvtof_vcam_config_parse_err(&cfg, desc.c_str(), why, sizeof why))
                fprintf(stderr, "vcam: YVTOF_VCAM: bad camera description \"%s\": %s\n",
                        desc.c_str(), why);
            else if (!yvtof_vcam_plug(&cfg))
                fprintf(stderr, "vcam: YVTOF_VCAM: cannot plug \"%s\" (bus/port taken?)\n",
                        desc.c_str());
        }
    });
#endif
}

}  // namespace vusb

extern "C" {

void yvtof_vcam_config_default(yvtof_vcam_config_t *cfg, const char *product) {
    if (cfg) vcam::config_default(cfg, product);
}

// The same parse as yvtof_vcam_config_parse_err but without a reason. Exceptions are turned into 0
// because they must not cross into C callers.
int yvtof_vcam_config_parse(yvtof_vcam_config_t *cfg, const char *desc) {
    if (!cfg || !desc) return 0;
    try {
        return vcam::config_parse(cfg, desc) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// A null cfg plugs a camera with the default configuration. A given cfg is copied and not
// modified.
yvtof_vcam_t *yvtof_vcam_plug(const yvtof_vcam_config_t *cfg) {
    yvtof_vcam_config_t c;
    if (cfg)
        c = *cfg;
    else
        vcam::config_default(&c, nullptr);
    return vusb::plug_camera(c, nullptr);
}

// Reads the options, loads the recording, derives the configuration from it and plugs a camera
// that plays it back. Each failure returns null with its reason in err; on success err is not
// written, so the caller should clear it beforehand.
yvtof_vcam_t *yvtof_vcam_plug_recording(const char *path, const char *options, char *err,
                                        int err_len) {
    // Returns a null pointer so that a failing branch can report and leave in one statement. Text
    // that does not fit is cut and still terminated.
    auto say = [err, err_len](const std::string &text) {
        if (err && err_len > 0)
            std::snprintf(err, static_cast<size_t>(err_len), "%s", text.c_str());
        return nullptr;
    };
    if (!path) return say("no recording file");
    bool loop = false, fast = false;
    // -1 means the option was not given, and the location from the recording is kept.
    int bus_num = -1, port = -1;
    std::string rest = options ? options : "";
    while (!rest.empty()) {
        // Empty items are skipped, and when an option is repeated the last one wins:
        // "loop=1,,loop=0" plays once without looping.
        const size_t comma = rest.find(',');
        const std::string item = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        if (item.empty()) continue;
        if (item == "loop=1" || item == "loop=0") {
            loop = item == "loop=1";
        } else if (item == "pace=fast" || item == "pace=recorded") {
            fast = item == "pace=fast";
        } else if (item.rfind("bus=", 0) == 0 || item.rfind("port=", 0) == 0) {
            const bool is_bus = item[0] == 'b';
            const std::string num = item.substr(is_bus ? 4 : 5);
            char *end = nullptr;
            const long v = std::strtol(num.c_str(), &end, 10);
            // A number must use up the whole item: "bus=3x" stops at the x and is refused, as are
            // 0 and 128. A value too large for long is clamped by strtol and fails the upper
            // limit.
            if (num.empty() || *end || v < 1 || v > 127) return say("bad option \"" + item + "\"");
            (is_bus ? bus_num : port) = static_cast<int>(v);
        } else {
            return say("unknown option \"" + item +
                       "\" (loop=0|1, pace=recorded|fast, bus=, port=)");
        }
    }
    auto rec = std::make_shared<yvrec::Recording>();
    std::string why;
    try {
        if (!yvrec::load(path, rec.get(), &why)) return say(std::string(path) + ": " + why);
    } catch (...) {
        return say(std::string(path) + ": out of memory");
    }
    yvtof_vcam_config_t c;
    vcam::config_from_recording(*rec, &c);
    // The options override the recorded location, so one recording can be plugged more than once
    // on different ports.
    if (bus_num > 0) c.bus = static_cast<uint8_t>(bus_num);
    if (port > 0) c.port = static_cast<uint8_t>(port);
    // The playback is installed before the camera joins the bus, so no transfer can reach the
    // model without it.
    yvtof_vcam_t *cam = vusb::plug_camera(c, [&](vcam::Camera &camera) {
        camera.set_playback(std::make_unique<vcam::Playback>(rec, loop, fast));
    });
    if (!cam) return say(std::string(path) + ": cannot plug the recorded camera (bus/port taken?)");
    return cam;
}

uint64_t yvtof_vcam_playback_transfers(yvtof_vcam_t *cam) {
    return cam && cam->camera ? cam->camera->playback_transfers() : 0;
}

// Adds the time of earlier attachments to that of the present one, since detach() moves an
// attachment's count into model_cpu_ns_before. With 2000000000 ns before and 500000000 ns now the
// result is 2.5.
double yvtof_vcam_model_cpu_seconds(yvtof_vcam_t *cam) {
    if (!cam) return 0;
    vusb::Bus &b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    const uint64_t ns = cam->model_cpu_ns_before + (cam->att ? cam->att->model_cpu_ns.load() : 0);
    return double(ns) * 1e-9;
}

// Detaching ends the camera's waiting transfers with NO_DEVICE and queues the departure event. The
// camera leaves the list before it is deleted, so a walk over the list cannot meet a freed one.
void yvtof_vcam_unplug(yvtof_vcam_t *cam) {
    if (!cam) return;
    vusb::Bus &b = bus();
    {
        std::lock_guard<std::mutex> lk(b.mu);
        auto it = std::find(b.cams.begin(), b.cams.end(), cam);
        // Only the pointer value is compared, so a camera that is no longer listed is left alone
        // and not deleted a second time.
        if (it == b.cams.end()) return;
        b.detach(cam);
        b.cams.erase(it);
    }
    delete cam;  // the model may outlive it in a transfer the bus is finishing
}

// Detaches the whole list under one lock, so no handler sees it half emptied, and deletes the
// cameras after the lock is released.
void yvtof_vcam_unplug_all(void) {
    vusb::Bus &b = bus();
    std::list<yvtof_vcam *> gone;
    {
        std::lock_guard<std::mutex> lk(b.mu);
        for (yvtof_vcam *cam : b.cams) b.detach(cam);
        gone.swap(b.cams);
    }
    for (yvtof_vcam *cam : gone) delete cam;
}

// Moves a camera by detaching it and attaching it again under one lock. It gets a new Attachment
// and address; handles opened before the move stay tied to the old Attachment, and submitting on
// them gives NO_DEVICE.
int yvtof_vcam_move(yvtof_vcam_t *cam, uint8_t bus_num, uint8_t port) {
    if (!cam || !valid_location(bus_num, port)) return 0;
    vusb::Bus &b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    if (std::find(b.cams.begin(), b.cams.end(), cam) == b.cams.end()) return 0;
    b.advance(vusb::Clock::now());
    // The camera itself is excepted, so moving it to its present location passes and acts as a
    // re-plug.
    if (b.port_taken(bus_num, port, cam)) return 0;
    // Re-plugged elsewhere: whatever the camera had planned for the bus is void.
    b.detach(cam);
    cam->detach_at = cam->attach_at = vusb::kNever;
    cam->leaves_for_good = false;
    cam->bus = bus_num;
    cam->port = port;
    // This fails when the bus has no free address; the camera then stays listed at its new
    // location but detached.
    return b.attach(cam) ? 1 : 0;
}

// The model is changed before the bus is woken. The other way round, a handler could ask the old
// state again and go back to sleep on it.
void yvtof_vcam_set_scene(yvtof_vcam_t *cam, double distance, double amplitude, double tilt_x,
                          double tilt_y) {
    if (!cam) return;
    cam->camera->set_scene(distance, amplitude, tilt_x, tilt_y);
    bus().wake();
}

// A waiting transfer sleeps until the frame time it was last told, so the wake is needed for a
// changed rate to count before then.
void yvtof_vcam_set_fps(yvtof_vcam_t *cam, double fps) {
    if (!cam) return;
    cam->camera->set_fps(fps);
    bus().wake();
}

void yvtof_vcam_set_silent(yvtof_vcam_t *cam, int silent) {
    if (!cam) return;
    cam->camera->set_silent(silent != 0);
    bus().wake();
}

// The bus is woken even for a refused fault, which costs waiting transfers no more than one extra
// question to the camera.
int yvtof_vcam_inject(yvtof_vcam_t *cam, yvtof_vcam_fault_t fault, int arg, const char *text) {
    if (!cam) return 0;
    const bool ok = cam->camera->inject(fault, arg, text);
    bus().wake();
    return ok ? 1 : 0;
}

uint32_t yvtof_vcam_cmd_count(yvtof_vcam_t *cam, yvtof_vcam_cmd_kind_t kind) {
    return cam ? cam->camera->cmd_count(kind) : 0;
}

int yvtof_vcam_last_payload(yvtof_vcam_t *cam, yvtof_vcam_cmd_kind_t kind, uint8_t *buf, int cap) {
    return cam ? cam->camera->last_payload(kind, buf, cap) : -1;
}

// A null camera and a null value pointer both give 0, the same answer as a read the model refuses.
int yvtof_vcam_get_reg(yvtof_vcam_t *cam, uint8_t target, uint32_t addr, uint32_t *value) {
    return cam && value && cam->camera->get_reg(target, addr, value) ? 1 : 0;
}

int yvtof_vcam_set_reg(yvtof_vcam_t *cam, uint8_t target, uint32_t addr, uint32_t value) {
    return cam && cam->camera->set_reg(target, addr, value) ? 1 : 0;
}

int yvtof_vcam_get_param(yvtof_vcam_t *cam, uint8_t id, uint8_t *val, int cap) {
    return cam ? cam->camera->get_param(id, val, cap) : -1;
}

uint8_t yvtof_vcam_dev_mode(yvtof_vcam_t *cam) {
    return cam ? cam->camera->dev_mode() : 0;
}

uint16_t yvtof_vcam_intg_time(yvtof_vcam_t *cam) {
    return cam ? cam->camera->intg_time() : 0;
}

uint32_t yvtof_vcam_reset_count(yvtof_vcam_t *cam, uint32_t target) {
    return cam ? cam->camera->reset_count(target) : 0;
}

uint32_t yvtof_vcam_frames_sent(yvtof_vcam_t *cam) {
    return cam ? cam->camera->frames_sent() : 0;
}

int yvtof_vcam_is_streaming(yvtof_vcam_t *cam) {
    return cam && cam->camera->is_streaming() ? 1 : 0;
}

// A planned detach or return that is due is applied first, so the answer fits the present moment
// even when no thread handles events. It is 0 while the camera is off the bus.
uint8_t yvtof_vcam_address(yvtof_vcam_t *cam) {
    if (!cam) return 0;
    std::lock_guard<std::mutex> lk(bus().mu);
    bus().advance(vusb::Clock::now());
    return cam->att ? cam->att->address : 0;
}

// Gives the lowest claimed interface number, or -1 when nothing is claimed or the camera is
// detached.
int yvtof_vcam_claimed_interface(yvtof_vcam_t *cam) {
    if (!cam) return -1;
    std::lock_guard<std::mutex> lk(bus().mu);
    bus().advance(vusb::Clock::now());
    if (!cam->att) return -1;
    for (int i = 0; i < vusb::kInterfaces; ++i)
        if (cam->att->claims[i]) return i;
    return -1;
}

int yvtof_vcam_flash_set(yvtof_vcam_t *cam, uint8_t type, uint16_t version, const void *data,
                         size_t len) {
    if (!cam) return 0;
    auto s = cam->camera->storage();
    return s.flash.set(type, version, static_cast<const uint8_t *>(data), len) ? 1 : 0;
}

int64_t yvtof_vcam_flash_get(yvtof_vcam_t *cam, uint8_t type, uint16_t *version, void *buf,
                             size_t cap) {
    if (!cam) return -1;
    auto s = cam->camera->storage();
    return s.flash.get(type, version, static_cast<uint8_t *>(buf), cap);
}

void yvtof_vcam_flash_clear(yvtof_vcam_t *cam, uint8_t type) {
    if (!cam) return;
    auto s = cam->camera->storage();
    s.flash.clear(type);
}

void yvtof_vcam_set_erase_ms(yvtof_vcam_t *cam, uint32_t ms) {
    if (!cam) return;
    auto s = cam->camera->storage();
    s.flash.set_erase_ms(ms);
}

int yvtof_vcam_flash_stats(yvtof_vcam_t *cam, yvtof_vcam_flash_stats_t *stats) {
    if (!cam || !stats) return 0;
    auto s = cam->camera->storage();
    *stats = s.flash.stats();
    return 1;
}

// Null data is accepted with a zero length and passes an empty image. Copying the bytes may throw,
// so the copy is made inside the try block.
int yvtof_vcam_set_calib_combined(yvtof_vcam_t *cam, const void *data, size_t len) {
    if (!cam || (len && !data)) return 0;
    const auto *p = static_cast<const uint8_t *>(data);
    try {
        auto s = cam->camera->storage();
        return s.calib.set_combined(std::vector<uint8_t>(p, p + len)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Unlike the combined image, this one gets no verdict from the model: 1 means it was handed over,
// whatever the valid flag says.
int yvtof_vcam_set_calib_raw(yvtof_vcam_t *cam, const void *data, size_t len, int valid) {
    if (!cam || (len && !data)) return 0;
    const auto *p = static_cast<const uint8_t *>(data);
    try {
        auto s = cam->camera->storage();
        s.calib.set_raw(std::vector<uint8_t>(p, p + len), valid != 0);
        return 1;
    } catch (...) {
        return 0;
    }
}

uint32_t yvtof_vcam_calib_uploads(yvtof_vcam_t *cam) {
    if (!cam) return 0;
    auto s = cam->camera->storage();
    return s.calib.uploads();
}

// Needs no camera: the check works on the bytes of the frame alone.
int yvtof_vcam_frame_check(const void *frame, size_t len, uint32_t *counter) {
    return vcam::Camera::frame_check(frame, len, counter) ? 1 : 0;
}

int yvtof_vcam_expected_codes(yvtof_vcam_t *cam, int x, int y, uint16_t *amplitude,
                              uint16_t *phase) {
    return cam && cam->camera->expected_codes(x, y, amplitude, phase) ? 1 : 0;
}

void yvtof_vcam_set_temps(yvtof_vcam_t *cam, const int16_t temps[4]) {
    if (!cam || !temps) return;
    cam->camera->set_temperatures(temps);
}

// Asks the model for the distance only. A null metres is allowed and just tells whether the pixel
// has an expected value.
int yvtof_vcam_expected_distance(yvtof_vcam_t *cam, int x, int y, float *metres) {
    double d = 0;
    if (!cam || !cam->camera->expected_epc(x, y, &d, nullptr)) return 0;
    if (metres) *metres = static_cast<float>(d);
    return 1;
}

int yvtof_vcam_expected_amplitude(yvtof_vcam_t *cam, int x, int y, float *amplitude) {
    double a = 0;
    if (!cam || !cam->camera->expected_epc(x, y, nullptr, &a)) return 0;
    if (amplitude) *amplitude = static_cast<float>(a);
    return 1;
}

// -1 stands for a missing argument or an exception; otherwise the writer's own result is passed
// on.
int yvtof_vcam_calib_write(yvtof_vcam_t *cam, const char *dir) {
    if (!cam || !dir) return -1;
    try {
        return vcam::epc_calibration_write(cam->camera->config(), dir);
    } catch (...) {
        return -1;
    }
}

// ---- scene cameras ----

namespace {

// With no buffer or a length of 0 the text is dropped, and the caller has only the return value to
// go by.
void tell(char *err, int err_len, const std::string &text) {
    if (!err || err_len <= 0) return;
    std::snprintf(err, static_cast<size_t>(err_len), "%s", text.c_str());
}

}  // namespace

// err is written on failure only, so a caller that prints it regardless should start with an empty
// buffer.
int yvtof_vcam_config_parse_err(yvtof_vcam_config_t *cfg, const char *desc, char *err,
                                int err_len) {
    if (!cfg || !desc) {
        tell(err, err_len, "no configuration or description");
        return 0;
    }
    try {
        std::string why;
        if (vcam::config_parse(cfg, desc, &why)) return 1;
        tell(err, err_len, why);
    } catch (...) {
        tell(err, err_len, "out of memory");
    }
    return 0;
}

// Common part of the two scene setters: as_text decides whether the string is the scene itself or
// names a file. A failure leaves its reason in err and returns 0.
static int set_world(yvtof_vcam_t *cam, const char *scene, bool as_text, char *err, int err_len) {
    if (!cam || !scene) {
        tell(err, err_len, "no camera or scene");
        return 0;
    }
    try {
        std::string why;
        if (cam->camera->set_world(scene, as_text, &why)) return 1;
        tell(err, err_len, why);
    } catch (...) {
        tell(err, err_len, "out of memory");
    }
    return 0;
}

int yvtof_vcam_set_scene_file(yvtof_vcam_t *cam, const char *scene, char *err, int err_len) {
    return set_world(cam, scene, false, err, err_len);
}

int yvtof_vcam_set_scene_text(yvtof_vcam_t *cam, const char *text, char *err, int err_len) {
    return set_world(cam, text, true, err, err_len);
}

int yvtof_vcam_lens(yvtof_vcam_t *cam, yvtof_vcam_lens_t *lens) {
    return cam && cam->camera->lens(lens) ? 1 : 0;
}

int yvtof_vcam_expected_frame(yvtof_vcam_t *cam, int64_t frame, float *distance, float *amplitude,
                              float *points, int32_t *objects, int pixels, int *width,
                              int *height) {
    if (!cam) return 0;
    try {
        return cam->camera->truth(frame, distance, amplitude, points, objects, pixels, width,
                                  height);
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
