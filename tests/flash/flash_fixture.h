// Shared fixture of the storage tests: a virtual camera, an open device, the log captured,
// short post-write waits, and helpers to make image files and read the camera's store.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log_capture.h"
#include "vcam_fixture.h"
#include "yvtof.h"
#include "yvtof_bin_data_handle.h"
#include "yvtof_dev.h"
#include "yvtof_vcam.h"

// Gives the storage tests repeatable images, small file helpers and a fixture that owns the device
// records and the transfer waits. A test normally calls start() first: it sets cam_ and dev_,
// which stats(), stored() and the transfer calls then use. The waits are set without naming a
// device, so SetUp saves and shortens them and TearDown puts them back. The same size and seed
// give the same pattern bytes, so an expected image can be rebuilt.
inline std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

inline bool read_file(const std::string &path, std::vector<uint8_t> *data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

inline bool file_exists(const std::string &path) {
    return ::access(path.c_str(), F_OK) == 0;
}

class FlashTest : public VcamTest {
  protected:
    void SetUp() override {
        saved_waits_ = yvtof_bin_get_waits();
        yvtof_bin_waits_t w;
        w.restart = std::chrono::milliseconds(900);  // longer than the camera is away
        w.settle = std::chrono::milliseconds(0);
        // A simulated erase must end within this limit or its write fails; the endless-erase case
        // expects the 2000 in its message.
        w.erase_limit = std::chrono::milliseconds(2000);
        yvtof_bin_set_waits(w);
    }
    void TearDown() override {
        // A record the test closed itself is closed here a second time.
        for (auto &d : records_) yvtof_dev_close(&d);
        VcamTest::TearDown();
        yvtof_bin_set_waits(saved_waits_);
    }

    yvtof_dev_t *open_fresh() {
        records_.emplace_back();
        std::memset(&records_.back(), 0, sizeof(yvtof_dev_t));
        return yvtof_dev_open(&records_.back());
    }
    // Camera and device of a plain test.
    void start(const std::string &desc = "YV-T0-320,fps=0") {
        cam_ = plug(desc);
        dev_ = open_fresh();
        ASSERT_NE(dev_, nullptr);
        log_.clear();
    }
    yvtof_vcam_flash_stats_t stats() {
        yvtof_vcam_flash_stats_t s{};
        EXPECT_EQ(yvtof_vcam_flash_stats(cam_, &s), 1);
        return s;
    }
    // Asks the size with no buffer, then fetches the bytes. No image and an image of 0 bytes both
    // come back as an empty vector.
    std::vector<uint8_t> stored(uint8_t type, uint16_t *version = nullptr) {
        const int64_t n = yvtof_vcam_flash_get(cam_, type, version, nullptr, 0);
        std::vector<uint8_t> v(n > 0 ? size_t(n) : 0);
        if (n >= 0) yvtof_vcam_flash_get(cam_, type, version, v.data(), v.size());
        return v;
    }

    LogCapture log_{0};
    std::vector<yvtof_dev_t> records_ = std::vector<yvtof_dev_t>();
    yvtof_vcam_t *cam_ = nullptr;
    yvtof_dev_t *dev_ = nullptr;
    yvtof_bin_waits_t saved_waits_;

  public:
    // dev_ points into records_, so the vector must not reallocate: eight open_fresh() calls fit
    // in one test.
    FlashTest() { records_.reserve(8); }
};
