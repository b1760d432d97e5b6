/*
 * Drives one camera from a worker thread, so that callers never wait for the device. Requests are
 * posted as closures to a queue, and run() executes them one at a time between capture passes.
 * During a pass the library's callbacks store the raw frame and note errors; serve_capture() then
 * converts, colours and publishes the frame and deals with the error. What callers read (status,
 * camera list, latest frame, display settings) is guarded by mu_, while the device slot, the raw
 * buffer and the open, capturing and recording state are the worker's own and carry no lock.
 */
#include "camera_session.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "yv_le.h"

namespace yvview {
namespace {

constexpr int kMaxCameras = 16;
constexpr uint32_t kWaitMs = 30;              // one capture pass; bounds the command latency
constexpr size_t kFirstFrameBytes = 6220800;  // as the library's first frame-ready buffer
constexpr size_t kMaxFrameBytes = 64u << 20;  // no camera sends more: anything larger is junk
constexpr auto kInfoPeriod = std::chrono::seconds(2);  // temperatures while open
constexpr double kOpt8241RangeM = 3.122838;            // the OPT8241 driver's full-scale distance
constexpr double kSpeedOfLight = 299792458.0;
// A departed camera's capture reports the failure of its transfers within a few passes; the
// session waits this long for it so the error is shown, then closes the camera anyway.
constexpr auto kGoneErrorWait = std::chrono::seconds(1);

// The callbacks get a yvtof_dev_t pointer and cast it back to the DevSlot around it. That relies
// on dev being the slot's first member and on standard layout.
static_assert(std::is_standard_layout_v<yvtof_dev_t>);

std::string hex(const uint8_t *b, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// A field that fills its whole array may have no terminating zero, so the length is bounded by the
// array size.
std::string text(const char *s, size_t cap) {
    return std::string(s, strnlen(s, cap));
}

// True only when the one item was answered and its stated size fits the value array, so callers
// may loop up to param_vsize without reading past the end. The item is cleared first, which lets a
// caller reuse one variable for several parameters.
bool get_param(yvtof_dev_t *dev, uint32_t id, yvtof_param_item_t *item) {
    *item = yvtof_param_item_t{};
    item->param_id = id;
    return yvtof_param_batch_get(dev, item, 1) == 1 && item->param_vsize <= sizeof item->param_val;
}

// 0 is an address not known (a record made by hand): it matches any.
bool same_address(uint8_t a, uint8_t b) {
    return a == 0 || b == 0 || a == b;
}

std::string filter_answer(int rc) {
    if (rc == 1) return "accepted";
    if (rc == 0) return "refused by the driver";
    return "no device or driver";
}

// The part of the product name between its first and second dash: "A-T0-B" gives "T0". With fewer
// than two dashes the result is empty, and modulation_text() then answers that the frequency is
// unknown.
std::string chip_tag(const yvtof_dev_t &dev) {
    const std::string p = text(dev.product, sizeof dev.product);
    const size_t a = p.find('-');
    const size_t b = a == std::string::npos ? a : p.find('-', a + 1);
    return b == std::string::npos ? std::string() : p.substr(a + 1, b - a - 1);
}

// The modulation frequency: fixed by the OPT8241's distance scale; read from the imager's
// clock and divider registers on epc cameras.
std::string modulation_text(yvtof_dev_t *dev) {
    const std::string tag = chip_tag(*dev);
    char buf[96];
    if (tag == "T0") {
        // Light travels the range twice in one modulation period, so f = c / (2 * range):
        // 299792458 / 6.245676 is about 48.0 MHz.
        std::snprintf(buf, sizeof buf, "%.1f MHz (fixed)",
                      kSpeedOfLight / (2.0 * kOpt8241RangeM) / 1e6);
        return buf;
    }
    if (tag == "E1" || tag == "E2") {
        uint32_t regs[5] = {};  // 0x81 .. 0x85
        if (yvtof_reg_batch_read(dev, 1, 0x81, regs, 5) != 1) return "not answered";
        const uint32_t m = regs[1] & 0x1F, s = (regs[0] >> 4) & 3, code = regs[4] & 0xFF;
        // All-zero registers would still compute to a plausible frequency (4000 kHz / 4 = 1 MHz),
        // so they are reported as no reading instead.
        if (regs[0] == 0 && regs[1] == 0 && regs[4] == 0) return "not reported";
        // With m = 11 and s = 0 the clock is 12 * 4000 = 48000 kHz; a code of 1 then divides it by
        // 2 * 4, giving 6.000 MHz. Each step of s halves the clock.
        const double clock_khz = double(((m + 1) * 4000) >> s);
        std::snprintf(buf, sizeof buf, "%.3f MHz", clock_khz / (double(code + 1) * 4.0) / 1e3);
        return buf;
    }
    return "unknown for this camera";
}

}  // namespace

// The scripted check compares "capturing" and "no camera open" word for word, so a change to these
// texts has to be made there too.
const char *state_name(CamState s) {
    switch (s) {
        case CamState::NoCamera:
            return "no camera open";
        case CamState::Opening:
            return "opening";
        case CamState::Idle:
            return "open, idle";
        case CamState::Capturing:
            return "capturing";
    }
    return "?";
}

// The worker is already running when the hot-plug registration is made, so a notification that
// comes at once only adds to a live queue. For the same reason the flag below is written under the
// lock.
Session::Session() : thread_([this] { run(); }) {
    hotplug_handle_ = yvtof_hotplug_register(&Session::on_hotplug, this);
    std::lock_guard lk(mu_);
    status_.hotplug = hotplug_handle_ > 0;
}

Session::~Session() {
    // No notification may reach a session being torn down; returns once none runs.
    if (hotplug_handle_ > 0) yvtof_hotplug_deregister(hotplug_handle_);
    {
        // Commands not yet begun are dropped, while one that is running finishes. The worker then
        // sees quit_, closes the camera and ends. The deregistering above is done without mu_,
        // because a notification still in progress needs that lock in post().
        std::lock_guard lk(mu_);
        queue_.clear();
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void Session::post(std::function<void()> cmd) {
    {
        std::lock_guard lk(mu_);
        queue_.push_back(std::move(cmd));
    }
    cv_.notify_all();
}

void Session::refresh() {
    post([this] { do_refresh(); });
}
// The record is captured by value: the caller's list may change before the worker gets to the
// command.
void Session::open(const yvtof_dev_t &listed, bool start_capture) {
    post([this, listed, start_capture] { do_open(listed, start_capture); });
}
void Session::close() {
    post([this] { do_close(); });
}
void Session::start() {
    post([this] { do_start(); });
}
void Session::stop() {
    post([this] { do_stop(); });
}
void Session::set_filter(Filter f, bool on, int value) {
    post([this, f, on, value] { do_filter(f, on, value); });
}
void Session::set_frame_buffer(int frames) {
    post([this, frames] { do_frame_buffer(frames); });
}
void Session::read_info() {
    post([this] { do_read_info(); });
}
void Session::set_integration_time(int value) {
    post([this, value] {
        if (!open_) return;
        yvtof_param_item_t item{};
        item.param_id = PARAM_INTG_TIME;
        item.param_vsize = 2;
        // Low byte first: 1000 is 0x03E8 and goes out as E8, 03.
        item.param_val[0] = uint8_t(value);
        item.param_val[1] = uint8_t(value >> 8);
        if (yvtof_param_batch_set(&slot_.dev, &item, 1) != 1)
            event("integration time " + std::to_string(value) + ": the camera refused it");
        // Read back even after a refusal, so the status shows the value the camera reports rather
        // than the one asked for.
        do_read_info();
    });
}
// Not queued: the worker compares the settings with those last used on its next pass. A burst of
// changes, as from a dragged slider, thus costs one recolouring with the newest values instead of
// one for each.
void Session::set_display(const DisplaySettings &s) {
    std::lock_guard lk(mu_);
    display_ = s;
}
void Session::camera_arrived(const yvtof_dev_t &listed) {
    // Through the queue, so a listing made before the arrival cannot replace it afterwards.
    post([this, listed] {
        std::lock_guard lk(mu_);
        list_.add(listed);
        ++list_gen_;
    });
}
void Session::camera_left(uint8_t bus, uint8_t port, uint8_t addr) {
    post([this, bus, port, addr] { do_camera_left(bus, port, addr); });
}
void Session::record_start(const std::string &path) {
    post([this, path] { do_record_start(path); });
}
void Session::record_stop() {
    post([this] { do_record_stop(); });
}

// Does nothing but post, so device work stays on the worker. The record is copied into the command
// and need not outlive this call.
void Session::on_hotplug(int event, const yvtof_dev_t *dev, void *user) {
    Session *self = static_cast<Session *>(user);
    if (event == YVTOF_HOTPLUG_ARRIVED)
        self->camera_arrived(*dev);
    else if (event == YVTOF_HOTPLUG_LEFT)
        self->camera_left(dev->usb_bus_num, dev->usb_port_num, dev->usb_addr);
}

SessionStatus Session::status() const {
    std::lock_guard lk(mu_);
    SessionStatus s = status_;
    // Worked out at the time of reading and under the same lock as the queue. It is the exact
    // opposite of idle().
    s.busy = running_cmd_ || !queue_.empty();
    return s;
}
std::vector<yvtof_dev_t> Session::cameras() const {
    std::lock_guard lk(mu_);
    return list_.cameras();
}
uint64_t Session::list_generation() const {
    std::lock_guard lk(mu_);
    return list_gen_;
}
std::shared_ptr<const FrameImages> Session::latest_frame() const {
    std::lock_guard lk(mu_);
    return latest_;
}
bool Session::idle() const {
    std::lock_guard lk(mu_);
    return !running_cmd_ && queue_.empty();
}

// Takes mu_ itself, so callers release the lock before they call it. The oldest lines go once
// there are more than kMaxEvents.
void Session::event(const std::string &text) {
    std::lock_guard lk(mu_);
    status_.events.push_back(text);
    while (status_.events.size() > size_t(kMaxEvents)) status_.events.pop_front();
}

void Session::set_state(CamState s) {
    std::lock_guard lk(mu_);
    status_.state = s;
}

// Each turn either runs one command or makes one capture pass followed by the upkeep of an open
// camera. Everything that touches the device after construction happens in here, including the
// final close.
void Session::run() {
    slot_.owner = this;
    raw_.resize(kFirstFrameBytes);
    auto last_info = std::chrono::steady_clock::now();
    for (;;) {
        std::function<void()> cmd;
        {
            std::unique_lock lk(mu_);
            // While capturing there is no sleep here, as the wait inside serve_capture() paces the
            // loop. Otherwise the worker still wakes every 100 ms, so that new display settings
            // and the periodic readings are served without a command.
            if (!capturing_) {
                cv_.wait_for(lk, std::chrono::milliseconds(100),
                             [this] { return quit_ || !queue_.empty(); });
            }
            if (quit_) break;
            if (!queue_.empty()) {
                cmd = std::move(queue_.front());
                queue_.pop_front();
                // Set in the same locked section that empties the queue. Otherwise idle() could
                // report true between taking the command and running it.
                running_cmd_ = true;
            }
        }
        if (cmd) {
            cmd();
            std::lock_guard lk(mu_);
            running_cmd_ = false;
            continue;  // commands first: a burst of them is not held up by capture passes
        }
        if (capturing_) serve_capture();
        if (open_) {
            DisplaySettings want;
            {
                std::lock_guard lk(mu_);
                want = display_;
            }
            if (last_ && !(want == coloured_with_)) {  // recolour the last frame
                // Works on a copy, because last_ is the very object already published and a reader
                // may be using it. This also lets a stopped capture's last frame follow the
                // display settings.
                auto img = std::make_shared<FrameImages>(*last_);
                colour_frame(want, img.get());
                coloured_with_ = want;
                publish(img);
            }
            const auto now = std::chrono::steady_clock::now();
            if (now - last_info > kInfoPeriod) {
                last_info = now;
                do_read_info();
            }
        }
    }
    do_close();
}

void Session::do_refresh() {
    std::vector<yvtof_dev_t> devs(kMaxCameras);
    const int n = yvtof_dev_list(devs.data(), kMaxCameras);
    // A negative count, meaning the listing failed, gives an empty list. The bus is queried before
    // the lock is taken, so readers are not held up by it.
    devs.resize(size_t(n > 0 ? n : 0));
    std::lock_guard lk(mu_);
    list_.replace(devs);
    ++list_gen_;
}

void Session::do_open(yvtof_dev_t listed, bool start_capture) {
    if (open_) do_close();
    set_state(CamState::Opening);
    slot_.dev = listed;
    slot_.dev.h_dev = nullptr;
    slot_.dev.heap_alloc = 0;
    if (!yvtof_dev_open(&slot_.dev)) {
        const std::string where = camera_label(listed);
        {
            // Error and state change under one lock, so nobody sees the session back at no camera
            // without the reason.
            std::lock_guard lk(mu_);
            status_.last_error = "the camera at " + where + " does not open";
            status_.state = CamState::NoCamera;
        }
        event("open failed: " + where);
        return;
    }
    open_ = true;
    yvtof_cap_set_callback_on_frame_ready(&slot_.dev, &Session::on_frame_ready);
    yvtof_cap_set_callback_on_error(&slot_.dev, &Session::on_capture_error);
    last_.reset();
    {
        std::lock_guard lk(mu_);
        // Starting from a fresh status drops what belonged to the previous camera: its
        // information, filter states, counters and last error. Only the error total, the hot-plug
        // flag, the last recording's result and the event lines are carried over.
        SessionStatus fresh;
        fresh.state = CamState::Idle;
        fresh.errors_seen = status_.errors_seen;
        fresh.hotplug = status_.hotplug;
        fresh.recording_result = std::move(status_.recording_result);
        fresh.events = std::move(status_.events);
        status_ = std::move(fresh);
        latest_.reset();
    }
    void *buf = nullptr;
    uint32_t size = 0;
    if (yvtof_cap_get_frame_buffer(&slot_.dev, &buf, &size) == 1) {
        std::lock_guard lk(mu_);
        status_.frame_buffer = int(size / kFrameSlotBytes);
    }
    do_read_info();
    event("opened " + text(slot_.dev.product, sizeof slot_.dev.product) + " at " +
          camera_label(slot_.dev));
    // Comes last, so the "opened" line precedes any event of the capture; the scripted check
    // counts the lines after it.
    if (start_capture) do_start();
}

void Session::do_camera_left(uint8_t bus, uint8_t port, uint8_t addr) {
    {
        std::lock_guard lk(mu_);
        const int at = list_.find(bus, port);
        // A camera plugged in again at the same port gets a new address. If address 5 is listed
        // there now, a late notice that address 4 left must not remove it.
        if (at >= 0 && !same_address(list_.cameras()[size_t(at)].usb_addr, addr)) return;
        list_.remove(bus, port);
        ++list_gen_;
    }
    if (!open_ || slot_.dev.usb_bus_num != bus || slot_.dev.usb_port_num != port) return;
    if (!same_address(slot_.dev.usb_addr, addr)) return;
    // A capture under way names its error first, as an unplug noticed by the capture does;
    // that error's line in the events is then the unplug's one line.
    const auto until = std::chrono::steady_clock::now() + kGoneErrorWait;
    while (capturing_ && std::chrono::steady_clock::now() < until) serve_capture();
    if (!open_) return;  // the capture error closed it
    {
        std::lock_guard lk(mu_);
        // An error already recorded is kept behind the prefix, so the cause is not lost when the
        // departure is reported.
        status_.last_error = status_.last_error.empty() ? "camera gone: it left the bus"
                                                        : "camera gone: " + status_.last_error;
    }
    event("the open camera left the bus; back to the camera list");
    do_close();
}

void Session::do_record_start(const std::string &path) {
    if (!open_) {
        event("record: no camera open");
        return;
    }
    if (!recording_.empty()) {
        event("record: already recording into " + recording_);
        return;
    }
    const bool was_capturing = capturing_;
    if (was_capturing) do_stop();  // the library starts a recording only before a capture
    const bool ok = yvtof_rec_start(&slot_.dev, path.c_str()) == 1;
    // Done even when the recording was refused, so that a running capture goes on. The restart
    // sets the frame counters back to zero.
    if (was_capturing) do_start();
    if (ok) {
        // recording_ is the worker's own mark that a recording runs; status_.recording_file is the
        // copy for readers. Both are set here and cleared together in do_record_stop().
        recording_ = path;
        std::lock_guard lk(mu_);
        status_.recording_file = path;
        status_.recording_result.clear();
    } else {
        std::lock_guard lk(mu_);  // after the start, which clears the last error
        status_.last_error = "recording into " + path + " refused (see the log)";
    }
    event(ok ? "recording into " + path : "recording into " + path + " refused");
}

void Session::do_record_stop() {
    if (!open_ || recording_.empty()) return;
    const bool whole = yvtof_rec_stop(&slot_.dev) == 1;
    // Counted from the file after the recording has ended, not taken from the capture counters.
    // The result reads "FILE: 120 frames", with ", with bytes lost" added when the stop reported a
    // loss; a negative count means the file cannot be read as a recording. The scripted check
    // compares the plain form exactly.
    const int frames = yvtof_rec_frames(recording_.c_str());
    std::string result = recording_ + ": ";
    if (frames >= 0)
        result += std::to_string(frames) + " frames" + (whole ? "" : ", with bytes lost");
    else
        result += "not a whole recording";
    recording_.clear();
    {
        std::lock_guard lk(mu_);
        status_.recording_file.clear();
        status_.recording_result = result;
        if (!whole || frames < 0) status_.last_error = "recording " + result;
    }
    event("recording ended, " + result);
}

// Does nothing when no camera is open, so run() can call it on exit whatever the state. The
// recording has to end while the device is still open, because do_record_stop() returns early
// otherwise. Readers still holding the latest frame keep it alive through their shared pointer.
void Session::do_close() {
    if (!open_) return;
    do_record_stop();  // its result is shown; the close would end it silently
    capturing_ = false;
    yvtof_dev_close(&slot_.dev);  // stops a running capture first
    open_ = false;
    last_.reset();
    std::lock_guard lk(mu_);
    status_.state = CamState::NoCamera;
    status_.fps = 0;
    latest_.reset();
}

void Session::do_start() {
    if (!open_ || capturing_) return;
    // Everything the callbacks add to is reset before the capture starts; a reset afterwards could
    // wipe out a first frame or an early error. The total errors_seen is left alone.
    counter_.reset();
    timing_.reset();
    pending_error_ = 0;
    {
        std::lock_guard lk(mu_);
        status_.frames = status_.dropped = 0;
        status_.discarded = 0;
        status_.last_error.clear();
    }
    if (yvtof_cap_start(&slot_.dev) != 1) {
        {
            std::lock_guard lk(mu_);
            // The state needs no change on this path: do_open() or do_stop() has already left it
            // at idle.
            status_.last_error = "the camera does not start capturing";
        }
        event("capture start failed");
        return;
    }
    capturing_ = true;
    set_state(CamState::Capturing);
}

// Keeps the last frame, the counters and the last error, so the window goes on showing them while
// the camera is idle.
void Session::do_stop() {
    if (!open_ || !capturing_) return;
    yvtof_cap_stop(&slot_.dev);
    capturing_ = false;
    std::lock_guard lk(mu_);
    status_.state = CamState::Idle;
    status_.fps = 0;
}

// Collects the answers without the lock, since each one is an exchange with the camera, and then
// replaces the whole record at once. A reader never sees a mix of old and new values; a parameter
// that is not answered keeps its default.
void Session::do_read_info() {
    if (!open_) return;
    yvtof_dev_t *dev = &slot_.dev;
    DeviceInfo info;
    info.vendor = text(dev->vendor, sizeof dev->vendor);
    info.product = text(dev->product, sizeof dev->product);
    info.location = camera_label(*dev);
    yvtof_param_item_t item;
    if (get_param(dev, PARAM_INFO_SERIAL, &item))
        info.serial = hex(item.param_val, item.param_vsize);
    // Three 16-bit values are read below, hence at least six bytes.
    if (get_param(dev, PARAM_INFO_SENSOR, &item) && item.param_vsize >= 6) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "version %u, chip %u, wafer %u", yv_get_le16(item.param_val),
                      yv_get_le16(item.param_val + 2), yv_get_le16(item.param_val + 4));
        info.sensor = buf;
    } else {
        info.sensor = "not answered";
    }
    if (get_param(dev, PARAM_INTG_TIME, &item) && item.param_vsize >= 2)
        info.integration_time = yv_get_le16(item.param_val);
    if (get_param(dev, PARAM_TEMP, &item))
        for (int i = 0; i + 1 < item.param_vsize; i += 2)
            info.temperatures.push_back(int16_t(yv_get_le16(item.param_val + i)));
    info.modulation = modulation_text(dev);
    std::lock_guard lk(mu_);
    status_.info = std::move(info);
}

void Session::do_filter(Filter f, bool on, int value) {
    if (!open_) return;
    int rc = -1;
    int id = YVTOF_FILTER_UNDISTORT;
    // The same value is kept in two widths, because the minimum amplitude is passed as 32 bits and
    // the saturation ratio as 16; the size handed over has to match the variable.
    int32_t amp = value;
    uint16_t ratio = uint16_t(value);
    if (f == Filter::MinAmplitude) id = YVTOF_FILTER_MIN_AMPLITUDE;
    if (f == Filter::Saturation) id = YVTOF_FILTER_SATURATION_RATIO;
    if (!on) {
        rc = yvtof_filter_disable(&slot_.dev, id);
    } else if (f == Filter::MinAmplitude) {
        rc = yvtof_filter_enable(&slot_.dev, id, &amp, sizeof amp);
    } else if (f == Filter::Saturation) {
        rc = yvtof_filter_enable(&slot_.dev, id, &ratio, sizeof ratio);
    } else {
        rc = yvtof_filter_enable(&slot_.dev, id, nullptr, 0);
    }
    // Indexed by the Filter value, as is status_.filters, so the order here must follow the
    // enumeration.
    static const char *names[] = {"lens undistortion", "minimum amplitude", "saturation threshold"};
    const std::string answer = filter_answer(rc);
    {
        std::lock_guard lk(mu_);
        FilterState &fs = status_.filters[int(f)];
        // Only an accepted request changes the shown switch and value. After a refusal they still
        // describe what was last accepted, and the result text tells why nothing moved.
        if (rc == 1) {
            fs.on = on;
            fs.value = value;
        }
        fs.result = answer;
    }
    event(std::string(names[int(f)]) + (on ? " on: " : " off: ") + answer);
}

void Session::do_frame_buffer(int frames) {
    if (!open_ || frames < 1) return;
    const bool was_capturing = capturing_;
    if (was_capturing) do_stop();  // the library changes it only while idle
    const int rc =
        yvtof_cap_set_frame_buffer(&slot_.dev, nullptr, uint32_t(frames) * kFrameSlotBytes);
    void *buf = nullptr;
    uint32_t size = 0;
    // The size is asked for again whether or not the change was accepted, so the status shows the
    // buffer in force, in whole frames.
    if (yvtof_cap_get_frame_buffer(&slot_.dev, &buf, &size) == 1) {
        std::lock_guard lk(mu_);
        status_.frame_buffer = int(size / kFrameSlotBytes);
    }
    event("frame buffer " + std::to_string(frames) +
          " frames: " + (rc == 1 ? "set" : "refused by the library"));
    if (was_capturing) do_start();
}

// Stores the frame for serve_capture() and leaves the slow conversion to it. There is one slot: if
// a second frame comes before it is served, it replaces the first, though both are counted. The
// raw fields and counters are used without mu_, so this must not run at the same time as
// serve_capture()'s own use of them.
int Session::on_frame_ready(yvtof_dev_t *dev, yvtof_frame_t *frame) {
    Session *self = reinterpret_cast<DevSlot *>(dev)->owner;
    const yvtof_frame_info_t &fi = frame->frame_info;
    self->counter_.on_frame(fi.frame_idx, FrameCounter::Clock::now());
    // The frame has already been counted, so one without usable data still shows in the statistics
    // but leaves the stored frame as it was.
    if (fi.frame_size == 0 || fi.frame_size > kMaxFrameBytes || !frame->frame_data) return 1;
    // The buffer never shrinks, so its size says nothing about the current frame; the length is in
    // raw_info_.
    if (fi.frame_size > self->raw_.size()) self->raw_.resize(fi.frame_size);  // grows rarely
    std::memcpy(self->raw_.data(), frame->frame_data, fi.frame_size);
    self->raw_info_ = fi;
    // Cleared for each frame: when no metadata is given, complete_mono_ns stays 0 and
    // serve_capture() skips the timing instead of using the previous frame's stamps.
    self->raw_meta_ = yvtof_frame_meta_t{};
    self->raw_meta_.size = sizeof self->raw_meta_;
    if (yvtof_cap_get_meta(dev, &self->raw_meta_, 1) == 1)
        self->timing_.on_arrival(self->raw_meta_.first_byte_mono_ns);
    self->raw_new_ = true;
    return 1;
}

// A discard notice carries a count that replaces the shown one, and the capture goes on. For a
// real error only the first code is kept until it is served, so follow-up failures do not hide the
// cause. Handling waits for serve_capture(), because it stops and may close the very camera this
// callback is called for.
int Session::on_capture_error(yvtof_dev_t *dev, int err, int arg) {
    Session *self = reinterpret_cast<DevSlot *>(dev)->owner;
    if (err == YVTOF_ERR_CAP_FRAME_DISCARD) {
        std::lock_guard lk(self->mu_);
        self->status_.discarded = arg;
    } else if (err < 0 && self->pending_error_ == 0) {
        self->pending_error_ = err;
    }
    return 1;
}

// One pass: wait up to kWaitMs for the capture, publish the counters, then the newest frame, then
// handle an error or an end. It may stop the capture or close the camera, so callers must look at
// capturing_ and open_ again afterwards.
void Session::serve_capture() {
    const int ended = yvtof_cap_wait(&slot_.dev, kWaitMs);
    // Counters first: whoever sees a frame sees at least its count in the status.
    {
        std::lock_guard lk(mu_);
        status_.frames = counter_.frames();
        status_.dropped = counter_.dropped();
        status_.fps = counter_.fps(FrameCounter::Clock::now());
    }
    if (raw_new_) {
        raw_new_ = false;
        // A new object for every frame, since readers may still hold the one before.
        auto img = std::make_shared<FrameImages>();
        const std::string err = convert_frame(&slot_.dev, raw_.data(), raw_info_, img.get());
        if (err.empty()) {
            DisplaySettings want;
            {
                std::lock_guard lk(mu_);
                want = display_;
            }
            img->frame_number = counter_.frames();
            if (raw_meta_.complete_mono_ns > 0) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const int64_t now_ns = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
                std::lock_guard lk(mu_);
                // Both times are on the monotonic clock in nanoseconds: a difference of 12500000
                // shows as 12.5 ms. It includes the conversion but not the colouring and the point
                // cloud, which follow.
                status_.frame_age_ms = double(now_ns - raw_meta_.complete_mono_ns) * 1e-6;
                status_.period_ms = timing_.period_ms();
                status_.jitter_ms = timing_.jitter_ms();
            }
            colour_frame(want, img.get());
            // Noted here so that run() does not colour the same frame again right after this pass.
            coloured_with_ = want;
            build_point_cloud(&slot_.dev, img.get());
            last_ = img;
            publish(img);
        } else {
            // A frame that cannot be converted costs one event line; the previous picture stays up
            // and the capture continues.
            event("frame " + std::to_string(raw_info_.frame_idx) + ": " + err);
        }
    }
    // Checked before the plain end, so a capture that failed and ended in the same pass is
    // reported by its error name.
    if (pending_error_ < 0) {
        const int err = pending_error_;
        pending_error_ = 0;
        handle_capture_error(err);
    } else if (ended == 1) {
        // The capture stopped without an error to report: stop serving it rather than spin
        // on a wait that now returns at once.
        event("the capture stopped");
        do_stop();
    }
}

// Stops the capture, then lists the bus afresh to tell a fault from an unplug. A camera still
// found at its bus and port stays open and idle with the error shown, ready to be started again;
// one that is missing is closed.
void Session::handle_capture_error(int err) {
    const std::string name = yvtof_error_name(err);
    {
        std::lock_guard lk(mu_);
        status_.last_error = "capture error " + name;
        ++status_.errors_seen;
    }
    const std::string what = "capture error " + name + " (" + std::to_string(err) + ")";
    do_stop();
    // Still on the bus? A camera that left is closed and the session goes back to the list.
    const uint8_t bus = slot_.dev.usb_bus_num, port = slot_.dev.usb_port_num;
    do_refresh();
    bool present = false;
    {
        std::lock_guard lk(mu_);
        present = list_.find(bus, port) >= 0;
    }
    if (!present) {
        {
            std::lock_guard lk(mu_);
            status_.last_error = "camera gone: capture error " + name;
        }
        // One line for an unplug, however it was noticed.
        event("the open camera left the bus: " + what + "; back to the camera list");
        do_close();  // the state changes last: whoever sees it sees the error too
    } else {
        event(what);
    }
}

// From here on the image is shared with readers and must not be altered; a change means publishing
// a new object.
void Session::publish(std::shared_ptr<FrameImages> img) {
    std::lock_guard lk(mu_);
    latest_ = std::move(img);
}

}  // namespace yvview
