// The camera session of the viewer: one capture thread owns the library's device and runs
// every call on it (listing, open, parameters, capture, conversion), so the UI thread never
// blocks on the camera. The UI posts commands and reads copies of the state and the latest
// frame. State machine:
//
//   NoCamera --open--> Opening --ok--> Idle <--start/stop--> Capturing
//      ^                  |fails         |close                | capture error
//      +------------------+--------------+                     v
//      +---- camera gone (listing no longer shows it) <--- stop, check presence
//
// A capture error on a camera that is still listed leaves it open and idle with the error
// shown; one that left the bus is closed and the session returns to the camera list.
//
// Hot-plug: the session registers for the library's notifications while it lives; they run
// on the library's hot-plug thread, which only posts them as commands, so the list changes on
// the capture thread in order with listings. Refresh stays for platforms without them.
// Recording: the library starts a recording only while the camera is not capturing, so the
// session stops the capture, starts the recording and starts the capture again.
#pragma once

#include <yvtof.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_list.h"
#include "frame_pipeline.h"

namespace yvview {

enum class CamState { NoCamera, Opening, Idle, Capturing };
const char *state_name(CamState s);

struct DeviceInfo {
    std::string vendor, product, serial, location;
    std::string sensor;         // version, chip and wafer IDs
    std::string modulation;     // modulation frequency, or why it is not known
    int integration_time = -1;  // -1: not answered
    std::vector<int> temperatures;
};

enum class Filter { Undistort, MinAmplitude, Saturation };

struct FilterState {
    bool on = false;
    int value = 0;
    std::string result;  // the driver's answer to the last change
};

struct SessionStatus {
    CamState state = CamState::NoCamera;
    DeviceInfo info;
    uint64_t frames = 0, dropped = 0;
    int discarded = 0;  // running total from the capture's discard warnings
    double fps = 0;
    double frame_age_ms = 0;  // how long before its display the shown frame had arrived
    double period_ms = 0;     // the frame period from the arrival times, and its jitter
    double jitter_ms = 0;
    int frame_buffer = 10;           // frames the library buffers
    std::string last_error;          // the latest capture or open error, empty when none
    uint64_t errors_seen = 0;        // capture errors since the viewer started
    std::deque<std::string> events;  // newest last, bounded
    FilterState filters[3];
    bool hotplug = false;          // the list follows the library's hot-plug notifications
    std::string recording_file;    // the file being recorded into, empty when none
    std::string recording_result;  // what the last recording ended with
    bool busy = false;             // a command is running
};

class Session {
  public:
    Session();
    ~Session();  // closes the camera and ends the thread
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Commands; each returns at once and runs on the capture thread in order.
    void refresh();
    void open(const yvtof_dev_t &listed, bool start_capture);
    void close();
    void start();
    void stop();
    void set_filter(Filter f, bool on, int value);
    void set_integration_time(int value);
    void set_frame_buffer(int frames);
    void read_info();
    void set_display(const DisplaySettings &s);
    // Hot-plug: a camera arrived or left (a departure of the open camera closes it). Any
    // thread; the notifications of the library come here. addr 0 matches any address; else a
    // departure of an older address at the port (the camera re-enumerated) is ignored.
    void camera_arrived(const yvtof_dev_t &listed);
    void camera_left(uint8_t bus, uint8_t port, uint8_t addr = 0);
    // Records the open camera's session into path until record_stop or close.
    void record_start(const std::string &path);
    void record_stop();

    SessionStatus status() const;
    std::vector<yvtof_dev_t> cameras() const;
    uint64_t list_generation() const;  // counts listings, so a caller can wait for one
    std::shared_ptr<const FrameImages> latest_frame() const;
    // True while no command waits and none runs.
    bool idle() const;

    static constexpr int kMaxEvents = 64;
    static constexpr uint32_t kFrameSlotBytes = 307200;

  private:
    struct DevSlot {
        yvtof_dev_t dev;  // first member: the callbacks get its address back
        Session *owner;
    };
    static int on_frame_ready(yvtof_dev_t *dev, yvtof_frame_t *frame);
    static int on_capture_error(yvtof_dev_t *dev, int err, int arg);
    static void on_hotplug(int event, const yvtof_dev_t *dev, void *user);

    void post(std::function<void()> cmd);
    void run();
    void do_refresh();
    void do_open(yvtof_dev_t listed, bool start_capture);
    void do_close();
    void do_start();
    void do_stop();
    void do_read_info();
    void do_filter(Filter f, bool on, int value);
    void do_frame_buffer(int frames);
    void do_camera_left(uint8_t bus, uint8_t port, uint8_t addr);
    void do_record_start(const std::string &path);
    void do_record_stop();
    void serve_capture();
    void handle_capture_error(int err);
    void publish(std::shared_ptr<FrameImages> img);
    void event(const std::string &text);
    void set_state(CamState s);

    // Guarded by mu_: everything the UI reads and the command queue.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool quit_ = false;
    bool running_cmd_ = false;
    SessionStatus status_;
    CameraList list_;
    uint64_t list_gen_ = 0;
    std::shared_ptr<const FrameImages> latest_;
    DisplaySettings display_;

    // The capture thread's own.
    DevSlot slot_{};
    bool open_ = false;
    bool capturing_ = false;
    std::vector<uint8_t> raw_;  // the newest raw frame of the current pass
    yvtof_frame_info_t raw_info_{};
    yvtof_frame_meta_t raw_meta_{};
    bool raw_new_ = false;
    FrameTiming timing_;     // session thread
    int pending_error_ = 0;  // the first negative capture error of the pass
    FrameCounter counter_;
    std::shared_ptr<FrameImages> last_;  // kept to recolour when the range changes
    DisplaySettings coloured_with_;
    std::string recording_;  // the file of the running recording

    std::thread thread_;
    int hotplug_handle_ = -1;  // registered after the thread runs, deregistered first
};

}  // namespace yvview
