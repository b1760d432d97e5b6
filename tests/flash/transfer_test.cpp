// Flash write and read over the binary data commands, against the virtual camera's store.
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "flash_fixture.h"

namespace {

// Sends image files to the virtual camera and reads them back, then compares the call's result
// with what the camera itself holds and counted. A write passes through a version check, an erase
// and numbered chunks; a read fetches payloads and puts them in a file. Faults are injected
// through the camera's handle, so the same public calls run in good and bad cases. The concurrency
// tests start a write on a second thread and use the device from others while the erase runs. The
// image files are made in the current folder under fixed names, so a test that expects a file to
// be absent removes it first.
TEST(FlashCrc, Xmodem) {
    // 0x31C3 for the nine digits is the usual check value of CRC-16/XMODEM.
    struct Case {
        std::string data;
        uint16_t crc;
    } cases[] = {{"abc", 0x9DD6}, {"123456789", 0x31C3}, {"", 0x0000}, {"A", 0x58E5}};
    for (const auto &c : cases) {
        EXPECT_EQ(al_data_calc_crc(reinterpret_cast<const uint8_t *>(c.data.data()),
                                   uint16_t(c.data.size())),
                  c.crc)
            << c.data;
    }
}

// The expected count is the size divided by 1018, rounded up: 1018 bytes fill one chunk, 1019
// leave one byte for a second, and 5000 make four full chunks and one of 928.
TEST_F(FlashTest, WriteSplitsIntoChunksOf1018) {
    start();
    struct Case {
        size_t size;
        uint32_t chunks;
    } cases[] = {{1018, 1}, {1019, 2}, {1, 1}, {2036, 2}, {5000, 5}};
    // All cases write type 9 on the same camera, and a version that is not above the stored one is
    // refused, so it rises with each case.
    uint16_t version = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const auto img = pattern_bytes(c.size, uint32_t(c.size));
        write_file("img.bin", img);
        // The camera's counters run on through the loop, so each case compares the difference and
        // not the total.
        const auto before = stats();
        ASSERT_EQ(yvtof_data_download(dev_, "img.bin", 9, version, 0), 1);
        const auto after = stats();
        EXPECT_EQ(after.chunks_taken - before.chunks_taken, c.chunks);
        EXPECT_EQ(after.chunks_rejected, before.chunks_rejected);
        uint16_t v = 0;
        EXPECT_EQ(stored(9, &v), img);
        EXPECT_EQ(v, version);
        ++version;
    }
    EXPECT_TRUE(log_.has("INF", "[yvtof_bin_data_write] Data transfer finished."));
}

// Payloads are counted like the chunks of a write, but in steps of 450: 901 bytes need two full
// payloads and one of a single byte. An image of 0 bytes needs no payload and is still a
// successful read.
TEST_F(FlashTest, ReadUsesPayloadsOf450) {
    start();
    struct Case {
        size_t size;
        uint32_t reads;
    } cases[] = {{900, 2}, {901, 3}, {450, 1}, {1, 1}, {0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const auto img = pattern_bytes(c.size, 7);
        ASSERT_EQ(yvtof_vcam_flash_set(cam_, 4, 3, img.data(), img.size()), 1);
        const auto before = stats();
        ASSERT_EQ(yvtof_data_upload(dev_, 4, "out.bin"), 1);
        EXPECT_EQ(stats().payload_reads - before.payload_reads, c.reads);
        std::vector<uint8_t> got;
        // The last case follows one that left a single byte in out.bin, so an empty result shows
        // that the file was replaced even though no payload came.
        ASSERT_TRUE(read_file("out.bin", &got));
        EXPECT_EQ(got, img);
    }
}

// Covers both sides of the rule with version 7 stored: 7 is refused as equal and 6 as older. The
// two images have different seeds, so an overwritten store would show in the final comparison.
TEST_F(FlashTest, NotNewerVersionIsRefusedBeforeTheAnnouncement) {
    start();
    const auto old_img = pattern_bytes(3000, 1);
    ASSERT_EQ(yvtof_vcam_flash_set(cam_, 2, 7, old_img.data(), old_img.size()), 1);
    write_file("img.bin", pattern_bytes(3000, 2));
    for (uint32_t version : {7u, 6u}) {
        SCOPED_TRACE(version);
        log_.clear();
        // Taken inside the loop, because the count goes on from the first refused version to the
        // second.
        const uint32_t bin = yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_BIN);
        EXPECT_EQ(yvtof_firmware_upgrade(dev_, 2, version, "img.bin"), -1);
        // Only the data-information exchange (write and read phase) reached the camera.
        EXPECT_EQ(yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_BIN) - bin, 2u);
        EXPECT_TRUE(log_.has("ERR", "Wrong version(Target:7,Now:" + std::to_string(version) + ")"));
    }
    uint16_t v = 0;
    EXPECT_EQ(stored(2, &v), old_img);
    EXPECT_EQ(v, 7);
}

