// Shared pieces of the engine unit tests: an engine record in the state the start-up sequence
// leaves (without a camera) and scratch files in the test's working directory.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "adapter_config.h"
#include "adapter_pru.h"
#include "api.h"
#include "calculation.h"
#include "calibration.h"
#include "epc_engine.h"
#include "epc_frames.h"
#include "fp_atan2_lut.h"
#include "log_capture.h"

inline void write_file(const std::string &name, const void *data, size_t len) {
    std::FILE *f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr) << name;
    if (len) {
        ASSERT_EQ(std::fwrite(data, 1, len, f), len);
    }
    std::fclose(f);
}

inline void write_text(const std::string &name, const std::string &text) {
    write_file(name, text.data(), text.size());
}

inline std::string read_text(const std::string &name) {
    std::string s;
    std::FILE *f = std::fopen(name.c_str(), "rb");
    if (!f) {
        return s;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        e = epc::engineCreate();
        ASSERT_NE(e, nullptr);
        epc::configSetPartType(e, 2);
        epc::pruInit(e);
        epc::atan2lut_Init(e);
        epc::calibrateSetWidth(e, 320);
        epc::calibrateSetHeight(e, 240);
        epc::apiEnableAdcOverflow(e, 1);
        epc::apiSetMinAmplitude(e, 0);
        epc::apiSetHysteresis(e, 0);
        e->chip.modulationFrequencies[1] = 12000;
    }
    void TearDown() override { epc::engineDestroy(e); }

    // Speed of light chosen so that the range is exactly 30000 mm at 12 MHz: one distance
    // unit is one millimetre, and stepLSB equals the calibration step in millimetres.
    void unit_range() {
        e->chip.modulationFrequency = 12000;
        epc::calibrateSetSpeedOfLightDiv2(e, 360000000.0);
    }

    // Distance or amplitude codes of a raw frame through the engine's pipelines.
    std::vector<uint16_t> decode(std::vector<uint16_t> &raw, bool distance) {
        yvtof_frame_t frame{};
        frame.frame_info.frame_size = static_cast<uint32_t>(raw.size() * 2);
        frame.frame_data = raw.data();
        epc::pruSetImage(e, &frame);
        const uint16_t *codes = nullptr;
        const int n =
            distance ? epc::apiGetDistanceSorted(e, &codes) : epc::apiGetAmplitudeSorted(e, &codes);
        if (n <= 0) return {};
        return std::vector<uint16_t>(codes, codes + n);
    }

    epc::EpcEngine *e = nullptr;
    LogCapture log_{0};
};
