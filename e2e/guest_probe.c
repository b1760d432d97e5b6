/*
 * yvtof_e2e_probe: the smallest proof of the path inside the guest, written against the
 * system libusb only: finds the camera by its vendor/product pair, claims interface 0 and
 * reads the product text with one parameter-get exchange (write phase, status, read phase,
 * status), the way the camera's control protocol asks for it.
 */
#include <libusb.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Walks from libusb_init to a parsed parameter record, with main passing its results to check,
   which keeps the two counters behind the closing E2E RESULT line and the exit code. A transfer
   passes when its length is right and status_ok then finds the camera done with that same command.
   The read phase depends on the write phase before it, which names the wanted parameter. Failures
   up to libusb_open jump to the label that releases what exists so far; later ones are counted and
   the run goes on. */
#define REQ_OUT 0x22 /* class request, endpoint recipient, host to camera */
#define REQ_IN 0xA2
#define GRP_DEV 0xC0
#define CMD_PARAM_GET 4
#define REQ_STATUS 0xB0
#define STATUS_LEN 63
#define RECORD_LEN 20
#define PARAM_PRODUCT 3
#define TIMEOUT_MS 1000

static int checks, passed;

static void check(int ok, const char *what) {
    checks++;
    passed += ok != 0;
    printf("%s %s\n", ok ? "PASS" : "FAIL", what);
}

/* Status of the last command: 1 when done without error for request/value. */
static int status_ok(libusb_device_handle *h, uint8_t request, uint16_t value) {
    /* Asks again while the first status byte is 0xFE, with no pause in between; after 100 such
       answers the function gives up and returns 0. */
    for (int tries = 0; tries < 100; tries++) {
        uint8_t st[STATUS_LEN];
        int n = libusb_control_transfer(h, REQ_IN, REQ_STATUS, 0, 0, st, sizeof st, TIMEOUT_MS);
        if (n != STATUS_LEN) {
            printf("  status query: %s\n", n < 0 ? libusb_error_name(n) : "short reply");
            return 0;
        }
        /* The echoed request and low value byte tie the status to the command just sent. This is
           tested before the state byte, so a finished status of another command still fails. */
        if (st[1] != request || st[2] != (uint8_t)value) {
            printf("  status names t=%u v=%u\n", st[1], st[2]);
            return 0;
        }
        if (st[0] == 0xFE) continue;
        if (st[0] == 0xFF) {
            /* The text starts at byte 3, and 63 - 3 = 60 keeps printf inside the buffer even
               without a terminating zero. */
            printf("  camera error: %.60s\n", (const char *)st + 3);
            return 0;
        }
        return 1;
    }
    return 0;
}

int main(void) {
    libusb_context *ctx = NULL;
    int rc = libusb_init(&ctx);
    check(rc == 0, "libusb_init");
    if (rc != 0) goto out;

    libusb_device **list = NULL;
    ssize_t n = libusb_get_device_list(ctx, &list);
    printf("  %zd USB devices\n", n);
    libusb_device *cam = NULL;
    /* A negative count from libusb means no pass through the loop, so the failure shows up as the
       missing camera below. */
    for (ssize_t i = 0; i < n; i++) {
        struct libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
        printf("  bus %03u port %03u address %03u %04x:%04x speed %d\n",
               libusb_get_bus_number(list[i]), libusb_get_port_number(list[i]),
               libusb_get_device_address(list[i]), d.idVendor, d.idProduct,
               libusb_get_device_speed(list[i]));
        if (d.idVendor == YVTOF_USB_VID && d.idProduct == YVTOF_USB_PID && !cam) cam = list[i];
    }
    check(cam != NULL, "camera listed by libusb");
    if (!cam) goto free_list;
    check(libusb_get_device_speed(cam) == LIBUSB_SPEED_HIGH, "camera runs at high speed");

    libusb_device_handle *h = NULL;
    rc = libusb_open(cam, &h);
    check(rc == 0, "libusb_open");
    if (rc != 0) goto free_list;
    libusb_set_auto_detach_kernel_driver(h, 1);
    rc = libusb_claim_interface(h, 0);
    check(rc == 0, "claim interface 0");

    uint8_t rec[RECORD_LEN] = {PARAM_PRODUCT};
    rc =
        libusb_control_transfer(h, REQ_OUT, GRP_DEV, CMD_PARAM_GET, 0, rec, sizeof rec, TIMEOUT_MS);
    check(rc == RECORD_LEN && status_ok(h, GRP_DEV, CMD_PARAM_GET),
          "parameter get, write phase (class request to endpoint 0)");
    /* Clears the request, so that the id and text tested below must come from the read phase. */
    memset(rec, 0, sizeof rec);
    rc = libusb_control_transfer(h, REQ_IN, GRP_DEV, CMD_PARAM_GET, 0, rec, sizeof rec, TIMEOUT_MS);
    check(rc == RECORD_LEN && status_ok(h, GRP_DEV, CMD_PARAM_GET), "parameter get, read phase");
    /* A 20-byte record has 18 bytes after its two leading ones, so a stated length of 40 is cut to
       18. */
    unsigned vsize = rec[1] <= 18 ? rec[1] : 18;
    printf("  product text: \"%.*s\"\n", (int)vsize, (const char *)rec + 2);
    check(rec[0] == PARAM_PRODUCT && vsize > 0 && memchr(rec + 2, '-', vsize) != NULL,
          "product text has the dash-separated form");

    libusb_release_interface(h, 0);
    libusb_close(h);
free_list:
    /* cam points into this list, so the list goes after the device is closed, and the context goes
       last. */
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
out:
    printf("E2E RESULT: %s %d/%d (probe)\n", passed == checks ? "PASS" : "FAIL", passed, checks);
    return passed == checks ? 0 : 1;
}