// Type 12 is never stored on this camera. A none.bin left by an earlier run would look like a file
// made by this call, so it is removed first.
TEST_F(FlashTest, NoStoredImageRefusesTheReadBeforeAnyFile) {
    start();
    ::unlink("none.bin");
    EXPECT_EQ(yvtof_data_upload(dev_, 12, "none.bin"), -1);
    EXPECT_TRUE(log_.has("ERR", "[yvtof_bin_data_read] No valid data to read, please check"));
    EXPECT_FALSE(file_exists("none.bin"));
    EXPECT_EQ(stats().payload_reads, 0u);
}

// With a null path the image goes to calib.bin in the current folder, whatever its type; here it
// is type 6.
TEST_F(FlashTest, UploadWithoutPathWritesCalibBin) {
    start();
    const auto img = pattern_bytes(777, 3);
    ASSERT_EQ(yvtof_vcam_flash_set(cam_, 6, 1, img.data(), img.size()), 1);
    ::unlink("calib.bin");
    ASSERT_EQ(yvtof_data_upload(dev_, 6, nullptr), 1);
    std::vector<uint8_t> got;
    ASSERT_TRUE(read_file("calib.bin", &got));
    EXPECT_EQ(got, img);
}

// A restarting firmware write of 1 MiB: the camera resets and re-enumerates, the call takes
// the device up again, and the image reads back byte for byte with a steady progress.
TEST_F(FlashTest, FirmwareOfOneMegabyteRoundTrips) {
    start();
    const auto img = pattern_bytes(1 << 20, 42);
    write_file("fw.bin", img);
    // Collects every (done, total) pair. The callback is a plain function without captures, so
    // this object reaches it through the user pointer and must live until the last transfer of the
    // test ends.
    struct Progress {
        std::vector<std::pair<uint64_t, uint64_t>> calls;
    } progress;
    ASSERT_EQ(yvtof_data_set_progress_callback(
                  dev_,
                  [](yvtof_dev_t *, uint64_t done, uint64_t total, void *user) {
                      static_cast<Progress *>(user)->calls.emplace_back(done, total);
                  },
                  &progress),
              1);
    const uint8_t addr_before = yvtof_vcam_address(cam_);
    ASSERT_EQ(yvtof_firmware_upgrade(dev_, 0, 0x0103, "fw.bin"), 1);
    EXPECT_EQ(yvtof_vcam_reset_count(cam_, DEV_RST_SYS), 1u);
    EXPECT_NE(yvtof_vcam_address(cam_), addr_before);  // it re-enumerated
    EXPECT_TRUE(log_.has("WRN", "* Wait board to reset..."));
    EXPECT_TRUE(log_.has("WRN", "!!! DO NOT RESET or POWER OFF the board until return !!!!"));

    ASSERT_FALSE(progress.calls.empty());
    // The first call comes with nothing done yet, which is the extra 1 in the count below.
    EXPECT_EQ(progress.calls.front(), std::make_pair(uint64_t(0), uint64_t(img.size())));
    EXPECT_EQ(progress.calls.back(), std::make_pair(uint64_t(img.size()), uint64_t(img.size())));
    for (size_t i = 1; i < progress.calls.size(); ++i)
        ASSERT_GT(progress.calls[i].first, progress.calls[i - 1].first) << i;
    // One call per chunk after the opening one: 1048576 bytes are 1030 full chunks and one of 36
    // bytes, so 1031 chunks and 1032 calls.
    EXPECT_EQ(progress.calls.size(), 1 + (img.size() + 1017) / 1018);

    // The callback stays registered across the camera's restart and reports reads as well, so the
    // pairs of the write are dropped before the read adds its own.
    progress.calls.clear();
    ASSERT_EQ(yvtof_data_upload(dev_, 0, "fw_back.bin"), 1);
    std::vector<uint8_t> back;
    ASSERT_TRUE(read_file("fw_back.bin", &back));
    EXPECT_TRUE(back == img);
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.back().first, img.size());
    yvtof_data_info_t info{};
    // Asked after the restart, so the version and size come from the camera as it came back.
    ASSERT_EQ(yvtof_data_get_info(dev_, 0, &info), 1);
    EXPECT_EQ(info.version, 0x0103u);
    EXPECT_EQ(info.size, img.size());
}

