// Virtual cameras for the tests: a camera plugged from its description ("PRODUCT,key=value,..."),
// and a fixture that unplugs every camera a test left behind. Fixtures that open devices close
// them first and then call VcamTest::TearDown(), so no device outlives its camera.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "vcam_plug.h"
#include "yvtof_vcam.h"

class VcamTest : public ::testing::Test {
  protected:
    void TearDown() override { yvtof_vcam_unplug_all(); }

    // Plugs the described camera; a description that does not parse or a port that is taken
    // fails the test.
    static yvtof_vcam_t *plug(const std::string &desc) {
        yvtof_vcam_config_t cfg{};
        EXPECT_EQ(yvtof_vcam_config_parse(&cfg, desc.c_str()), 1) << desc;
        yvtof_vcam_t *cam = yvtof_vcam_plug(&cfg);
        EXPECT_NE(cam, nullptr) << desc;
        return cam;
    }
};
