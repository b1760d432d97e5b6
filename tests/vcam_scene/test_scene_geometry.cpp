// What a scene camera shows through its lens, decoded by the library: planes stay planes and
// edges straight only once the lens is undone, a sphere's cloud gives back its sphere,
// amplitudes fall with 1/d², distances wrap at the unambiguous range, objects move.
#include <fstream>

#include "scene_fixture.h"

namespace scene_test {
namespace {

constexpr float kFill = 30.0f;
constexpr double kOptRange = 3.122838;

class SceneGeometry : public SceneTest {};

// The plane scene through the lens: its undistorted cloud is the plane at its pose, the cloud
// of the distorted image is not.
TEST_F(SceneGeometry, PlaneCloudIsThePlaneOnlyAfterUndistortion) {
    yvtof_vcam_t *cam =
        plug("YV-T0-320,bus=1,port=2,fps=0,scene=plane,noise=0,distance=1.5,tiltx=0.3,tilty=-0.2");
    enter("plane");
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    const Frame f = grab(dev);
    const std::vector<float> d = distance(dev, f);
    const yvtof_lens_param_t lens = lens_of(cam);
    ASSERT_EQ(lens.width, 320);

    struct Case {
        bool undistorted;
        double rms_below, rms_above;
    };
    for (const Case c : {Case{true, 0.002, 0}, Case{false, 1, 0.005}}) {
        SCOPED_TRACE(c.undistorted ? "undistorted" : "as seen");
        Undistorted u{d, lens.fx, lens.fy, lens.cx, lens.cy};
        if (c.undistorted) u = undistort(d, 320, 240, lens, kFill);
        std::vector<Point> pts;
        for (int r = 0; r < 240; ++r) {
            for (int col = 0; col < 320; ++col) {
                const float v = u.image[size_t(r) * 320 + col];
                if (v > 0 && v < kFill)
                    pts.push_back(back_project(col, r, v, u.fx, u.fy, u.cx, u.cy));
            }
        }
        ASSERT_GT(pts.size(), 320u * 240 * 9 / 10);
        const PlaneFit p = fit_plane(pts);
        EXPECT_LT(p.rms, c.rms_below);
        EXPECT_GT(p.rms, c.rms_above);
        if (c.undistorted) {
            EXPECT_NEAR(p.a, 0.3, 0.005);
            EXPECT_NEAR(p.b, -0.2, 0.005);
            EXPECT_NEAR(p.c, 1.5, 0.002);
        }
    }
}

// A box's vertical edge off the image centre: the column where the distance steps from the
// box to the wall, row by row, lies on a line only after undistortion.
TEST_F(SceneGeometry, BoxEdgeIsStraightAfterUndistortionAndCurvedBefore) {
    yvtof_vcam_t *cam = plug("YV-T0-320,bus=1,port=2,fps=0,scene=plane,noise=0,distance=2");
    char why[256] = {};
    // Everything within the OPT8241's 3.12 m, so that nothing wraps.
    ASSERT_EQ(yvtof_vcam_set_scene_text(cam,
                                        "box centre=-1.25,0,1.1 size=1.4,6,0.2 reflect=0.4\n"
                                        "plane point=0,0,2.2 normal=0,0,-1 reflect=0.5\n",
                                        why, sizeof why),
              1)
        << why;
    enter("edge");
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    grab(dev);  // the frame of the earlier scene may still be in the buffer
    const Frame f = grab(dev);
    const std::vector<float> d = distance(dev, f);
    const yvtof_lens_param_t lens = lens_of(cam);
    const Undistorted u = undistort(d, 320, 240, lens, kFill);

    // Worst distance (pixels) of the edge from its fitted line over the rows that show it.
    auto crookedness = [](const std::vector<float> &img) {
        std::vector<std::pair<double, double>> edge;  // row, column
        for (int r = 10; r < 230; ++r) {
            const float *row = &img[size_t(r) * 320];
            for (int c = 1; c < 320; ++c) {
                const double mid = 1.7;  // between the box (1.2 m) and the wall (2.2 m)
                if (row[c - 1] < mid && row[c] >= mid && row[c] < kFill) {
                    const double at = c - 1 + (mid - row[c - 1]) / (row[c] - row[c - 1]);
                    edge.emplace_back(r, at);
                    break;
                }
            }
        }
        EXPECT_GT(edge.size(), 150u);
        double sr = 0, sc = 0, srr = 0, src = 0;
        for (auto [r, c] : edge) {
            sr += r;
            sc += c;
            srr += r * r;
            src += r * c;
        }
        const double n = double(edge.size());
        const double slope = (n * src - sr * sc) / (n * srr - sr * sr);
        const double icpt = (sc - slope * sr) / n;
        double worst = 0;
        for (auto [r, c] : edge) worst = std::max(worst, std::fabs(c - (slope * r + icpt)));
        return worst;
    };
    EXPECT_GT(crookedness(d), 2.0) << "the lens bends the edge";
    EXPECT_LT(crookedness(u.image), 1.0) << "undistortion straightens it (nearest pixel)";
}

// A sphere's cloud (undistorted, the pixels that see only the sphere) gives back its radius
// and centre.
TEST_F(SceneGeometry, SphereCloudGivesBackItsRadiusAndCentre) {
    enter("sphere");
    {
        std::ofstream out("sphere.scene");
        out << "# a ball before a wall\n"
               "sphere centre=0.15,0.05,1.3 radius=0.3 reflect=0.6\n"
               "plane point=0,0,3 normal=0,0,-1 reflect=0.5\n";
    }
    yvtof_vcam_t *cam = plug("YV-T0-320,bus=1,port=2,fps=0,noise=0,scene=sphere.scene");
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    const Frame f = grab(dev);
    const std::vector<float> d = distance(dev, f);
    const Truth t = truth(cam, f.info.frame_idx);
    const yvtof_lens_param_t lens = lens_of(cam);
    // The object index undergoes the same remap as the distances.
    const std::vector<float> obj(t.objects.begin(), t.objects.end());
    const Undistorted u = undistort(d, 320, 240, lens, kFill);
    const Undistorted uo = undistort(obj, 320, 240, lens, -1.0f);
    std::vector<Point> pts;
    for (int r = 0; r < 240; ++r) {
        for (int c = 0; c < 320; ++c) {
            const size_t i = size_t(r) * 320 + c;
            // Away from the outline, whose mixed pixels carry neither surface's distance: its
            // neighbours up to two pixels off see the sphere too.
            bool inner = uo.image[i] == 0.0f;
            for (int k : {-2, -1, 1, 2, -640, -320, 320, 640}) {
                const long j = long(i) + k;
                inner = inner && j >= 0 && j < 320 * 240 && uo.image[size_t(j)] == 0.0f;
            }
            if (inner) pts.push_back(back_project(c, r, u.image[i], u.fx, u.fy, u.cx, u.cy));
        }
    }
    ASSERT_GT(pts.size(), 3000u);
    const SphereFit s = fit_sphere(pts);
    EXPECT_NEAR(s.radius, 0.3, 0.005);
    EXPECT_NEAR(s.centre.x, 0.15, 0.005);
    EXPECT_NEAR(s.centre.y, 0.05, 0.005);
    EXPECT_NEAR(s.centre.z, 1.3, 0.005);
}

// The same plane at 1 m and at 2 m: a quarter of the amplitude; where nothing is seen, none.
TEST_F(SceneGeometry, AmplitudeFallsWithTheSquareOfTheDistance) {
    yvtof_vcam_t *cam =
        plug("YV-T0-320,bus=1,port=2,fps=30,noise=0,scene=plane,distance=1,reflect=0.3");
    enter("light");
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    auto gray_now = [&](int settle) {
        Frame f;
        for (int i = 0; i < settle; ++i) f = grab(dev);
        return gray(dev, f);
    };
    const std::vector<float> near = gray_now(1);
    char why[256] = {};
    ASSERT_EQ(yvtof_vcam_set_scene_text(cam, "plane point=0,0,2 normal=0,0,-1 reflect=0.3", why,
                                        sizeof why),
              1)
        << why;
    const std::vector<float> far = gray_now(12);  // past the frames already buffered
    for (int p : {160 + 120 * 320, 40 + 30 * 320, 300 + 200 * 320}) {
        SCOPED_TRACE(p);
        ASSERT_GT(far[p], 0.02f);
        EXPECT_NEAR(near[p] / far[p], 4.0, 0.04);
    }
    // A bounded panel: the pixels beside it see nothing and return no light.
    ASSERT_EQ(yvtof_vcam_set_scene_text(cam, "rect centre=0,0,1 size=0.4,0.4 reflect=0.5", why,
                                        sizeof why),
              1);
    const std::vector<float> panel = gray_now(12);
    EXPECT_GT(panel[160 + 120 * 320], 0.2f);
    EXPECT_EQ(panel[5 + 5 * 320], 0.0f);
}

// The far scene on an OPT8241 (3.12 m unambiguous): a wall at 4.5 m comes back 3.12 m nearer.
TEST_F(SceneGeometry, ObjectBeyondTheUnambiguousRangeWraps) {
    yvtof_vcam_t *cam = plug("YV-T0-320,bus=1,port=2,fps=0,noise=0,scene=far");
    enter("far");
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    const Frame f = grab(dev);
    const std::vector<float> d = distance(dev, f);
    const Truth t = truth(cam, f.info.frame_idx);
    int wrapped = 0, near = 0;
    for (size_t i = 0; i < d.size(); ++i) {
        if (t.amplitude[i] < 50 || t.objects[i] < 0) continue;
        double diff = d[i] - double(t.distance[i]);
        diff -= kOptRange * std::round(diff / kOptRange);  // the same modulo the range
        if (std::fabs(diff) > 0.002) ADD_FAILURE() << "pixel " << i << ": " << d[i];
        if (t.distance[i] > kOptRange + 0.5) ++wrapped;
        if (t.distance[i] < 2.0) ++near;
    }
    EXPECT_GT(wrapped, 2000) << "the wall lies beyond the range";
    EXPECT_GT(near, 2000) << "the box lies within it";
}

// A panel moving away at 0.45 m/s, 30 frames a second: 15 mm a frame, in the decoded frames
// and in the truth of each frame.
TEST_F(SceneGeometry, MovingObjectMovesByItsVelocity) {
    yvtof_vcam_t *cam = plug("YV-T0-320,bus=1,port=2,fps=30,noise=0,scene=plane");
    char why[256] = {};
    ASSERT_EQ(yvtof_vcam_set_scene_text(cam, "rect centre=0,0,1 size=3,3 reflect=0.6 vel=0,0,0.45",
                                        why, sizeof why),
              1)
        << why;
    enter("motion");
    yvtof_dev_t *dev = open(1, 2);
    ASSERT_NE(dev, nullptr);
    std::vector<std::pair<int, float>> seen;  // frame counter, centre distance
    for (int i = 0; i < 8; ++i) {
        const Frame f = grab(dev);
        const std::vector<float> d = distance(dev, f);
        const Truth t = truth(cam, f.info.frame_idx);
        const size_t centre = 120 * 320 + 160;
        EXPECT_NEAR(d[centre], t.distance[centre], 0.001);
        seen.emplace_back(f.info.frame_idx, d[centre]);
    }
    ASSERT_GT(seen.back().first, seen.front().first);
    for (size_t i = 1; i < seen.size(); ++i) {
        const int frames = seen[i].first - seen[0].first;
        EXPECT_NEAR(seen[i].second - seen[0].second, 0.015 * frames, 0.0015) << "frame " << i;
    }
}

}  // namespace
}  // namespace scene_test