// The faults of a write: each ends with -1 and its message, the stored image untouched and,
// for a restarting type, no reset.
TEST_F(FlashTest, WriteFaults) {
    // The image of 4000 bytes has four chunks, 0 to 3, so the faults at index 1 and 2 strike in
    // the middle of the transfer. For the wrong acknowledgement, argument 0 hits the one that
    // follows the erase instead of one that follows a chunk.
    start();
    struct Case {
        const char *name;
        yvtof_vcam_fault_t fault;
        int arg;
        const char *tag;
        const char *message;
    } cases[] = {
        {"camera repeats the chunk's index", YVTOF_VCAM_FAULT_FLASH_CORRUPT_CHUNK, 1, "INF",
         "[yvtof_bin_data_write] Data transfer failed A.indx1, 1"},
        {"ack names a chunk further on", YVTOF_VCAM_FAULT_FLASH_WRONG_ACK_INDEX, 2, "INF",
         "[yvtof_bin_data_write] Data transfer failed B."},
        {"ack after the erase is not ready", YVTOF_VCAM_FAULT_FLASH_WRONG_ACK_INDEX, 0, "ERR",
         "unexpected ack after erase: next=1, status=1"},
        {"erase never ends", YVTOF_VCAM_FAULT_FLASH_ERASE_FOREVER, 0, "ERR",
         "flash erase did not end within 2000 ms"},
        {"camera fails a command", YVTOF_VCAM_FAULT_CMD_FAIL, 0, "ERR", "command failed"},
    };
    const auto img = pattern_bytes(4000, 5);
    write_file("img.bin", img);
    const auto old_img = pattern_bytes(100, 6);
    ASSERT_EQ(yvtof_vcam_flash_set(cam_, 1, 1, old_img.data(), old_img.size()), 1);
    // The versions run from 2 to 6 while the stored image stays at 1. A failed write therefore
    // never makes the next case fail on the version check before its fault is reached.
    uint16_t version = 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The closing message "data upgrade failed!" is the same in every case, so an old one must
        // not satisfy the next check.
        log_.clear();
        if (c.fault == YVTOF_VCAM_FAULT_FLASH_ERASE_FOREVER) {
            // The camera's fault lasts; a camera of its own keeps the other cases clean.
            yvtof_dev_close(dev_);
            yvtof_vcam_unplug(cam_);
            // Replaces cam_ and dev_ for this case and those after it. The new camera's store does
            // not hold the old image, which has to be put there again.
            start();
            ASSERT_EQ(yvtof_vcam_flash_set(cam_, 1, 1, old_img.data(), old_img.size()), 1);
        }
        ASSERT_EQ(yvtof_vcam_inject(cam_, c.fault, c.arg, nullptr), 1);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(yvtof_firmware_upgrade(dev_, 1, version++, "img.bin"), -1);
        // Bounds the failing call as well as its result: the endless erase gives up after the
        // fixture's 2000 ms.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        EXPECT_TRUE(log_.has(c.tag, c.message)) << log_.text();
        EXPECT_TRUE(log_.has("ERR", "[yvtof_bin_data_write] data upgrade failed!"));
        EXPECT_EQ(stored(1), old_img);
        EXPECT_EQ(yvtof_vcam_reset_count(cam_, DEV_RST_SYS), 0u);
    }
}

