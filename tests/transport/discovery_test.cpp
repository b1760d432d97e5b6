// Listing, opening and closing cameras.
#include <libusb.h>

#include <cstdlib>

#include "transport_fixture.h"

namespace {

// The check covers raw bytes, padding between fields included, so it holds only for memory that
// was cleared as a whole. A size of zero gives true.
bool all_zero(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

// The port comes first, then the bus, then the address, while the camera specs below name the bus
// first. Port 2 on bus 1 at address 7 gives "002:001:007", which is 11 characters and fits the
// 16-byte buffer.
std::string location(int port, int bus, int addr) {
    char text[16];
    std::snprintf(text, sizeof text, "%03d:%03d:%03d", port, bus, addr);
    return text;
}

TEST_F(TransportTest, ListingWithoutCamerasFindsNoneAndClearsRecords) {
    yvtof_dev_t list[3];
    // The fill pattern makes sure that zeros found afterwards were written by the call and were
    // not on the stack by chance.
    std::memset(list, 0xAB, sizeof list);
    EXPECT_EQ(yvtof_dev_list(list, 3), 0);
    EXPECT_TRUE(all_zero(list, sizeof list));
}

TEST_F(TransportTest, ListingRefusesMissingOrEmptyList) {
    yvtof_dev_t list[1];
    struct Case {
        yvtof_dev_t *list;
        // Each case breaks one rule only: a count of zero, a negative count, and a null list with
        // an otherwise usable count of 2.
        int num;
    } cases[] = {{list, 0}, {list, -3}, {nullptr, 2}};
    for (const auto &c : cases) {
        // Without this, a message logged by the case before could satisfy the checks of this one.
        log_.clear();
        EXPECT_EQ(yvtof_dev_list(c.list, c.num), 0);
        EXPECT_TRUE(log_.has("ERR", "[yvtof_dev_list]   wrong params: dev_list=")) << c.num;
        // The trailing space ends the number, so a logged count of 20 could not pass for an
        // expected 2.
        EXPECT_TRUE(log_.contains("dev_list_num=" + std::to_string(c.num) + " ")) << c.num;
    }
}

TEST_F(TransportTest, ListingReportsEveryCameraWithItsLocationAndSpeed) {
    yvtof_vcam_t *a = plug("YV-T0-320,bus=1,port=2");
    // The second camera differs in bus, port and speed, so a value taken from the wrong camera or
    // filled in as a constant shows up.
    yvtof_vcam_t *b = plug("YV-T0-320,bus=3,port=1,speed=full");
    yvtof_dev_t list[4];
    std::memset(list, 0xAB, sizeof list);
    ASSERT_EQ(yvtof_dev_list(list, 4), 2);
    struct Want {
        yvtof_vcam_t *cam;
        // Rows stand in the order the cameras were plugged, which is also the order expected from
        // the listing. Fields run bus, port, speed; the call to location() below swaps the first
        // two.
        int bus, port, speed;
    } want[] = {{a, 1, 2, LIBUSB_SPEED_HIGH}, {b, 3, 1, LIBUSB_SPEED_FULL}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].h_dev, nullptr);
        EXPECT_EQ(list[i].usb_loc_valid, 1);
        EXPECT_EQ(list[i].usb_bus_num, want[i].bus);
        EXPECT_EQ(list[i].usb_port_num, want[i].port);
        // The spec does not set an address, so the expected value has to be asked from the virtual
        // camera.
        EXPECT_EQ(list[i].usb_addr, yvtof_vcam_address(want[i].cam));
        EXPECT_EQ(list[i].usb_speed, want[i].speed);
        const std::string found = "YVTOF device (speed=" + std::to_string(want[i].speed) +
                                  ") found @ " +
                                  location(want[i].port, want[i].bus, list[i].usb_addr);
        EXPECT_TRUE(log_.has("DBG", found)) << found;
    }
    // Two of the four entries were filled. The other two must be zero in spite of the 0xAB
    // pattern, so the call clears the whole list and not just the entries it uses.
    EXPECT_TRUE(all_zero(&list[2], 2 * sizeof(yvtof_dev_t)));
    // Listing opens nothing.
    EXPECT_EQ(yvtof_vcam_claimed_interface(a), -1);
    // The query gives the number of the claimed interface, and -1 when none is claimed.
    EXPECT_EQ(yvtof_vcam_claimed_interface(b), -1);

