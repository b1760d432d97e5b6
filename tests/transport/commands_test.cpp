// Control commands: registers, parameters, the status evaluation and transfer failures.
#include <libusb.h>

#include <functional>
#include <vector>

#include "transport_fixture.h"
#include "yv_le.h"

namespace {

// Starts each test with one plugged camera and an open device. The log is cleared after the open,
// so that messages from opening cannot satisfy a log check in the test body. The open happens
// before the test body, so the tests compare command counters before and after a call and do not
// expect absolute values.
class CommandTest : public TransportTest {
  protected:
    void SetUp() override {
        cam_ = plug("YV-T0-320");
        dev_ = open_fresh();
        ASSERT_NE(dev_, nullptr);
        log_.clear();
    }
    uint32_t count(yvtof_vcam_cmd_kind_t kind) { return yvtof_vcam_cmd_count(cam_, kind); }
    // Returns the bytes of the latest command of one kind. The buffer of 70000 bytes is larger
    // than the 65535 a control transfer can carry. A zero or negative result gives an empty
    // vector, so callers assert the size before they index into it.
    std::vector<uint8_t> last_payload(yvtof_vcam_cmd_kind_t kind) {
        std::vector<uint8_t> buf(70000);
        const int n = yvtof_vcam_last_payload(cam_, kind, buf.data(), int(buf.size()));
        buf.resize(n > 0 ? size_t(n) : 0);
        return buf;
    }