// Both files are rejected before the camera is asked anything: the count of binary commands stays
// 0, where even a refused version costs two.
TEST_F(FlashTest, UnreadableOrEmptyFileIsRefused) {
    start();
    write_file("empty.bin", {});
    EXPECT_EQ(yvtof_data_download(dev_, "empty.bin", 9, 1, 0), -1);
    EXPECT_TRUE(log_.has("ERR", "[yvtof_bin_data_write] data upgrade failed!"));
    EXPECT_EQ(yvtof_data_download(dev_, "does-not-exist.bin", 9, 1, 0), -1);
    EXPECT_TRUE(log_.has("INF", "[yvtof_bin_data_write] File open failed"));
    EXPECT_EQ(yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_BIN), 0u);
}

// A read that fails part-way leaves the earlier file as it was and no half file.
TEST_F(FlashTest, FailedReadLeavesNoHalfFile) {
    // The image of 2000 bytes takes five payloads, and the earlier file holds only three bytes, so
    // even one payload written straight into keep.bin would show.
    start();
    const auto img = pattern_bytes(2000, 8);
    ASSERT_EQ(yvtof_vcam_flash_set(cam_, 3, 1, img.data(), img.size()), 1);
    const std::vector<uint8_t> earlier{1, 2, 3};
    write_file("keep.bin", earlier);
    ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_FLASH_CORRUPT_PAYLOAD, 0, nullptr), 1);
    EXPECT_EQ(yvtof_data_upload(dev_, 3, "keep.bin"), -1);
    EXPECT_TRUE(log_.has("ERR", "payload: flash read check failed"));
    EXPECT_TRUE(log_.has("ERR", "[al_get_data_payload] read phase failed"));
    std::vector<uint8_t> got;
    ASSERT_TRUE(read_file("keep.bin", &got));
    EXPECT_EQ(got, earlier);
    // Nothing of the attempt is left in the folder.
    for (const auto &e : std::filesystem::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find(".yvtof-part"), std::string::npos) << e.path();
}

// A read into a link writes the file the link leads to (the link stays); a folder at the path
// is refused with its reason and left as it was.
TEST_F(FlashTest, ReadWritesThroughALinkAndRefusesAFolder) {
    start();
    const auto img = pattern_bytes(1000, 9);
    ASSERT_EQ(yvtof_vcam_flash_set(cam_, 3, 1, img.data(), img.size()), 1);
    // Clears what an interrupted run left behind; create_symlink throws if the link already
    // exists.
    std::filesystem::remove_all("through");
    std::filesystem::create_directories("through/folder");
    write_file("through/target.bin", {1, 2, 3});
    // The link's target is relative to the link's own folder, so it leads to through/target.bin
    // and not to a target.bin in the current folder.
    std::filesystem::create_symlink("target.bin", "through/link.bin");
    ASSERT_EQ(yvtof_data_upload(dev_, 3, "through/link.bin"), 1);
    EXPECT_TRUE(std::filesystem::is_symlink("through/link.bin"));
    std::vector<uint8_t> got;
    ASSERT_TRUE(read_file("through/target.bin", &got));
    EXPECT_EQ(got, img);

    EXPECT_EQ(yvtof_data_upload(dev_, 3, "through/folder"), -1);
    EXPECT_TRUE(log_.has("ERR",
                         "[yvtof_bin_data_read] File open failed: through/folder is a "
                         "directory, not written"));
    // Also shows that no partial file was left inside the folder.
    EXPECT_TRUE(std::filesystem::is_empty("through/folder"));
    std::filesystem::remove_all("through");
}

