// The remap through the per-size plans against a plain loop written from the remap rule, on
// random lenses, map coordinates at the rounding edges, non-finite pixels and fills, every
// kind of scale, more sizes than the plans hold, and threads remapping a fresh map at once;
// and maps filled by hand at the image's size (the vector path without plans) likewise.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "yv_imgproc.h"

namespace {

// The rule: the map coordinate divided by the scale (as a float), plus 0.5, truncated toward
// zero; inside [0, size) it picks the source pixel, anything else takes the fill.
int rule_index(float coordinate, int scale, int size) {
    const double t = std::trunc(static_cast<double>(coordinate / static_cast<float>(scale)) + 0.5);
    return (t >= 0 && t < size) ? static_cast<int>(t) : -1;
}

std::vector<float> rule_remap(const yv_calib_len_map_t &m, const std::vector<float> &src, int w,
                              int h, float fill) {
    const int sx = m.width / w, sy = m.height / h;
    std::vector<float> out(static_cast<size_t>(w) * h);
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            const size_t entry =
                static_cast<size_t>(j) * sy * m.width + static_cast<size_t>(i) * sx;
            const int x = rule_index(m.map_x[entry], sx, w);
            const int y = rule_index(m.map_y[entry], sy, h);
            out[static_cast<size_t>(j) * w + i] =
                (x >= 0 && y >= 0) ? src[static_cast<size_t>(y) * w + x] : fill;
        }
    }
    return out;
}

// Bit for bit, so NaN pixels and fills compare too.
bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

std::vector<float> random_image(int w, int h, std::mt19937 &rng) {
    std::uniform_real_distribution<float> metres(0.0f, 12.5f);
    std::vector<float> img(static_cast<size_t>(w) * h);
    for (float &v : img) v = metres(rng);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), -0.0f, 65.3f};
    for (size_t k = 0; k < img.size(); k += 97) img[k] = specials[k % 4];
    return img;
}

struct owned_map {
    yv_calib_len_map_t map{};
    explicit owned_map(const yvtof_lens_param_t &lens) {
        EXPECT_EQ(yv_calib_len_init_map(&map, &lens), lens.width * lens.height);
    }
    ~owned_map() { yv_calib_len_uninit_map(&map); }
    owned_map(const owned_map &) = delete;
    owned_map &operator=(const owned_map &) = delete;
};

// Puts coordinates at the rounding edges of every image size below (in map pixels of the
// smallest scale 1 and of scales 2, 3 and 5), and non-finite ones, over part of the map.
void plant_edges(yv_calib_len_map_t &m, std::mt19937 &rng) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> edges = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e30f, -1e30f};
    for (int scale : {1, 2, 3, 5}) {
        for (float c : {-1.5f, -1.2f, -0.5f, 0.5f, 1.5f}) edges.push_back(c * scale);
        for (int size : {32, 96, 120, 160, 240, 320, 480, 640}) {
            for (float c : {size - 0.5f, size - 0.6f, size - 0.4f}) edges.push_back(c * scale);
        }
    }
    std::vector<float> planted;
    for (float e : edges) {
        planted.push_back(e);
        if (std::isfinite(e)) {
            planted.push_back(std::nextafter(e, inf));
            planted.push_back(std::nextafter(e, -inf));
        }
    }
    std::uniform_int_distribution<size_t> at(0, static_cast<size_t>(m.width) * m.height - 1);
    std::uniform_int_distribution<size_t> pick(0, planted.size() - 1);
    for (int k = 0; k < 20000; ++k) {
        m.map_x[at(rng)] = planted[pick(rng)];
        m.map_y[at(rng)] = planted[pick(rng)];
    }
}

yvtof_lens_param_t random_lens(std::mt19937 &rng) {
    std::uniform_real_distribution<double> centre(-20.0, 20.0), focal(500.0, 800.0),
        radial(-0.3, 0.2), tangential(-0.002, 0.002);
    return yvtof_lens_param_t{320 + centre(rng),
                              240 + centre(rng),
                              focal(rng),
                              focal(rng),
                              radial(rng),
                              radial(rng) * 0.5,
                              tangential(rng),
                              tangential(rng),
                              radial(rng) * 0.1,
                              640,
                              480};
}