    yvtof_vcam_t *cam_ = nullptr;
    yvtof_dev_t *dev_ = nullptr;
};

TEST_F(CommandTest, RegisterReadGoesInPiecesOfSixteen) {
    // The last two columns describe the final piece only, with its length in bytes at four bytes
    // per register for both targets. 40 registers from 0x1000 split into 16 + 16 + 8, so the third
    // piece starts at 0x1020 and asks for 8 x 4 = 32 bytes. A count of exactly 16 must not cause
    // an empty second piece.
    struct Case {
        uint8_t target;
        uint32_t base;
        int count;
        uint32_t pieces;
        uint32_t last_addr;
        uint16_t last_len;
    } cases[] = {
        {1, 0x80, 20, 2, 0x90, 16},
        {2, 0x1000, 40, 3, 0x1020, 32},
        {2, 0x2000, 16, 1, 0x2000, 64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        // Values unique per address show that every piece asked for the right addresses.
        for (int i = 0; i < c.count; ++i) {
            // Target 1 gets small values from 1 to 20, target 2 gets values that use the whole
            // 32-bit word. The comparison after the read builds its expected value with the same
            // expression, so the two must be changed together.
            const uint32_t v = c.target == 1 ? uint32_t(i + 1) : 0xA5000000u + uint32_t(i);
            ASSERT_EQ(yvtof_vcam_set_reg(cam_, c.target, c.base + uint32_t(i), v), 1);
        }
        const uint32_t asks = count(YVTOF_VCAM_CMD_REG_READ_WRITE);
        const uint32_t reads = count(YVTOF_VCAM_CMD_REG_READ_READ);
        // One element more than requested serves as a guard: it must still hold the fill value
        // after the read.
        std::vector<uint32_t> vals(size_t(c.count) + 1, 0xDEADBEEF);
        ASSERT_EQ(yvtof_reg_batch_read(dev_, c.target, c.base, vals.data(), c.count), 1);
        EXPECT_EQ(count(YVTOF_VCAM_CMD_REG_READ_WRITE) - asks, c.pieces);
        EXPECT_EQ(count(YVTOF_VCAM_CMD_REG_READ_READ) - reads, c.pieces);
        const auto req = last_payload(YVTOF_VCAM_CMD_REG_READ_WRITE);
        ASSERT_EQ(req.size(), 7u);
        EXPECT_EQ(req[0], c.target);
        EXPECT_EQ(yv_get_le32(&req[1]), c.last_addr);
        // The length is sent low byte first, and the shift binds tighter than the OR. Bytes 0x20
        // and 0x00 therefore give 32.
        EXPECT_EQ(req[5] | req[6] << 8, c.last_len);
        for (int i = 0; i < c.count; ++i) {
            const uint32_t v = c.target == 1 ? uint32_t(i + 1) : 0xA5000000u + uint32_t(i);
            EXPECT_EQ(vals[size_t(i)], v) << i;
        }
        EXPECT_EQ(vals[size_t(c.count)], 0xDEADBEEF);  // nothing written past the count
    }
    // The log is not cleared between the cases, so the line of the second one is still there. It
    // prints the base address in decimal: 0x1000 appears as 4096.
    EXPECT_TRUE(log_.has("TRC", "[yvtof_reg_batch_read] target=2,reg_base=4096,reg_cnt=40,"));
}

TEST_F(CommandTest, RegisterReadOfNothingSendsNothing) {
    const uint32_t before = count(YVTOF_VCAM_CMD_REG_READ_WRITE) + count(YVTOF_VCAM_CMD_STATUS);
    // A count of zero is a success, not an error, and the null buffer is accepted with it. Adding
    // the request and status counters shows that neither the read nor a status query went out.
    EXPECT_EQ(yvtof_reg_batch_read(dev_, 1, 0x80, nullptr, 0), 1);
    EXPECT_EQ(count(YVTOF_VCAM_CMD_REG_READ_WRITE) + count(YVTOF_VCAM_CMD_STATUS), before);
}

TEST_F(CommandTest, RegisterWriteSendsOneBlock) {
    std::vector<uint32_t> vals(100);
    // Each value repeats its one-based index in all four bytes. The last one is 100 times
    // 0x01010101, which is 0x64646464, and no byte carries into the next.
    for (size_t i = 0; i < vals.size(); ++i) vals[i] = 0x01010101u * uint32_t(i + 1);
    const uint32_t before = count(YVTOF_VCAM_CMD_REG_WRITE);
    ASSERT_EQ(yvtof_reg_batch_write(dev_, 2, 0x300, vals.data(), 100), 1);
    EXPECT_EQ(count(YVTOF_VCAM_CMD_REG_WRITE) - before, 1u);
    const auto block = last_payload(YVTOF_VCAM_CMD_REG_WRITE);
    // The block is a 7-byte header (target, four address bytes, two length bytes) followed by 100
    // x 4 value bytes, which makes 407. The length field counts the values only, hence 400 and not
    // 407.
    ASSERT_EQ(block.size(), 407u);
    EXPECT_EQ(block[0], 2);
    EXPECT_EQ(yv_get_le32(&block[1]), 0x300u);
    EXPECT_EQ(block[5] | block[6] << 8, 400);
    EXPECT_EQ(yv_get_le32(&block[7 + 4 * 99]), vals[99]);
    for (uint32_t i = 0; i < 100; ++i) {
        uint32_t v = 0;
        ASSERT_EQ(yvtof_vcam_get_reg(cam_, 2, 0x300 + i, &v), 1);
        EXPECT_EQ(v, vals[i]);
    }
}

TEST_F(CommandTest, RegisterWriteTooLargeForOneTransferIsRefused) {
    // 7 + 4 x 16383 bytes do not fit the 16-bit length of a control transfer.
    std::vector<uint32_t> vals(16383, 1);
    const uint32_t before = count(YVTOF_VCAM_CMD_REG_WRITE);
    EXPECT_EQ(yvtof_reg_batch_write(dev_, 2, 0, vals.data(), 16383), 0);
    EXPECT_EQ(count(YVTOF_VCAM_CMD_REG_WRITE), before);
    EXPECT_TRUE(log_.has("ERR", "[yvtof_ll_reg_write] 16383 registers do not fit one command"));
    // One register less is the largest write that fits: 7 + 4 x 16382 = 65535, exactly the maximum
    // of a 16-bit length. Together with the refusal above, this pins the limit from both sides.
    EXPECT_EQ(yvtof_reg_batch_write(dev_, 2, 0, vals.data(), 16382), 1);
}

// Counts that no caller means: refused, and nothing reaches the camera or the buffer.
TEST_F(CommandTest, CountsOutsideTheirRangeAreRefused) {
    // The buffer holds more than 65536 entries, so even a read wrongly accepted with that count
    // would stay inside it and show up as a changed fill value, not as a memory error.
    std::vector<uint32_t> regs(70000, 0xA5A5A5A5u);
    std::vector<yvtof_param_item_t> items(4);
    items[0].param_id = PARAM_INTG_TIME;
    struct Case {
        const char *what;
        std::function<int()> call;
        const char *log;
    } cases[] = {
        {"register read of -1", [&] { return yvtof_reg_batch_read(dev_, 2, 0, regs.data(), -1); },
         "[yvtof_reg_batch_read] wrong register count: -1"},
        {"register read of 65536",
         [&] { return yvtof_reg_batch_read(dev_, 2, 0, regs.data(), 65536); },
         "[yvtof_reg_batch_read] wrong register count: 65536"},
        {"register write of -1", [&] { return yvtof_reg_batch_write(dev_, 2, 0, regs.data(), -1); },
         "[yvtof_reg_batch_write] wrong register count: -1"},
        {"parameter get of -1", [&] { return yvtof_param_batch_get(dev_, items.data(), -1); },
         "[_yvtof_param_batch_get] wrong parameter count: -1"},
        {"parameter set of -2", [&] { return yvtof_param_batch_set(dev_, items.data(), -2); },
         "[_yvtof_param_batch_set] wrong parameter count: -2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        uint32_t sent = 0;
        // Adding up the counters of all command kinds also catches a command of an unexpected
        // kind, which a check of a single counter would miss.
        for (int k = 0; k < YVTOF_VCAM_CMD_KINDS; ++k) sent += count(yvtof_vcam_cmd_kind_t(k));
        EXPECT_EQ(c.call(), 0);
        EXPECT_TRUE(log_.has("ERR", c.log));
        uint32_t after = 0;
        for (int k = 0; k < YVTOF_VCAM_CMD_KINDS; ++k) after += count(yvtof_vcam_cmd_kind_t(k));
        EXPECT_EQ(after, sent);
    }
    // ASSERT stops at the first changed entry, where EXPECT could print up to 70000 failures.
    for (uint32_t v : regs) ASSERT_EQ(v, 0xA5A5A5A5u);
}

TEST_F(CommandTest, ParameterGetGoesInGroupsOfThree) {
    struct Case {
        int items;
        uint32_t groups;
    } cases[] = {{4, 2}, {7, 3}, {3, 1}};
    // A case uses the first entries of this list, so only the one with seven items reaches 0x102.
    // The camera is asked for its low byte, 2, while the caller's item must keep the full 0x102.
    const uint32_t ids[] = {PARAM_INFO_VENDOR,
                            PARAM_INFO_PRODUCT,
                            PARAM_INFO_SERIAL,
                            PARAM_INFO_SENSOR,
                            PARAM_INTG_TIME,
                            PARAM_TEMP,
                            0x102};  // high bits do not reach the camera
    for (const auto &c : cases) {
        SCOPED_TRACE(c.items);
        std::vector<yvtof_param_item_t> items(size_t(c.items));
        for (int i = 0; i < c.items; ++i) {
            items[size_t(i)].param_id = ids[i];
            // Size and value start out filled with junk for two reasons: the request must not
            // carry them to the camera, and the answer must replace all 18 value bytes, including
            // those beyond the parameter's own length.
            items[size_t(i)].param_vsize = 0x55;
            std::memset(items[size_t(i)].param_val, 0x77, 18);
        }
        const uint32_t asks = count(YVTOF_VCAM_CMD_PARAM_GET_WRITE);
        const uint32_t reads = count(YVTOF_VCAM_CMD_PARAM_GET_READ);
        ASSERT_EQ(yvtof_param_batch_get(dev_, items.data(), c.items), 1);
        EXPECT_EQ(count(YVTOF_VCAM_CMD_PARAM_GET_WRITE) - asks, c.groups);
        EXPECT_EQ(count(YVTOF_VCAM_CMD_PARAM_GET_READ) - reads, c.groups);
        const auto last = last_payload(YVTOF_VCAM_CMD_PARAM_GET_WRITE);
        // Number of items in the final group, which is the only request still readable afterwards.
        // For 7 items in 3 groups it is 7 - 3 x 2 = 1, for 3 items in 1 group it is 3. Each item
        // takes 20 bytes: identifier, size and 18 value bytes.
        const size_t in_last = size_t(c.items - 3 * int(c.groups - 1));
        ASSERT_EQ(last.size(), 20 * in_last);
        // The request carries identifiers only.
        for (size_t i = 0; i < in_last; ++i) {
            // The final group holds the tail of the list. With 7 items and one in the last group
            // the index is 7 - 1 + 0 = 6, so 0x102 is expected as 0x02.
            EXPECT_EQ(last[20 * i], uint8_t(ids[size_t(c.items) - in_last + i]));
            for (size_t b = 1; b < 20; ++b) EXPECT_EQ(last[20 * i + b], 0) << i << ":" << b;
        }
        for (int i = 0; i < c.items; ++i) {
            const auto &it = items[size_t(i)];
            EXPECT_EQ(it.param_id, ids[i]);
            uint8_t want[18] = {};
            const int n = yvtof_vcam_get_param(cam_, uint8_t(ids[i]), want, sizeof want);
            // Where the camera side returns a negative result for an identifier, the batch as a
            // whole still succeeds and that item comes back with size 0.
            EXPECT_EQ(it.param_vsize, n < 0 ? 0 : n) << i;
            EXPECT_EQ(std::memcmp(it.param_val, want, sizeof want), 0) << i;
        }
    }
}

TEST_F(CommandTest, ParameterSetSendsLowByteOfIdentifier) {
    yvtof_param_item_t items[2] = {};
    // Only the low byte 0x0D goes out, which is the 13 checked in the sent payload. The value is
    // stored low byte first, so 0x34, 0x12 reads as 0x1234.
    items[0].param_id = 0x10D;  // integration time
    items[0].param_vsize = 2;
    items[0].param_val[0] = 0x34;
    items[0].param_val[1] = 0x12;
    items[1].param_id = 0x42;  // not the library's: stored by the camera as given
    items[1].param_vsize = 3;
    std::memcpy(items[1].param_val, "\x01\x02\x03", 3);
    ASSERT_EQ(yvtof_param_batch_set(dev_, items, 2), 1);
    EXPECT_EQ(yvtof_vcam_intg_time(cam_), 0x1234);
    const auto sent = last_payload(YVTOF_VCAM_CMD_PARAM_SET);
    // Two items of 20 bytes each, so the second one starts at offset 20.
    ASSERT_EQ(sent.size(), 40u);
    EXPECT_EQ(sent[0], 13);
    EXPECT_EQ(sent[1], 2);
    EXPECT_EQ(sent[20], 0x42);
    EXPECT_TRUE(log_.has("DBG", "[_yvtof_param_batch_set] set 2 param"));

    yvtof_param_item_t back{};
    back.param_id = 0x42;
    ASSERT_EQ(yvtof_param_batch_get(dev_, &back, 1), 1);
    EXPECT_EQ(back.param_vsize, 3);
    EXPECT_EQ(std::memcmp(back.param_val, "\x01\x02\x03", 3), 0);

    // The batch on the device state that the modules inside the library use.
    yvtof_param_item_t mode{};
    mode.param_id = PARAM_DEV_MODE;
    mode.param_vsize = 1;
    mode.param_val[0] = DEV_MODE_DATA_UP;
    EXPECT_EQ(yvtof_dev_param_set(yvtof_dev_state_of(dev_), &mode, 1), 1);
    EXPECT_EQ(yvtof_vcam_dev_mode(cam_), DEV_MODE_DATA_UP);
    EXPECT_TRUE(log_.has("DBG", "[_yvtof_param_batch_set] set 1 param"));
}

// Every call that needs an open device refuses a closed one under its own name.
TEST_F(CommandTest, CallsOnClosedDeviceAreRefused) {
    // Two kinds of closed device are tried: a handle that is all zero because it was never opened,
    // and one that was opened and then closed.
    yvtof_dev_t never_opened{};
    yvtof_dev_close(dev_);
    uint32_t regs[4] = {};
    yvtof_param_item_t item{};
    item.param_id = PARAM_INFO_PRODUCT;
    struct Case {
        const char *fn;
        std::function<int(yvtof_dev_t *)> call;
    } cases[] = {
        {"yvtof_reg_batch_write",
         [&](yvtof_dev_t *d) { return yvtof_reg_batch_write(d, 1, 0, regs, 4); }},
        {"yvtof_reg_batch_read",
         [&](yvtof_dev_t *d) { return yvtof_reg_batch_read(d, 1, 0, regs, 4); }},
        {"_yvtof_param_batch_set",
         [&](yvtof_dev_t *d) { return yvtof_param_batch_set(d, &item, 1); }},
        {"_yvtof_param_batch_set",
         [&](yvtof_dev_t *d) { return yvtof_dev_param_set(yvtof_dev_state_of(d), &item, 1); }},
        {"yvtof_dev_reg_read",
         [&](yvtof_dev_t *d) { return yvtof_dev_reg_read(yvtof_dev_state_of(d), 1, 0, regs, 4); }},
        {"_yvtof_param_batch_get",
         [&](yvtof_dev_t *d) { return yvtof_param_batch_get(d, &item, 1); }},
        {"yvtof_dev_reset", [&](yvtof_dev_t *d) { return yvtof_dev_reset(d, DEV_RST_TFC); }},
    };
    // The counter is read once around the whole loop, to show that none of the refused calls got
    // as far as asking the camera for a status.
    const uint32_t commands = count(YVTOF_VCAM_CMD_STATUS);
    for (const auto &c : cases) {
        for (yvtof_dev_t *d : {&never_opened, dev_}) {
            SCOPED_TRACE(c.fn);
            log_.clear();
            EXPECT_EQ(c.call(d), 0);
            EXPECT_TRUE(log_.has("ERR", std::string("[") + c.fn + "]  Device handler Is NULL!"))
                << log_.text();
            // A refused call must leave the busy count at zero on its early way out as well.
            EXPECT_EQ(d->api_busy, 0);
        }
    }
    EXPECT_EQ(count(YVTOF_VCAM_CMD_STATUS), commands);
    // A null device pointer is refused with the same result 0, without being dereferenced.
    EXPECT_EQ(yvtof_reg_batch_read(nullptr, 1, 0, regs, 4), 0);
    EXPECT_EQ(yvtof_param_batch_get(nullptr, &item, 1), 0);
    EXPECT_EQ(yvtof_param_batch_set(nullptr, &item, 1), 0);
}

TEST_F(CommandTest, BusyStatusIsAskedAgainUntilDone) {
    ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_STATUS_BUSY, 2, nullptr), 1);
    const uint32_t before = count(YVTOF_VCAM_CMD_STATUS);
    yvtof_param_item_t item{};
    item.param_id = PARAM_INTG_TIME;
    item.param_vsize = 2;
    item.param_val[0] = 99;
    EXPECT_EQ(yvtof_param_batch_set(dev_, &item, 1), 1);
    // Two busy answers and the final one make three status queries. The parameter itself must have
    // arrived as well, which the next check confirms.
    EXPECT_EQ(count(YVTOF_VCAM_CMD_STATUS) - before, 3u);
    EXPECT_EQ(yvtof_vcam_intg_time(cam_), 99);
}

TEST_F(CommandTest, FailedStatusLogsTheCameraText) {
    // The second text is 64 characters long, but the reply has room for 60. TAIL therefore falls
    // outside the field and must not appear in the log.
    const std::string texts[] = {"imager not powered", std::string(60, 'A') + "TAIL"};
    for (const auto &text : texts) {
        SCOPED_TRACE(text);
        log_.clear();
        ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_CMD_FAIL, 0, text.c_str()), 1);
        const uint32_t v = 1;
        EXPECT_EQ(yvtof_reg_batch_write(dev_, 2, 0, &v, 1), 0);
        // What the camera put into the reply: its text up to the NUL, within bytes 3..62.
        const auto reply = last_payload(YVTOF_VCAM_CMD_STATUS);
        ASSERT_EQ(reply.size(), size_t(YVTOF_STATUS_SIZE));
        EXPECT_EQ(reply[0], YVTOF_STATUS_FAILED);
        // The length is bounded by the field size because a text that fills all 60 bytes leaves no
        // room for a terminating NUL.
        const std::string sent(reinterpret_cast<const char *>(&reply[3]),
                               strnlen(reinterpret_cast<const char *>(&reply[3]), 60));
        EXPECT_EQ(text.compare(0, sent.size(), sent), 0);
        EXPECT_TRUE(log_.has("ERR", "[yvtof_ll_check_last_cmd] " + sent));
        // The line break directly after the text proves that the log line ends there, with no
        // stray bytes read from behind the field.
        EXPECT_TRUE(log_.contains("[yvtof_ll_check_last_cmd] " + sent + "\n")) << log_.text();
        EXPECT_FALSE(log_.contains("TAIL"));
    }
    // The failure was the camera's; the next command goes through.
    const uint32_t v = 7;
    EXPECT_EQ(yvtof_reg_batch_write(dev_, 2, 0, &v, 1), 1);
}

