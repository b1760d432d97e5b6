// PCD files as yvtof_pcd_save writes them: the header PCL expects, the body in text or
// binary, colours in PCL's packed rgb field, and refusals of wrong arguments and failed
// writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <yvtof.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Gives each test a directory named after the process, so that test programs running at the same
// time do not share files, and removes it afterwards.
class PcdSave : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("yvtof_pcd_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Saves and returns the file's bytes; rc receives the call's result.
    std::string save(const std::vector<float> &pts, int n, int layout, int binary, int *rc) {
        // Each call truncates and rewrites the same file, so the returned bytes come from this
        // save alone.
        const fs::path p = dir_ / "c.pcd";
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        *rc = yvtof_pcd_save(fd, pts.empty() ? nullptr : pts.data(), n, layout, binary);
        ::close(fd);
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
};

// Everything up to and including the newline that ends the DATA line; what follows is the body.
// The search for the newline starts at DATA because a binary body may hold newline bytes of its
// own. Without a DATA line the result is empty, since npos + 1 wraps to 0.
std::string header_of(const std::string &file) {
    const size_t end = file.find("DATA ");
    return file.substr(0, file.find('\n', end) + 1);
}

TEST_F(PcdSave, TextHeaderAndBodyPerLayout) {
    struct Case {
        int layout;
        std::vector<float> pts;
        const char *fields;
        const char *body;
    } const cases[] = {
        {YVTOF_PCD_XYZ, {0.5f, -0.25f, 1.5f, 1, 2, 3}, "x y z", "0.5 -0.25 1.5\n1 2 3\n"},
        {YVTOF_PCD_XYZD, {0.5f, -0.25f, 1.5f, 1.625f}, "x y z distance", "0.5 -0.25 1.5 1.625\n"},
    };
    for (const Case &c : cases) {
        const int floats = c.layout == YVTOF_PCD_XYZ ? 3 : 4;
        // Six floats in the three-value layout make 2 points, four floats in the four-value layout
        // make 1.
        const int n = int(c.pts.size()) / floats;
        int rc = 0;
        const std::string file = save(c.pts, n, c.layout, 0, &rc);
        ASSERT_EQ(rc, 1) << c.fields;
        const std::string head = header_of(file);
        EXPECT_NE(head.find("VERSION 0.7\n"), std::string::npos);
        EXPECT_NE(head.find(std::string("FIELDS ") + c.fields + "\n"), std::string::npos);
        EXPECT_NE(head.find("WIDTH " + std::to_string(n) + "\nHEIGHT 1\n"), std::string::npos);
        EXPECT_NE(head.find("POINTS " + std::to_string(n) + "\nDATA ascii\n"), std::string::npos);
        // The coordinates are exact in binary, so their decimal text is short and can be compared
        // literally.
        EXPECT_EQ(file.substr(head.size()), c.body) << c.fields;
    }
}

TEST_F(PcdSave, BinaryBodyHoldsTheFloatsAndPackedColours) {
    // Colour word red + 256 green + 65536 blue: red 0x12, green 0x34, blue 0x56.
    const float word = float(0x12 + 256 * 0x34 + 65536 * 0x56);
    // The colour word is 0x563412, below 2^24, so a float holds it without loss. The second point
    // has colour 0, black.
    const std::vector<float> pts = {1.0f, 2.0f, 3.0f, word, -1.0f, -2.0f, 0.75f, 0.0f};
    int rc = 0;
    const std::string file = save(pts, 2, YVTOF_PCD_XYZRGB, 1, &rc);
    ASSERT_EQ(rc, 1);
    const std::string head = header_of(file);
    EXPECT_NE(head.find("FIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F F\n"), std::string::npos);
    EXPECT_NE(head.find("DATA binary\n"), std::string::npos);
    // Two points of four floats, 32 bytes, with nothing between or after them.
    ASSERT_EQ(file.size() - head.size(), 2 * 4 * sizeof(float));
    float body[8];
    std::memcpy(body, file.data() + head.size(), sizeof body);
    EXPECT_EQ(body[0], 1.0f);
    EXPECT_EQ(body[6], 0.75f);
    // Red moves from the lowest byte to the highest of the three, and the word is stored as the
    // float's bits, not as its numeric value.
    EXPECT_EQ(std::bit_cast<uint32_t>(body[3]), 0x123456u) << "PCL's 0x00RRGGBB";
    EXPECT_EQ(std::bit_cast<uint32_t>(body[7]), 0u);
}

TEST_F(PcdSave, EmptyCloudIsAValidFile) {
    int rc = 0;
    // The helper passes a null pointer for an empty vector; that is accepted as long as the count
    // is 0.
    const std::string file = save({}, 0, YVTOF_PCD_XYZ, 1, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(file.find("POINTS 0\nDATA binary\n"), std::string::npos);
    // The file ends with its DATA line.
    EXPECT_EQ(file, header_of(file));
}

TEST_F(PcdSave, RefusesWrongArgumentsAndFailedWrites) {
    // Eight floats are enough for two points in any layout, so the count of 2 is never the reason
    // for a refusal.
    const std::vector<float> pts(8, 1.0f);
    const int fd = ::open((dir_ / "ok.pcd").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // One wrong argument per call: the descriptor, the points, the count, the layout.
    EXPECT_EQ(yvtof_pcd_save(-1, pts.data(), 2, YVTOF_PCD_XYZ, 0), 0);
    EXPECT_EQ(yvtof_pcd_save(fd, nullptr, 2, YVTOF_PCD_XYZ, 0), 0);
    EXPECT_EQ(yvtof_pcd_save(fd, pts.data(), -1, YVTOF_PCD_XYZ, 0), 0);
    EXPECT_EQ(yvtof_pcd_save(fd, pts.data(), 2, 7, 0), 0);
    ::close(fd);
    EXPECT_EQ(fs::file_size(dir_ / "ok.pcd"), 0u) << "nothing written for refused arguments";
    // A descriptor that cannot be written.
    const int ro = ::open((dir_ / "ok.pcd").c_str(), O_RDONLY);
    // The arguments are valid this time, so the 0 comes from the write itself, which fails on a
    // read-only descriptor.
    EXPECT_EQ(yvtof_pcd_save(ro, pts.data(), 2, YVTOF_PCD_XYZ, 1), 0);
    ::close(ro);
}

}  // namespace
