// The sensor side of scene cameras: seeded noise that grows as the light falls, an E1 camera
// decoding the room with its calibration set, and scene descriptions refused with their
// line and reason.
#include <fstream>

#include "scene_fixture.h"

namespace scene_test {
namespace {

class SceneSensor : public SceneTest {};

// Spread of the decoded distance about the truth over the central pixels of n frames.
double distance_spread(SceneTest &t, yvtof_dev_t *dev, yvtof_vcam_t *cam, int n) {
    double sum = 0, sq = 0;
    long count = 0;
    for (int i = 0; i < n; ++i) {
        const Frame f = SceneTest::grab(dev);
        const std::vector<float> d = SceneTest::distance(dev, f);
        const Truth truth = SceneTest::truth(cam, f.info.frame_idx);
        for (int r = 100; r < 140; ++r) {
            for (int c = 140; c < 180; ++c) {
                const size_t p = size_t(r) * 320 + c;
                const double e = d[p] - truth.distance[p];
                sum += e;
                sq += e * e;
                ++count;
            }
        }
    }
    (void)t;
    const double mean = sum / count;
    return std::sqrt(sq / count - mean * mean);
}

// Shot noise grows with the signal, but slower than the signal: the distance noise of a dark
// plane is larger than that of a bright one, close to the square root of the amplitude ratio
// (read noise and ambient light make it a little more).
TEST_F(SceneSensor, DistanceNoiseGrowsAsReflectivityFalls) {
    enter("noise");
    const double reflect[] = {0.8, 0.2, 0.05};
    double spread[3] = {};
    for (int i = 0; i < 3; ++i) {
        const std::string port = std::to_string(2 + i);
        yvtof_vcam_t *cam =
            plug("YV-T0-320,bus=1,port=" + port +
                 ",fps=0,scene=plane,distance=1.5,seed=3,reflect=" + std::to_string(reflect[i]));
        yvtof_dev_t *dev = open(1, uint8_t(2 + i));
        ASSERT_NE(dev, nullptr);
        spread[i] = distance_spread(*this, dev, cam, 6);
        SCOPED_TRACE(reflect[i]);
        EXPECT_GT(spread[i], 0.001) << "noise on by default";
    }
    for (int i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Four times less light: sqrt(4) = 2 times the spread, a little more with read noise.
        const double ratio = spread[i] / spread[i - 1];
        EXPECT_GT(ratio, 1.8);
        EXPECT_LT(ratio, 2.4);
    }
}

// Frames of the same seed and counter are the same bytes; of another seed they differ.
TEST_F(SceneSensor, SameSeedSameFramesOtherSeedOthers) {
    enter("seed");
    struct Case {
        const char *second;
        bool same;
    };
    for (const Case c : {Case{"seed=11", true}, Case{"seed=12", false}}) {
        SCOPED_TRACE(c.second);
        yvtof_vcam_unplug_all();
        plug("YV-T0-320,bus=1,port=2,fps=50,scene=room,seed=11");
        plug(std::string("YV-T0-320,bus=1,port=3,fps=50,scene=room,") + c.second);
        yvtof_dev_t *a = open(1, 2), *b = open(1, 3);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // The two captures start apart (the second open takes its time): frames are taken
        // from whichever camera is behind until both gave frames of the same counters.
        std::vector<Frame> fa, fb;
        int compared = 0;
        for (int i = 0; i < 120 && compared < 3; ++i) {
            const bool a_behind =
                fa.empty() || (!fb.empty() && fa.back().info.frame_idx < fb.back().info.frame_idx);
            std::vector<Frame> &mine = a_behind ? fa : fb, &other = a_behind ? fb : fa;
            mine.push_back(grab(a_behind ? a : b));
            const Frame &y = mine.back();
            for (const Frame &x : other) {
                if (x.info.frame_idx != y.info.frame_idx) continue;
                const bool equal =
                    std::equal(x.raw.begin(), x.raw.begin() + x.info.frame_size, y.raw.begin());
                EXPECT_EQ(equal, c.same) << "frame " << x.info.frame_idx;
                ++compared;
            }
            if (mine.size() > 8) mine.erase(mine.begin());
        }
        EXPECT_GT(compared, 0) << "no frame of the same counter from both";
        // Frames of one camera differ from each other (the noise is new every frame).
        const Frame f1 = grab(a), f2 = grab(a);
        EXPECT_FALSE(
            std::equal(f1.raw.begin(), f1.raw.begin() + f1.info.frame_size, f2.raw.begin()));
        for (yvtof_dev_t *d : opened_) yvtof_dev_close(d);
        opened_.clear();
    }
}

// The README's main job: an E1 camera with its calibration set decodes the noise-free room
// within 5 mm of the truth on every valid pixel, and its automatic exposure settles: no frame
// after the first few is wholly overflowed. Valid are the pixels of an amplitude of 400 and
// more (the host's minimum-amplitude filter): at 200 the rounding of the 12-bit samples alone
// puts the phase off by up to 7 mm.
TEST_F(SceneSensor, CalibratedE1DecodesTheRoomAndItsExposureSettles) {
    yvtof_vcam_t *cam = plug("YV-E1-660,bus=1,port=2,fps=0,wafer=7,chip=12,scene=room,noise=0");
    enter("room", {cam});
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    int32_t min_amplitude = 400;
    ASSERT_EQ(
        yvtof_filter_enable(dev, YVTOF_FILTER_MIN_AMPLITUDE, &min_amplitude, sizeof min_amplitude),
        1);
    int valid = 0, overflowed_frames = 0;
    double worst = 0;
    std::vector<uint16_t> times;
    for (int i = 0; i < 30; ++i) {
        const Frame f = grab(dev);
        ASSERT_EQ(f.pixels(), 320 * 240);
        const std::vector<float> d = distance(dev, f);
        times.push_back(yvtof_vcam_intg_time(cam));
        const long overflow =
            std::count_if(d.begin(), d.end(), [](float v) { return v >= 65.45f; });
        if (i >= 5 && overflow > long(d.size()) / 2) ++overflowed_frames;
        if (i < 20) continue;
        const Truth t = truth(cam, f.info.frame_idx);
        for (size_t p = 0; p < d.size(); ++p) {
            if (d[p] >= 65.0f) continue;
            ++valid;
            const double e = std::fabs(d[p] - t.distance[p]);
            worst = std::max(worst, e);
        }
    }
    EXPECT_EQ(overflowed_frames, 0);
    EXPECT_GT(valid, 10 * 320 * 240 * 3 / 4) << "most pixels see the room";
    EXPECT_LT(worst, 0.005);
    // The exposure moved off its start and keeps to a narrow band at the end.
    const auto [lo, hi] = std::minmax_element(times.end() - 10, times.end());
    EXPECT_NE(times.back(), 700);
    EXPECT_LE(*hi - *lo, 150);
}

// Bad scenes are refused with the line and the reason; nothing is plugged and a camera's
// world stays as it was.
TEST_F(SceneSensor, BadScenesAreRefusedWithTheirLineAndReason) {
    enter("bad");
    struct Case {
        const char *text;
        const char *reason;
    };
    const Case cases[] = {
        {"sphere centre=0,0,1 radius=0.2\ncube centre=0,0,2\n", "line 2: unknown object \"cube\""},
        {"# a comment\n\nsphere centre=0,0 radius=0.2\n", "line 3: sphere: centre must be x,y,z"},
        {"sphere centre=0,0,1 radius=-1\n", "line 1: sphere: radius must be positive"},
        {"box centre=0,0,1\n", "line 1: box: size= missing"},
        {"rect centre=0,0,1 size=1,1 reflect=1.5\n", "line 1: rect: reflect must be between 0"},
        {"plane point=0,0,1 normal=0,0,-1 colour=red\n", "line 1: plane: unknown key \"colour\""},
        {"sphere centre=0,0,1 radius=0.2 vel=0,0,1 to=0,0,2 period=1\n",
         "line 1: sphere: give vel= or to= with period=, not both"},
        {"camera pos=0,0,0 look=0,0,0\nsphere centre=0,0,1 radius=1\n",
         "line 1: camera: look must differ"},
        {"# nothing\n", "line 1: the scene holds no object"},
        {"sphere centre=0,0,1 radius\n", "line 1: \"radius\" is not key=value"},
    };
    yvtof_vcam_t *cam = plug("YV-T0-320,bus=1,port=2,fps=0,scene=plane,noise=0");
    uint16_t amp = 0, phase = 0;
    ASSERT_EQ(yvtof_vcam_expected_codes(cam, 160, 120, &amp, &phase), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        {
            std::ofstream out("bad.scene");
            out << c.text;
        }
        yvtof_vcam_config_t cfg;
        char why[256] = {};
        EXPECT_EQ(yvtof_vcam_config_parse_err(&cfg, "YV-T0-320,bus=2,port=1,scene=bad.scene", why,
                                              sizeof why),
                  0);
        EXPECT_NE(std::string(why).find(std::string("bad.scene: ") + c.reason), std::string::npos)
            << why;
        // A description handed over unchecked is refused at plug.
        yvtof_vcam_config_default(&cfg, "YV-T0-320");
        cfg.bus = 2;
        std::snprintf(cfg.scene, sizeof cfg.scene, "bad.scene");
        EXPECT_EQ(yvtof_vcam_plug(&cfg), nullptr);
        why[0] = 0;
        EXPECT_EQ(yvtof_vcam_set_scene_text(cam, c.text, why, sizeof why), 0);
        EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
    }
    yvtof_dev_t list[8];
    EXPECT_EQ(yvtof_dev_list(list, 8), 1) << "only the good camera is plugged";
    uint16_t amp2 = 0, phase2 = 0;
    ASSERT_EQ(yvtof_vcam_expected_codes(cam, 160, 120, &amp2, &phase2), 1);
    EXPECT_EQ(amp2, amp);
    EXPECT_EQ(phase2, phase);

    char why[256] = {};
    yvtof_vcam_config_t cfg;
    EXPECT_EQ(yvtof_vcam_config_parse_err(&cfg, "YV-T0-320,scene=nowhere.scene", why, sizeof why),
              0);
    EXPECT_NE(std::string(why).find("nowhere.scene: no such scene"), std::string::npos) << why;
    EXPECT_EQ(yvtof_vcam_config_parse_err(&cfg, "YV-T0-320,fx=0", why, sizeof why), 0);
    EXPECT_NE(std::string(why).find("fx=0"), std::string::npos) << why;
}

// The lens keys set the lens a test reads back; a camera of the old keys has no world.
TEST_F(SceneSensor, LensKeysAndReadBack) {
    yvtof_vcam_t *e1 = plug("YV-E1-660,bus=1,port=2,scene=room");
    yvtof_vcam_t *t0 = plug("YV-T0-320,bus=1,port=3,scene=room,fx=300,k1=-0.1,p2=0.001");
    yvtof_vcam_t *old = plug("YV-T0-320,bus=1,port=4,distance=2");
    const yvtof_lens_param_t a = lens_of(e1), b = lens_of(t0);
    // The E1's is the lens its driver undistorts with, at 320 x 240.
    EXPECT_DOUBLE_EQ(a.fx, 638.66337 / 2);
    EXPECT_DOUBLE_EQ(a.cy, 220.10985 / 2);
    EXPECT_DOUBLE_EQ(a.k1, -0.27313);
    EXPECT_EQ(a.width, 320);
    EXPECT_EQ(b.fx, 300);
    EXPECT_EQ(b.k1, -0.1);
    EXPECT_EQ(b.p2, 0.001);
    EXPECT_EQ(b.fy, 260) << "keys not given keep the product's lens";
    // Before any frame was sent only the frame being sent has a truth.
    std::vector<float> d(320 * 240);
    EXPECT_EQ(yvtof_vcam_expected_frame(t0, 5, d.data(), nullptr, nullptr, nullptr, 320 * 240,
                                        nullptr, nullptr),
              0);
    EXPECT_EQ(yvtof_vcam_expected_frame(t0, -1, d.data(), nullptr, nullptr, nullptr, 320 * 240,
                                        nullptr, nullptr),
              320 * 240);
    yvtof_vcam_lens_t l;
    EXPECT_EQ(yvtof_vcam_lens(old, &l), 0);
    EXPECT_EQ(
        yvtof_vcam_expected_frame(old, -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
        0);
}

}  // namespace
}  // namespace scene_test