TEST_F(CommandTest, StatusNamingAnotherCommandFails) {
    struct Case {
        // 0xC200 makes the camera name request 194 with value 0 where the parameter set expects
        // 192 with value 3. With 0, the capture start expects value 4 and is told 5, so a match on
        // the request alone is not enough.
        int other;  // bRequest << 8 | wValue named by the camera; 0: the next sub-command
        std::function<int()> call;
        const char *warning;
    } cases[] = {
        {0xC200,
         [&] {
             yvtof_param_item_t item{};
             item.param_id = PARAM_INTG_TIME;
             item.param_vsize = 2;
             return yvtof_param_batch_set(dev_, &item, 1);
         },
         "last cmd (t=194,v=0) is not as expect(t=192,v=3)"},
        {0, [&] { return yvtof_ll_cap_start(link(dev_), 0); },
         "last cmd (t=194,v=5) is not as expect(t=194,v=4)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.warning);
        log_.clear();
        ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_STATUS_OTHER_CMD, c.other, nullptr), 1);
        EXPECT_EQ(c.call(), 0);
        EXPECT_TRUE(log_.has("WRN", std::string("[yvtof_ll_check_last_cmd]  ") + c.warning));
    }
    // The failed start may still have reached the camera, so a stop is sent before the fixture
    // goes away.
    yvtof_ll_cap_stop(link(dev_));
}

