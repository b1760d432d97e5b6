// The camera's control protocol as a host sees it through the libusb API of the virtual bus:
// every exchange, and every control-side fault.
#include "vcam_host.h"

namespace vcamtest {
namespace {

// Fixture with one opened camera and an event thread that runs for the whole test, so the host's
// calls can wait for their completions. The identity values in the plug text are the ones the
// tests read back over the wire.
class Protocol : public BusTest {
  protected:
    void SetUp() override {
        cam = plug("YV-T0-320,bus=1,port=1,vendor=acme,serial=0a1b2c,version=3,chip=77,wafer=9");
        ASSERT_TRUE(host.open(1, 1));
        host.start_events();
    }
    void TearDown() override {
        host.stop_events();
        host.close();
        BusTest::TearDown();
    }
    yvtof_vcam_t *cam = nullptr;
    Host host;
};

TEST_F(Protocol, ParameterGetReturnsIdentityTexts) {
    EXPECT_EQ(host.param_text(3), "YV-T0-320");
    EXPECT_EQ(host.param_text(2), "acme");

    // Three identifiers in one exchange: serial bytes and the sensor record.
    std::vector<uint8_t> recs = host.param_get({5, 7, 3});
    // Each record takes 20 bytes: identifier, data length, then the data. Three of them make 60
    // bytes and start at 0, 20 and 40, in the order requested.
    ASSERT_EQ(recs.size(), 60u);
    EXPECT_EQ(recs[0], 5);
    ASSERT_EQ(recs[1], 3);
    EXPECT_EQ(std::vector<uint8_t>(recs.begin() + 2, recs.begin() + 5),
              (std::vector<uint8_t>{0x0a, 0x1b, 0x2c}));
    EXPECT_EQ(recs[20], 7);
    ASSERT_EQ(recs[21], 6);
    // The numbers are 16 bits wide with the low byte first; the shift binds tighter than the
    // bitwise or.
    EXPECT_EQ(recs[22] | recs[23] << 8, 3);   // part version
    EXPECT_EQ(recs[24] | recs[25] << 8, 77);  // chip ID
    EXPECT_EQ(recs[26] | recs[27] << 8, 9);   // wafer ID
    EXPECT_EQ(recs[40], 3);
    // The two texts and the triple request make three exchanges. The count follows exchanges, not
    // the five identifiers asked for.
    EXPECT_EQ(yvtof_vcam_cmd_count(cam, YVTOF_VCAM_CMD_PARAM_GET_WRITE), 3u);
    EXPECT_EQ(yvtof_vcam_cmd_count(cam, YVTOF_VCAM_CMD_PARAM_GET_READ), 3u);
}

TEST_F(Protocol, ParameterSetReachesTheCamera) {
    // Two records of 20 bytes in one command: one data byte for the first, two for the second,
    // where 0x34 and 0x02 give 0x0234.
    std::vector<uint8_t> recs(40, 0);
    recs[0] = 0;  // device mode
    recs[1] = 1;
    recs[2] = 9;
    recs[20] = 13;  // integration time
    recs[21] = 2;
    recs[22] = 0x34;
    recs[23] = 0x02;
    ASSERT_TRUE(host.command(kReqDev, 3, recs));
    EXPECT_EQ(yvtof_vcam_dev_mode(cam), 9);
    EXPECT_EQ(yvtof_vcam_intg_time(cam), 0x234);
    uint8_t payload[64];
    // The buffer has room for 64 bytes, so a result of 40 shows that the payload arrived whole and
    // nothing was added.
    EXPECT_EQ(yvtof_vcam_last_payload(cam, YVTOF_VCAM_CMD_PARAM_SET, payload, sizeof payload), 40);
    EXPECT_EQ(0, memcmp(payload, recs.data(), 40));
    // Read back over the wire as well.
    std::vector<uint8_t> back = host.param_get({13});
    ASSERT_EQ(back.size(), 20u);
    EXPECT_EQ(back[2] | back[3] << 8, 0x234);
}

TEST_F(Protocol, RegisterWriteAndTwoPhaseRead) {
    std::vector<uint32_t> values;
    // Imager power-on clock registers.
    ASSERT_TRUE(host.reg_read(1, 0x81, 2, &values));
    EXPECT_EQ(values, (std::vector<uint32_t>{0x00, 0x17}));

    // Imager registers keep 8 bits; other targets keep whole words.
    ASSERT_TRUE(host.reg_write(1, 0x10, {0x1AB, 0x22, 0xFFFFFFFF}));
    ASSERT_TRUE(host.reg_read(1, 0x10, 3, &values));
    EXPECT_EQ(values, (std::vector<uint32_t>{0xAB, 0x22, 0xFF}));
    ASSERT_TRUE(host.reg_write(5, 0x1000, {0xDEADBEEF}));
    ASSERT_TRUE(host.reg_read(5, 0x1000, 1, &values));
    EXPECT_EQ(values, (std::vector<uint32_t>{0xDEADBEEF}));
    uint32_t v = 0;
    // Looks at the camera directly instead of through the protocol. Address 0x11 holds the second
    // value of the block written from 0x10, so a block fills consecutive addresses.
    ASSERT_TRUE(yvtof_vcam_get_reg(cam, 1, 0x11, &v));
    EXPECT_EQ(v, 0x22u);

    // A full piece of 16.
    std::vector<uint32_t> sixteen(16);
    // The largest value is 15 * 3 = 45, which fits in 8 bits and so comes back from the imager
    // unchanged.
    for (uint32_t i = 0; i < 16; ++i) sixteen[i] = i * 3;
    ASSERT_TRUE(host.reg_write(1, 0x40, sixteen));
    ASSERT_TRUE(host.reg_read(1, 0x40, 16, &values));
    EXPECT_EQ(values, sixteen);
}

TEST_F(Protocol, StatusEchoesTheLastCommand) {
    ASSERT_EQ(host.send(kReqCap, 4, Host::u32(0)).status, LIBUSB_TRANSFER_COMPLETED);
    std::vector<uint8_t> s = host.status();
    ASSERT_EQ(s.size(), 63u);
    // Byte 0 is the result, with 0 for success; bytes 1 and 2 repeat the request and the
    // sub-command it belongs to.
    EXPECT_EQ(s[0], 0x00);
    EXPECT_EQ(s[1], kReqCap);
    EXPECT_EQ(s[2], 4);
    EXPECT_TRUE(host.cap_stop());
    // One query comes from the call to status() above, the other from the check within cap_stop.
    EXPECT_EQ(yvtof_vcam_cmd_count(cam, YVTOF_VCAM_CMD_STATUS), 2u);
}

TEST_F(Protocol, CaptureStartAndStopSwitchTheStream) {
    ASSERT_TRUE(host.cap_start());
    EXPECT_TRUE(yvtof_vcam_is_streaming(cam));
    Host::Reply r = host.bulk(131072);
    EXPECT_EQ(r.status, LIBUSB_TRANSFER_COMPLETED);
    // More than the 36 header bytes, so the chunk carries payload too.
    EXPECT_GT(r.actual, 36);
    ASSERT_TRUE(host.cap_stop());
    EXPECT_FALSE(yvtof_vcam_is_streaming(cam));
    // The time-out also shows that no data left over from the capture is handed out after the
    // stop.
    EXPECT_EQ(host.bulk(131072, 200).status, LIBUSB_TRANSFER_TIMED_OUT);
}

TEST_F(Protocol, RejectedRequestsFailWithText) {
    struct Case {
        const char *what;
        uint8_t req;
        uint16_t value;
        std::vector<uint8_t> payload;
    };
    // Two cases depend on their sizes: the register block carries two values but announces one,
    // and 21 bytes are one record of 20 and a stray byte.
    const Case cases[] = {
        {"unknown group", 0xC7, 0, {1, 2, 3, 4}},
        {"unknown sub-command", kReqCap, 9, {0}},
        {"binary data not there yet", kReqBin, 1, {0, 0, 0, 0}},
        {"register block length disagrees", kReqCap, 0, Host::reg_block(1, 0, {1, 2}, 1)},
        {"parameter set not whole records", kReqDev, 3, std::vector<uint8_t>(21, 0)},
        {"reset target out of range", kReqDev, 0, Host::u32(99)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Host::Reply r = host.send(c.req, c.value, c.payload);
        // The transfer itself succeeds even for a refused command; the refusal appears in the
        // status query that follows.
        ASSERT_EQ(r.status, LIBUSB_TRANSFER_COMPLETED);
        std::vector<uint8_t> s = host.status();
        ASSERT_EQ(s.size(), 63u);
        // 0xFF marks the failure. The text starts at byte 3, and a zero in byte 62, the last of
        // the 63, keeps it terminated.
        EXPECT_EQ(s[0], 0xFF);
        EXPECT_EQ(s[1], c.req);
        EXPECT_NE(s[3], 0) << "error text expected";
        EXPECT_EQ(s[62], 0) << "text must end inside the reply";
    }
}

TEST_F(Protocol, ResetOfTheImagerRestoresItsDefaults) {
    // Overwrites the default 0x17 first, so that reading 0x17 after the reset proves the reset
    // restored it.
    ASSERT_TRUE(host.reg_write(1, 0x82, {0x05}));
    ASSERT_TRUE(host.command(kReqDev, 0, Host::u32(1)));
    std::vector<uint32_t> values;
    ASSERT_TRUE(host.reg_read(1, 0x82, 1, &values));
    EXPECT_EQ(values[0], 0x17u);
    EXPECT_EQ(yvtof_vcam_reset_count(cam, 1), 1u);
    EXPECT_NE(yvtof_vcam_address(cam), 0) << "an imager reset keeps the camera on the bus";
}

// Faults of the control side, each as the host sees it.
TEST_F(Protocol, BusyStatusIsAnsweredUntilItClears) {
    ASSERT_TRUE(yvtof_vcam_inject(cam, YVTOF_VCAM_FAULT_STATUS_BUSY, 2, nullptr));
    ASSERT_EQ(host.send(kReqCap, 5, {0xC2}).status, LIBUSB_TRANSFER_COMPLETED);
    int queries = 0;
    EXPECT_TRUE(host.check(kReqCap, 5, nullptr, &queries));
    // Two busy answers and then the real one make three queries.
    EXPECT_EQ(queries, 3);
}

TEST_F(Protocol, InjectedCommandFailureCarriesItsText) {
    ASSERT_TRUE(yvtof_vcam_inject(cam, YVTOF_VCAM_FAULT_CMD_FAIL, 0, "imager not ready"));
    std::string error;
    // The injected failure is used up by this command, and the same command goes through when it
    // is repeated.
    EXPECT_FALSE(host.command(kReqCap, 0, Host::reg_block(1, 0, {1}, 1), &error));
    EXPECT_EQ(error, "imager not ready");
    EXPECT_TRUE(host.command(kReqCap, 0, Host::reg_block(1, 0, {1}, 1))) << "only once";
}

TEST_F(Protocol, StatusNamingAnotherCommand) {
    ASSERT_TRUE(yvtof_vcam_inject(cam, YVTOF_VCAM_FAULT_STATUS_OTHER_CMD, 0, nullptr));
    ASSERT_EQ(host.send(kReqCap, 4, Host::u32(0)).status, LIBUSB_TRANSFER_COMPLETED);
    std::vector<uint8_t> s = host.status();
    ASSERT_EQ(s.size(), 63u);
    // The fault may change either byte, so the check merely demands that the two do not both
    // match.
    EXPECT_FALSE(s[1] == kReqCap && s[2] == 4);
    EXPECT_TRUE(host.check(kReqCap, 4)) << "the next status is right again";
}

TEST_F(Protocol, ShortReadPhaseDeliversFewerBytes) {
    ASSERT_TRUE(yvtof_vcam_inject(cam, YVTOF_VCAM_FAULT_SHORT_READ, 3, nullptr));
    // Asks for four registers of 4 bytes each, which makes 16 bytes for the read phase. The fault
    // holds back 3 of them, leaving 13.
    ASSERT_TRUE(host.command(kReqCap, 1, Host::reg_block(1, 0x81, {}, 4)));
    Host::Reply r = host.recv(kReqCap, 1, 16);
    EXPECT_EQ(r.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(r.actual, 13);
}

TEST_F(Protocol, HangingControlTransferTimesOut) {
    ASSERT_TRUE(yvtof_vcam_inject(cam, YVTOF_VCAM_FAULT_CTRL_HANG, 0, nullptr));
    const auto t0 = SteadyClock::now();
    // The fault takes a single transfer, so the 300 ms here are the transfer's own time-out, and
    // the status query afterwards is answered normally.
    Host::Reply r = host.control(kIn, kReqStatus, 0, nullptr, 63, 300);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.status, LIBUSB_TRANSFER_TIMED_OUT);
    EXPECT_EQ(r.actual, 0);
    EXPECT_GE(ms_since(t0), 300);
    EXPECT_EQ(host.status().size(), 63u) << "the next transfer is answered";
}

TEST_F(Protocol, HangingControlTransferCanBeCancelled) {
    ASSERT_TRUE(yvtof_vcam_inject(cam, YVTOF_VCAM_FAULT_CTRL_HANG, 0, nullptr));
    auto *buf = static_cast<unsigned char *>(calloc(1, 8 + 63));
    libusb_fill_control_setup(buf, kIn, kReqStatus, 0, 0, 63);
    libusb_transfer *t = libusb_alloc_transfer(0);
    Done d;
    libusb_fill_control_transfer(t, host.handle, buf, Done::callback, &d, 0);  // no time-out
    t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    // With no time-out set, nothing but the cancel below may end the transfer, so this wait is
    // expected to run out.
    EXPECT_FALSE(d.wait(200ms)) << "a hanging transfer must not complete by itself";
    EXPECT_EQ(libusb_cancel_transfer(t), 0);
    ASSERT_TRUE(d.wait());
    EXPECT_EQ(d.status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND);
    libusb_free_transfer(t);
}

TEST_F(Protocol, UnknownStandardRequestStalls) {
    // A standard request the bus does not know, and a class request the camera refuses.
    Host::Reply r = host.control(0x80, 0x33, 0, nullptr, 4);
    EXPECT_EQ(r.status, LIBUSB_TRANSFER_STALL);
    // This request is refused by a stall of its own, not by the one before it: a control endpoint
    // recovers with the next setup packet and needs no clearing.
    r = host.control(kIn, 0x77, 0, nullptr, 8);
    EXPECT_EQ(r.status, LIBUSB_TRANSFER_STALL);
}

TEST_F(Protocol, StringDescriptorsNameTheCamera) {
    host.stop_events();  // the synchronous call handles events itself
    libusb_device_descriptor d;
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(host.handle), &d), 0);
    unsigned char text[64];
    ASSERT_GT(libusb_get_string_descriptor_ascii(host.handle, d.iProduct, text, sizeof text), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(text), "YV-T0-320");
    ASSERT_GT(libusb_get_string_descriptor_ascii(host.handle, d.iSerialNumber, text, sizeof text),
              0);
    // The serial was given in lower case and comes back as upper-case hexadecimal digits.
    EXPECT_STREQ(reinterpret_cast<char *>(text), "0A1B2C");
}

}  // namespace
}  // namespace vcamtest