TEST_F(FlashTest, CallsOnADeviceThatIsNotOpen) {
    // The camera is plugged in but start() is not used, so dev_ stays null. The record comes from
    // the device list and was never opened.
    cam_ = plug("YV-T0-320,fps=0");
    yvtof_dev_t listed[2];
    ASSERT_EQ(yvtof_dev_list(listed, 2), 1);
    // The image exists, so a refused write cannot be put down to a missing file.
    write_file("img.bin", pattern_bytes(10, 1));
    EXPECT_EQ(yvtof_data_upload(&listed[0], 1, "x.bin"), -1);
    EXPECT_TRUE(log_.has("DBG", "[yvtof_data_upload] Wrong params"));
    EXPECT_EQ(yvtof_data_download(&listed[0], "img.bin", 1, 1, 0), -1);
    EXPECT_TRUE(log_.has("DBG", "[yvtof_data_download] Wrong params"));
    EXPECT_EQ(yvtof_firmware_upgrade(nullptr, 1, 1, "img.bin"), -1);
    EXPECT_TRUE(log_.has("DBG", "[yvtof_firmware_upgrade] Wrong params"));
    EXPECT_EQ(yvtof_ll_firmware_upgrade(nullptr, 1, 1, "img.bin"), -1);
    EXPECT_EQ(yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_BIN), 0u);
}

// Enters below the device calls, with the link taken from the open device's handle, and must leave
// the same bytes in the store.
TEST_F(FlashTest, LinkLevelUpgrade) {
    start();
    const auto img = pattern_bytes(3000, 9);
    write_file("img.bin", img);
    EXPECT_EQ(yvtof_ll_firmware_upgrade(&dev_->h_dev->ll, 7, 1, "img.bin"), 1);
    EXPECT_EQ(stored(7), img);
}

// One transfer at a time; meanwhile other commands of other threads wait and never land
// between the transfer's exchanges.
TEST_F(FlashTest, SecondTransferIsRefusedAndNothingInterleaves) {
    start();
    // The erase is stretched to 600 ms so that the two refused calls fall inside the running
    // write.
    yvtof_vcam_set_erase_ms(cam_, 600);
    const auto img = pattern_bytes(30000, 10);
    write_file("img.bin", img);
    // Starts at 0, which is neither success (1) nor failure (-1), so a result that was never set
    // would show.
    std::atomic<int> result{0};
    std::thread writer([&] { result = yvtof_data_download(dev_, "img.bin", 8, 1, 0); });
    // Wait until the write is in its erase.
    while (yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_BIN) < 8)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> stop{false};
    std::atomic<int> param_ok{0}, param_fail{0};
    // Keeps asking for a parameter until the write has been joined, so its requests compete with
    // the erase and with the chunks that follow.
    std::thread other([&] {
        while (!stop) {
            yvtof_param_item_t item{};
            item.param_id = PARAM_INTG_TIME;
            (yvtof_param_batch_get(dev_, &item, 1) ? param_ok : param_fail)++;
        }
    });
    // Version 2 is above the version being written, so only the running transfer can be the reason
    // for the refusal.
    EXPECT_EQ(yvtof_data_download(dev_, "img.bin", 8, 2, 0), -1);
    EXPECT_EQ(yvtof_data_upload(dev_, 8, "x.bin"), -1);
    EXPECT_TRUE(log_.has("ERR", "[yvtof_bin_data_write] another data transfer is running"));
    EXPECT_TRUE(log_.has("ERR", "[yvtof_bin_data_read] another data transfer is running"));
    // The writer is joined before stop is set; the other way round, the later chunks would run
    // without competition.
    writer.join();
    stop = true;
    other.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(stored(8), img);
    EXPECT_EQ(stats().interleaved, 0u);
    // Without at least one parameter request that succeeded, the zero count of interleaved
    // commands would prove nothing.
    EXPECT_GT(param_ok.load(), 0);
    EXPECT_EQ(param_fail.load(), 0);
    // The link is free again.
    EXPECT_EQ(yvtof_data_upload(dev_, 8, "back.bin"), 1);
}

