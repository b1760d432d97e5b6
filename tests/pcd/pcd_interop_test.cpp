// The tool's PCD output read back by PCL itself (the pcd_summary example): what PCL sees is
// the cloud the tool reported, with the distances of the scene and the same colours as the
// PLY beside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>

#include "tool_run.h"

namespace {

using tooltest::run_tool;
namespace fs = std::filesystem;

// "key value..." lines of pcd_summary.
std::map<std::string, std::string> summary_of(const fs::path &pcd) {
    const std::string cmd = std::string(YVTOF_PCD_SUMMARY) + " " + pcd.string() + " > summary.txt";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::map<std::string, std::string> out;
    std::istringstream in(tooltest::slurp("summary.txt"));
    std::string line;
    while (std::getline(in, line)) {
        const size_t sp = line.find(' ');
        if (sp != std::string::npos) out[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return out;
}

// Vertex count of a PLY header.
size_t ply_vertices(const fs::path &ply) {
    const std::string text = tooltest::slurp(ply);
    const size_t at = text.find("element vertex ");
    return at == std::string::npos ? 0 : std::stoul(text.substr(at + 15));
}

TEST(PcdInterop, PclReadsTheToolsCloudsOfBothFamilies) {
    struct Case {
        const char *camera;
        double distance;
        const char *format_flag;  // nullptr: binary
    } const cases[] = {
        {"YV-T0-320,distance=1.5", 1.5, nullptr},
        {"YV-T0-320,distance=1.5", 1.5, "--pcd-ascii"},
        {"YV-E1-660,distance=1.2", 1.2, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.camera) + (c.format_flag ? " ascii" : " binary"));
        fs::remove_all("out");
        std::vector<std::string> args = {"capture", "--frames", "2",     "--out", "out",
                                         "--ply",   "c.ply",    "--pcd", "c.pcd"};
        if (c.format_flag) args.push_back(c.format_flag);
        const auto r = run_tool(args, c.camera);
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t vertices = ply_vertices("c.ply");
        ASSERT_GT(vertices, 1000u);
        EXPECT_TRUE(std::regex_search(
            r.out, std::regex("wrote " + std::to_string(vertices) + " points to \\S*c\\.pcd\n")))
            << r.out;
        const auto s = summary_of("c.pcd");
        ASSERT_EQ(s.count("points"), 1u);
        EXPECT_EQ(std::stoul(s.at("points")), vertices);
        // The plane lies at the set distance in front of the camera (z never beyond it).
        EXPECT_GT(std::stod(s.at("z_min")), 0.5 * c.distance);
        EXPECT_LT(std::stod(s.at("z_max")), c.distance + 0.05);
        // Colours made it through PCL's packed field: the map never paints black.
        double red = 0, green = 0, blue = 0;
        std::istringstream(s.at("mean_rgb")) >> red >> green >> blue;
        EXPECT_GT(red + green + blue, 100.0);
    }
}

}  // namespace