    // A list shorter than the cameras holds the first ones only.
    yvtof_dev_t one[1];
    // The result counts the entries written, not the cameras present: two are plugged here and the
    // call returns 1.
    EXPECT_EQ(yvtof_dev_list(one, 1), 1);
    EXPECT_EQ(one[0].usb_bus_num, 1);
}

TEST_F(TransportTest, ListedRecordOpensExactlyThatCamera) {
    yvtof_vcam_t *a = plug("YV-T0-320,bus=1,port=1");
    // Only this camera is given a serial in its spec, so reading 0x0b back below ties the opened
    // record to it.
    yvtof_vcam_t *b = plug("YV-T0-320,bus=1,port=2,serial=0b0b");
    yvtof_dev_t list[2];
    ASSERT_EQ(yvtof_dev_list(list, 2), 2);
    // The copy goes into a record of the fixture, which TearDown closes even if an assertion ends
    // the test early.
    yvtof_dev_t *dev = record();
    *dev = list[1];
    ASSERT_EQ(yvtof_dev_open(dev), dev);
    // The second camera is picked although the first is free, because the copied record carries a
    // valid location.
    EXPECT_EQ(yvtof_vcam_claimed_interface(b), 0);
    EXPECT_EQ(yvtof_vcam_claimed_interface(a), -1);
    EXPECT_EQ(dev->usb_port_num, 2);
    EXPECT_EQ(dev->serial[0], 0x0b);
    EXPECT_TRUE(log_.has(
        "DBG", "[_yvtof_ll_dev_open] open yvtof device @ " + location(2, 1, dev->usb_addr)));
}

TEST_F(TransportTest, FreshRecordSkipsCameraThatCannotBeClaimed) {
    // The first camera has interface 0 taken and interface 1 held by another program.
    yvtof_vcam_t *busy = plug("YV-T0-320,bus=1,port=1,iface0busy=1");
    yvtof_vcam_t *free_cam = plug("YV-T0-320,bus=1,port=2");
    // A second libusb context with its own handle plays the other program, apart from anything the
    // library under test holds.
    libusb_context *other = nullptr;
    ASSERT_EQ(libusb_init(&other), 0);
    libusb_device **devs = nullptr;
    const ssize_t n = libusb_get_device_list(other, &devs);
    libusb_device_handle *holder = nullptr;
    // The loop ends at the first match. Vendor and port together single out the busy camera, since
    // the free one sits on port 2.
    for (ssize_t i = 0; i < n && !holder; ++i) {
        libusb_device_descriptor desc{};
        libusb_get_device_descriptor(devs[i], &desc);
        if (desc.idVendor == YVTOF_USB_VID && libusb_get_port_number(devs[i]) == 1) {
            ASSERT_EQ(libusb_open(devs[i], &holder), 0);
        }
    }
    // Dropping the list's references is fine here: an open handle keeps its own reference to the
    // device.
    libusb_free_device_list(devs, 1);
    ASSERT_NE(holder, nullptr);
    // With interface 0 taken by the spec and 1 claimed here, the library's fallback from 0 to 1
    // has nothing left and ends in the busy error checked below.
    ASSERT_EQ(libusb_claim_interface(holder, 1), 0);

    // A zeroed record has usb_loc_valid at 0, so the open is not tied to one place and may go on
    // to the next camera. Success fills in the location and sets the flag.
    yvtof_dev_t *dev = open_fresh();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->usb_port_num, 2);
    EXPECT_EQ(dev->usb_loc_valid, 1);
    EXPECT_EQ(yvtof_vcam_claimed_interface(free_cam), 0);
    EXPECT_TRUE(log_.has("ERR",
                         "[yvtof_ll_dev_open] libusb_claim_interface failed: "
                         "LIBUSB_ERROR_BUSY"));
    EXPECT_TRUE(log_.has("WRN",
                         "[_yvtof_ll_dev_open]   failed to open this device: "
                         "LIBUSB_ERROR_BUSY, try next ..."));

    // The record now remembers the second camera: after a close it opens that one again,
    // even when the first one has become free.
    libusb_release_interface(holder, 1);
    // The handle has to be closed before its context is ended by libusb_exit().
    libusb_close(holder);
    libusb_exit(other);
    yvtof_dev_close(dev);
    ASSERT_EQ(yvtof_dev_open(dev), dev);
    EXPECT_EQ(yvtof_vcam_claimed_interface(free_cam), 0);
    // Port 1 is now free and would be the first choice of a fresh record, so -1 here shows that
    // the stored location decided.
    EXPECT_EQ(yvtof_vcam_claimed_interface(busy), -1);
}

