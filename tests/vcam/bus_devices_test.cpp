// Device side of the virtual bus through the libusb API: listing and reference counts,
// descriptors, addresses, open/claim/configuration, kernel drivers, names and options.
#include <set>

#include "vcam_host.h"

namespace vcamtest {
namespace {

// Gives each test its own libusb context. GoogleTest runs TearDown even when SetUp fails fatally,
// so the null check covers a failed libusb_init. The context is closed before the base teardown
// runs.
class Devices : public BusTest {
  protected:
    void SetUp() override { ASSERT_EQ(libusb_init(&ctx), 0); }
    void TearDown() override {
        if (ctx) libusb_exit(ctx);
        BusTest::TearDown();
    }
    // Returns the device with a reference that the caller must drop with libusb_unref_device, or
    // null if no camera is found there. The extra reference is taken before the list is freed,
    // because that free drops the list's own references and could otherwise leave the result
    // dangling. The list is freed on both paths.
    libusb_device *camera_at(uint8_t bus, uint8_t port) {
        libusb_device **list = nullptr;
        libusb_device *dev = find_camera(ctx, bus, port, &list);
        if (dev) libusb_ref_device(dev);
        libusb_free_device_list(list, 1);
        return dev;
    }
    libusb_context *ctx = nullptr;
};

// Plain values copied out of a device, so they stay usable once the device list and its references
// are gone.
struct Listed {
    uint16_t vid, pid;
    uint8_t bus, port, address;
    int speed;
};

// Takes a snapshot of what the context lists, keeping the library's order; the tests rely on that
// order being preserved.
std::vector<Listed> list_all(libusb_context *ctx) {
    std::vector<Listed> out;
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    EXPECT_GE(n, 0);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d;
        EXPECT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
        // The getters need a live device, so everything is read here, before the list is freed and
        // its references are dropped.
        out.push_back({d.idVendor, d.idProduct, libusb_get_bus_number(list[i]),
                       libusb_get_port_number(list[i]), libusb_get_device_address(list[i]),
                       libusb_get_device_speed(list[i])});
    }
    EXPECT_EQ(list[n], nullptr) << "the list ends with NULL";
    libusb_free_device_list(list, 1);
    return out;
}

// Only the camera's vendor and product IDs are checked, so other entries in the list do not fail
// the test.
TEST_F(Devices, EmptyBusListsNoCamera) {
    for (const Listed &d : list_all(ctx))
        EXPECT_FALSE(d.vid == YVTOF_USB_VID && d.pid == YVTOF_USB_PID);
}

TEST_F(Devices, CamerasAreListedWhereTheyArePlugged) {
    // On bus 1, port 3 is plugged before port 2, which separates listing order from address order.
    // Port 2 is listed first but has address 3, while port 3 is listed second with address 2.
    plug("YV-T0-320,bus=1,port=3");
    plug("YV-E1-660,bus=2,port=1,speed=full");
    plug("YV-E2-635,bus=1,port=2");
    std::vector<Listed> cams;
    int hubs = 0;
    for (const Listed &d : list_all(ctx)) {
        if (d.vid == YVTOF_USB_VID && d.pid == YVTOF_USB_PID) cams.push_back(d);
        // Hubs are told apart by vendor ID. Three cameras on buses 1 and 2 must give two hubs, so
        // a second camera on a bus adds none.
        if (d.vid == 0x1d6b) ++hubs;
    }
    // Fatal on a mismatch, because the checks below index cams[0] to cams[2].
    ASSERT_EQ(cams.size(), 3u);
    EXPECT_EQ(hubs, 2) << "each bus in use has its root hub";
    // Ordered by bus, then port.
    EXPECT_EQ(cams[0].bus, 1);
    EXPECT_EQ(cams[0].port, 2);
    EXPECT_EQ(cams[1].port, 3);
    EXPECT_EQ(cams[2].bus, 2);
    EXPECT_EQ(cams[0].speed, LIBUSB_SPEED_HIGH);
    EXPECT_EQ(cams[2].speed, LIBUSB_SPEED_FULL);
    // Addresses count per bus, after the root hub's 1.
    EXPECT_EQ(cams[1].address, 2) << "first camera plugged on bus 1";
    EXPECT_EQ(cams[0].address, 3);
    EXPECT_EQ(cams[2].address, 2);
}

TEST_F(Devices, PlugRefusesATakenPortAndBadLocations) {
    ASSERT_NE(plug("YV-T0-320,bus=1,port=1"), nullptr);
    yvtof_vcam_config_t cfg;
    // The first refusal relies on the default location being bus 1, port 1, the one just taken.
    // The later cases change this same config step by step.
    yvtof_vcam_config_default(&cfg, "YV-T0-320");
    EXPECT_EQ(yvtof_vcam_plug(&cfg), nullptr) << "bus 1 port 1 is taken";
    cfg.port = 0;
    EXPECT_EQ(yvtof_vcam_plug(&cfg), nullptr);
    // Port 2 is free and valid, so bus 0 is left as the only reason for the next refusal.
    cfg.port = 2;
    cfg.bus = 0;
    EXPECT_EQ(yvtof_vcam_plug(&cfg), nullptr);
}

TEST_F(Devices, ListedDevicesAreReferenceCountedPerContext) {
    plug("YV-T0-320,bus=1,port=1");
    libusb_device **a = nullptr, **b = nullptr;
    ASSERT_GT(libusb_get_device_list(ctx, &a), 0);
    ASSERT_GT(libusb_get_device_list(ctx, &b), 0);
    // Both lists must be held at this point: the pointer comparison only means something while the
    // first list's reference keeps the object alive.
    EXPECT_EQ(a[0], b[0]) << "one object per device in a context while it is referenced";
    libusb_context *other = nullptr;
    ASSERT_EQ(libusb_init(&other), 0);
    libusb_device **c = nullptr;
    ASSERT_GT(libusb_get_device_list(other, &c), 0);
    EXPECT_NE(a[0], c[0]) << "devices belong to their context";
    // The second context's devices are released before that context is closed, since they belong
    // to it.
    libusb_free_device_list(c, 1);
    libusb_exit(other);

    // The device now has three references: one from each list and this one. Freeing both lists
    // with unref drops two, so the device stays readable until the unref below drops the last.
    libusb_device *kept = libusb_ref_device(a[0]);
    libusb_free_device_list(a, 1);
    libusb_free_device_list(b, 1);
    // The extra reference keeps the device readable after both lists are gone.
    EXPECT_EQ(libusb_get_bus_number(kept), 1);
    libusb_unref_device(kept);

    // A list freed without unref keeps its devices referenced.
    libusb_device **d = nullptr;
    ASSERT_GT(libusb_get_device_list(ctx, &d), 0);
    // The pointer is saved first because the next call frees the array. Passing 0 leaves the
    // device's reference in place, and the test then owns it and must drop it by hand.
    libusb_device *first = d[0];
    libusb_free_device_list(d, 0);
    EXPECT_EQ(libusb_get_bus_number(first), 1);
    libusb_unref_device(first);
}

// The two cameras differ only in port and speed, so the port picks the expected bulk packet size:
// 512 bytes for port 1 at the default high speed, 64 for port 2 at full speed.
TEST_F(Devices, DescriptorsDescribeTheCamera) {
    plug("YV-T0-320,bus=1,port=1");
    plug("YV-T0-320,bus=1,port=2,speed=full");
    for (uint8_t port : {1, 2}) {
        SCOPED_TRACE(port);
        libusb_device *dev = camera_at(1, port);
        ASSERT_NE(dev, nullptr);
        libusb_device_descriptor d;
        ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
        EXPECT_EQ(d.bLength, LIBUSB_DT_DEVICE_SIZE);
        EXPECT_EQ(d.bDescriptorType, LIBUSB_DT_DEVICE);
        EXPECT_EQ(d.idVendor, YVTOF_USB_VID);
        EXPECT_EQ(d.idProduct, YVTOF_USB_PID);
        EXPECT_EQ(d.bNumConfigurations, 1);
        libusb_config_descriptor *cfg = nullptr;
        ASSERT_EQ(libusb_get_config_descriptor(dev, 0, &cfg), 0);
        EXPECT_EQ(cfg->bConfigurationValue, 1);
        // Fatal, because the loop below indexes both interfaces.
        ASSERT_EQ(cfg->bNumInterfaces, 2);
        for (int i = 0; i < 2; ++i) {
            const libusb_interface_descriptor &alt = cfg->interface[i].altsetting[0];
            EXPECT_EQ(alt.bInterfaceNumber, i);
            ASSERT_EQ(alt.bNumEndpoints, 1);
            EXPECT_EQ(alt.endpoint[0].bEndpointAddress, kBulkEp);
            // The low two bits of bmAttributes hold the transfer type; the mask drops the rest.
            EXPECT_EQ(alt.endpoint[0].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
            EXPECT_EQ(alt.endpoint[0].wMaxPacketSize, port == 1 ? 512 : 64);
        }
        libusb_free_config_descriptor(cfg);
        // Configurations are looked up by index from 0, so with a single one, index 1 is the first
        // that does not exist. The failed call leaves nothing to free.
        EXPECT_EQ(libusb_get_config_descriptor(dev, 1, &cfg), LIBUSB_ERROR_NOT_FOUND);
        EXPECT_EQ(libusb_get_max_packet_size(dev, kBulkEp), port == 1 ? 512 : 64);
        // Balances the reference taken by camera_at.
        libusb_unref_device(dev);
    }
}

TEST_F(Devices, RootHubCannotBeOpened) {
    plug("YV-T0-320,bus=1,port=1");
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    // Without this flag the test would pass even if no hub were listed, since the loop would then
    // check nothing.
    bool seen = false;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d;
        libusb_get_device_descriptor(list[i], &d);
        if (d.bDeviceClass != LIBUSB_CLASS_HUB) continue;
        seen = true;
        libusb_device_handle *h = nullptr;
        EXPECT_EQ(libusb_open(list[i], &h), LIBUSB_ERROR_ACCESS);
    }
    libusb_free_device_list(list, 1);
    EXPECT_TRUE(seen);
}

// Two handles on one device show which state belongs to the handle and which to the device. Claims
// belong to a handle but exclude the other one, while the configuration is shared. The steps build
// on each other, so changing a claim or release alters what later calls should return.
TEST_F(Devices, ConfigurationAndClaims) {
    yvtof_vcam_t *cam = plug("YV-T0-320,bus=1,port=1");
    libusb_device *dev = camera_at(1, 1);
    ASSERT_NE(dev, nullptr);
    libusb_device_handle *a = nullptr, *b = nullptr;
    ASSERT_EQ(libusb_open(dev, &a), 0);
    ASSERT_EQ(libusb_open(dev, &b), 0) << "a device may be opened twice";
    EXPECT_EQ(libusb_get_device(a), dev);
    // Starts at a value that is not a valid configuration, so the check below proves the call
    // wrote it.
    int config = -5;
    ASSERT_EQ(libusb_get_configuration(a, &config), 0);
    EXPECT_EQ(config, 1);
    EXPECT_EQ(libusb_set_configuration(a, 1), 0);
    EXPECT_EQ(libusb_set_configuration(a, 2), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_set_auto_detach_kernel_driver(a, 1), 0);
    // No kernel driver is attached to the interface, so there is nothing to detach either.
    EXPECT_EQ(libusb_kernel_driver_active(a, 0), 0);
    EXPECT_EQ(libusb_detach_kernel_driver(a, 0), LIBUSB_ERROR_NOT_FOUND);

    EXPECT_EQ(libusb_claim_interface(a, 0), 0);
    EXPECT_EQ(libusb_claim_interface(a, 0), 0) << "claiming again is harmless";
    EXPECT_EQ(libusb_claim_interface(b, 0), LIBUSB_ERROR_BUSY);
    // The interfaces are numbered 0 and 1, so 2 is the first out of range.
    EXPECT_EQ(libusb_claim_interface(a, 2), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(yvtof_vcam_claimed_interface(cam), 0);
    // -1 asks for the unconfigured state. It is refused while a claim exists, whichever handle
    // asks.
    EXPECT_EQ(libusb_set_configuration(a, -1), LIBUSB_ERROR_BUSY) << "interfaces are claimed";
    EXPECT_EQ(libusb_set_configuration(b, -1), LIBUSB_ERROR_BUSY) << "another handle holds one";
    EXPECT_EQ(libusb_set_interface_alt_setting(a, 0, 0), 0);
    EXPECT_EQ(libusb_set_interface_alt_setting(a, 0, 1), LIBUSB_ERROR_NOT_FOUND);
    // Only the handle that holds a claim can release it; b's attempt fails and a's claim survives,
    // as the next line shows.
    EXPECT_EQ(libusb_release_interface(b, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_release_interface(a, 0), 0);
    EXPECT_EQ(libusb_release_interface(a, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_claim_interface(b, 0), 0) << "free again after the release";

    // Unconfigured, there is no interface to claim.
    EXPECT_EQ(libusb_release_interface(b, 0), 0);
    // Works now because the last claim was released just above. Reading through b shows that the
    // change made through a applies to the whole device, and 0 is reported for unconfigured.
    ASSERT_EQ(libusb_set_configuration(a, -1), 0);
    ASSERT_EQ(libusb_get_configuration(b, &config), 0);
    EXPECT_EQ(config, 0);
    EXPECT_EQ(libusb_claim_interface(a, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_set_configuration(a, 1), 0);
    EXPECT_EQ(libusb_claim_interface(a, 1), 0);

    libusb_close(a);  // releases its claim
    EXPECT_EQ(libusb_claim_interface(b, 1), 0);
    libusb_close(b);
    libusb_unref_device(dev);
}

TEST_F(Devices, ClaimedInterfaceIsVisibleToTheTest) {
    yvtof_vcam_t *cam = plug("YV-T0-320,bus=1,port=1");
    // -1 means that no interface is claimed. Opening the Host claims interface 0, and closing it
    // must bring the value back to -1.
    EXPECT_EQ(yvtof_vcam_claimed_interface(cam), -1);
    Host host;
    ASSERT_TRUE(host.open(1, 1));
    EXPECT_EQ(host.iface, 0);
    EXPECT_EQ(yvtof_vcam_claimed_interface(cam), 0);
    host.close();
    EXPECT_EQ(yvtof_vcam_claimed_interface(cam), -1);
}

TEST_F(Devices, InterfaceZeroBusyLeavesInterfaceOne) {
    yvtof_vcam_t *cam = plug("YV-T0-320,bus=1,port=1,iface0busy=1");
    libusb_device *dev = camera_at(1, 1);
    ASSERT_NE(dev, nullptr);
    libusb_device_handle *h = nullptr;
    ASSERT_EQ(libusb_open(dev, &h), 0);
    // Setting the value already active succeeds even though interface 0 is busy, whereas leaving
    // the configuration with -1 is refused further down.
    EXPECT_EQ(libusb_set_configuration(h, 1), 0) << "the active configuration may be set again";
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_claim_interface(h, 1), 0);
    EXPECT_EQ(yvtof_vcam_claimed_interface(cam), 1);
    EXPECT_EQ(libusb_set_configuration(h, -1), LIBUSB_ERROR_BUSY);
    libusb_close(h);
    libusb_unref_device(dev);
}

// Claims are tracked per device across contexts: the first Host holds interface 0, so a handle
// from another context is refused it but can still take interface 1.
TEST_F(Devices, ACameraOpenInOneContextIsSeenByAnother) {
    plug("YV-T0-320,bus=1,port=1");
    Host first;
    ASSERT_TRUE(first.open(1, 1));
    libusb_context *other = nullptr;
    ASSERT_EQ(libusb_init(&other), 0);
    libusb_device **list = nullptr;
    libusb_device *dev = find_camera(other, 1, 1, &list);
    ASSERT_NE(dev, nullptr);
    libusb_device_handle *h = nullptr;
    ASSERT_EQ(libusb_open(dev, &h), 0);
    // The list can go once the device is open, because an open handle keeps its own reference to
    // the device.
    libusb_free_device_list(list, 1);
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_claim_interface(h, 1), 0);
    libusb_close(h);
    libusb_exit(other);
}

TEST_F(Devices, ExitWithOpenHandlesIsSafe) {
    plug("YV-T0-320,bus=1,port=1");
    libusb_context *c = nullptr;
    ASSERT_EQ(libusb_init(&c), 0);
    libusb_device **list = nullptr;
    libusb_device *dev = find_camera(c, 1, 1, &list);
    ASSERT_NE(dev, nullptr);
    libusb_device_handle *h = nullptr;
    ASSERT_EQ(libusb_open(dev, &h), 0);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    libusb_free_device_list(list, 1);
    // A transfer whose completion was delivered may be freed after the context is gone
    // (one still submitted at exit may not: see TransfersAfterExit).
    libusb_transfer *t = libusb_alloc_transfer(0);
    std::vector<uint8_t> buf(512);
    Done d;
    // A timeout of 0 means none, so the transfer waits until it is cancelled.
    libusb_fill_bulk_transfer(t, h, kBulkEp, buf.data(), 512, Done::callback, &d, 0);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    // Cancelling only requests the end of the transfer. The callback arrives through event
    // handling, so the loop below pumps events for up to 100 rounds of 20 ms, about two seconds.
    ASSERT_EQ(libusb_cancel_transfer(t), 0);
    for (int i = 0; i < 100 && !d.is_done(); ++i) {
        timeval tv{0, 20000};
        libusb_handle_events_timeout(c, &tv);
    }
    ASSERT_TRUE(d.is_done());
    EXPECT_EQ(d.status, LIBUSB_TRANSFER_CANCELLED);
    libusb_set_option(c, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
    libusb_exit(c);  // the handle is still open
    libusb_free_transfer(t);
    // Still one call: neither the exit nor the free delivered the completion a second time.
    EXPECT_EQ(d.calls, 1);

    // The claim went with the context.
    Host host;
    // Getting interface 0 here proves the claim was dropped although its handle was never closed.
    EXPECT_TRUE(host.open(1, 1));
    EXPECT_EQ(host.iface, 0);
}

// Two inits need two exits. After the first exit the default context still lists devices; after
// the second, a null context is no longer valid and the call fails without a list to free.
TEST_F(Devices, DefaultContextIsReferenceCounted) {
    plug("YV-T0-320,bus=1,port=1");
    ASSERT_EQ(libusb_init(nullptr), 0);
    ASSERT_EQ(libusb_init(nullptr), 0);
    libusb_device **list = nullptr;
    EXPECT_GT(libusb_get_device_list(nullptr, &list), 0);
    libusb_free_device_list(list, 1);
    libusb_exit(nullptr);
    EXPECT_GT(libusb_get_device_list(nullptr, &list), 0) << "one init is still open";
    libusb_free_device_list(list, 1);
    libusb_exit(nullptr);
    EXPECT_EQ(libusb_get_device_list(nullptr, &list), LIBUSB_ERROR_INVALID_PARAM);
}

TEST(BusNames, ErrorNamesAreLibusbs) {
    const struct {
        int code;
        const char *name;
    } cases[] = {
        {LIBUSB_SUCCESS, "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED"},
        {LIBUSB_ERROR_IO, "LIBUSB_ERROR_IO"},
        {LIBUSB_ERROR_INVALID_PARAM, "LIBUSB_ERROR_INVALID_PARAM"},
        {LIBUSB_ERROR_ACCESS, "LIBUSB_ERROR_ACCESS"},
        {LIBUSB_ERROR_NO_DEVICE, "LIBUSB_ERROR_NO_DEVICE"},
        {LIBUSB_ERROR_NOT_FOUND, "LIBUSB_ERROR_NOT_FOUND"},
        {LIBUSB_ERROR_BUSY, "LIBUSB_ERROR_BUSY"},
        {LIBUSB_ERROR_TIMEOUT, "LIBUSB_ERROR_TIMEOUT"},
        {LIBUSB_ERROR_OVERFLOW, "LIBUSB_ERROR_OVERFLOW"},
        {LIBUSB_ERROR_PIPE, "LIBUSB_ERROR_PIPE"},
        {LIBUSB_ERROR_INTERRUPTED, "LIBUSB_ERROR_INTERRUPTED"},
        {LIBUSB_ERROR_NO_MEM, "LIBUSB_ERROR_NO_MEM"},
        {LIBUSB_ERROR_NOT_SUPPORTED, "LIBUSB_ERROR_NOT_SUPPORTED"},
        {LIBUSB_ERROR_OTHER, "LIBUSB_ERROR_OTHER"},
        {LIBUSB_TRANSFER_ERROR, "LIBUSB_TRANSFER_ERROR"},
        {LIBUSB_TRANSFER_TIMED_OUT, "LIBUSB_TRANSFER_TIMED_OUT"},
        {LIBUSB_TRANSFER_CANCELLED, "LIBUSB_TRANSFER_CANCELLED"},
        {LIBUSB_TRANSFER_STALL, "LIBUSB_TRANSFER_STALL"},
        {LIBUSB_TRANSFER_NO_DEVICE, "LIBUSB_TRANSFER_NO_DEVICE"},
        {LIBUSB_TRANSFER_OVERFLOW, "LIBUSB_TRANSFER_OVERFLOW"},
        {7, "**UNKNOWN**"},
        {-13, "**UNKNOWN**"},
        {-98, "**UNKNOWN**"},
        {1000, "**UNKNOWN**"},
    };
    // Zero is both a success code and a completed transfer, hence the shared name. Negative codes
    // are errors and positive ones transfer statuses. The unknown cases include the edges of the
    // valid ranges: 7 follows the last status, -13 follows NOT_SUPPORTED (-12), and -98 sits next
    // to OTHER (-99).
    for (const auto &c : cases) EXPECT_STREQ(libusb_error_name(c.code), c.name) << c.code;
    EXPECT_STREQ(libusb_strerror(LIBUSB_ERROR_TIMEOUT), "Operation timed out");
    EXPECT_STREQ(libusb_strerror(-1234), "Unknown error");
}

TEST(BusNames, VersionAndOptions) {
    const libusb_version *v = libusb_get_version();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->major, 1);
    EXPECT_EQ(v->minor, 0);
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    EXPECT_EQ(libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING), 0);
    EXPECT_EQ(libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, 9), LIBUSB_ERROR_INVALID_PARAM);
    // A known option that this bus does not offer gives NOT_SUPPORTED, while an option value that
    // does not exist gives INVALID_PARAM.
    EXPECT_EQ(libusb_set_option(ctx, LIBUSB_OPTION_USE_USBDK), LIBUSB_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(libusb_set_option(ctx, static_cast<libusb_option>(77)), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(libusb_has_capability(LIBUSB_CAP_HAS_CAPABILITY), 1);
    EXPECT_EQ(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG), 1);
    libusb_exit(ctx);
}

// The bus's own diagnostics follow the context's log level.
TEST(BusNames, LogLevelGatesDiagnostics) {
    // Static because the log callback is a plain function pointer, so its lambda cannot capture a
    // local. It outlives the test body, so it is cleared for repeated runs.
    static std::vector<std::string> lines;
    lines.clear();
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_set_log_cb(
        ctx, [](libusb_context *, libusb_log_level, const char *s) { lines.emplace_back(s); },
        LIBUSB_LOG_CB_CONTEXT);
    yvtof_vcam_config_t cfg;
    yvtof_vcam_config_default(&cfg, nullptr);
    // This test has no fixture, so it plugs the camera directly and must unplug it itself at the
    // end.
    yvtof_vcam_t *cam = yvtof_vcam_plug(&cfg);
    ASSERT_NE(cam, nullptr);
    libusb_device **list = nullptr;
    libusb_device *dev = find_camera(ctx, 1, 1, &list);
    libusb_device_handle *h = nullptr;
    ASSERT_EQ(libusb_open(dev, &h), 0);
    libusb_free_device_list(list, 1);
    std::vector<uint8_t> buf(64);
    int got = 0;
    // The same failing read is made twice with only the log level changed. The return code must be
    // the same both times, but at NONE no line is recorded and at ERROR exactly one is.
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
    EXPECT_EQ(libusb_bulk_transfer(h, kBulkEp, buf.data(), 64, &got, 10), LIBUSB_ERROR_NOT_FOUND)
        << "no interface claimed";
    EXPECT_TRUE(lines.empty());
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_ERROR);
    EXPECT_EQ(libusb_bulk_transfer(h, kBulkEp, buf.data(), 64, &got, 10), LIBUSB_ERROR_NOT_FOUND);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("without a claimed interface"), std::string::npos) << lines[0];
    libusb_close(h);
    libusb_exit(ctx);
    yvtof_vcam_unplug(cam);
}

}  // namespace
}  // namespace vcamtest
