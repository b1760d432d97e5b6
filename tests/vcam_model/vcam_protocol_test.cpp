// Control protocol of the camera model: status echo, parameters, registers, resets,
// capture commands, unknown requests and malformed payloads.
#include <gtest/gtest.h>

#include "vcam_host.h"
#include "yvtof.h"

namespace vcam_test {
namespace {

// The status query that reads this answer is not itself recorded as a command, so request and
// value are still zero here. A camera that stored its own 0xB0 query would fail this test.
TEST(VcamStatus, IsDoneAndNamesNothingBeforeAnyCommand) {
    Host h;
    const Status s = h.status();
    EXPECT_EQ(s.size, 63u);
    EXPECT_EQ(s.code, 0x00);
    EXPECT_EQ(s.request, 0);
    EXPECT_EQ(s.value, 0);
}

TEST(VcamStatus, EchoesRequestAndValueOfTheLastCommand) {
    struct Case {
        uint8_t request;
        uint16_t value;
        Bytes payload;
    };
    // The request and value pairs all differ, so an echo left over from the row before would show.
    // The 0xC2/5 row also shows that stopping succeeds when no capture is running.
    const Case cases[] = {
        {0xC0, 3, param_record(PARAM_INTG_TIME, {0x20, 0x03})},
        {0xC0, 4, param_ids({PARAM_INFO_PRODUCT})},
        {0xC2, 0, reg_block(1, 0x10, {1})},
        {0xC2, 1, reg_request(1, 0x10, 1)},
        {0xC2, 5, {0xC2}},
        {0xC0, 0, le32(2)},
    };
    // One Host serves all rows on purpose: each echo must replace the one before it, which a fresh
    // camera per row could not show.
    Host h;
    for (const Case &c : cases) {
        const Status s = h.command(c.request, c.value, c.payload);
        EXPECT_EQ(s.code, 0x00) << s.text;
        EXPECT_EQ(s.request, c.request);
        EXPECT_EQ(s.value, c.value);
        // Asking again still names the same command: a status query is not a command.
        const Status again = h.status();
        EXPECT_EQ(again.request, c.request);
        EXPECT_EQ(again.value, c.value);
    }
}

TEST(VcamStatus, AWiderWlengthStillGetsSixtyThreeBytesAndANarrowerOneIsCut) {
    Host h;
    Bytes got;
    // The status block is 63 bytes long, so asking for 64 yields a short transfer of 63, while
    // asking for 10 yields only the first 10.
    EXPECT_EQ(h.in(0xB0, 0, 64, &got).actual, 63u);
    EXPECT_EQ(h.in(0xB0, 0, 10, &got).actual, 10u);
}

TEST(VcamParams, GetReturnsIdentityRecords) {
    // The values are picked to show their encoding: 513 is 0x0201 and needs both bytes of its
    // word, and the serial's six hex digits must come back as three raw bytes.
    Host h("YV-T0-320,vendor=acme,serial=0a1b2c,wafer=513,chip=7,version=3");
    ASSERT_EQ(
        h.command(0xC0, 4, param_ids({PARAM_INFO_VENDOR, PARAM_INFO_PRODUCT, PARAM_INFO_SERIAL}))
            .code,
        0x00);
    Bytes got;
    // Each answer record takes 20 bytes: the identifier at offset 0, the value's size at 1 and up
    // to 18 value bytes from 2. Three records make 60 bytes, and record k starts at 20 * k, in the
    // order the write phase named them. The offsets below all follow from this.
    ASSERT_EQ(h.in(0xC0, 4, 60, &got).actual, 60u);
    EXPECT_EQ(h.status().code, 0x00);

    EXPECT_EQ(got[0], PARAM_INFO_VENDOR);
    EXPECT_EQ(got[1], 5u);  // "acme" and its NUL
    EXPECT_STREQ(reinterpret_cast<const char *>(&got[2]), "acme");
    EXPECT_EQ(got[20], PARAM_INFO_PRODUCT);
    // Nine characters and the NUL. Text values count their terminator in the size, unlike the
    // serial below, which is raw bytes of size 3.
    EXPECT_EQ(got[21], 10u);
    EXPECT_STREQ(reinterpret_cast<const char *>(&got[22]), "YV-T0-320");
    EXPECT_EQ(got[40], PARAM_INFO_SERIAL);
    EXPECT_EQ(got[41], 3u);
    EXPECT_EQ(Bytes(got.begin() + 42, got.begin() + 45), (Bytes{0x0a, 0x1b, 0x2c}));
    // The byte after the serial's last one is zero, so the unused rest of a record does not show
    // leftovers.
    EXPECT_EQ(got[45], 0u);

    // A new write phase replaces the identifiers of the earlier one; the read below must answer
    // these three and not the vendor, product and serial again.
    h.command(0xC0, 4, param_ids({PARAM_INFO_SENSOR, PARAM_INFO_CALIB, PARAM_TEMP}));
    ASSERT_EQ(h.in(0xC0, 4, 60, &got).actual, 60u);
    EXPECT_EQ(got[1], 6u);
    EXPECT_EQ(yv_get_le16(&got[2]), 3u);    // part version
    EXPECT_EQ(yv_get_le16(&got[4]), 7u);    // chip
    EXPECT_EQ(yv_get_le16(&got[6]), 513u);  // wafer
    EXPECT_EQ(got[20], PARAM_INFO_CALIB);
    EXPECT_EQ(got[22], 0u);  // no valid calibration stored
    EXPECT_EQ(got[41], 8u);  // four temperature readings
}

TEST(VcamParams, SetValuesAreReadBackAndEchoed) {
    Host h;
    // Three records travel in one data stage of 60 bytes. The third uses an identifier with no
    // special meaning in this test, to show that such values are stored as they come.
    Bytes batch = param_record(PARAM_DEV_MODE, {DEV_MODE_DATA_UP});
    const Bytes intg = param_record(PARAM_INTG_TIME, {0x34, 0x02});
    const Bytes custom = param_record(42, {1, 2, 3});
    batch.insert(batch.end(), intg.begin(), intg.end());
    batch.insert(batch.end(), custom.begin(), custom.end());
    ASSERT_EQ(h.command(0xC0, 3, batch).code, 0x00);

    EXPECT_EQ(h.cam->dev_mode(), DEV_MODE_DATA_UP);
    // The value travels low byte first: 0x34, 0x02 becomes 0x234. The typed accessors must agree
    // with the records written, as must the read phase further down.
    EXPECT_EQ(h.cam->intg_time(), 0x234);
    uint8_t val[18];
    // The result is the size of the stored value, not of the buffer; 18 bytes is the largest value
    // a record can hold.
    ASSERT_EQ(h.cam->get_param(42, val, sizeof val), 3);
    EXPECT_EQ(val[2], 3);

    h.command(0xC0, 4, param_ids({PARAM_DEV_MODE, PARAM_INTG_TIME, 42}));
    Bytes got;
    ASSERT_EQ(h.in(0xC0, 4, 60, &got).actual, 60u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 3), (Bytes{PARAM_DEV_MODE, 1, DEV_MODE_DATA_UP}));
    EXPECT_EQ(Bytes(got.begin() + 20, got.begin() + 24), (Bytes{PARAM_INTG_TIME, 2, 0x34, 0x02}));
    EXPECT_EQ(Bytes(got.begin() + 40, got.begin() + 45), (Bytes{42, 3, 1, 2, 3}));
}

TEST(VcamParams, NeverSetIdentifierAnswersSizeZero) {
    Host h;
    h.command(0xC0, 4, param_ids({99}));
    Bytes got;
    ASSERT_EQ(h.in(0xC0, 4, 20, &got).actual, 20u);
    // The host sees an ordinary record with size zero, compared here over all its 20 bytes. The
    // test-side accessor tells the same state apart by returning -1.
    EXPECT_EQ(got, param_record(99, {}));
    EXPECT_EQ(h.cam->get_param(99, nullptr, 0), -1);
}

TEST(VcamParams, ReadPhaseReturnsWhatTheWritePhaseAskedFor) {
    Host h;
    h.command(0xC0, 4, param_ids({PARAM_INFO_PRODUCT}));
    Bytes got;
    // A longer read phase still gets one record.
    EXPECT_EQ(h.in(0xC0, 4, 60, &got).actual, 20u);
    EXPECT_EQ(got[0], PARAM_INFO_PRODUCT);
    // The read phase is counted separately from the write phase that preceded it, and a request
    // longer than the answer is still one read.
    EXPECT_EQ(h.cam->cmd_count(YVTOF_VCAM_CMD_PARAM_GET_READ), 1u);
}

TEST(VcamParams, MalformedRequestsFailWithoutEffect) {
    struct Case {
        const char *name;
        uint16_t value;
        Bytes payload;
        const char *text;
    };
    Bytes partial = param_record(PARAM_INTG_TIME, {0x10, 0x00});
    // Dropping one byte leaves 19, so the only record is incomplete.
    partial.pop_back();
    // The valid integration time comes first and the read-only vendor second. A camera that
    // applied records one by one would have stored 0x99 before it met the bad one, so the whole
    // batch has to be checked before any of it takes effect.
    Bytes with_vendor = param_record(PARAM_INTG_TIME, {0x99, 0x00});
    const Bytes vendor = param_record(PARAM_INFO_VENDOR, {'x', 0});
    with_vendor.insert(with_vendor.end(), vendor.begin(), vendor.end());
    Bytes big = param_record(PARAM_INTG_TIME, {0x99, 0x00});
    // Byte 1 is the size field. A 20-byte record has 18 bytes left after identifier and size, so
    // 19 is the smallest size that cannot fit.
    big[1] = 19;
    const Case cases[] = {
        {"set not a multiple of 20", 3, partial, "multiple of 20"},
        {"set empty", 3, {}, "multiple of 20"},
        {"set read-only in batch", 3, with_vendor, "read-only"},
        {"set value size above 18", 3, big, "above 18"},
        {"set short integration time", 3, param_record(PARAM_INTG_TIME, {1}), "need 2"},
        {"get four records", 4, param_ids({2, 3, 5, 7}), "at most 3"},
        {"get not a multiple of 20", 4, Bytes(30, 0), "multiple of 20"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh camera per row, so that the integration time of 700 checked below is the
        // power-on value and not something an earlier row left behind.
        Host h;
        const Status s = h.command(0xC0, c.value, c.payload);
        EXPECT_EQ(s.code, 0xFF);
        EXPECT_NE(s.text.find(c.text), std::string::npos) << s.text;
        EXPECT_EQ(h.cam->intg_time(), 700u);  // nothing of a failed batch applied
        Bytes got;
        EXPECT_EQ(h.in(0xC0, 4, 20, &got).actual, 0u);  // no get request stands
    }
}

TEST(VcamRegisters, ImagerHasPowerOnDefaultsAndMasksToEightBits) {
    Host h;
    // Three registers from 0x80 on, each sent as a 32-bit word although the imager keeps only
    // eight bits: 12 bytes, with 0x81 at offset 4 and 0x82 at offset 8.
    h.command(0xC2, 1, reg_request(1, 0x80, 3));
    Bytes got;
    ASSERT_EQ(h.in(0xC2, 1, 12, &got).actual, 12u);
    EXPECT_EQ(yv_get_le32(&got[4]), 0x00u);  // 0x81
    EXPECT_EQ(yv_get_le32(&got[8]), 0x17u);  // 0x82

    // The block fills the imager's last two addresses, 0xFE and 0xFF, so it also shows that a
    // write ending exactly at the limit is accepted. Of each word only the low byte stays: 0x1234
    // becomes 0x34 and 0xFFFFFF01 becomes 0x01.
    ASSERT_EQ(h.command(0xC2, 0, reg_block(1, 0xFE, {0x1234, 0xFFFFFF01})).code, 0x00);
    uint32_t v = 0;
    ASSERT_TRUE(h.cam->get_reg(1, 0xFE, &v));
    EXPECT_EQ(v, 0x34u);
    ASSERT_TRUE(h.cam->get_reg(1, 0xFF, &v));
    EXPECT_EQ(v, 0x01u);
    h.command(0xC2, 1, reg_request(1, 0xFE, 2));
    ASSERT_EQ(h.in(0xC2, 1, 8, &got).actual, 8u);
    EXPECT_EQ(yv_get_le32(&got[0]), 0x34u);
    EXPECT_EQ(yv_get_le32(&got[4]), 0x01u);
    EXPECT_EQ(h.status().code, 0x00);
}

TEST(VcamRegisters, OtherTargetsStoreFullWords) {
    Host h;
    ASSERT_EQ(h.command(0xC2, 0, reg_block(2, 0x10000, {0xDEADBEEF, 7})).code, 0x00);
    // The read starts one address before the written pair and ends one after it: 0xFFFF, 0x10000,
    // 0x10001, 0x10002. The gap at the front must read as zero without shifting the others.
    h.command(0xC2, 1, reg_request(2, 0xFFFF, 4));
    Bytes got;
    ASSERT_EQ(h.in(0xC2, 1, 16, &got).actual, 16u);
    EXPECT_EQ(yv_get_le32(&got[0]), 0u);  // never written
    EXPECT_EQ(yv_get_le32(&got[4]), 0xDEADBEEFu);
    EXPECT_EQ(yv_get_le32(&got[8]), 7u);
    // The accessor reports a register that was never written as absent, while the host reads it as
    // 0. For the imager it refuses address 256, one past the last.
    EXPECT_FALSE(h.cam->get_reg(2, 0xFFFF, nullptr));
    EXPECT_FALSE(h.cam->get_reg(1, 256, nullptr));
    // Test-side writes are what the host reads.
    ASSERT_TRUE(h.cam->set_reg(1, 0x20, 0x1AB));
    h.command(0xC2, 1, reg_request(1, 0x20, 1));
    ASSERT_EQ(h.in(0xC2, 1, 4, &got).actual, 4u);
    // Test-side writes go through the same eight-bit mask as the host's: 0x1AB is kept as 0xAB.
    EXPECT_EQ(yv_get_le32(&got[0]), 0xABu);
}

TEST(VcamRegisters, MalformedBlocksFailWithText) {
    struct Case {
        const char *name;
        uint16_t value;
        Bytes payload;
        const char *text;
    };
    Bytes disagree = reg_block(1, 0, {1, 2});
    // The 16-bit length at offset 5 counts bytes, not registers; the right value for two registers
    // would be 8.
    yv_put_le16(&disagree[5], 12);  // says three registers, carries two
    Bytes ragged = reg_block(2, 0, {1});
    // One byte too many: 7 + 4 + 1 = 12, which no whole number of registers gives.
    ragged.push_back(0);
    Bytes odd_read = reg_request(1, 0, 1);
    yv_put_le16(&odd_read[5], 6);
    // Range checks must look at the end of a block as well as its start: 0xFF with two registers
    // reaches 0x100, and so does 0xF8 with nine (0xF8 + 9 - 1). Nine is below the limit of 16, so
    // only the address can be at fault there.
    const Case cases[] = {
        {"length field disagrees", 0, disagree, "disagrees"},
        {"payload not 7 + 4n", 0, ragged, "disagrees"},
        {"block shorter than its head", 0, Bytes(5, 0), "header is 7"},
        {"imager beyond 0xFF", 0, reg_block(1, 0xFF, {1, 2}), "beyond 0xFF"},
        {"imager address far out", 0, reg_block(1, 0x1000, {1}), "beyond 0xFF"},
        {"read request not 7 bytes", 1, Bytes(8, 0), "expected 7"},
        {"read more than 16", 1, reg_request(2, 0, 17), "at most 16"},
        {"read length not words", 1, odd_read, "multiple of 4"},
        {"read imager beyond 0xFF", 1, reg_request(1, 0xF8, 9), "beyond 0xFF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        // The status has to be taken before the read at the end of the loop, because a read phase
        // without a request fails and sets a status of its own.
        const Status s = h.command(0xC2, c.value, c.payload);
        EXPECT_EQ(s.code, 0xFF);
        EXPECT_EQ(s.request, 0xC2);
        EXPECT_EQ(s.value, c.value);
        EXPECT_NE(s.text.find(c.text), std::string::npos) << s.text;
        uint32_t v = 0;
        // Register 0xFF is the one to look at: the block that starts there and runs past the end
        // would leave a 1 in it if its first word were stored before the range check.
        ASSERT_TRUE(h.cam->get_reg(1, 0xFF, &v));
        EXPECT_EQ(v, 0u);  // nothing written
        Bytes got;
        EXPECT_EQ(h.in(0xC2, 1, 4, &got).actual, 0u);  // no read request stands
    }
}

TEST(VcamRegisters, ReadPhaseWithoutRequestFails) {
    Host h;
    Bytes got;
    EXPECT_EQ(h.in(0xC2, 1, 4, &got).actual, 0u);
    const Status s = h.status();
    EXPECT_EQ(s.code, 0xFF);
    EXPECT_NE(s.text.find("without request"), std::string::npos);
}

TEST(VcamReset, ImagerResetRestoresDefaultsAndCountsPerTarget) {
    Host h;
    // 0x82 is moved off its power-on value of 0x17 first; otherwise the check after the reset
    // would pass even if the reset did nothing.
    h.command(0xC2, 0, reg_block(1, 0x82, {0x05}));
    ASSERT_EQ(h.command(0xC0, 0, le32(1)).code, 0x00);
    uint32_t v = 0;
    ASSERT_TRUE(h.cam->get_reg(1, 0x82, &v));
    EXPECT_EQ(v, 0x17u);
    EXPECT_EQ(h.cam->reset_count(1), 1u);
    EXPECT_EQ(h.cam->take_bus_event().kind, vcam::BusEvent::Kind::None);

    // Target 8 is sent twice to show that counts add up per target. None of these targets, nor the
    // imager above, makes the camera leave the bus.
    for (uint32_t t : {2u, 4u, 8u, 8u}) EXPECT_EQ(h.command(0xC0, 0, le32(t)).code, 0x00);
    EXPECT_EQ(h.cam->reset_count(8), 2u);
    EXPECT_EQ(h.cam->reset_count(0), 0u);
    EXPECT_EQ(h.cam->take_bus_event().kind, vcam::BusEvent::Kind::None);
}

TEST(VcamReset, SystemAndUsbResetsReenumerateAfterTheStatusCanBeRead) {
    for (uint32_t target : {0u, 3u}) {
        SCOPED_TRACE(target);
        Host h;
        ASSERT_EQ(h.command(0xC0, 0, le32(target)).code, 0x00);
        // Taking the event also clears it, which is why the second call below must return None.
        const vcam::BusEvent e = h.cam->take_bus_event();
        EXPECT_EQ(e.kind, vcam::BusEvent::Kind::Reenumerate);
        // The delay before detaching leaves the host time for the status query that follows the
        // command; without it the host could not learn whether the reset was accepted.
        EXPECT_GE(e.detach_after, 50ms);
        EXPECT_GE(e.absent_for, 300ms);
        EXPECT_LE(e.absent_for, 1000ms);
        EXPECT_EQ(h.cam->take_bus_event().kind, vcam::BusEvent::Kind::None);
        EXPECT_EQ(h.cam->reset_count(target), 1u);
    }
}

TEST(VcamReset, BadTargetsAndPayloadsFail) {
    Host h;
    Status s = h.command(0xC0, 0, le32(9));
    EXPECT_EQ(s.code, 0xFF);
    EXPECT_NE(s.text.find("out of range"), std::string::npos);
    // One byte instead of four. Read as a number it would name target 1, so the count of target 1
    // shows whether it was acted on.
    s = h.command(0xC0, 0, Bytes{1});
    EXPECT_EQ(s.code, 0xFF);
    EXPECT_EQ(h.cam->reset_count(1), 0u);
}

TEST(VcamReset, EveryResetStopsTheStream) {
    for (uint32_t target : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(target);
        Host h;
        h.command(0xC2, 4, le32(0));
        // Without a running capture the check after the reset would prove nothing.
        ASSERT_TRUE(h.cam->is_streaming());
        h.command(0xC0, 0, le32(target));
        EXPECT_FALSE(h.cam->is_streaming());
    }
}

TEST(VcamCapture, StartAndStopCommands) {
    Host h;
    EXPECT_FALSE(h.cam->is_streaming());
    ASSERT_EQ(h.command(0xC2, 4, le32(0)).code, 0x00);
    EXPECT_TRUE(h.cam->is_streaming());
    // The stop command needs the payload byte 0xC2. With 0x00, as tried below, it fails and the
    // capture goes on.
    ASSERT_EQ(h.command(0xC2, 5, {0xC2}).code, 0x00);
    EXPECT_FALSE(h.cam->is_streaming());

    h.command(0xC2, 4, le32(0));
    Status s = h.command(0xC2, 5, {0x00});
    EXPECT_EQ(s.code, 0xFF);
    EXPECT_TRUE(h.cam->is_streaming());
    s = h.command(0xC2, 4, Bytes{0, 0});
    EXPECT_EQ(s.code, 0xFF);
}

TEST(VcamRequests, UnknownOnesFailWithText) {
    struct Case {
        const char *name;
        uint8_t type, request;
        uint16_t value;
        vcam::CtrlOutcome outcome;
    };
    // A write the camera does not know completes on the bus and fails only in the status, whereas
    // an unknown read and a vendor-type request (0x40) stall. Request 0xB0 sent as a write is not
    // a status query, so it is recorded and echoed like any other unknown command.
    const Case cases[] = {
        {"unknown group", 0x22, 0xC4, 0, vcam::CtrlOutcome::Ok},
        {"unknown sub-command", 0x22, 0xC2, 9, vcam::CtrlOutcome::Ok},
        {"unknown read", 0xA2, 0xC0, 3, vcam::CtrlOutcome::Stall},
        {"status as a write", 0x22, 0xB0, 0, vcam::CtrlOutcome::Ok},
        {"vendor request type", 0x40, 0xC0, 3, vcam::CtrlOutcome::Stall},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        Bytes data(4, 0);
        EXPECT_EQ(h.transfer(c.type, c.request, c.value, data, data.size()).outcome, c.outcome);
        const Status s = h.status();
        EXPECT_EQ(s.code, 0xFF);
        EXPECT_EQ(s.request, c.request);
        EXPECT_EQ(s.value, c.value);
        EXPECT_FALSE(s.text.empty());
        EXPECT_EQ(h.cam->cmd_count(YVTOF_VCAM_CMD_UNKNOWN), 1u);
    }
}

TEST(VcamRequests, BinaryDataTransferFailsForNow) {
    Host h;
    const Status s = h.command(0xCC, 1, Bytes(16, 0));
    EXPECT_EQ(s.code, 0xFF);
    EXPECT_EQ(s.request, 0xCC);
    EXPECT_EQ(s.value, 1);
    EXPECT_FALSE(s.text.empty());
    // The command is recognised and counted under its own kind even though it fails, so it does
    // not appear among the unknown ones.
    EXPECT_EQ(h.cam->cmd_count(YVTOF_VCAM_CMD_BIN), 1u);
}

TEST(VcamRequests, NonZeroIndexAndShortDataStageFail) {
    Host h;
    Bytes data = le32(1);
    // The payload is a valid reset of target 1 and the last argument is wIndex, so the index alone
    // makes this fail.
    h.transfer(0x22, 0xC0, 0, data, 4, 1);
    Status s = h.status();
    EXPECT_EQ(s.code, 0xFF);
    EXPECT_NE(s.text.find("wIndex"), std::string::npos);
    // wLength says 4, the data stage carries 2: the camera never reads past it.
    Bytes two(2, 0);
    h.transfer(0x22, 0xC0, 0, two, 4);
    s = h.status();
    EXPECT_EQ(s.code, 0xFF);
    // Target 1 would have been reset by the first transfer, target 0 by the second if its two zero
    // bytes were taken as a full number. Neither may happen.
    EXPECT_EQ(h.cam->reset_count(0) + h.cam->reset_count(1), 0u);
}

TEST(VcamRequests, TransfersWithoutABufferMoveNothing) {
    Host h;
    // A get request must stand, or the read phase below would move nothing for want of a request
    // rather than for want of a buffer.
    h.command(0xC0, 4, param_ids({PARAM_INFO_PRODUCT}));
    // Each row is a raw USB setup packet: request type, request, then value, index and length as
    // 16-bit words, low byte first. Bytes 6 and 7 are thus wLength.
    const uint8_t setups[][8] = {
        {0xA2, 0xB0, 0, 0, 0, 0, 63, 0},  // status
        {0xA2, 0xC0, 4, 0, 0, 0, 20, 0},  // parameter read phase
        {0x22, 0xC0, 0, 0, 0, 0, 4, 0},   // reset: wLength 4, no data
    };
    for (const auto &setup : setups) {
        const vcam::CtrlResult r = h.cam->control(setup, nullptr, 64, h.now);
        EXPECT_EQ(r.actual, 0u);
    }
    EXPECT_EQ(h.cam->reset_count(0), 0u);
    // A capture is running, so the bulk request has data waiting and only the missing buffer can
    // make it return 0.
    h.command(0xC2, 4, le32(0));
    EXPECT_EQ(h.cam->bulk_in(nullptr, 4096, h.now).actual, 0u);
}

TEST(VcamRequests, CountsEveryKindAndKeepsTheLastPayload) {
    Host h;
    h.command(0xC2, 0, reg_block(2, 0, {1}));
    h.command(0xC2, 0, reg_block(2, 5, {2, 3}));
    h.command(0xC0, 4, param_ids({PARAM_INFO_PRODUCT}));
    Bytes got;
    h.in(0xC0, 4, 20, &got);
    h.command(0xC2, 4, le32(5));
    h.command(0xC2, 5, {0xC2});

    EXPECT_EQ(h.cam->cmd_count(YVTOF_VCAM_CMD_REG_WRITE), 2u);
    EXPECT_EQ(h.cam->cmd_count(YVTOF_VCAM_CMD_PARAM_GET_WRITE), 1u);
    EXPECT_EQ(h.cam->cmd_count(YVTOF_VCAM_CMD_PARAM_GET_READ), 1u);
    EXPECT_EQ(h.cam->cmd_count(YVTOF_VCAM_CMD_CAP_START), 1u);
    EXPECT_EQ(h.cam->cmd_count(YVTOF_VCAM_CMD_CAP_STOP), 1u);
    // Each of the five commands above is followed by one status query inside command(); the plain
    // read with in() adds none.
    EXPECT_EQ(h.cam->cmd_count(YVTOF_VCAM_CMD_STATUS), 5u);
    EXPECT_EQ(h.cam->cmd_count(YVTOF_VCAM_CMD_RESET), 0u);

    const Bytes second = reg_block(2, 5, {2, 3});
    uint8_t buf[64];
    // The second write is 7 + 2 * 4 = 15 bytes and the first was 11, so the length alone tells
    // which of them was kept.
    ASSERT_EQ(h.cam->last_payload(YVTOF_VCAM_CMD_REG_WRITE, buf, sizeof buf),
              static_cast<int>(second.size()));
    EXPECT_EQ(Bytes(buf, buf + second.size()), second);
    // A small buffer gets the head; the result is still the full length.
    EXPECT_EQ(h.cam->last_payload(YVTOF_VCAM_CMD_PARAM_GET_READ, buf, 2), 20);
    // For a read the payload kept is what the camera answered, which is why the record's
    // identifier comes first.
    EXPECT_EQ(buf[0], PARAM_INFO_PRODUCT);
    ASSERT_EQ(h.cam->last_payload(YVTOF_VCAM_CMD_CAP_START, buf, sizeof buf), 4);
    EXPECT_EQ(yv_get_le32(buf), 5u);
    // A kind that never occurred has an empty payload and returns 0, not an error.
    EXPECT_EQ(h.cam->last_payload(YVTOF_VCAM_CMD_RESET, buf, sizeof buf), 0);
}

}  // namespace
}  // namespace vcam_test