// The camera's other users go between two polls of an erase instead of waiting for its end;
// the transfer itself is not disturbed.
TEST_F(FlashTest, OtherCommandsGoBetweenTheErasePolls) {
    start();
    // Long enough to tell a short wait from a wait for the end, yet below the fixture's erase
    // limit of 2000 ms, so the write itself still succeeds.
    yvtof_vcam_set_erase_ms(cam_, 1500);
    const auto img = pattern_bytes(5000, 12);
    write_file("img.bin", img);
    std::atomic<int> result{0};
    std::thread writer([&] { result = yvtof_data_download(dev_, "img.bin", 8, 1, 0); });
    while (yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_BIN) < 8)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Registers and parameters are separate requests, so each is timed on its own while the writer
    // thread is in its erase.
    struct Call {
        const char *what;
        std::function<int()> call;
    } calls[] = {
        {"register read",
         [&] {
             uint32_t v[4] = {};
             return yvtof_reg_batch_read(dev_, 2, 0x40, v, 4);
         }},
        {"parameter get",
         [&] {
             yvtof_param_item_t item{};
             item.param_id = PARAM_INTG_TIME;
             return yvtof_param_batch_get(dev_, &item, 1);
         }},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.what);
        int ok = 0;
        const auto t0 = std::chrono::steady_clock::now();
        ok = c.call();
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(ok, 1);
        // One erase poll at most, not the rest of a 1.5 s erase.
        EXPECT_LT(took, std::chrono::milliseconds(500));
    }
    writer.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(stored(8), img);
    EXPECT_EQ(stats().interleaved, 0u);
}

// Without the camera's description of its image nothing is read or written: no file (an
// earlier one stays), no image sent.
TEST_F(FlashTest, NoDescriptionOfTheStoredImageMeansNothingMoves) {
    start();
    const auto img = pattern_bytes(900, 13);
    ASSERT_EQ(yvtof_vcam_flash_set(cam_, 3, 1, img.data(), img.size()), 1);
    const std::vector<uint8_t> earlier{4, 5, 6};
    write_file("kept.bin", earlier);
    write_file("img.bin", img);
    // A new.bin from an earlier run would make the checks for an absent file fail.
    std::filesystem::remove("new.bin");

    ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_CMD_FAIL, 0, nullptr), 1);
    EXPECT_EQ(yvtof_data_upload(dev_, 3, "new.bin"), -1);
    EXPECT_TRUE(log_.has("ERR",
                         "[yvtof_bin_data_read] the camera does not describe its stored "
                         "image"));
    EXPECT_FALSE(file_exists("new.bin"));

    // The download gets an injected failure of its own, separate from the one the read met.
    ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_CMD_FAIL, 0, nullptr), 1);
    const uint32_t bin_before = yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_BIN);
    EXPECT_EQ(yvtof_data_download(dev_, "img.bin", 9, 1, 0), -1);
    EXPECT_TRUE(log_.has("ERR",
                         "[yvtof_bin_data_write] the camera does not describe its "
                         "stored image"));
    // A description that arrives takes two commands, a write and a read phase. Here the first one
    // fails and nothing follows it.
    EXPECT_EQ(yvtof_vcam_cmd_count(cam_, YVTOF_VCAM_CMD_BIN), bin_before + 1);  // the info only
    EXPECT_TRUE(stored(9).empty());

    // The camera gone: the same.
    yvtof_vcam_unplug(cam_);
    cam_ = nullptr;
    // kept.bin already exists and new.bin does not: with the camera gone, the first must keep its
    // bytes and the second must not appear.
    EXPECT_EQ(yvtof_data_upload(dev_, 3, "kept.bin"), -1);
    std::vector<uint8_t> got;
    ASSERT_TRUE(read_file("kept.bin", &got));
    EXPECT_EQ(got, earlier);
    EXPECT_EQ(yvtof_data_upload(dev_, 3, "new.bin"), -1);
    EXPECT_FALSE(file_exists("new.bin"));
}

