/*
 * synthetic_depth [OUTDIR]
 *
 * Builds a 320 x 240 distance image of a synthetic scene (a tilted wall with a sphere in
 * front of it, seen through a pinhole camera), colours it with the library colour map for
 * 0 to 5 m, writes it as a PNG and as frame files (F32 and U16), loads the frame files back
 * and checks every value. Output goes to OUTDIR (default "out", created if missing).
 * Exit code 0 when everything was written and read back correctly.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "yvtof.h"

#define WIDTH 320
#define HEIGHT 240
#define PIXELS (WIDTH * HEIGHT)
#define RANGE_NEAR_M 0.0f
#define RANGE_FAR_M 5.0f
/* A patch the depth engine would mark as saturated, to show the marker colour. */
#define SATURATED_M 65.4f

static double square_root(double x) {
    /* Newton's method: keeps the example free of libm. */
    double r = x > 1.0 ? x : 1.0;
    int i;
    if (x <= 0.0) return 0.0;
    for (i = 0; i < 60; ++i) r = 0.5 * (r + x / r);
    return r;
}

/* Radial distance along the ray of pixel (u, v) to the nearest surface of the scene. */
static float scene_distance(int u, int v) {
    const double focal = 280.0;
    const double dx = (u - WIDTH / 2.0 + 0.5) / focal;
    const double dy = (v - HEIGHT / 2.0 + 0.5) / focal;
    const double dz = 1.0;
    const double ray_len = square_root(dx * dx + dy * dy + dz * dz);
    double best = 1e9;

    /* Wall through (0, 0, 2.8) with normal (-0.3, 0.25, 1): nearer on the left and bottom
     * (image rows run downwards), about 4.8 m away in the top right corner. */
    {
        const double nx = -0.3, ny = 0.25, nz = 1.0;
        const double denom = nx * dx + ny * dy + nz * dz;
        if (denom > 1e-9) {
            const double t = (nz * 2.8) / denom;
            if (t > 0.0 && t < best) best = t;
        }
    }
    /* Sphere of radius 0.55 m centred at (0.35, 0.15, 2.2). */
    {
        const double cx = 0.35, cy = 0.15, cz = 2.2, radius = 0.55;
        const double b = dx * cx + dy * cy + dz * cz;
        const double c = cx * cx + cy * cy + cz * cz - radius * radius;
        const double a = dx * dx + dy * dy + dz * dz;
        const double disc = b * b - a * c;
        if (disc >= 0.0) {
            const double t = (b - square_root(disc)) / a;
            if (t > 0.0 && t < best) best = t;
        }
    }
    return (float)(best * ray_len);
}

static void build_scene(float *dist, float *nearest, float *farthest) {
    int u, v;
    *nearest = 1e9f;
    *farthest = 0.0f;
    for (v = 0; v < HEIGHT; ++v) {
        for (u = 0; u < WIDTH; ++u) {
            float d = scene_distance(u, v);
            if (u < 16 && v < 16) d = SATURATED_M;
            dist[v * WIDTH + u] = d;
            if (d == SATURATED_M) continue;
            if (d < *nearest) *nearest = d;
            if (d > *farthest) *farthest = d;
        }
    }
}