TEST_F(CommandTest, ShortReadPhaseFails) {
    yvtof_param_item_t items[2] = {};
    items[0].param_id = PARAM_INFO_PRODUCT;
    items[1].param_id = PARAM_INFO_VENDOR;
    // A recognisable size in the first item shows afterwards that a failed read leaves the
    // caller's items alone and copies no partial answer.
    items[0].param_vsize = 0x33;
    ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_SHORT_READ, 1, nullptr), 1);
    EXPECT_EQ(yvtof_param_batch_get(dev_, items, 2), 0);
    EXPECT_TRUE(log_.has("ERR", "[yvtof_ll_exe_cmd] exe usb cmd failed: **UNKNOWN**"));
    EXPECT_TRUE(log_.has("ERR", "[yvtof_ll_param_get] read phase failed"));
    EXPECT_EQ(items[0].param_vsize, 0x33);  // left as they were
    EXPECT_EQ(items[0].param_val[0], 0);

    log_.clear();
    uint32_t regs[3] = {};
    ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_SHORT_READ, 2, nullptr), 1);
    EXPECT_EQ(yvtof_reg_batch_read(dev_, 1, 0x80, regs, 3), 0);
    EXPECT_TRUE(log_.has("ERR", "[yvtof_ll_reg_read] read phase failed"));
}