TEST_F(FlashTest, UnplugMidWriteFailsWithoutHanging) {
    start();
    write_file("img.bin", pattern_bytes(20000, 11));
    // The image has 20 chunks and the camera disappears after three. The fault leaves cam_ usable,
    // so stats() can still tell how many chunks were taken.
    ASSERT_EQ(yvtof_vcam_inject(cam_, YVTOF_VCAM_FAULT_FLASH_UNPLUG_AFTER_CHUNKS, 3, nullptr), 1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(yvtof_firmware_upgrade(dev_, 0, 5, "img.bin"), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(log_.has("ERR", "[yvtof_bin_data_write] data upgrade failed!"));
    EXPECT_EQ(stats().chunks_taken, 3u);
    const auto t1 = std::chrono::steady_clock::now();
    // Closing must also return in time when the camera is gone, and it clears the handle in the
    // record.
    yvtof_dev_close(dev_);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(5));
    EXPECT_EQ(dev_->h_dev, nullptr);
}

// The only real post-write wait of the tests: a type-2 image waits 7 s.
TEST_F(FlashTest, TypeTwoWaitsSevenSeconds) {
    start();
    // Replaces the fixture's short waits with the default values of the type, for this test only;
    // TearDown restores the saved ones.
    yvtof_bin_set_waits(yvtof_bin_waits_t{});
    write_file("img.bin", pattern_bytes(100, 12));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(yvtof_data_download(dev_, "img.bin", 2, 1, 0), 1);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(7000));
    // The upper bound leaves two seconds for the transfer itself and catches a wait that is taken
    // twice.
    EXPECT_LT(took, std::chrono::milliseconds(9000));
    EXPECT_EQ(yvtof_vcam_reset_count(cam_, DEV_RST_SYS), 0u);
}

// The store survives the camera: what one camera wrote, the next one in the folder reads.
TEST_F(FlashTest, StoreInAFolderPersists) {
    const std::string dir = "flashdir";
    std::filesystem::remove_all(dir);
    // The fw entry puts an image of type 1, version 0x0102 and 1500 bytes in the store, as the
    // next checks read back.
    start("YV-T0-320,fps=0,flash=" + dir + ",fw=1:0x0102:1500");
    yvtof_data_info_t info{};
    ASSERT_EQ(yvtof_data_get_info(dev_, 1, &info), 1);
    EXPECT_EQ(info.version, 0x0102u);
    EXPECT_EQ(info.size, 1500u);
    // Asking about a type without an image succeeds too; the size 0xFFFFFFFF is what tells that
    // nothing is stored.
    ASSERT_EQ(yvtof_data_get_info(dev_, 5, &info), 1);
    EXPECT_EQ(info.size, 0xFFFFFFFFu);

    const auto img = pattern_bytes(2500, 13);
    write_file("img.bin", img);
    ASSERT_EQ(yvtof_data_download(dev_, "img.bin", 5, 9, 0), 1);
    // The file name carries the type and the version, here 5 and 9.
    EXPECT_TRUE(file_exists(dir + "/flash_5_v9.bin"));
    yvtof_dev_close(dev_);
    yvtof_vcam_unplug(cam_);

    // This camera gets the folder but no fw entry, so the image it returns can only come from the
    // folder.
    start("YV-T0-320,fps=0,flash=" + dir);
    ASSERT_EQ(yvtof_data_upload(dev_, 5, "back.bin"), 1);
    std::vector<uint8_t> back;
    ASSERT_TRUE(read_file("back.bin", &back));
    EXPECT_EQ(back, img);
}

}  // namespace
