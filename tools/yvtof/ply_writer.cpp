/*
 * Writes coloured points to a PLY file or a PCD file and reports the first failure as text. The
 * PLY body is laid out here byte by byte, while the PCD path packs the points into floats and
 * hands them to the library. Both report a failed close only when the writing before it succeeded.
 */
#include "ply_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <yvtof.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace yvtool {

static_assert(std::endian::native == std::endian::little, "PLY bodies are written as in memory");

std::string write_ply(const std::string &path, const std::vector<ColouredPoint> &points) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return std::strerror(errno);
    bool ok = std::fprintf(f,
                           "ply\nformat binary_little_endian 1.0\n"
                           "comment yvtof point cloud, metres\n"
                           "element vertex %zu\n"
                           "property float x\nproperty float y\nproperty float z\n"
                           "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                           "end_header\n",
                           points.size()) > 0;
    for (const ColouredPoint &p : points) {
        if (!ok) break;
        // Packed by hand: three 4-byte floats and three colour bytes make 15 bytes, while the
        // struct in memory is padded to 16.
        unsigned char rec[15];
        std::memcpy(rec, &p.x, 4);
        std::memcpy(rec + 4, &p.y, 4);
        std::memcpy(rec + 8, &p.z, 4);
        rec[12] = p.red;
        rec[13] = p.green;
        rec[14] = p.blue;
        ok = std::fwrite(rec, 1, sizeof rec, f) == sizeof rec;
    }
    // Saved before fclose, which may change errno.
    const int err = ok ? 0 : errno;
    if (std::fclose(f) != 0 && ok) return std::strerror(errno);
    return ok ? std::string() : std::string(err ? std::strerror(err) : "write failed");
}

std::string write_pcd(const std::string &path, const std::vector<ColouredPoint> &points,
                      bool binary) {
    // Four floats per point: x, y, z and the colour.
    std::vector<float> xyzc;
    xyzc.reserve(points.size() * 4);
    for (const ColouredPoint &p : points) {
        // The colour is packed as a number, not a bit pattern: red 10, green 20, blue 30 give 10 +
        // 5120 + 1966080 = 1971210. The largest, 16777215, is still exact in a float.
        xyzc.insert(
            xyzc.end(),
            {p.x, p.y, p.z, float(p.red) + 256.0f * float(p.green) + 65536.0f * float(p.blue)});
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::strerror(errno);
    const bool ok =
        yvtof_pcd_save(fd, xyzc.data(), int(points.size()), YVTOF_PCD_XYZRGB, binary ? 1 : 0) == 1;
    const int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) return std::strerror(errno);
    return ok ? std::string() : std::string(err ? std::strerror(err) : "write failed");
}

}  // namespace yvtool