TEST_F(TransportTest, CameraWithoutPermissionIsExplainedWithTheFix) {
    // The bus and port in this text have to agree with the spec plugged below.
    const std::string why =
        "no permission to open the camera at bus 2 port 5 (LIBUSB_ERROR_ACCESS): install the "
        "SDK's udev rules (sudo cp 60-yvtof.rules /etc/udev/rules.d/";
    plug("YV-T0-320,bus=2,port=5,noaccess=1");
    // From a listing: exactly that camera, which does not open.
    yvtof_dev_t listed[2] = {};
    // A camera that may not be opened is still listed, as listing needs no open handle.
    ASSERT_EQ(yvtof_dev_list(listed, 2), 1);
    EXPECT_EQ(yvtof_dev_open(&listed[0]), nullptr);
    EXPECT_TRUE(log_.has("ERR", "[_yvtof_ll_dev_open] " + why)) << log_.text();
    // A fresh record skips it, says why, and takes the next camera that opens.
    log_.clear();
    // This one is plugged only now, so the listing above saw a single camera and its count of 1 is
    // unambiguous.
    yvtof_vcam_t *ok = plug("YV-T0-320,bus=2,port=6");
    yvtof_dev_t *dev = open_fresh();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->usb_port_num, 6);
    EXPECT_EQ(yvtof_vcam_claimed_interface(ok), 0);
    EXPECT_TRUE(log_.has("ERR", "[_yvtof_ll_dev_open] " + why)) << log_.text();
}

TEST_F(TransportTest, MovedCameraNoLongerOpensFromItsOldRecord) {
    yvtof_vcam_t *cam = plug("YV-T0-320,bus=2,port=1");
    yvtof_dev_t list[1];
    ASSERT_EQ(yvtof_dev_list(list, 1), 1);
    // The camera stays on bus 2 and goes from port 1 to port 4, while the listed record still says
    // port 1.
    ASSERT_EQ(yvtof_vcam_move(cam, 2, 4), 1);
    yvtof_dev_t *dev = record();
    *dev = list[0];
    // A record with a valid location never falls back to a camera found elsewhere, even when that
    // is the only one plugged.
    EXPECT_EQ(yvtof_dev_open(dev), nullptr);
    EXPECT_TRUE(log_.has("ERR", "[yvtof_dev_open] open device failed!"));
    // With h_dev left null, the fixture's later close of this record only logs.
    EXPECT_EQ(dev->h_dev, nullptr);
    EXPECT_EQ(yvtof_vcam_claimed_interface(cam), -1);

    // A new listing finds it at its new port.
    ASSERT_EQ(yvtof_dev_list(list, 1), 1);
    EXPECT_EQ(list[0].usb_port_num, 4);
    *dev = list[0];
    EXPECT_EQ(yvtof_dev_open(dev), dev);
}

TEST_F(TransportTest, NoCameraMeansNoOpen) {
    EXPECT_EQ(open_fresh(), nullptr);
    EXPECT_TRUE(log_.has("ERR", "[yvtof_dev_open] open device failed!"));
    // g_dev points to the record opened last and must stay null when an open fails.
    EXPECT_EQ(g_dev.load(), nullptr);
}

TEST_F(TransportTest, FullSpeedCameraOpensAfterWarning) {
    // The spec gives neither bus nor port; the location expected at the end relies on both being 1
    // by default.
    yvtof_vcam_t *cam = plug("YV-T0-320,speed=full");
    yvtof_dev_t *dev = open_fresh();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->usb_speed, LIBUSB_SPEED_FULL);
    // The 2 in the message is the value of LIBUSB_SPEED_FULL. The warning does not stop the open.
    EXPECT_TRUE(log_.has("WRN",
                         "[_yvtof_ll_dev_open] found yvtof device not in HS mode "
                         "(speed=2) @ " +
                             location(1, 1, yvtof_vcam_address(cam))));
}

