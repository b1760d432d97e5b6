/* The public interface as a C99 program sees it: record layouts, and a few calls through the
 * shipped shared library. Exit code 0 when every check holds. */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "yvtof.h"

/* Compile-time layout checks (C99 has no static assertion: a negative array size fails). */
typedef char param_item_is_24_bytes[sizeof(yvtof_param_item_t) == 24 ? 1 : -1];
/* The value starts at an odd offset, straight after the one-byte param_vsize at 4, which leaves 19
   bytes up to the record's end at 24. */
typedef char param_val_at_offset_5[offsetof(yvtof_param_item_t, param_val) == 5 ? 1 : -1];
typedef char frame_info_is_20_bytes[sizeof(yvtof_frame_info_t) == 20 ? 1 : -1];

static int failures = 0;

/* Counts a failure and carries on, so one run reports every broken check; a caller must bail out
   itself when later steps depend on the result. */
static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

static void check_layouts(void) {
    yvtof_param_item_t items[2];
    check(sizeof(yvtof_param_item_t) == 24, "parameter item is 24 bytes");
    check(offsetof(yvtof_param_item_t, param_vsize) == 4, "param_vsize at offset 4");
    check(offsetof(yvtof_param_item_t, param_val) == 5, "param_val at offset 5");
    check((const char *)&items[1] - (const char *)&items[0] == 24, "item stride 24");
    check(sizeof(yvtof_frame_info_t) == 20, "frame information is 20 bytes");
    check(offsetof(yvtof_frame_info_t, width) == 8, "width at offset 8");
    check(offsetof(yvtof_frame_info_t, height) == 12, "height at offset 12");
    check(offsetof(yvtof_frame_info_t, pixel_bytes) == 16, "pixel_bytes at offset 16");
}

static void check_error_names(void) {
    check(strcmp(yvtof_error_name(YVTOF_ERR_CAP_TIMEOUT), "YVTOF_ERR_CAP_TIMEOUT") == 0,
          "name of -5");
    check(strcmp(yvtof_error_name(YVTOF_ERR_CAP_FRAME_DISCARD), "YVTOF_ERR_CAP_FRAME_DISCARD") == 0,
          "name of 3");
    check(strcmp(yvtof_error_name(YVTOF_OK), "OK") == 0, "name of 0");
    check(strcmp(yvtof_error_name(-9), "**UNKNOWN**") == 0, "name of -9");
}

static void check_colours(void) {
    const float in[3] = {0.0f, 5.0f, 65.4f};
    unsigned char out[9];
    /* 0xEE (238) is none of the expected channel values, so a byte the call leaves unwritten fails
       the checks below. */
    memset(out, 0xEE, sizeof out);
    /* Three pixels of 3 bytes fill out exactly. 65.4 lies above the 5.0 end of the range, yet must
       give the marker and not the far-end colour. */
    check(yvtof_cmap_float(out, (int)sizeof out, in, 3, YVTOF_CMAP_RGB, 0.0f, 5.0f) == 3,
          "three pixels coloured");
    /* near end dark red, far end dark blue, saturation marker magenta */
    check(out[0] == 191 && out[1] == 0 && out[2] == 0, "0 m is dark red");
    check(out[3] == 0 && out[4] == 0 && out[5] == 127, "5 m is dark blue");
    check(out[6] == 255 && out[7] == 0 && out[8] == 128, "65.4 m is the saturation colour");
}

static void check_frame_file(void) {
    const char *path = "c_api_frames.yvf";
    /* Multiples of 0.5 are exact in a float, which matters because the final memcmp accepts no
       rounding from the U16 round trip. */
    float dist[6] = {0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f};
    float back[6] = {0};
    int width = 0;
    int height = 0;
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    check(fd >= 0, "frame file opened");
    /* The failed open is already counted, and nothing below can work without a descriptor. */
    if (fd < 0) return;
    check(yvtof_frame_save_distance(fd, YVTOF_FRAME_SAVE_U16, dist, 6, 3, 2) == 1, "frame saved");
    /* Save and load share one descriptor and so one file offset, which has to return to 0 before
       loading. */
    check(lseek(fd, 0, SEEK_SET) == 0, "rewound");
    /* The result is the pixel count, 3 x 2 = 6, whereas a save reports 1. */
    check(yvtof_frame_load_distance(fd, back, 6, &width, &height) == 6, "frame loaded");
    check(width == 3 && height == 2, "size read back");
    check(memcmp(dist, back, sizeof dist) == 0, "values read back");
    close(fd);
    unlink(path);
}

int main(void) {
    yvtof_init("c_api.log");
    check_layouts();
    check_error_names();
    check_colours();
    check_frame_file();
    yvtof_uninit();
    if (failures == 0) printf("C interface: all checks passed\n");
    /* Returning the raw count would be wrong: POSIX keeps only the low 8 bits, so 256 failures
       would read as success. */
    return failures == 0 ? 0 : 1;
}
