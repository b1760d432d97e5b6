// Cameras leaving and joining the bus: unplug (also mid-capture and while events are being
// handled), re-enumeration after a reset, moves, and what stays valid for the host.
#include "vcam_host.h"

namespace vcamtest {
namespace {

using Events = BusTest;

// A set of bulk transfers kept in flight, as the library's capture ring does.
struct Ring {
    explicit Ring(libusb_device_handle *h, int n, int len = 65536, unsigned timeout = 0)
        : bufs(n), done(n), xfers(n) {
        for (int i = 0; i < n; ++i) {
            bufs[i].resize(len);
            xfers[i] = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(xfers[i], h, kBulkEp, bufs[i].data(), len, Done::callback,
                                      &done[i], timeout);
        }
    }
    ~Ring() {
        for (auto *t : xfers) libusb_free_transfer(t);
    }
    int submit_all() {
        int failed = 0;
        for (auto *t : xfers) failed += libusb_submit_transfer(t) != 0;
        return failed;
    }
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<Done> done;
    std::vector<libusb_transfer *> xfers;
};

TEST_F(Events, UnplugCompletesTransfersInFlightWithNoDevice) {
    yvtof_vcam_t *cam = plug("YV-T0-320,bus=1,port=1");
    Host host;
    ASSERT_TRUE(host.open());
    host.start_events(false);  // only the unplug can end its wait early
    ASSERT_TRUE(yvtof_vcam_inject(cam, YVTOF_VCAM_FAULT_CTRL_HANG, 0, nullptr));
    // Not capturing: the bulk transfers wait, and so does the hanging control transfer.
    Ring ring(host.handle, 4);
    ASSERT_EQ(ring.submit_all(), 0);
    auto *cbuf = static_cast<unsigned char *>(calloc(1, 8 + kStatusLen));
    libusb_fill_control_setup(cbuf, kIn, kReqStatus, 0, 0, kStatusLen);
    libusb_transfer *ctrl = libusb_alloc_transfer(0);
    Done cdone;
    libusb_fill_control_transfer(ctrl, host.handle, cbuf, Done::callback, &cdone, 0);
    ctrl->flags = LIBUSB_TRANSFER_FREE_BUFFER;
    ASSERT_EQ(libusb_submit_transfer(ctrl), 0);
    std::this_thread::sleep_for(50ms);

    const auto t0 = SteadyClock::now();
    yvtof_vcam_unplug(cam);  // while the event thread waits inside libusb
    for (Done &d : ring.done) {
        ASSERT_TRUE(d.wait());
        EXPECT_LT(ms_since(t0), 1000);
        EXPECT_EQ(d.status, LIBUSB_TRANSFER_NO_DEVICE);
    }
    ASSERT_TRUE(cdone.wait());
    EXPECT_EQ(cdone.status, LIBUSB_TRANSFER_NO_DEVICE);
    libusb_free_transfer(ctrl);

    // The handle stays valid until closed; everything on it reports the missing device.
    EXPECT_EQ(libusb_submit_transfer(ring.xfers[0]), LIBUSB_ERROR_NO_DEVICE);
    int config = 0;
    EXPECT_EQ(libusb_get_configuration(host.handle, &config), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_set_configuration(host.handle, 1), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_claim_interface(host.handle, 1), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_release_interface(host.handle, host.iface), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_clear_halt(host.handle, kBulkEp), LIBUSB_ERROR_NO_DEVICE);
    unsigned char st[kStatusLen];
    EXPECT_EQ(libusb_control_transfer(host.handle, kIn, kReqStatus, 0, 0, st, kStatusLen, 100),
              LIBUSB_ERROR_NO_DEVICE);
    libusb_device *dev = libusb_get_device(host.handle);
    EXPECT_EQ(libusb_get_bus_number(dev), 1) << "the device record outlives the camera";
    libusb_device_handle *again = nullptr;
    EXPECT_EQ(libusb_open(dev, &again), LIBUSB_ERROR_NO_DEVICE);
    host.iface = -1;
    host.stop_events();
    host.close();

    libusb_device **list = nullptr;
    EXPECT_EQ(find_camera(host.ctx, 1, 1, &list), nullptr);
    libusb_free_device_list(list, 1);
}

// The camera leaves after a number of frames, whether the fault is injected or comes with its
// description (as a program run over the drop-in library gets it from YVTOF_VCAM).
TEST_F(Events, UnplugMidCaptureAfterFrames) {
    for (const bool from_description : {false, true}) {
        SCOPED_TRACE(from_description ? "unplug=2 in the description" : "injected fault");
        yvtof_vcam_t *cam = plug(from_description ? "YV-T0-320,bus=1,port=2,fps=30,unplug=2"
                                                  : "YV-T0-320,bus=1,port=1,fps=30");
        Host host;
        ASSERT_TRUE(host.open(1, from_description ? 2 : 1));
        host.start_events();
        if (!from_description) {
            ASSERT_TRUE(yvtof_vcam_inject(cam, YVTOF_VCAM_FAULT_UNPLUG_AFTER_FRAMES, 2, nullptr));
        }
        // Two frames of 307200 bytes take ten chunks of at most 65536 payload bytes; the rest
        // of the ring is still in flight when the camera leaves.
        Ring ring(host.handle, 16, 131072);
        ASSERT_EQ(ring.submit_all(), 0);
        // The camera may be gone before a status query: the command alone starts it.
        ASSERT_EQ(host.send(kReqCap, 4, Host::u32(0)).status, LIBUSB_TRANSFER_COMPLETED);
        size_t bytes = 0;
        int completed = 0, gone = 0;
        for (Done &d : ring.done) {
            ASSERT_TRUE(d.wait());
            if (d.status == LIBUSB_TRANSFER_COMPLETED) {
                ++completed;
                bytes += static_cast<size_t>(d.actual);
            }
            gone += d.status == LIBUSB_TRANSFER_NO_DEVICE;
        }
        EXPECT_EQ(completed, 10);
        EXPECT_EQ(gone, 6);
        EXPECT_EQ(bytes, 2u * 320 * 240 * 4 + 10 * 36) << "both frames arrived before it left";
        EXPECT_EQ(yvtof_vcam_frames_sent(cam), 2u);
        EXPECT_EQ(yvtof_vcam_address(cam), 0) << "off the bus";
        EXPECT_EQ(libusb_submit_transfer(ring.xfers[0]), LIBUSB_ERROR_NO_DEVICE);
    }
}

// Order in which transfers still queued come back when the camera is pulled off the bus.
TEST_F(Events, UnplugReturnsQueuedTransfersNewestFirst) {
    yvtof_vcam_t *cam = plug("YV-T0-320,bus=1,port=1");
    Host host;
    ASSERT_TRUE(host.open());
    std::mutex mu;
    std::vector<int> order;
    struct Tag {
        int index;
        std::mutex *mu;
        std::vector<int> *order;
    };
    std::vector<Tag> tags;
    for (int i = 0; i < 5; ++i) tags.push_back({i, &mu, &order});
    std::vector<std::vector<uint8_t>> bufs(5, std::vector<uint8_t>(512));
    std::vector<libusb_transfer *> xfers;
    for (int i = 0; i < 5; ++i) {
        libusb_transfer *t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(
            t, host.handle, kBulkEp, bufs[i].data(), 512,
            [](libusb_transfer *x) {
                auto *tag = static_cast<Tag *>(x->user_data);
                std::lock_guard<std::mutex> lk(*tag->mu);
                if (x->status == LIBUSB_TRANSFER_NO_DEVICE) tag->order->push_back(tag->index);
            },
            &tags[i], 0);
        ASSERT_EQ(libusb_submit_transfer(t), 0);  // not capturing: they wait
        xfers.push_back(t);
    }
    yvtof_vcam_unplug(cam);
    for (int i = 0; i < 20; ++i) {
        timeval tv{0, 20000};
        libusb_handle_events_timeout(host.ctx, &tv);
    }
    EXPECT_EQ(order, (std::vector<int>{4, 3, 2, 1, 0}));
    for (auto *t : xfers) libusb_free_transfer(t);
}

TEST_F(Events, UsbResetReenumeratesWithANewAddress) {
    yvtof_vcam_t *cam = plug("YV-T0-320,bus=1,port=4");
    const uint8_t before = yvtof_vcam_address(cam);
    ASSERT_NE(before, 0);
    Host host;
    ASSERT_TRUE(host.open(1, 4));
    host.start_events();
    const auto t0 = SteadyClock::now();
    ASSERT_EQ(host.send(kReqDev, 0, Host::u32(3)).status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(yvtof_vcam_reset_count(cam, 3), 1u);

    // Gone after a moment, back later at the same bus and port with another address.
    uint8_t addr = before;
    long long gone_at = -1, back_at = -1;
    while (ms_since(t0) < 3000) {
        addr = yvtof_vcam_address(cam);
        if (gone_at < 0 && addr == 0) gone_at = ms_since(t0);
        if (gone_at >= 0 && addr != 0) {
            back_at = ms_since(t0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(gone_at, 0);
    ASSERT_GE(back_at, 0);
    // 500 ms off the wire, then the host's enumeration.
    EXPECT_GE(back_at - gone_at, 800);
    EXPECT_NE(addr, before);

    // The old handle belongs to the old enumeration.
    EXPECT_EQ(libusb_claim_interface(host.handle, 1), LIBUSB_ERROR_NO_DEVICE);
    host.stop_events();
    host.close();
    libusb_device **list = nullptr;
    libusb_device *dev = find_camera(host.ctx, 1, 4, &list);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(libusb_get_device_address(dev), addr);
    libusb_free_device_list(list, 1);
    ASSERT_TRUE(host.open(1, 4));
    host.start_events();
    EXPECT_EQ(host.param_text(3), "YV-T0-320");
}

TEST_F(Events, ReenumerationHappensWithoutAnyoneHandlingEvents) {
    yvtof_vcam_t *cam = plug("YV-T0-320,bus=1,port=1");
    const uint8_t before = yvtof_vcam_address(cam);
    {
        Host host;
        ASSERT_TRUE(host.open());
        host.start_events();
        ASSERT_TRUE(host.command(kReqDev, 0, Host::u32(0)));  // restart: status still answered
        EXPECT_EQ(yvtof_vcam_reset_count(cam, 0), 1u);
    }  // the host is gone before the camera leaves
    std::this_thread::sleep_for(1300ms);
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device **list = nullptr;
    libusb_device *dev = find_camera(ctx, 1, 1, &list);
    ASSERT_NE(dev, nullptr);
    EXPECT_NE(libusb_get_device_address(dev), before);
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
}

TEST_F(Events, MoveReenumeratesAtTheNewPort) {
    yvtof_vcam_t *a = plug("YV-T0-320,bus=1,port=1");
    yvtof_vcam_t *b = plug("YV-T0-320,bus=1,port=2");
    const uint8_t addr_a = yvtof_vcam_address(a);
    EXPECT_EQ(yvtof_vcam_move(a, 1, 2), 0) << "port 2 is taken";
    EXPECT_EQ(yvtof_vcam_move(a, 0, 3), 0);
    ASSERT_EQ(yvtof_vcam_move(a, 2, 5), 1);
    EXPECT_NE(yvtof_vcam_address(a), 0);
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device **list = nullptr;
    EXPECT_EQ(find_camera(ctx, 1, 1, &list), nullptr);
    libusb_free_device_list(list, 1);
    EXPECT_NE(find_camera(ctx, 2, 5, &list), nullptr);
    libusb_free_device_list(list, 1);
    // Back to bus 1: a new address there, not the old one.
    ASSERT_EQ(yvtof_vcam_move(a, 1, 1), 1);
    EXPECT_NE(yvtof_vcam_address(a), addr_a);
    EXPECT_NE(yvtof_vcam_address(a), yvtof_vcam_address(b));
    libusb_exit(ctx);
}

TEST_F(Events, UnplugAllWhileEverythingRuns) {
    plug("YV-T0-320,bus=1,port=1,fps=0");
    plug("YV-E1-660,bus=1,port=2,fps=0");
    Host hosts[2];
    std::unique_ptr<Ring> rings[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(hosts[i].open(1, static_cast<uint8_t>(i + 1)));
        hosts[i].start_events();
        ASSERT_TRUE(hosts[i].cap_start());
        rings[i] = std::make_unique<Ring>(hosts[i].handle, 8, 131072);
    }
    // Keep the rings busy from the test thread while the cameras vanish.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(rings[i]->submit_all(), 0);
    std::this_thread::sleep_for(20ms);
    yvtof_vcam_unplug_all();
    for (auto &ring : rings) {
        for (Done &d : ring->done) {
            ASSERT_TRUE(d.wait());
            EXPECT_TRUE(d.status == LIBUSB_TRANSFER_NO_DEVICE ||
                        d.status == LIBUSB_TRANSFER_COMPLETED)
                << d.status;
        }
    }
}

}  // namespace
}  // namespace vcamtest