TEST_F(TransportTest, InterfaceOneIsClaimedWhenZeroIsTaken) {
    yvtof_vcam_t *cam = plug("YV-T0-320,iface0busy=1");
    yvtof_dev_t *dev = open_fresh();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(yvtof_vcam_claimed_interface(cam), 1);
    // The link keeps the number of the interface it got, and this must agree with what the camera
    // sees. The close further down has to release interface 1, not 0.
    EXPECT_EQ(link(dev)->claimed_iface, 1);
    uint32_t v = 0;
    // A register read shows that commands get through on the fallback interface too.
    EXPECT_EQ(yvtof_reg_batch_read(dev, 1, 0x82, &v, 1), 1);
    yvtof_dev_close(dev);
    EXPECT_EQ(yvtof_vcam_claimed_interface(cam), -1);
}

// The interface-1 fallback must not let this process open a camera it already has open:
// two fresh records take two cameras, and a record aimed at a camera held by another record
// of this process fails with a clear line.
TEST_F(TransportTest, CameraOpenInThisProcessIsNotOpenedAgain) {
    yvtof_vcam_t *first = plug("YV-T0-320,bus=1,port=1");
    yvtof_vcam_t *second = plug("YV-T0-320,bus=1,port=2");
    yvtof_dev_t *a = open_fresh();
    // The first camera is passed over because this process already has it open, so the second
    // record ends up on port 2.
    yvtof_dev_t *b = open_fresh();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->usb_port_num, 1);
    EXPECT_EQ(b->usb_port_num, 2);
    EXPECT_EQ(yvtof_vcam_claimed_interface(first), 0);
    EXPECT_EQ(yvtof_vcam_claimed_interface(second), 0);
    // Both cameras taken: a third fresh record finds none.
    EXPECT_EQ(open_fresh(), nullptr);

    // A record from a listing, aimed at the camera that record a holds.
    yvtof_dev_t listed[2];
    // Cameras that are open are still listed, so the count stays 2 while a and b hold them.
    ASSERT_EQ(yvtof_dev_list(listed, 2), 2);
    // The fresh opens above may have logged the same line, so the log is emptied to tie the check
    // to the open below.
    log_.clear();
    yvtof_dev_t *again = record();
    *again = listed[0];
    EXPECT_EQ(yvtof_dev_open(again), nullptr);
    char line[96];
    std::snprintf(line, sizeof line,
                  "[_yvtof_ll_dev_open] yvtof device @ 001:001:%03d is already open in this "
                  "process",
                  listed[0].usb_addr);
    EXPECT_TRUE(log_.has("ERR", line)) << line;
    EXPECT_EQ(yvtof_vcam_claimed_interface(first), 0);  // still a's, on interface 0
    uint32_t v = 0;
    // The refused open must leave the link of a working.
    EXPECT_EQ(yvtof_reg_batch_read(a, 1, 0x82, &v, 1), 1);

    // Once a is closed the camera is free for the listed record.
    yvtof_dev_close(a);
    *again = listed[0];
    EXPECT_EQ(yvtof_dev_open(again), again);
    EXPECT_EQ(again->usb_port_num, 1);
}

