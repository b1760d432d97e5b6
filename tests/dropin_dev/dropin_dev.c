/* Lists and opens the camera described by YVTOF_VCAM through the shipped library. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "yvtof.h"

/* Counts failed checks so that a run can go on past one and still end with exit code 1; wrong
   usage returns 2 instead. */
static int failures = 0;

static void check(int ok, const char *what) {
    printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) ++failures;
}

int main(int argc, char **argv) {
    static const unsigned char serial[] = {0xc0, 0xff, 0xee};
    const char *desc = getenv("YVTOF_VCAM");
    yvtof_dev_t list[4];
    yvtof_dev_t dev;
    yvtof_param_item_t item;
    uint32_t regs[20];
    int bus, port, n, i, at = -1;

    if (argc != 3 || !desc || !*desc) {
        fprintf(stderr, "usage: YVTOF_VCAM=<camera> %s BUS PORT\n", argv[0]);
        return 2;
    }
    bus = atoi(argv[1]);
    port = atoi(argv[2]);
    yvtof_init("dropin_dev.log");

    n = yvtof_dev_list(list, 4);
    printf("%d camera(s) listed\n", n);
    for (i = 0; i < n; ++i) {
        printf("  bus %d port %d address %d speed %d\n", list[i].usb_bus_num, list[i].usb_port_num,
               list[i].usb_addr, list[i].usb_speed);
        /* Matching uses bus and port, not the address, and the last match wins. at stays -1 when
           nothing matches. */
        if (list[i].usb_bus_num == bus && list[i].usb_port_num == port) at = i;
    }
    check(at >= 0, "the described camera is listed at its bus and port");
    if (at < 0) {
        yvtof_uninit();
        return 1;
    }

    dev = list[at];
    check(yvtof_dev_open(&dev) == &dev, "the listed camera opens");
    /* A failed open has already been counted, so the device checks are skipped rather than run on
       a null handle. */
    if (dev.h_dev) {
        check(strncmp(dev.product, "YV-T0-320", sizeof dev.product) == 0, "product text");
        check(memcmp(dev.serial, serial, sizeof serial) == 0, "serial bytes");
        memset(regs, 0, sizeof regs);
        /* The read starts at 0x80 with one register per element, so regs[2] is 0x82. */
        check(yvtof_reg_batch_read(&dev, 1, 0x80, regs, 20) == 1 && regs[2] == 0x17,
              "20 imager registers read (0x82 holds its power-on value)");
        memset(&item, 0, sizeof item);
        item.param_id = PARAM_INTG_TIME;
        item.param_vsize = 2;
        item.param_val[0] = 0x20;
        item.param_val[1] = 0x03;
        check(yvtof_param_batch_set(&dev, &item, 1) == 1, "integration time set");
        /* Clearing the value first means the bytes compared below must come from the get, not from
           the set above. */
        memset(item.param_val, 0, sizeof item.param_val);
        check(yvtof_param_batch_get(&dev, &item, 1) == 1 && item.param_vsize == 2 &&
                  item.param_val[0] == 0x20 && item.param_val[1] == 0x03,
              "integration time read back");
        yvtof_dev_close(&dev);
        check(dev.h_dev == NULL, "closed");
        /* The record is not refilled from the list, so this open has to work from what close left
           in it. */
        check(yvtof_dev_open(&dev) == &dev, "the closed record opens the same camera again");
        check(dev.usb_bus_num == bus && dev.usb_port_num == port, "at the same bus and port");
        yvtof_dev_close(&dev);
    }

    yvtof_uninit();
    printf("%s\n", failures ? "FAILED" : "PASSED");
    return failures ? 1 : 0;
}
