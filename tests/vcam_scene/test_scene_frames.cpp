// Frames over time and at depth edges: a still noise-free scene sends the same frame again and
// again, a panning camera sees the scene turn, a pixel straddling a depth edge returns the
// sum of both surfaces (a flying pixel), and an E2 camera sees its scene at 160 x 60.
#include "scene_fixture.h"

namespace scene_test {
namespace {

class SceneFrames : public SceneTest {};

TEST_F(SceneFrames, StillNoiseFreeSceneSendsTheSameFrames) {
    plug("YV-T0-320,bus=1,port=2,fps=0,scene=room,noise=0");
    enter("still");
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    const std::vector<float> first = distance(dev, grab(dev));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(distance(dev, grab(dev)), first) << i;
}

// Panning at 30 degrees a second about the camera's vertical axis: after half a second a
// ball straight ahead at the start sits fx tan(15 degrees) off the principal point.
TEST_F(SceneFrames, PanningCameraSeesTheSceneTurn) {
    yvtof_vcam_t *cam =
        plug("YV-T0-320,bus=1,port=2,fps=30,scene=plane,noise=0,k1=0,k2=0,p1=0,p2=0");
    char why[256] = {};
    ASSERT_EQ(yvtof_vcam_set_scene_text(cam,
                                        "camera pos=0,0,0 rot=0,0,0 pan=30\n"
                                        "sphere centre=0,0,2 radius=0.2 reflect=0.5\n",
                                        why, sizeof why),
              1)
        << why;
    enter("pan");
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    const yvtof_lens_param_t lens = lens_of(cam);
    // Column of the ball's centre in a frame's truth, and the frame's number since the start.
    auto ball_column = [&](const Frame &f) {
        const Truth t = truth(cam, f.info.frame_idx);
        double sum = 0;
        int n = 0;
        for (int r = 0; r < t.height; ++r)
            for (int c = 0; c < t.width; ++c)
                if (t.objects[size_t(r) * t.width + c] == 0) {
                    sum += c;
                    ++n;
                }
        EXPECT_GT(n, 100);
        return n ? sum / n : 0.0;
    };
    const Frame a = grab(dev);
    Frame b = a;
    while (uint16_t(b.info.frame_idx - a.info.frame_idx) < 15) b = grab(dev);
    const int frames = uint16_t(b.info.frame_idx - a.info.frame_idx);
    const double deg_a = 30.0 * a.info.frame_idx / 30.0, deg_b = 30.0 * b.info.frame_idx / 30.0;
    const double pi = 3.14159265358979;
    SCOPED_TRACE(frames);
    EXPECT_NEAR(std::fabs(ball_column(a) - lens.cx), lens.fx * std::tan(deg_a * pi / 180), 2.0);
    EXPECT_NEAR(std::fabs(ball_column(b) - lens.cx), lens.fx * std::tan(deg_b * pi / 180), 2.0);
}

// The steps scene's panel edges: pixels whose footprint sees the near panel and the wall
// behind read distances between the two, as a real camera's flying pixels do.
TEST_F(SceneFrames, DepthEdgesMakeFlyingPixels) {
    yvtof_vcam_t *cam = plug("YV-T0-320,bus=1,port=2,fps=0,scene=steps,noise=0");
    enter("edges");
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    const Frame f = grab(dev);
    const std::vector<float> d = distance(dev, f);
    const Truth t = truth(cam, f.info.frame_idx);
    int flying = 0;
    for (int r = 0; r < 240; ++r) {
        for (int c = 1; c + 1 < 320; ++c) {
            const size_t i = size_t(r) * 320 + c;
            const float left = d[i - 1], right = d[i + 1], v = d[i];
            // Between two neighbours at least 0.4 m apart, and 5 cm clear of both.
            const float lo = std::min(left, right), hi = std::max(left, right);
            if (hi - lo > 0.4f && v > lo + 0.05f && v < hi - 0.05f) {
                ++flying;
                EXPECT_NEAR(v, t.distance[i], 0.001) << "the truth is the combined return";
            }
        }
    }
    EXPECT_GT(flying, 100) << "edges through every row";
}

TEST_F(SceneFrames, E2CameraSeesItsSceneAtItsSize) {
    yvtof_vcam_t *cam = plug("YV-E2-635,bus=1,port=2,fps=0,scene=room,noise=0,calib=none");
    const yvtof_lens_param_t lens = lens_of(cam);
    EXPECT_EQ(lens.width, 160);
    EXPECT_EQ(lens.height, 60);
    EXPECT_DOUBLE_EQ(lens.fx, 638.66337 / 4);
    EXPECT_DOUBLE_EQ(lens.fy, 638.51692 / 8);
    enter("e2");
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    const Frame f = grab(dev);
    ASSERT_EQ(f.pixels(), 160 * 60);
    const Truth t = truth(cam, f.info.frame_idx);
    ASSERT_EQ(t.width * t.height, 160 * 60);
    // The four objects of the room all show in the small image.
    std::vector<int> count(4);
    for (int32_t o : t.objects)
        if (o >= 0 && o < 4) ++count[size_t(o)];
    for (int o = 0; o < 4; ++o) EXPECT_GT(count[size_t(o)], 50) << o;
    const std::vector<float> g = gray(dev, f);
    EXPECT_GT(*std::max_element(g.begin(), g.end()), 100.0f) << "the room returns light";
}

}  // namespace
}  // namespace scene_test