TEST_F(TransportTest, OpenReadsDeviceInformationInOneExchange) {
    yvtof_vcam_t *cam = plug("YV-T0-320,vendor=ACME Optics,serial=0a1b2c");
    yvtof_dev_t *dev = record();
    // Only the serial is filled with a pattern. The location flag stays zero, so this is still an
    // open of whichever camera is found.
    std::memset(dev->serial, 0xEE, sizeof dev->serial);
    ASSERT_EQ(yvtof_dev_open(dev), dev);
    // Vendor, product and serial are asked for together: one write carries all three requests and
    // one read brings all three answers.
    EXPECT_EQ(yvtof_vcam_cmd_count(cam, YVTOF_VCAM_CMD_PARAM_GET_WRITE), 1u);
    EXPECT_EQ(yvtof_vcam_cmd_count(cam, YVTOF_VCAM_CMD_PARAM_GET_READ), 1u);
    uint8_t req[64] = {};
    // Each of the three requests takes 20 bytes, which gives 60 in total and puts the parameter
    // numbers at offsets 0, 20 and 40.
    ASSERT_EQ(yvtof_vcam_last_payload(cam, YVTOF_VCAM_CMD_PARAM_GET_WRITE, req, sizeof req), 60);
    EXPECT_EQ(req[0], PARAM_INFO_VENDOR);
    EXPECT_EQ(req[20], PARAM_INFO_PRODUCT);
    EXPECT_EQ(req[40], PARAM_INFO_SERIAL);
    EXPECT_STREQ(dev->vendor, "ACME Optics");
    EXPECT_STREQ(dev->product, "YV-T0-320");
    // Three serial bytes come from the camera; the rest keeps what the record held.
    const uint8_t serial_head[] = {0x0a, 0x1b, 0x2c, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(dev->serial, serial_head, sizeof serial_head), 0);
    EXPECT_EQ(dev->serial[31], 0xEE);
    EXPECT_TRUE(log_.has("DBG", "[_yvtof_param_batch_get] get 3 param"));
    ASSERT_NE(dev->h_dev->driver, nullptr);
    // The driver follows from the product name read from the camera: "YV-T0-320" selects the one
    // tagged "T0".
    EXPECT_STREQ(dev->h_dev->driver->tag, "T0");
    EXPECT_EQ(g_dev.load(), dev);
    EXPECT_STREQ(dev->cfg_path, "./");
    for (const auto &uc : dev->use_case) {
        EXPECT_NE(uc.dist_images_name, nullptr);
        EXPECT_NE(uc.param_name, nullptr);
    }
    // Transfers and their buffers are already allocated by the open, before a capture is started.
    for (int i = 0; i < YVTOF_XFER_NUM; ++i) {
        EXPECT_NE(dev->h_dev->cap.xfers[i], nullptr);
        EXPECT_NE(dev->h_dev->cap.xfer_bufs[i], nullptr);
    }
    // A stop flag of 1 means that no capture is running.
    EXPECT_EQ(dev->h_dev->cap.stop.load(), 1);
    EXPECT_EQ(dev->api_busy, 0);
}

// Cameras whose product names no driver built into the library: the open fails, logs why
// and releases the camera again.
TEST_F(TransportTest, OpenWithoutUsableDriverFailsCleanly) {
    struct Case {
        const char *product;
        const char *message;
    } cases[] = {
        {"YV-X9-320", "[yvtof_dev_open] cannot find driver for device: product=YV-X9-320"},
        {"YV-E9-660", "[yvtof_dev_open] cannot find driver for device: product=YV-E9-660"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.product);
        log_.clear();
        // Each round plugs its own camera and unplugs it at the end; otherwise the second round
        // could meet the camera of the first and log the wrong product.
        yvtof_vcam_t *cam = plug(c.product);
        yvtof_dev_t *dev = record();
        EXPECT_EQ(yvtof_dev_open(dev), nullptr);
        EXPECT_TRUE(log_.has("ERR", c.message));
        EXPECT_EQ(dev->h_dev, nullptr);
        // The failed open has to take back what it set, so the record shows neither a path nor
        // use-case names.
        EXPECT_EQ(dev->cfg_path, nullptr);
        EXPECT_EQ(dev->use_case[0].dist_images_name, nullptr);
        EXPECT_EQ(g_dev.load(), nullptr);
        // The product name can only be read over an open link, so the camera was claimed before
        // the driver search failed and has to be released on that path.
        EXPECT_EQ(yvtof_vcam_claimed_interface(cam), -1);
        yvtof_vcam_unplug(cam);
    }
}