TEST(RemapPlans, EverySizeRemapsAsTheRule) {
    // Scales 1, 2, 4 (multiplying paths) and 3, 5 (dividing paths), more sizes than a map
    // keeps plans for, then the first sizes again from their kept plans.
    const int sizes[][2] = {{640, 480}, {320, 240}, {640, 160}, {128, 96}, {160, 120},
                            {320, 480}, {640, 480}, {320, 240}, {128, 96}};
    std::mt19937 rng(31337);
    for (int lens_case = 0; lens_case < 4; ++lens_case) {
        const yvtof_lens_param_t lens = lens_case == 0 ? len_param_hx_20250 : random_lens(rng);
        owned_map m(lens);
        ASSERT_TRUE(m.map.ready);
        if (lens_case >= 2) plant_edges(m.map, rng);  // before the first remap builds plans
        for (const auto &size : sizes) {
            const int w = size[0], h = size[1];
            SCOPED_TRACE(testing::Message() << "lens " << lens_case << ", " << w << "x" << h);
            const std::vector<float> src = random_image(w, h, rng);
            for (float fill : {30.0f, 0.0f, std::numeric_limits<float>::quiet_NaN()}) {
                std::vector<float> dst(src.size() + 1, -777.0f);
                ASSERT_EQ(yv_calib_len_undistort(&m.map, dst.data(), static_cast<int>(src.size()),
                                                 src.data(), w, h, fill),
                          1);
                EXPECT_EQ(dst.back(), -777.0f) << "wrote past the image";
                dst.pop_back();
                EXPECT_TRUE(same_bits(dst, rule_remap(m.map, src, w, h, fill)));
            }
        }
    }
}

// A record filled by hand has no plans: at the image's own size it is remapped straight from
// its tables eight pixels a step. Widths leave every tail; the coordinates include every
// float just below each half (where a float sum c + 0.5 would round up) and the edges.
TEST(RemapPlans, MapFilledByHandAtImageSizeRemapsAsTheRule) {
    std::mt19937 rng(4242);
    for (int w : {1, 7, 8, 9, 31, 320}) {
        const int h = w == 320 ? 240 : 11;
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        std::vector<float> map_x(static_cast<size_t>(w) * h), map_y(map_x.size());
        std::uniform_real_distribution<float> spread(-3.0f, static_cast<float>(std::max(w, h)) + 3);
        for (size_t k = 0; k < map_x.size(); ++k) {
            map_x[k] = spread(rng);
            map_y[k] = spread(rng);
        }
        // Halves just below and at every index, scattered over both tables.
        std::vector<float> halves;
        for (int i = -2; i <= std::max(w, h) + 1; ++i) {
            const float half = static_cast<float>(i) + 0.5f;
            for (float c : {half, std::nextafter(half, -1e9f), std::nextafter(half, 1e9f)})
                halves.push_back(c);
        }
        for (float c :
             {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
              -1e30f, 1e30f, -1.5f, std::nextafter(-1.5f, 0.0f), 3e9f, -3e9f})
            halves.push_back(c);
        std::uniform_int_distribution<size_t> at(0, map_x.size() - 1);
        for (size_t k = 0; k < halves.size(); ++k) {
            map_x[at(rng)] = halves[k];
            map_y[at(rng)] = halves[(k * 7) % halves.size()];
        }
        yv_calib_len_map_t m{};
        m.map_x = map_x.data();
        m.map_y = map_y.data();
        m.width = w;
        m.height = h;
        m.ready = 1;
        const std::vector<float> src = random_image(w, h, rng);
        std::vector<float> dst(src.size() + 1, -777.0f);
        ASSERT_EQ(yv_calib_len_undistort(&m, dst.data(), static_cast<int>(src.size()), src.data(),
                                         w, h, 30.0f),
                  1);
        EXPECT_EQ(dst.back(), -777.0f) << "wrote past the image";
        dst.pop_back();
        EXPECT_TRUE(same_bits(dst, rule_remap(m, src, w, h, 30.0f)));
    }
}

// Threads remapping a map that has no plans yet: one builds each size's plan, every thread
// gets the rule's image.
TEST(RemapPlans, ThreadsSharingAFreshMap) {
    owned_map m(len_param_hx_20250);
    std::mt19937 rng(5);
    const std::vector<float> small = random_image(320, 240, rng),
                             large = random_image(640, 480, rng);
    const std::vector<float> want_small = rule_remap(m.map, small, 320, 240, 30.0f);
    const std::vector<float> want_large = rule_remap(m.map, large, 640, 480, 0.0f);
    constexpr int kThreads = 6;
    int bad[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<float> out_small(small.size()), out_large(large.size());
            for (int k = 0; k < 5; ++k) {
                const bool first_small = (t + k) % 2 == 0;
                for (bool is_small : {first_small, !first_small}) {
                    std::vector<float> &out = is_small ? out_small : out_large;
                    const bool ok = is_small
                                        ? yv_calib_len_undistort(&m.map, out.data(), 320 * 240,
                                                                 small.data(), 320, 240, 30.0f) == 1
                                        : yv_calib_len_undistort(&m.map, out.data(), 640 * 480,
                                                                 large.data(), 640, 480, 0.0f) == 1;
                    if (!ok || !same_bits(out, is_small ? want_small : want_large)) ++bad[t];
                }
            }
        });
    }
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
