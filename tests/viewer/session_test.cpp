// The viewer's camera session against virtual cameras on the linked-in bus: listing, open,
// the camera's information, capture into displayable frames, settings, and the state machine
// through capture errors, an unplug and hot-plug; recording and playing a recording back.
#include <gtest/gtest.h>

#include <yvtof.h>
#include <algorithm>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "camera_session.h"
#include "vcam_fixture.h"
#include "yvtof_vcam.h"

namespace {

using namespace yvview;

constexpr double kPhaseStep = 3.122838 / 4096;  // metres per phase code of the OPT8241
constexpr int kWidth = 320;

template <typename P>
bool eventually(P &&pred, int ms = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool has_event(const SessionStatus &st, const std::string &part) {
    for (const auto &e : st.events)
        if (e.find(part) != std::string::npos) return true;
    return false;
}

class SessionTest : public VcamTest {
  protected:
    void TearDown() override {
        session_.reset();  // closes the camera before the cameras leave
        VcamTest::TearDown();
    }

    // Lists, opens the first camera and waits for frames to reach the panes.
    void open_first(uint64_t frames = 3) {
        session_->refresh();
        ASSERT_TRUE(eventually([&] { return !session_->cameras().empty(); }));
        session_->open(session_->cameras()[0], true);
        ASSERT_TRUE(eventually([&] {
            auto f = session_->latest_frame();
            return session_->status().state == CamState::Capturing && f &&
                   f->frame_number >= frames;
        })) << "state "
            << state_name(session_->status().state) << ", last error "
            << session_->status().last_error;
    }

    std::unique_ptr<Session> session_ = std::make_unique<Session>();
};

TEST_F(SessionTest, OpensShowsTheCameraAndDeliversTheScene) {
    plug("YV-T0-320,bus=1,port=2,fps=60,distance=1.5,amplitude=0.5,tiltx=0.001,serial=0a0b0c");
    open_first(5);
    const SessionStatus st = session_->status();
    EXPECT_EQ(st.info.vendor, "yvtof");
    EXPECT_EQ(st.info.product, "YV-T0-320");
    EXPECT_EQ(st.info.serial, "0a0b0c");
    EXPECT_EQ(st.info.sensor, "version 2, chip 1, wafer 1");
    EXPECT_EQ(st.info.modulation, "48.0 MHz (fixed)");
    EXPECT_GE(st.info.integration_time, 0);
    EXPECT_NE(st.info.location.find("bus 001 port 002"), std::string::npos);
    EXPECT_EQ(st.frame_buffer, 10) << "the library's default";
    EXPECT_TRUE(has_event(st, "opened YV-T0-320"));
    EXPECT_GE(st.frames, 5u);
    EXPECT_GT(st.fps, 0.0);
    EXPECT_TRUE(st.last_error.empty());

    // The frame carries the scene: a plane at 1.5 m rising 1 mm per column, amplitude 0.5.
    auto f = session_->latest_frame();
    ASSERT_EQ(f->width, 320u);
    ASSERT_EQ(f->height, 240u);
    for (int x : {0, 100, 319}) {
        const size_t k = size_t(120 * kWidth + x);
        EXPECT_NEAR(f->distance[k], 1.5 + 0.001 * x, kPhaseStep) << "column " << x;
        EXPECT_NEAR(f->gray[k], 0.5, 1.0 / 4096) << "column " << x;
        // Coloured over the default 0 .. 5 m: inside the range, so never black.
        const uint32_t c =
            f->depth_rgba[k * 4] | f->depth_rgba[k * 4 + 1] << 8 | f->depth_rgba[k * 4 + 2] << 16;
        EXPECT_NE(c, 0u);
    }
    EXPECT_EQ(f->pixel_point.size(), size_t(320 * 240));
    if (kPointCloudAvailable) {
        EXPECT_EQ(f->point_pixel.size(), size_t(320 * 240)) << "every pixel has a distance";
        EXPECT_TRUE(f->pcl_error.empty()) << f->pcl_error;
        // The centre pixel lies on the optical axis of the default pinhole.
        const int32_t p = f->pixel_point[120 * kWidth + 160];
        ASSERT_GE(p, 0);
        EXPECT_NEAR(f->points[size_t(p) * 4 + 0], 0.0f, 1e-3);
        EXPECT_NEAR(f->points[size_t(p) * 4 + 1], 0.0f, 1e-3);
        EXPECT_NEAR(f->points[size_t(p) * 4 + 3], f->distance[120 * kWidth + 160], 1e-6);
    } else {
        EXPECT_TRUE(f->points.empty());
        EXPECT_FALSE(f->pcl_error.empty());
    }
}

// An epc camera: its modulation frequency comes from the imager's registers, its driver takes
// the filters, and its lens gives the point cloud without caller parameters.
TEST_F(SessionTest, EpcCameraShowsItsFrequencyTakesFiltersAndHasALens) {
    plug("YV-E1-660,bus=1,port=2,fps=30,plane=1,distance=1.2");
    open_first();
    SessionStatus st = session_->status();
    EXPECT_EQ(st.info.product, "YV-E1-660");
    EXPECT_EQ(st.info.modulation, "12.000 MHz");
    session_->set_filter(Filter::MinAmplitude, true, 50);
    session_->set_filter(Filter::Undistort, true, 0);
    ASSERT_TRUE(eventually([&] { return session_->idle(); }));
    st = session_->status();
    EXPECT_EQ(st.filters[int(Filter::MinAmplitude)].result, "accepted");
    EXPECT_TRUE(st.filters[int(Filter::MinAmplitude)].on);
    EXPECT_TRUE(st.filters[int(Filter::Undistort)].on);
    const uint64_t seen = session_->latest_frame()->frame_number;
    ASSERT_TRUE(eventually([&] { return session_->latest_frame()->frame_number > seen + 2; }));
    auto f = session_->latest_frame();
    if (kPointCloudAvailable) {
        EXPECT_GT(f->point_pixel.size(), size_t(320 * 240 / 2)) << f->pcl_error;
        const int32_t p = f->pixel_point[120 * kWidth + 160];
        ASSERT_GE(p, 0);
        EXPECT_NEAR(f->points[size_t(p) * 4 + 3], f->distance[120 * kWidth + 160], 1e-4);
    }
    EXPECT_NEAR(f->distance[120 * kWidth + 160], 1.2, 0.05);
}

TEST_F(SessionTest, StopRecolourStartAndClose) {
    yvtof_vcam_t *cam = plug("YV-T0-320,bus=1,port=2,fps=60,distance=2");
    open_first();
    session_->stop();
    ASSERT_TRUE(eventually([&] { return session_->status().state == CamState::Idle; }));
    EXPECT_TRUE(eventually([&] { return !yvtof_vcam_is_streaming(cam); }));
    const uint64_t frames = session_->status().frames;

    // A new range recolours the last frame while the capture stands still.
    DisplaySettings s;
    s.range_min = 2.5f;  // the plane at 2 m is now nearer than the range: black
    s.range_max = 4.0f;
    session_->set_display(s);
    ASSERT_TRUE(eventually([&] { return session_->latest_frame()->colours == s; }));
    auto f = session_->latest_frame();
    EXPECT_EQ(f->depth_rgba[0] | f->depth_rgba[1] | f->depth_rgba[2], 0);
    EXPECT_EQ(session_->status().frames, frames);

    // Starting again counts afresh.
    session_->start();
    ASSERT_TRUE(eventually([&] {
        const auto st = session_->status();
        return st.state == CamState::Capturing && st.frames >= 3 &&
               session_->latest_frame()->frame_number >= 3;
    }));
    EXPECT_LT(session_->status().frames, frames + 1000);

    session_->close();
    ASSERT_TRUE(eventually([&] { return session_->status().state == CamState::NoCamera; }));
    EXPECT_EQ(session_->latest_frame(), nullptr);
    EXPECT_FALSE(yvtof_vcam_is_streaming(cam));
    EXPECT_EQ(yvtof_vcam_claimed_interface(cam), -1) << "released";
}

TEST_F(SessionTest, SettingsReachTheCameraOrSayWhyNot) {
    yvtof_vcam_t *cam = plug("YV-T0-320,bus=1,port=2,fps=60");
    open_first();
    session_->set_integration_time(1234);
    ASSERT_TRUE(eventually([&] { return session_->status().info.integration_time == 1234; }));
    EXPECT_EQ(yvtof_vcam_intg_time(cam), 1234);

    // The frame buffer changes only while idle: the session stops, sets it and starts again.
    session_->set_frame_buffer(3);
    ASSERT_TRUE(eventually([&] {
        const auto st = session_->status();
        return st.frame_buffer == 3 && st.state == CamState::Capturing && session_->idle();
    }));
    EXPECT_TRUE(has_event(session_->status(), "frame buffer 3 frames: set"));
    ASSERT_TRUE(eventually([&] { return session_->status().frames >= 3; }));

    // The OPT8241 driver has no filters: each is refused and stays off.
    const Filter filters[] = {Filter::Undistort, Filter::MinAmplitude, Filter::Saturation};
    for (Filter fl : filters) session_->set_filter(fl, true, 100);
    ASSERT_TRUE(eventually([&] { return session_->idle(); }));
    const SessionStatus st = session_->status();
    for (Filter fl : filters) {
        EXPECT_EQ(st.filters[int(fl)].result, "refused by the driver");
        EXPECT_FALSE(st.filters[int(fl)].on);
    }
    EXPECT_TRUE(has_event(st, "lens undistortion on: refused by the driver"));
    EXPECT_EQ(st.state, CamState::Capturing);
}

TEST_F(SessionTest, UnpluggedCameraShowsTheErrorAndReturnsToTheList) {
    plug("YV-T0-320,bus=1,port=2,fps=60,unplug=20");
    open_first();
    ASSERT_TRUE(eventually([&] { return session_->status().state == CamState::NoCamera; }));
    const SessionStatus st = session_->status();
    EXPECT_NE(st.last_error.find("YVTOF_ERR_CAP_ERROR"), std::string::npos) << st.last_error;
    EXPECT_NE(st.last_error.find("gone"), std::string::npos) << st.last_error;
    EXPECT_EQ(st.errors_seen, 1u);
    // The unplug is one line: what the capture saw, and that the camera is gone.
    const auto opened = std::find_if(st.events.begin(), st.events.end(), [](const std::string &e) {
        return e.find("opened YV-T0-320") != std::string::npos;
    });
    ASSERT_NE(opened, st.events.end());
    ASSERT_EQ(st.events.end() - opened, 2) << st.events.back();
    EXPECT_NE(st.events.back().find("left the bus: capture error YVTOF_ERR_CAP_ERROR (-8); back "
                                    "to the camera list"),
              std::string::npos)
        << st.events.back();
    EXPECT_LE(st.frames, 20u);
    EXPECT_TRUE(session_->cameras().empty()) << "the listing no longer shows it";
    EXPECT_EQ(session_->latest_frame(), nullptr);

    // The session goes on: a camera plugged later is listed and opens.
    plug("YV-T0-320,bus=1,port=3,fps=60");
    open_first();
    EXPECT_EQ(session_->cameras()[0].usb_port_num, 3);
    EXPECT_TRUE(session_->status().last_error.empty());
}

TEST_F(SessionTest, StalledCameraStaysOpenAndCanStartAgain) {
    yvtof_vcam_t *cam = plug("YV-T0-320,bus=1,port=2,fps=60");
    open_first();
    ASSERT_EQ(yvtof_vcam_inject(cam, YVTOF_VCAM_FAULT_BULK_STALL, 0, nullptr), 1);
    ASSERT_TRUE(eventually([&] { return session_->status().state == CamState::Idle; }));
    SessionStatus st = session_->status();
    EXPECT_EQ(st.last_error, "capture error YVTOF_ERR_CAP_STALL");
    EXPECT_EQ(session_->cameras().size(), 1u);
    session_->start();  // clears the halt
    ASSERT_TRUE(eventually([&] {
        const auto s = session_->status();
        return s.state == CamState::Capturing && s.frames >= 3;
    })) << session_->status().last_error;
    EXPECT_TRUE(session_->status().last_error.empty());
}

TEST_F(SessionTest, OpenFailureAndHotPlug) {
    yvtof_dev_t nowhere{};
    nowhere.usb_bus_num = 9;
    nowhere.usb_port_num = 9;
    nowhere.usb_loc_valid = 1;
    session_->open(nowhere, true);
    ASSERT_TRUE(eventually([&] { return session_->idle(); }));
    SessionStatus st = session_->status();
    EXPECT_EQ(st.state, CamState::NoCamera);
    EXPECT_NE(st.last_error.find("does not open"), std::string::npos) << st.last_error;

    // Arrivals and departures change the list without a listing.
    plug("YV-T0-320,bus=1,port=2,fps=60");
    session_->refresh();
    ASSERT_TRUE(eventually([&] { return session_->cameras().size() == 1; }));
    session_->camera_arrived(nowhere);
    ASSERT_TRUE(eventually([&] { return session_->cameras().size() == 2; }));
    session_->camera_left(9, 9);
    ASSERT_TRUE(eventually([&] { return session_->cameras().size() == 1; }));
    // The departure of an older address at the port: the camera there re-enumerated since.
    const uint8_t addr = session_->cameras()[0].usb_addr;
    session_->camera_left(1, 2, uint8_t(addr + 1));
    ASSERT_TRUE(eventually([&] { return session_->idle(); }));
    EXPECT_EQ(session_->cameras().size(), 1u);

    // The departure of the open camera closes it.
    open_first();
    session_->camera_left(1, 2);
    ASSERT_TRUE(eventually([&] { return session_->status().state == CamState::NoCamera; }));
    EXPECT_TRUE(session_->cameras().empty());
    EXPECT_TRUE(has_event(session_->status(), "the open camera left the bus"));
    EXPECT_EQ(session_->status().last_error, "camera gone: it left the bus");
}

// Cameras plugged and unplugged while the session runs reach the list through the library's
// notifications, with no listing asked for.
TEST_F(SessionTest, HotPlugFollowsTheBusWhileItRuns) {
    ASSERT_TRUE(session_->status().hotplug) << "the virtual bus has hot-plug notifications";
    yvtof_vcam_t *a = plug("YV-T0-320,bus=1,port=2,fps=60");
    ASSERT_TRUE(eventually([&] { return session_->cameras().size() == 1; }));
    yvtof_vcam_t *b = plug("YV-T0-320,bus=1,port=3,fps=60");
    ASSERT_TRUE(eventually([&] { return session_->cameras().size() == 2; }));
    auto cams = session_->cameras();
    EXPECT_EQ(cams[0].usb_port_num, 2);
    EXPECT_EQ(cams[1].usb_port_num, 3);
    EXPECT_EQ(cams[1].usb_addr, yvtof_vcam_address(b));

    session_->open(cams[0], true);
    ASSERT_TRUE(eventually([&] {
        return session_->status().state == CamState::Capturing && session_->status().frames >= 3;
    }));
    EXPECT_EQ(session_->status().info.product, "YV-T0-320") << "opened from a location";

    // Another camera leaves and one arrives: the capture goes on.
    yvtof_vcam_unplug(b);
    ASSERT_TRUE(eventually([&] { return session_->cameras().size() == 1; }));
    EXPECT_EQ(session_->cameras()[0].usb_port_num, 2);
    yvtof_vcam_t *c = plug("YV-T0-320,bus=1,port=4,fps=60");
    ASSERT_TRUE(eventually([&] { return session_->cameras().size() == 2; }));
    // It re-enumerates at another port: a departure and an arrival.
    ASSERT_EQ(yvtof_vcam_move(c, 1, 6), 1);
    ASSERT_TRUE(eventually([&] {
        const auto l = session_->cameras();
        return l.size() == 2 && l[1].usb_port_num == 6;
    }));
    const uint64_t frames = session_->status().frames;
    ASSERT_TRUE(eventually([&] { return session_->status().frames > frames + 2; }));
    EXPECT_EQ(session_->status().state, CamState::Capturing);
    EXPECT_EQ(session_->status().errors_seen, 0u);

    // The open camera leaves: its capture error is named and the session is back at the list,
    // whichever of the notification and the failed transfers comes first.
    yvtof_vcam_unplug(a);
    ASSERT_TRUE(eventually([&] { return session_->status().state == CamState::NoCamera; }));
    const SessionStatus st = session_->status();
    EXPECT_NE(st.last_error.find("gone"), std::string::npos) << st.last_error;
    EXPECT_NE(st.last_error.find("YVTOF_ERR_CAP_ERROR"), std::string::npos) << st.last_error;
    EXPECT_EQ(st.errors_seen, 1u);
    ASSERT_TRUE(eventually([&] { return session_->cameras().size() == 1; }));
    EXPECT_EQ(session_->cameras()[0].usb_port_num, 6);
}

TEST_F(SessionTest, RecordsTheSessionAndPlaysItBack) {
    const std::string path = "viewer_session.yvr";
    std::remove(path.c_str());
    session_->record_start(path);  // nothing open yet
    ASSERT_TRUE(eventually([&] { return session_->idle(); }));
    EXPECT_TRUE(has_event(session_->status(), "record: no camera open"));

    // A static scene: every frame the camera sends decodes to the same images.
    yvtof_vcam_t *live =
        plug("YV-T0-320,bus=1,port=2,fps=60,distance=2.2,amplitude=0.3,tiltx=0.002,serial=0d0e0f");
    open_first();
    const auto live_frame = session_->latest_frame();

    // A file that cannot be created is refused, and the capture goes on.
    session_->record_start("no-such-dir/x.yvr");
    ASSERT_TRUE(eventually([&] { return session_->idle(); }));
    SessionStatus st = session_->status();
    EXPECT_NE(st.last_error.find("refused"), std::string::npos) << st.last_error;
    EXPECT_TRUE(st.recording_file.empty());
    ASSERT_TRUE(eventually([&] { return session_->status().state == CamState::Capturing; }));

    // The capture is stopped and started again around the start of the recording.
    const uint32_t starts = yvtof_vcam_cmd_count(live, YVTOF_VCAM_CMD_CAP_START);
    session_->record_start(path);
    session_->record_start("second.yvr");
    ASSERT_TRUE(eventually([&] {
        const auto s = session_->status();
        return session_->idle() && s.recording_file == path && s.state == CamState::Capturing &&
               s.frames >= 10;
    })) << session_->status().last_error;
    EXPECT_EQ(yvtof_vcam_cmd_count(live, YVTOF_VCAM_CMD_CAP_START), starts + 1);
    EXPECT_TRUE(has_event(session_->status(), "already recording into " + path));
    session_->record_stop();
    ASSERT_TRUE(eventually([&] { return session_->idle(); }));
    st = session_->status();
    EXPECT_TRUE(st.recording_file.empty());
    EXPECT_EQ(st.state, CamState::Capturing) << "the capture outlives the recording";
    const int frames = yvtof_rec_frames(path.c_str());
    EXPECT_GE(frames, 10);
    EXPECT_EQ(st.recording_result, path + ": " + std::to_string(frames) + " frames");

    // Played back as a camera of its own, the recording opens with the recorded identity and
    // delivers the recorded frames.
    session_->close();
    ASSERT_TRUE(eventually([&] { return session_->status().state == CamState::NoCamera; }));
    yvtof_vcam_unplug(live);
    char err[256] = "";
    ASSERT_NE(yvtof_vcam_plug_recording(path.c_str(), "port=5", err, sizeof err), nullptr) << err;
    ASSERT_TRUE(eventually([&] {
        const auto c = session_->cameras();
        return c.size() == 1 && c[0].usb_port_num == 5;
    }));
    session_->open(session_->cameras()[0], true);
    ASSERT_TRUE(eventually([&] {
        const auto f = session_->latest_frame();
        return f && f->frame_number >= 2;
    })) << session_->status().last_error;
    st = session_->status();
    EXPECT_EQ(st.info.serial, "0d0e0f");
    EXPECT_EQ(st.info.product, "YV-T0-320");
    const auto replayed = session_->latest_frame();
    ASSERT_EQ(replayed->width, live_frame->width);
    EXPECT_EQ(replayed->distance, live_frame->distance);
    EXPECT_EQ(replayed->gray, live_frame->gray);
    EXPECT_NEAR(replayed->distance[120 * kWidth + 100], 2.2 + 0.002 * 100, kPhaseStep);
}

}  // namespace