TEST_F(TransportTest, HeapRecordIsFreedByFailedOpenAndByClose) {
    plug("YV-X9-320");
    auto *rec = static_cast<yvtof_dev_t *>(std::calloc(1, sizeof(yvtof_dev_t)));
    // Setting heap_alloc hands the memory to the library, which frees the record when the open
    // fails or when it is closed. After either, rec must not be read or freed here.
    rec->heap_alloc = 1;
    EXPECT_EQ(yvtof_dev_open(rec), nullptr);  // freed: the leak checker would tell otherwise
    // The camera without a driver has to go first, or the next open could pick it again.
    yvtof_vcam_unplug_all();

    plug("YV-T0-320");
    rec = static_cast<yvtof_dev_t *>(std::calloc(1, sizeof(yvtof_dev_t)));
    rec->heap_alloc = 1;
    ASSERT_EQ(yvtof_dev_open(rec), rec);
    yvtof_dev_close(rec);
    // Only the global pointer can be checked now, as the record itself is gone.
    EXPECT_EQ(g_dev.load(), nullptr);
}

TEST_F(TransportTest, DefaultRecordOpensOnceUntilClosed) {
    plug("YV-T0-320");
    // A null argument selects a record owned by the library. The same pointer comes back after a
    // close, as the second open below shows.
    yvtof_dev_t *dev = yvtof_dev_open(nullptr);
    ASSERT_NE(dev, nullptr);
    // A still open default record is refused here, whereas a still open record of the caller is
    // closed and opened again.
    EXPECT_EQ(yvtof_dev_open(nullptr), nullptr);
    EXPECT_TRUE(log_.has("ERR", "[yvtof_dev_open] default device may not close properly!"));
    uint32_t v = 0;
    EXPECT_EQ(yvtof_reg_batch_read(dev, 1, 0x82, &v, 1), 1);  // the first is untouched
    yvtof_dev_close(dev);
    EXPECT_EQ(yvtof_dev_open(nullptr), dev);
    // The fixture does not know the default record, so the test has to close it itself.
    yvtof_dev_close(dev);
}

TEST_F(TransportTest, ClosedRecordReopensTheSameCamera) {
    plug("YV-T0-320,bus=1,port=1");
    // The camera on port 3 is used because a search from the start would meet port 1 first;
    // reopening port 3 therefore proves that the location was kept.
    yvtof_vcam_t *cam = plug("YV-T0-320,bus=1,port=3");
    yvtof_dev_t list[2];
    ASSERT_EQ(yvtof_dev_list(list, 2), 2);
    yvtof_dev_t *dev = record();
    *dev = list[1];
    ASSERT_EQ(yvtof_dev_open(dev), dev);
    yvtof_dev_close(dev);
    EXPECT_EQ(dev->h_dev, nullptr);
    EXPECT_EQ(dev->cfg_path, nullptr);
    EXPECT_EQ(g_dev.load(), nullptr);
    EXPECT_EQ(yvtof_vcam_claimed_interface(cam), -1);
    // The information fields survive the close.
    EXPECT_STREQ(dev->product, "YV-T0-320");
    EXPECT_EQ(dev->usb_loc_valid, 1);
    EXPECT_EQ(dev->usb_port_num, 3);

    // No new listing is needed: the location that survived the close is enough to find the camera.
    ASSERT_EQ(yvtof_dev_open(dev), dev);
    EXPECT_EQ(yvtof_vcam_claimed_interface(cam), 0);
}

TEST_F(TransportTest, CloseOfClosedOrMissingRecordOnlyLogs) {
    plug("YV-T0-320");
    yvtof_dev_t *dev = open_fresh();
    ASSERT_NE(dev, nullptr);
    yvtof_dev_close(dev);
    // From here the log holds only what the next two closes write.
    log_.clear();
    yvtof_dev_close(dev);
    yvtof_dev_close(nullptr);
    EXPECT_TRUE(log_.has("DBG", "[yvtof_dev_close] close yvtof device @ "));
    const std::string text = log_.text();
    size_t lines = 0;
    // The comparison adds 1 for each newline and 0 otherwise. One line for the closed record and
    // one for null make 2.
    for (char ch : text) lines += ch == '\n';
    EXPECT_EQ(lines, 2u) << text;
}

