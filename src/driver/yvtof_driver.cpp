/*
 * Picks a table entry by the product text's middle field and copies it into a slot the caller
 * owns, so per-device pointers stay out of the shared table.
 */
#include "yvtof_driver.h"

#include <cstdio>
#include <cstring>

#include "yv_log.h"

yvtof_driver_t *yvtof_drv_find(const yvtof_dev_t *dev) {
    if (!dev) return nullptr;
    // product need not be terminated when it fills all 32 bytes.
    char product[sizeof dev->product + 1];
    std::memcpy(product, dev->product, sizeof dev->product);
    product[sizeof dev->product] = '\0';

    char field0[17], field1[17], field2[17];
    // Each field takes 1 to 16 characters, so "a-b-c" yields "b", while an empty or longer first
    // or second field fails the match.
    if (std::sscanf(product, "%16[^-]-%16[^-]-%16[^-]", field0, field1, field2) != 3)
        return nullptr;
    for (yvtof_driver_t &drv : g_yvtof_drivers) {
        if (std::strcmp(field1, drv.tag) == 0) {
            yv_log(YV_DBG, "[%s]  find driver for device %s : %s\n", __func__, product, drv.name);
            return &drv;
        }
    }
    return nullptr;
}

yvtof_driver_t *yvtof_drv_bind(const yvtof_dev_t *dev, yvtof_driver_t *slot) {
    const yvtof_driver_t *found = yvtof_drv_find(dev);
    if (!found || !slot) return nullptr;
    *slot = *found;
    slot->dev = nullptr;
    slot->priv = nullptr;
    slot->port = yvtof_drv_port_t{};
    return slot;
}