TEST_F(CommandTest, HungControlTransferFailsAfterAboutOneSecond) {
    ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_CTRL_HANG, 1, nullptr), 1);
    const uint32_t v = 5;
    // Starts at a value that is neither success nor failure, so the check cannot pass unless the
    // call really stored its result.
    int ok = -1;
    const double took = seconds_of([&] { ok = yvtof_reg_batch_write(dev_, 2, 0, &v, 1); });
    EXPECT_EQ(ok, 0);
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, 3.0);
    // Whichever comes first ends it: the transfer's own time-out or the cancel.
    EXPECT_TRUE(log_.has("ERR", "[yvtof_ll_exe_cmd] exe usb cmd failed: LIBUSB_ERROR_TIMEOUT"));
    // The camera is fine afterwards.
    EXPECT_EQ(yvtof_reg_batch_write(dev_, 2, 0, &v, 1), 1);
}

TEST_F(CommandTest, CommandOutlastingTheWaitIsCancelled) {
    // A transfer time-out longer than the one-second wait: the wait ends it with a cancel.
    ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_CTRL_HANG, 1, nullptr), 1);
    // Laid out like a register read request: target 2, address 0 and a length of 4 bytes, low byte
    // first.
    uint8_t req[7] = {2, 0, 0, 0, 0, 4, 0};
    int ok = -1;
    const double took = seconds_of(
        [&] { ok = yvtof_ll_exe_cmd(link(dev_), 1, YVTOF_REQ_CAP, 1, req, sizeof req, 5000); });
    EXPECT_EQ(ok, 0);
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, 3.0);
    EXPECT_TRUE(log_.has("WRN", "[yvtof_ll_exe_cmd] contrl trans timeout , cancel it"));
    EXPECT_TRUE(log_.has("ERR", "[yvtof_ll_exe_cmd] control transfer timeout !"));
    EXPECT_TRUE(log_.has("ERR", "[yvtof_ll_exe_cmd] exe usb cmd failed: LIBUSB_ERROR_TIMEOUT"));
    // The completion callback sees the transfer as cancelled, while the caller's error is reported
    // as a time-out. Both log lines are checked because they come from different steps of the same
    // command.
    EXPECT_TRUE(log_.has("TRC", "[_yvtof_ll_on_cmd_finish] tx actual_len = 0, status  = " +
                                    std::to_string(LIBUSB_TRANSFER_CANCELLED)));
}

