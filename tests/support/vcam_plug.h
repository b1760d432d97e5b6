// A virtual camera plugged from its description ("PRODUCT,key=value,..."), for programs with
// or without a test framework; tests use the fixture of vcam_fixture.h.
#pragma once

#include <string>

#include "yvtof_vcam.h"

// Plugs the described camera; nullptr when the description does not parse or the port is
// taken.
inline yvtof_vcam_t *plug_described_camera(const std::string &desc) {
    yvtof_vcam_config_t cfg{};
    if (yvtof_vcam_config_parse(&cfg, desc.c_str()) != 1) return nullptr;
    return yvtof_vcam_plug(&cfg);
}
