// yvtof-vcam: writes the calibration set of a virtual epc camera, the files its host needs
// in the working directory to decode that camera's distances.
//
//   yvtof-vcam calib DIR [--product YV-E1-660] [--wafer W] [--chip C]
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "vcam_epc_calib.h"
#include "vcam_model.h"

int main(int argc, char **argv) {
    CLI::App app{"Virtual yvtof camera tools"};
    app.require_subcommand(1);
    CLI::App *calib = app.add_subcommand("calib", "write an epc camera's calibration set");
    std::string dir, product = "YV-E1-660";
    unsigned wafer = 1, chip = 1;
    calib->add_option("DIR", dir, "folder to write into (created when missing)")->required();
    calib->add_option("--product", product, "product text of the camera (E1 or E2)");
    calib->add_option("--wafer", wafer, "sensor wafer ID")->check(CLI::Range(0u, 65535u));
    calib->add_option("--chip", chip, "sensor chip ID")->check(CLI::Range(0u, 65535u));
    CLI11_PARSE(app, argc, argv);

    yvtof_vcam_config_t cfg;
    if (!vcam::config_parse(
            &cfg, product + ",wafer=" + std::to_string(wafer) + ",chip=" + std::to_string(chip))) {
        std::fprintf(stderr, "yvtof-vcam: bad product \"%s\"\n", product.c_str());
        return 2;
    }
    const int n = vcam::epc_calibration_write(cfg, dir);
    if (n < 0) {
        std::fprintf(stderr, "yvtof-vcam: cannot write the calibration set of %s into %s\n",
                     product.c_str(), dir.c_str());
        return 4;
    }
    for (const vcam::CalibFile &f : vcam::epc_calibration_set(cfg))
        std::printf("%s/%s\n", dir.c_str(), f.name.c_str());
    return 0;
}