// Uses the plain transport fixture and its own link-layer device, because the test stops the event
// thread that an open device depends on.
TEST_F(TransportTest, CommandWithoutEventThreadIsKeptNotFreed) {
    plug("YV-T0-320");
    yvtof_ll_dev_t ll;
    ASSERT_EQ(yvtof_ll_dev_open(&ll), &ll);
    // The event loop ends: nobody will ever report a completion.
    std::atomic_ref<int>(ll.evt_stop).store(1);
    // The stop flag must be set before this wake-up. In the other order the loop could wake, find
    // the flag still clear and go back to waiting, and the join below would hang.
    libusb_interrupt_event_handler(ll.ctx);
    ll.evt_thread.join();
    // Confirms that the loop is really gone. If it were still running, it could deliver the
    // cancellation and the command would take the ordinary path.
    ASSERT_EQ(ll.evt_running.load(), 0);

    uint8_t status[YVTOF_STATUS_SIZE];
    int ok = -1;
    const double took = seconds_of(
        [&] { ok = yvtof_ll_recv_cmd(&ll, YVTOF_REQ_STATUS, 0, status, sizeof status); });
    EXPECT_EQ(ok, 0);
    // One second of waiting, then a bounded wait for the cancellation that never comes.
    EXPECT_GT(took, 2.5);
    EXPECT_LT(took, 6.0);
    EXPECT_TRUE(log_.has("WRN", "contrl trans timeout , cancel it"));
    EXPECT_TRUE(log_.has("ERR", "never completed, kept until close"));
    // The close frees the kept transfer (the leak checker tells otherwise).
    yvtof_ll_dev_close(&ll);
    EXPECT_EQ(ll.handle, nullptr);
}

TEST_F(CommandTest, UnpluggedCameraFailsCallsAndStillCloses) {
    // The camera disappears while the device is still open, so the calls below pass the check for
    // a closed device and fail only at the transfer.
    yvtof_vcam_unplug(cam_);
    uint32_t regs[2] = {};
    EXPECT_EQ(yvtof_reg_batch_read(dev_, 1, 0x80, regs, 2), 0);
    // A register read sends its request first and then reads the answer, so with the camera gone
    // it already ends in the first of the two phases.
    EXPECT_TRUE(log_.has("ERR", "[yvtof_ll_reg_read] write phase failed"));
    yvtof_param_item_t item{};
    item.param_id = PARAM_INFO_PRODUCT;
    EXPECT_EQ(yvtof_param_batch_get(dev_, &item, 1), 0);
    EXPECT_EQ(yvtof_dev_reset(dev_, DEV_RST_TFC), 0);
    yvtof_dev_close(dev_);
    EXPECT_EQ(dev_->h_dev, nullptr);
    // Closing must clear both the handle and the global device pointer even though the camera can
    // no longer answer.
    EXPECT_EQ(g_dev.load(), nullptr);
}

}  // namespace
