// Reads a point cloud that `yvtof capture --pcd` (or yvtof_pcd_save) wrote, with PCL's own
// reader, and prints what it holds: the point count, the depth range and the mean colour.
// Usage: pcd_summary FILE.pcd
#include <pcl/io/pcd_io.h>
#include <pcl/point_types.h>

#include <algorithm>
#include <cstdio>
#include <limits>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE.pcd\n", argv[0]);
        return 2;
    }
    pcl::PointCloud<pcl::PointXYZRGB> cloud;
    if (pcl::io::loadPCDFile<pcl::PointXYZRGB>(argv[1], cloud) != 0) {
        std::fprintf(stderr, "%s: PCL could not read %s\n", argv[0], argv[1]);
        return 1;
    }
    float z_min = std::numeric_limits<float>::max(), z_max = -z_min;
    double red = 0, green = 0, blue = 0;
    for (const pcl::PointXYZRGB &p : cloud.points) {
        z_min = std::min(z_min, p.z);
        z_max = std::max(z_max, p.z);
        red += p.r;
        green += p.g;
        blue += p.b;
    }
    const double n = cloud.points.empty() ? 1.0 : double(cloud.points.size());
    std::printf("points %zu\nz_min %.4f\nz_max %.4f\nmean_rgb %.1f %.1f %.1f\n",
                cloud.points.size(), double(z_min), double(z_max), red / n, green / n, blue / n);
    return 0;
}
