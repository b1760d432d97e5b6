// The libusb calls a camera program rarely needs, on the virtual bus: the device qualifier and
// the binary object store as a high-speed USB 2.0 device answers them, the capability
// parsers on descriptors laid out by hand, the event and event-waiter locks, the poll
// interface without file descriptors, device memory, hot-plug user data, and errno after a
// stalled request.
#include <gtest/gtest.h>
#include <libusb.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "vcam_host.h"

namespace vcamtest {
namespace {

class Compat : public BusTest {
  protected:
    void SetUp() override {
        // A bus of its own: the addresses of bus 1 stay as the listing tests expect them.
        plug("YV-T0-320,bus=5,port=1");
        ASSERT_EQ(libusb_init(&ctx), 0);
        h = libusb_open_device_with_vid_pid(ctx, YVTOF_USB_VID, YVTOF_USB_PID);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override {
        if (h) libusb_close(h);
        if (ctx) libusb_exit(ctx);
        BusTest::TearDown();
    }
    libusb_context *ctx = nullptr;
    libusb_device_handle *h = nullptr;
};

TEST_F(Compat, DeviceQualifierDescribesTheOtherSpeed) {
    unsigned char q[32] = {};
    ASSERT_EQ(libusb_get_descriptor(h, 0x06, 0, q, sizeof q), 10);
    const unsigned char want[10] = {10, 0x06, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
    EXPECT_EQ(std::memcmp(q, want, sizeof want), 0);
    // Only index 0 exists, as for every other device-wide descriptor.
    EXPECT_EQ(libusb_get_descriptor(h, 0x06, 1, q, sizeof q), LIBUSB_ERROR_PIPE);
}

TEST_F(Compat, BinaryObjectStoreHoldsTheUsb2ExtensionWithoutLinkPowerManagement) {
    libusb_bos_descriptor *bos = nullptr;
    ASSERT_EQ(libusb_get_bos_descriptor(h, &bos), LIBUSB_SUCCESS);
    EXPECT_EQ(bos->bLength, LIBUSB_DT_BOS_SIZE);
    EXPECT_EQ(bos->bDescriptorType, LIBUSB_DT_BOS);
    EXPECT_EQ(bos->wTotalLength, LIBUSB_DT_BOS_SIZE + LIBUSB_BT_USB_2_0_EXTENSION_SIZE);
    ASSERT_EQ(bos->bNumDeviceCaps, 1);
    libusb_bos_dev_capability_descriptor *cap = bos->dev_capability[0];
    EXPECT_EQ(cap->bDevCapabilityType, LIBUSB_BT_USB_2_0_EXTENSION);
    libusb_usb_2_0_extension_descriptor *ext = nullptr;
    ASSERT_EQ(libusb_get_usb_2_0_extension_descriptor(ctx, cap, &ext), LIBUSB_SUCCESS);
    EXPECT_EQ(ext->bLength, LIBUSB_BT_USB_2_0_EXTENSION_SIZE);
    EXPECT_EQ(ext->bmAttributes, 0u);
    libusb_free_usb_2_0_extension_descriptor(ext);
    // The wrong parser for the capability refuses it.
    libusb_container_id_descriptor *id = nullptr;
    EXPECT_EQ(libusb_get_container_id_descriptor(ctx, cap, &id), LIBUSB_ERROR_INVALID_PARAM);
    libusb_free_bos_descriptor(bos);
    EXPECT_EQ(libusb_get_bos_descriptor(nullptr, &bos), LIBUSB_ERROR_INVALID_PARAM);
}

// Capability descriptors laid out by hand: the parsers decode their little-endian fields and
// refuse a short one.
TEST(CompatParsers, CapabilitiesAndEndpointCompanions) {
    alignas(8) unsigned char ss[10] = {10,
                                       LIBUSB_DT_DEVICE_CAPABILITY,
                                       LIBUSB_BT_SS_USB_DEVICE_CAPABILITY,
                                       0x02,
                                       0x0E,
                                       0x00,
                                       0x01,
                                       0x0A,
                                       0xFF,
                                       0x07};
    libusb_ss_usb_device_capability_descriptor *c = nullptr;
    auto *cap = reinterpret_cast<libusb_bos_dev_capability_descriptor *>(ss);
    ASSERT_EQ(libusb_get_ss_usb_device_capability_descriptor(nullptr, cap, &c), LIBUSB_SUCCESS);
    EXPECT_EQ(c->bmAttributes, 0x02);
    EXPECT_EQ(c->wSpeedSupported, 0x000E);
    EXPECT_EQ(c->bFunctionalitySupport, 1);
    EXPECT_EQ(c->bU1DevExitLat, 0x0A);
    EXPECT_EQ(c->bU2DevExitLat, 0x07FF);
    libusb_free_ss_usb_device_capability_descriptor(c);
    ss[0] = 9;
    EXPECT_EQ(libusb_get_ss_usb_device_capability_descriptor(nullptr, cap, &c), LIBUSB_ERROR_IO);

    alignas(8) unsigned char cid[20] = {20, LIBUSB_DT_DEVICE_CAPABILITY, LIBUSB_BT_CONTAINER_ID, 0};
    for (int i = 0; i < 16; ++i) cid[4 + i] = static_cast<unsigned char>(0xA0 + i);
    libusb_container_id_descriptor *id = nullptr;
    ASSERT_EQ(libusb_get_container_id_descriptor(
                  nullptr, reinterpret_cast<libusb_bos_dev_capability_descriptor *>(cid), &id),
              LIBUSB_SUCCESS);
    EXPECT_EQ(id->ContainerID[0], 0xA0);
    EXPECT_EQ(id->ContainerID[15], 0xAF);
    libusb_free_container_id_descriptor(id);

    // A companion found behind another class descriptor in an endpoint's extra bytes.
    const unsigned char extra[] = {3,  0x25, 0,    6,   LIBUSB_DT_SS_ENDPOINT_COMPANION,
                                   15, 2,    0x00, 0x04};
    libusb_endpoint_descriptor ep{};
    ep.extra = extra;
    ep.extra_length = sizeof extra;
    libusb_ss_endpoint_companion_descriptor *comp = nullptr;
    ASSERT_EQ(libusb_get_ss_endpoint_companion_descriptor(nullptr, &ep, &comp), LIBUSB_SUCCESS);
    EXPECT_EQ(comp->bMaxBurst, 15);
    EXPECT_EQ(comp->bmAttributes, 2);
    EXPECT_EQ(comp->wBytesPerInterval, 0x0400);
    libusb_free_ss_endpoint_companion_descriptor(comp);
    ep.extra_length = 3;
    EXPECT_EQ(libusb_get_ss_endpoint_companion_descriptor(nullptr, &ep, &comp),
              LIBUSB_ERROR_NOT_FOUND);
}

TEST_F(Compat, TheCameraEndpointsHaveNoSuperSpeedCompanion) {
    libusb_config_descriptor *cfg = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(h), &cfg), 0);
    libusb_ss_endpoint_companion_descriptor *comp = nullptr;
    EXPECT_EQ(libusb_get_ss_endpoint_companion_descriptor(
                  ctx, &cfg->interface[0].altsetting[0].endpoint[0], &comp),
              LIBUSB_ERROR_NOT_FOUND);
    libusb_free_config_descriptor(cfg);
}

TEST_F(Compat, StalledRequestLeavesEpipeInErrno) {
    unsigned char buf[4];
    errno = 0;
    EXPECT_EQ(libusb_get_descriptor(h, 0x0A /* debug */, 0, buf, sizeof buf), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(errno, EPIPE);
}

TEST_F(Compat, EventLockIsExclusiveAndWakesWaitersWhenReleased) {
    EXPECT_EQ(libusb_event_handler_active(ctx), 0);
    ASSERT_EQ(libusb_try_lock_events(ctx), 0);
    EXPECT_EQ(libusb_try_lock_events(ctx), 1) << "already held";
    EXPECT_EQ(libusb_event_handler_active(ctx), 1);
    EXPECT_EQ(libusb_event_handling_ok(ctx), 1);
    timeval zero{0, 0};
    EXPECT_EQ(libusb_handle_events_locked(ctx, &zero), 0);

    // A waiter blocked in libusb_wait_for_event wakes when the lock is released. The waiter
    // lock it holds is given up only inside the wait, so taking it shows the waiter is there.
    std::atomic<bool> holds{false};
    std::atomic<int> woke{-1};
    std::thread waiter([&] {
        libusb_lock_event_waiters(ctx);
        holds = true;
        timeval five{5, 0};
        woke = libusb_wait_for_event(ctx, &five);
        libusb_unlock_event_waiters(ctx);
    });
    while (!holds) std::this_thread::yield();
    libusb_lock_event_waiters(ctx);
    libusb_unlock_event_waiters(ctx);
    libusb_unlock_events(ctx);
    waiter.join();
    EXPECT_EQ(woke.load(), 0);
    EXPECT_EQ(libusb_event_handler_active(ctx), 0);
    libusb_lock_events(ctx);  // free again
    libusb_unlock_events(ctx);

    // Nothing happening: the wait ends at its time-out.
    libusb_lock_event_waiters(ctx);
    timeval short_wait{0, 20000};
    EXPECT_EQ(libusb_wait_for_event(ctx, &short_wait), 1);
    libusb_unlock_event_waiters(ctx);
}

TEST_F(Compat, PollInterfaceHasNoDescriptorsAndTellsTheNextTimeout) {
    const libusb_pollfd **fds = libusb_get_pollfds(ctx);
    ASSERT_NE(fds, nullptr);
    EXPECT_EQ(fds[0], nullptr);
    libusb_free_pollfds(fds);
    libusb_set_pollfd_notifiers(ctx, nullptr, nullptr, nullptr);
    EXPECT_EQ(libusb_pollfds_handle_timeouts(ctx), 0);

    timeval tv{};
    EXPECT_EQ(libusb_get_next_timeout(ctx, &tv), 0) << "nothing pending";
    // A camera not capturing: the bulk transfer waits for its 300 ms time-out.
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    libusb_transfer *t = libusb_alloc_transfer(0);
    std::vector<unsigned char> buf(512);
    Done done;
    libusb_fill_bulk_transfer(t, h, kBulkEp, buf.data(), int(buf.size()), Done::callback, &done,
                              300);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    timeval poll{0, 0};
    libusb_handle_events_timeout(ctx, &poll);  // the camera has seen it and has nothing
    ASSERT_EQ(libusb_get_next_timeout(ctx, &tv), 1);
    const double wait = double(tv.tv_sec) + double(tv.tv_usec) * 1e-6;
    EXPECT_LE(wait, 0.3);
    while (!done.is_done()) {
        timeval slice{0, 50000};
        libusb_handle_events_timeout(ctx, &slice);
    }
    EXPECT_EQ(done.status, LIBUSB_TRANSFER_TIMED_OUT);
    libusb_free_transfer(t);
    EXPECT_EQ(libusb_get_next_timeout(ctx, nullptr), LIBUSB_ERROR_INVALID_PARAM);
}

TEST_F(Compat, DeviceMemoryIsNotAvailable) {
    EXPECT_EQ(libusb_dev_mem_alloc(h, 4096), nullptr);
    unsigned char b[1];
    EXPECT_EQ(libusb_dev_mem_free(h, b, 1), LIBUSB_ERROR_NOT_SUPPORTED);
}

TEST_F(Compat, HotplugUserDataIsTheRegisteredOne) {
    int mine = 0;
    libusb_hotplug_callback_handle handle = 0;
    ASSERT_EQ(libusb_hotplug_register_callback(
                  ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_NO_FLAGS,
                  LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                  [](libusb_context *, libusb_device *, libusb_hotplug_event, void *) { return 0; },
                  &mine, &handle),
              0);
    EXPECT_EQ(libusb_hotplug_get_user_data(ctx, handle), &mine);
    libusb_hotplug_deregister_callback(ctx, handle);
    EXPECT_EQ(libusb_hotplug_get_user_data(ctx, handle), nullptr);
}

}  // namespace
}  // namespace vcamtest
