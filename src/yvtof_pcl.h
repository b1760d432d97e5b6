// Internal switches of the point-cloud calls, for tests and benchmarks: which vector kernel
// the projection runs on (normally the best the CPU has, chosen once).
#pragma once

enum yv_pcl_kernel { YV_PCL_KERNEL_AUTO = 0, YV_PCL_KERNEL_SSE2 = 1, YV_PCL_KERNEL_AVX2 = 2 };

// Forces a kernel for the whole process (AUTO: back to the CPU's best). Returns the kernel in
// force afterwards; AVX2 on a CPU without it stays at SSE2.
yv_pcl_kernel yv_pcl_force_kernel(yv_pcl_kernel kernel);