/* Creates dir and its parents (like mkdir -p). 0 on success. */
static int make_dirs(const char *dir) {
    char path[1024];
    size_t i, len = strlen(dir);
    struct stat st;
    if (len == 0 || len >= sizeof path) return -1;
    memcpy(path, dir, len + 1);
    for (i = 1; i <= len; ++i) {
        if (path[i] != '/' && path[i] != '\0') continue;
        path[i] = '\0';
        if (stat(path, &st) != 0 && mkdir(path, 0777) != 0 && errno != EEXIST) return -1;
        path[i] = (char)(i == len ? '\0' : '/');
    }
    return stat(dir, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

static int write_png(const char *path, const unsigned char *rgb) {
    FILE *fp = fopen(path, "wb");
    png_structp png;
    png_infop info;
    int row;
    if (fp == NULL) return -1;
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    info = png ? png_create_info_struct(png) : NULL;
    if (png == NULL || info == NULL || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(fp);
        return -1;
    }
    png_init_io(png, fp);
    png_set_IHDR(png, info, WIDTH, HEIGHT, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (row = 0; row < HEIGHT; ++row) png_write_row(png, (png_const_bytep)(rgb + row * WIDTH * 3));
    png_write_end(png, NULL);
    png_destroy_write_struct(&png, &info);
    return fclose(fp) == 0 ? 0 : -1;
}

static long file_size(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? (long)st.st_size : -1L;
}

/* Saves dist in one storage format. 0 on success. */
static int save_frame(const char *path, int format, const float *dist) {
    int ok;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    ok = yvtof_frame_save_distance(fd, format, dist, PIXELS, WIDTH, HEIGHT);
    return close(fd) == 0 && ok == 1 ? 0 : -1;
}

/* Loads the frame back and compares it with dist: exactly, or to the millimetre below. */
static int verify_frame(const char *path, const char *name, int exact, const float *dist,
                        float *back) {
    int fd = open(path, O_RDONLY);
    int width = 0, height = 0, n, i, bad = 0;
    float worst = 0.0f;
    if (fd < 0) {
        fprintf(stderr, "synthetic_depth: cannot open %s: %s\n", path, strerror(errno));
        return -1;
    }
    n = yvtof_frame_load_distance(fd, back, PIXELS, &width, &height);
    close(fd);
    if (n != PIXELS || width != WIDTH || height != HEIGHT) {
        fprintf(stderr, "synthetic_depth: %s: read %d values of %d x %d, expected %d of %d x %d\n",
                path, n, width, height, PIXELS, WIDTH, HEIGHT);
        return -1;
    }
    for (i = 0; i < PIXELS; ++i) {
        /* Millimetre storage truncates toward zero: never more, at most 1 mm less. */
        const float err = dist[i] - back[i];
        /* Exact files hold the very bits written. */
        /* NOLINTNEXTLINE(bugprone-suspicious-memory-comparison) */
        if (exact ? memcmp(&dist[i], &back[i], sizeof(float)) != 0
                  : (err < -1e-5f || err > 1.0005e-3f))
            ++bad;
        if (err > worst) worst = err;
    }
    if (bad != 0) {
        fprintf(stderr, "synthetic_depth: %s: %d of %d values differ\n", path, bad, PIXELS);
        return -1;
    }
    if (exact)
        printf("  read back  %-20s %d values, %d x %d, bit-exact\n", name, n, width, height);
    else
        printf(
            "  read back  %-20s %d values, %d x %d, truncated to whole mm (largest loss %.2f mm)\n",
            name, n, width, height, worst * 1000.0f);
    return 0;
}

int main(int argc, char **argv) {
    const char *outdir = argc > 1 ? argv[1] : "out";
    char log_path[1100], png_path[1100], f32_path[1100], u16_path[1100];
    static float dist[PIXELS], back[PIXELS];
    static unsigned char rgb[PIXELS * 3];
    float nearest, farthest;
    int coloured, status = 0;

    if (argc > 2 || (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0))) {
        printf("usage: %s [OUTDIR]   (default OUTDIR: out)\n", argv[0]);
        return argc > 2 ? 2 : 0;
    }
    if (strlen(outdir) > 1000 || make_dirs(outdir) != 0) {
        fprintf(stderr, "synthetic_depth: cannot create output directory %s\n", outdir);
        return 1;
    }
    snprintf(log_path, sizeof log_path, "%s/synthetic_depth.log", outdir);
    snprintf(png_path, sizeof png_path, "%s/depth_color.png", outdir);
    snprintf(f32_path, sizeof f32_path, "%s/depth_f32.yvf", outdir);
    snprintf(u16_path, sizeof u16_path, "%s/depth_u16.yvf", outdir);

    yvtof_init(log_path);

    build_scene(dist, &nearest, &farthest);
    printf(
        "synthetic_depth: %d x %d distance image: tilted wall and sphere, %.3f to %.3f m,\n"
        "                 with a 16 x 16 saturation marker (%.1f m) at the top left\n",
        WIDTH, HEIGHT, nearest, farthest, SATURATED_M);

    coloured = yvtof_cmap_float(rgb, (int)sizeof rgb, dist, PIXELS, YVTOF_CMAP_RGB, RANGE_NEAR_M,
                                RANGE_FAR_M);
    if (coloured != PIXELS) {
        fprintf(stderr, "synthetic_depth: coloured %d of %d pixels\n", coloured, PIXELS);
        status = 1;
    } else if (write_png(png_path, rgb) != 0) {
        fprintf(stderr, "synthetic_depth: cannot write %s\n", png_path);
        status = 1;
    } else {
        printf("  wrote      %-20s false colour %.0f to %.0f m (red near, blue far), %ld bytes\n",
               "depth_color.png", RANGE_NEAR_M, RANGE_FAR_M, file_size(png_path));
    }

    if (save_frame(f32_path, YVTOF_FRAME_SAVE_F32, dist) != 0 ||
        save_frame(u16_path, YVTOF_FRAME_SAVE_U16, dist) != 0) {
        fprintf(stderr, "synthetic_depth: cannot write the frame files (see %s)\n", log_path);
        status = 1;
    } else {
        printf("  wrote      %-20s metres as 32-bit floats, %ld bytes\n", "depth_f32.yvf",
               file_size(f32_path));
        printf("  wrote      %-20s millimetres as 16-bit integers, %ld bytes\n", "depth_u16.yvf",
               file_size(u16_path));
        if (verify_frame(f32_path, "depth_f32.yvf", 1, dist, back) != 0) status = 1;
        if (verify_frame(u16_path, "depth_u16.yvf", 0, dist, back) != 0) status = 1;
    }

    yvtof_uninit();
    printf("%s (output in %s/)\n", status == 0 ? "OK" : "FAILED", outdir);
    return status;
}