TEST_F(TransportTest, LinkClosedTwiceWarnsTheSecondTime) {
    yvtof_vcam_t *cam = plug("YV-T0-320");
    // This link is opened below the level of device records, so the fixture does not close it and
    // the test must.
    yvtof_ll_dev_t ll;
    ASSERT_EQ(yvtof_ll_dev_open(&ll), &ll);
    EXPECT_EQ(yvtof_vcam_claimed_interface(cam), 0);
    EXPECT_EQ(ll.usb_loc_valid, 1);
    // The vendor number fills the low 16 bits and the product number the high 16. For example,
    // vendor 0x1234 and product 0x5678 would give 0x56781234. Both are widened before the shift.
    EXPECT_EQ(ll.vid_pid, uint32_t{YVTOF_USB_VID} | uint32_t{YVTOF_USB_PID} << 16);
    yvtof_ll_dev_close(&ll);
    EXPECT_TRUE(log_.has("DBG", "[_yvtof_ll_evt_thread] enter"));
    EXPECT_TRUE(log_.has("DBG", "[_yvtof_ll_evt_thread] exit"));
    EXPECT_EQ(ll.handle, nullptr);
    EXPECT_EQ(ll.ctx, nullptr);
    EXPECT_EQ(yvtof_vcam_claimed_interface(cam), -1);
    // The first close must not warn, or the check after the second close would prove nothing.
    EXPECT_FALSE(log_.has("WRN", "device no need to closed!"));
    yvtof_ll_dev_close(&ll);
    EXPECT_TRUE(log_.has("WRN", "[yvtof_ll_dev_close] device no need to closed!"));
}

TEST_F(TransportTest, CloseEndsTheEventThreadWithoutWaitingForItsTimeout) {
    plug("YV-T0-320");
    yvtof_ll_dev_t ll;
    ASSERT_EQ(yvtof_ll_dev_open(&ll), &ll);
    // Let the thread settle into its 500 ms event wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ll.evt_running.load(), 1);
    const double took = seconds_of([&] { yvtof_ll_dev_close(&ll); });
    // The thread is about 100 ms into its 500 ms wait, so sitting it out would take some 400 ms
    // more. A close under 300 ms must have woken it.
    EXPECT_LT(took, 0.3);
    EXPECT_EQ(ll.evt_running.load(), 0);
    // Being woken early must not be logged as a libusb error.
    EXPECT_FALSE(log_.has("ERR", "libusb reports error"));
}

TEST_F(TransportTest, OpenOfStillOpenRecordStartsAfresh) {
    yvtof_vcam_t *cam = plug("YV-T0-320");
    yvtof_dev_t *dev = open_fresh();
    ASSERT_NE(dev, nullptr);
    // The record still holds its camera, so the open first closes it and then opens it anew. The
    // camera ends up on interface 0 again, not on the fallback.
    ASSERT_EQ(yvtof_dev_open(dev), dev);
    EXPECT_TRUE(log_.has("WRN", "[yvtof_dev_open] device not close correctly. close it.."));
    EXPECT_EQ(yvtof_vcam_claimed_interface(cam), 0);
    uint32_t v = 0;
    EXPECT_EQ(yvtof_reg_batch_read(dev, 1, 0x82, &v, 1), 1);
    EXPECT_EQ(g_dev.load(), dev);
}

}  // namespace

namespace {

TEST_F(TransportTest, CloseStopsARunningCaptureFirst) {
    // At 100 frames a second the pause of 100 ms below spans about ten frame periods, so the close
    // comes in the middle of streaming.
    yvtof_vcam_t *cam = plug("YV-T0-320,fps=100");
    yvtof_dev_t *dev = open_fresh();
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(yvtof_cap_start(dev), 1);
    ASSERT_EQ(yvtof_vcam_is_streaming(cam), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // bulk transfers in flight
    yvtof_dev_close(dev);
    // The test never stops the capture itself, so this single stop command was sent by the close.
    EXPECT_EQ(yvtof_vcam_cmd_count(cam, YVTOF_VCAM_CMD_CAP_STOP), 1u);
    EXPECT_EQ(yvtof_vcam_is_streaming(cam), 0);
    EXPECT_EQ(yvtof_vcam_claimed_interface(cam), -1);
    EXPECT_EQ(dev->h_dev, nullptr);
    EXPECT_FALSE(log_.has("WRN", "still in use"));
    EXPECT_FALSE(log_.has("ERR", "stop capture failed!"));
}

}  // namespace
