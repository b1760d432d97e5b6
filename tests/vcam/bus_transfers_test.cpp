// Asynchronous transfers on the virtual bus: where and when they complete, time-outs,
// cancellation, transfer flags, the completion flag and interruption of event handling,
// fields kept as the caller set them, several contexts, bulk and halt behaviour.
#include "vcam_host.h"

namespace vcamtest {
namespace {

// Fixture with one opened camera on bus 1, port 1, and no event thread. Each test decides who
// handles events: the test thread through pump(), or a thread started with host.start_events().
// Which one it picks determines the thread that runs the callbacks.
class Transfers : public BusTest {
  protected:
    void SetUp() override {
        cam = plug("YV-T0-320,bus=1,port=1,fps=0,chunk=4000");
        // A fatal failure here makes GoogleTest skip the test body but still run TearDown, so
        // TearDown has to cope with a host that did not open.
        ASSERT_TRUE(host.open(1, 1));
    }
    // The event thread has to end before the handle and context it works on are closed, and the
    // host goes before the base class tears down the bus.
    void TearDown() override {
        host.stop_events();
        host.close();
        BusTest::TearDown();
    }
    // Handles events on the test thread until d is done or the limit passes.
    bool pump(Done &d, std::chrono::milliseconds limit = 3000ms) {
        const auto end = SteadyClock::now() + limit;
        while (!d.is_done() && SteadyClock::now() < end) {
            // Each round waits at most 50 ms, so the limit is looked at again at least that often
            // while nothing happens; pump can overrun it by about one round. The timeval is set up
            // afresh for each round.
            timeval tv{0, 50000};
            libusb_handle_events_timeout(host.ctx, &tv);
        }
        return d.is_done();
    }
    // Builds a status request that is ready to submit. The caller frees the transfer, and its
    // buffer goes with it; d must live until the completion has been delivered, since the callback
    // writes to it.
    libusb_transfer *status_transfer(Done &d, unsigned timeout_ms = 1000) {
        auto *buf = static_cast<unsigned char *>(calloc(1, 8 + kStatusLen));
        libusb_fill_control_setup(buf, kIn, kReqStatus, 0, 0, kStatusLen);
        libusb_transfer *t = libusb_alloc_transfer(0);
        // The setup packet has to be filled in first: this helper reads wLength from it and sets
        // the transfer length to 8 + wLength.
        libusb_fill_control_transfer(t, host.handle, buf, Done::callback, &d, timeout_ms);
        // libusb releases such a buffer with free(), which is why it comes from calloc and not
        // from new or a vector.
        t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
        return t;
    }
    yvtof_vcam_t *cam = nullptr;
    Host host;
};

TEST_F(Transfers, CompleteOnlyInsideEventHandlingOnItsThread) {
    Done d;
    libusb_transfer *t = status_transfer(d);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    // Gives the camera ample time to answer, so that a completion outside event handling would
    // show up in the next check.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(d.is_done()) << "nothing completes without event handling";
    ASSERT_TRUE(pump(d));
    EXPECT_EQ(d.thread, std::this_thread::get_id());
    EXPECT_EQ(d.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(d.actual, kStatusLen) << "data-stage bytes only";
    EXPECT_EQ(d.calls, 1);
    libusb_free_transfer(t);

    // With an event thread the callback runs there.
    host.start_events();
    // A fresh Done, because the first one already counts as done and would end the wait at once.
    Done e;
    t = status_transfer(e);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    ASSERT_TRUE(e.wait());
    EXPECT_EQ(e.thread, host.events.get_id());
    libusb_free_transfer(t);
}

TEST_F(Transfers, ControlInDataLandsBehindTheSetupPacket) {
    auto *buf = static_cast<unsigned char *>(calloc(1, 8 + kStatusLen + 16));
    libusb_fill_control_setup(buf, kIn, kReqStatus, 0, 0, kStatusLen);
    memset(buf + 8 + kStatusLen, 0x5A, 16);  // beyond wLength: must stay untouched
    libusb_transfer *t = libusb_alloc_transfer(0);
    Done d;
    libusb_fill_control_transfer(t, host.handle, buf, Done::callback, &d, 1000);
    // The fill helper set the length to 8 + wLength; raising it by 16 makes the buffer longer than
    // the request. Submission accepts this, and the reply must still stop at wLength.
    t->length = 8 + kStatusLen + 16;
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    ASSERT_TRUE(pump(d));
    EXPECT_EQ(d.actual, kStatusLen);
    const libusb_control_setup *setup = libusb_control_transfer_get_setup(t);
    EXPECT_EQ(setup->bRequest, kReqStatus) << "the setup packet is kept";
    EXPECT_EQ(setup->wLength, kStatusLen);
    EXPECT_EQ(libusb_control_transfer_get_data(t)[1], 0) << "no command yet";
    for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[8 + kStatusLen + i], 0x5A);
    // FREE_BUFFER is not set here, so the buffer stays with the test and can be inspected after
    // completion.
    free(buf);
    libusb_free_transfer(t);
}

TEST_F(Transfers, SubmissionChecks) {
    libusb_transfer *t = libusb_alloc_transfer(0);
    std::vector<uint8_t> buf(64, 0);
    Done d;
    struct Case {
        const char *what;
        unsigned char type, endpoint;
        int length;
        int expect;
    };
    // wLength 63 needs a transfer of 8 + 63 = 71 bytes. Length 64 in the table is therefore too
    // short although the setup packet fits, and 7 does not even hold the setup packet.
    libusb_fill_control_setup(buf.data(), kIn, kReqStatus, 0, 0, 63);
    const Case cases[] = {
        {"control shorter than its setup packet", LIBUSB_TRANSFER_TYPE_CONTROL, 0, 7,
         LIBUSB_ERROR_INVALID_PARAM},
        {"control shorter than setup + wLength", LIBUSB_TRANSFER_TYPE_CONTROL, 0, 64,
         LIBUSB_ERROR_INVALID_PARAM},
        {"bulk out endpoint the camera lacks", LIBUSB_TRANSFER_TYPE_BULK, 0x01, 64,
         LIBUSB_ERROR_NOT_FOUND},
        {"interrupt endpoint the camera lacks", LIBUSB_TRANSFER_TYPE_INTERRUPT, 0x82, 64,
         LIBUSB_ERROR_NOT_FOUND},
        {"bulk streams need super speed", LIBUSB_TRANSFER_TYPE_BULK_STREAM, kBulkEp, 64,
         LIBUSB_ERROR_NOT_SUPPORTED},
        {"negative length", LIBUSB_TRANSFER_TYPE_BULK, kBulkEp, -1, LIBUSB_ERROR_INVALID_PARAM},
    };
    // One transfer serves all the cases, so each refused submission must leave it unsubmitted;
    // otherwise the next case would report busy instead of its own error.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        t->dev_handle = host.handle;
        t->type = c.type;
        t->endpoint = c.endpoint;
        t->buffer = buf.data();
        t->length = c.length;
        t->callback = Done::callback;
        t->user_data = &d;
        EXPECT_EQ(libusb_submit_transfer(t), c.expect);
    }
    // Type and length are put back to valid values, so the missing handle is what gets the
    // transfer refused.
    t->dev_handle = nullptr;
    t->type = LIBUSB_TRANSFER_TYPE_BULK;
    t->length = 64;
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(libusb_submit_transfer(nullptr), LIBUSB_ERROR_INVALID_PARAM);

    // A submitted transfer cannot be submitted again before it completes.
    libusb_fill_bulk_transfer(t, host.handle, kBulkEp, buf.data(), 64, Done::callback, &d, 0);
    // A time-out of 0 means none, and no capture is running, so the transfer is still pending when
    // it is submitted again and then cancelled.
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_cancel_transfer(t), 0);
    ASSERT_TRUE(pump(d));
    EXPECT_EQ(d.status, LIBUSB_TRANSFER_CANCELLED);
    // One more round after the completion, in which a second callback for the same transfer would
    // be delivered and counted.
    timeval tv{0, 50000};
    libusb_handle_events_timeout(host.ctx, &tv);
    EXPECT_EQ(d.calls, 1) << "one callback per completion";
    libusb_free_transfer(t);
}

TEST_F(Transfers, TimeOutsCompleteWithNothingReceived) {
    host.start_events();
    const auto t0 = SteadyClock::now();
    Host::Reply r = host.bulk(65536, 150);  // not capturing: nothing arrives
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.status, LIBUSB_TRANSFER_TIMED_OUT);
    EXPECT_EQ(r.actual, 0);
    // The lower bound is strict, as a time-out must not fire early; the upper one leaves room for
    // a slow machine.
    EXPECT_GE(ms_since(t0), 150);
    EXPECT_LT(ms_since(t0), 1500);
}

TEST_F(Transfers, EachTransferKeepsItsOwnDeadline) {
    host.start_events();
    std::vector<uint8_t> bufs[3];
    libusb_transfer *t[3];
    Done d[3];
    // The deadlines run in another order than the submissions, so a queue that served transfers
    // first come, first served would report transfer 1 only after 300 ms.
    const unsigned timeouts[3] = {300, 100, 200};
    const auto t0 = SteadyClock::now();
    for (int i = 0; i < 3; ++i) {
        bufs[i].resize(512);
        t[i] = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(t[i], host.handle, kBulkEp, bufs[i].data(), 512, Done::callback,
                                  &d[i], timeouts[i]);
        ASSERT_EQ(libusb_submit_transfer(t[i]), 0);
    }
    long long at[3];
    // Waiting in order of deadline records each time right after its own completion. Waiting for
    // transfer 0 first would put all three readings at 300 ms or more and hide the difference.
    for (int i : {1, 2, 0}) {
        ASSERT_TRUE(d[i].wait());
        at[i] = ms_since(t0);
        EXPECT_EQ(d[i].status, LIBUSB_TRANSFER_TIMED_OUT);
    }
    EXPECT_GE(at[1], 100);
    EXPECT_GE(at[2], 200);
    EXPECT_GE(at[0], 300);
    EXPECT_LT(at[1], at[0]);
    for (auto *x : t) libusb_free_transfer(x);
}

TEST_F(Transfers, CancelCompletesAsCancelledAndOnlyOnce) {
    std::vector<uint8_t> buf(4096);
    libusb_transfer *t = libusb_alloc_transfer(0);
    Done d;
    libusb_fill_bulk_transfer(t, host.handle, kBulkEp, buf.data(), 4096, Done::callback, &d, 0);
    EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND) << "not submitted yet";
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    // Cancelling is a request: it is accepted here, while the callback comes later, inside pump.
    // Between the two a further cancel finds nothing left to cancel.
    EXPECT_EQ(libusb_cancel_transfer(t), 0);
    EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND) << "already cancelled";
    ASSERT_TRUE(pump(d));
    EXPECT_EQ(d.status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND) << "completed";
    // And it can be used again.
    d.reset();
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    EXPECT_EQ(libusb_cancel_transfer(t), 0);
    ASSERT_TRUE(pump(d));
    libusb_free_transfer(t);
}

TEST_F(Transfers, SubmissionWakesAWaitingHandler) {
    host.start_events(false);
    // Lets the event thread enter its wait first, so that the submission meets a handler that is
    // already asleep.
    std::this_thread::sleep_for(50ms);
    Done d;
    libusb_transfer *t = status_transfer(d);
    const auto t0 = SteadyClock::now();
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    EXPECT_TRUE(d.wait());
    // 500 ms lies far below the two-second wait, so finishing within it shows that the submission
    // woke the handler and that the wait did not simply run out.
    EXPECT_LT(ms_since(t0), 500) << "the handler waits two seconds otherwise";
    libusb_free_transfer(t);
}

TEST_F(Transfers, CancelWakesAWaitingHandler) {
    std::vector<uint8_t> buf(4096);
    libusb_transfer *t = libusb_alloc_transfer(0);
    Done d;
    libusb_fill_bulk_transfer(t, host.handle, kBulkEp, buf.data(), 4096, Done::callback, &d, 0);
    // Submitted before the event thread starts, so the submission cannot be what wakes it; the
    // cancel has to do so.
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    host.start_events(false);
    std::this_thread::sleep_for(50ms);
    const auto t0 = SteadyClock::now();
    ASSERT_EQ(libusb_cancel_transfer(t), 0);
    ASSERT_TRUE(d.wait());
    EXPECT_LT(ms_since(t0), 500) << "the handler waits two seconds otherwise";
    libusb_free_transfer(t);
}

// Counts completions without keeping the transfer pointer, because a transfer with FREE_TRANSFER
// is gone once its callback has returned. The plain int is enough as the callback runs on the test
// thread, which handles the events.
struct Released {
    int calls = 0;
    static void LIBUSB_CALL callback(libusb_transfer *t) {
        ++static_cast<Released *>(t->user_data)->calls;
    }
};

TEST_F(Transfers, FreeFlagsReleaseTransferAndBuffer) {
    // FREE_TRANSFER frees the transfer after its callback, FREE_BUFFER its buffer with it; the
    // address-sanitizer build reports a leak or a double free if either goes wrong.
    Released r;
    for (uint8_t flags : {uint8_t(LIBUSB_TRANSFER_FREE_TRANSFER | LIBUSB_TRANSFER_FREE_BUFFER),
                          uint8_t(LIBUSB_TRANSFER_FREE_TRANSFER)}) {
        // The transfer is not touched after its submission: the flag hands it to libusb, so the
        // test neither frees nor reads it again.
        libusb_transfer *t = libusb_alloc_transfer(0);
        // Static, because the transfer is still pending when the loop body ends. It is also memory
        // that free() must not get, which the pass without FREE_BUFFER puts to the test.
        static uint8_t fixed[8 + kStatusLen];
        uint8_t *buf = (flags & LIBUSB_TRANSFER_FREE_BUFFER)
                           ? static_cast<uint8_t *>(malloc(8 + kStatusLen))
                           : fixed;
        libusb_fill_control_setup(buf, kIn, kReqStatus, 0, 0, kStatusLen);
        libusb_fill_control_transfer(t, host.handle, buf, Released::callback, &r, 1000);
        t->flags = flags;
        ASSERT_EQ(libusb_submit_transfer(t), 0);
    }
    const auto end = SteadyClock::now() + 3s;
    // Both transfers share one counter and have no Done, so pump cannot be used; the loop ends at
    // two callbacks or after three seconds.
    while (r.calls < 2 && SteadyClock::now() < end) {
        timeval tv{0, 50000};
        libusb_handle_events_timeout(host.ctx, &tv);
    }
    EXPECT_EQ(r.calls, 2);
}

TEST_F(Transfers, ShortNotOkTurnsAShortBulkTransferIntoAnError) {
    host.start_events();
    ASSERT_TRUE(host.cap_start());
    // 4036 bytes. Each read below that is large enough takes one whole chunk, so the stream stands
    // at a chunk boundary when the partial read begins.
    const int chunk = 36 + 4000;  // header and payload of one chunk
    Host::Reply plain = host.bulk(16384);
    EXPECT_EQ(plain.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(plain.actual, chunk) << "a chunk ends like a short packet";
    // The same 4036 bytes arrive as before; the flag changes the status to an error but the count
    // still tells what was received.
    Host::Reply strict = host.bulk(16384, 1000, LIBUSB_TRANSFER_SHORT_NOT_OK);
    EXPECT_EQ(strict.status, LIBUSB_TRANSFER_ERROR);
    EXPECT_EQ(strict.actual, chunk);
    // Asking for exactly 4036 bytes leaves nothing short, so the flag has no effect.
    Host::Reply exact = host.bulk(chunk, 1000, LIBUSB_TRANSFER_SHORT_NOT_OK);
    EXPECT_EQ(exact.status, LIBUSB_TRANSFER_COMPLETED);
    // A transfer shorter than a chunk takes part of it; the rest follows.
    Host::Reply part = host.bulk(1000);
    EXPECT_EQ(part.actual, 1000);
    Host::Reply rest = host.bulk(16384);
    // The first read took 1000 of the 4036 bytes, and 3036 are left. The larger buffer is not
    // topped up from the next chunk.
    EXPECT_EQ(rest.actual, chunk - 1000);
    EXPECT_TRUE(host.cap_stop());
}

TEST_F(Transfers, FieldsStayAsTheCallerSetThem) {
    std::vector<uint8_t> buf(8192);
    libusb_transfer *t = libusb_alloc_transfer(0);
    Done d;
    libusb_fill_bulk_transfer(t, host.handle, kBulkEp, buf.data(), 8192, Done::callback, &d, 700);
    // libusb keeps the stream ID outside the public struct, so the copy below does not hold it; it
    // is checked through its getter instead.
    libusb_transfer_set_stream_id(t, 17);
    t->flags = LIBUSB_TRANSFER_ADD_ZERO_PACKET;
    // A shallow copy of the public fields. The comparison leaves out status and actual_length,
    // which a completion is meant to change.
    const libusb_transfer before = *t;
    host.start_events();
    ASSERT_TRUE(host.cap_start());
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    ASSERT_TRUE(d.wait());
    EXPECT_EQ(d.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(t->dev_handle, before.dev_handle);
    EXPECT_EQ(t->flags, before.flags);
    EXPECT_EQ(t->endpoint, before.endpoint);
    EXPECT_EQ(t->type, before.type);
    EXPECT_EQ(t->timeout, before.timeout);
    EXPECT_EQ(t->length, before.length);
    EXPECT_EQ(t->callback, before.callback);
    EXPECT_EQ(t->user_data, before.user_data);
    EXPECT_EQ(t->buffer, before.buffer);
    EXPECT_EQ(t->num_iso_packets, 0);
    EXPECT_EQ(libusb_transfer_get_stream_id(t), 17u);
    libusb_free_transfer(t);
}

TEST_F(Transfers, CompletedFlagEndsTheWaitAtOnce) {
    int flag = 0;
    // The clock starts before the setter's sleep does (a slow thread start, as under the
    // ThreadSanitizer, would otherwise eat into the 50 ms).
    const auto t0 = SteadyClock::now();
    std::thread setter([&flag] {
        std::this_thread::sleep_for(50ms);
        // An atomic store, since the handler reads the flag from another thread. No interrupt call
        // follows, so the wait has to notice the change by itself.
        __atomic_store_n(&flag, 1, __ATOMIC_SEQ_CST);
    });
    timeval tv{5, 0};
    // A non-fatal check on purpose of the join below: leaving the test early would destroy a
    // joinable std::thread, which terminates the program.
    EXPECT_EQ(libusb_handle_events_timeout_completed(host.ctx, &tv, &flag), 0);
    const long long took = ms_since(t0);
    setter.join();
    EXPECT_GE(took, 40);
    EXPECT_LT(took, 1000);

    // Set before the call: it returns without waiting.
    const auto t1 = SteadyClock::now();
    // The flag is still 1 from the setter, and tv still allows five seconds, so a quick return can
    // only come from the flag.
    EXPECT_EQ(libusb_handle_events_timeout_completed(host.ctx, &tv, &flag), 0);
    EXPECT_LT(ms_since(t1), 100);

    // Without the flag it waits out the time-out.
    flag = 0;
    timeval short_tv{0, 150000};
    const auto t2 = SteadyClock::now();
    EXPECT_EQ(libusb_handle_events_timeout_completed(host.ctx, &short_tv, &flag), 0);
    EXPECT_GE(ms_since(t2), 150);
    EXPECT_EQ(libusb_handle_events_timeout_completed(host.ctx, nullptr, &flag),
              LIBUSB_ERROR_INVALID_PARAM);
}

TEST_F(Transfers, InterruptWakesAWaitingHandler) {
    std::thread waker([this] {
        std::this_thread::sleep_for(50ms);
        libusb_interrupt_event_handler(host.ctx);
    });
    const auto t0 = SteadyClock::now();
    // EXPECT and not ASSERT, so that the join is reached even when the call fails; the waker also
    // uses the fixture and must end before it does.
    EXPECT_EQ(libusb_handle_events(host.ctx), 0);
    EXPECT_LT(ms_since(t0), 1000) << "libusb_handle_events waits up to 60 s otherwise";
    waker.join();
}

TEST_F(Transfers, SecondEventHandlerWaitsForTheFirst) {
    host.start_events();
    // A thread that handles events while the event thread holds the role returns once the
    // event thread finished a round, and its transfer completes on the event thread.
    Done d;
    libusb_transfer *t = status_transfer(d);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    // Stays 0 throughout, so it does not end the handling; the loop stops when the event thread
    // has marked d as done or after three seconds.
    int completed = 0;
    const auto end = SteadyClock::now() + 3s;
    while (!d.is_done() && SteadyClock::now() < end)
        libusb_handle_events_completed(host.ctx, &completed);
    ASSERT_TRUE(d.wait());
    EXPECT_EQ(d.status, LIBUSB_TRANSFER_COMPLETED);
    libusb_free_transfer(t);
}

TEST_F(Transfers, ContextsHandleOnlyTheirOwnTransfers) {
    yvtof_vcam_t *second = plug("YV-T0-320,bus=1,port=2");
    ASSERT_NE(second, nullptr);
    Host other;
    ASSERT_TRUE(other.open(1, 2));
    Done mine;
    libusb_transfer *t = status_transfer(mine);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    // The other context handles events for 100 ms while the status transfer is pending in the
    // first one, which is time enough for a mix-up to show.
    timeval tv{0, 100000};
    libusb_handle_events_timeout(other.ctx, &tv);
    EXPECT_FALSE(mine.is_done()) << "another context's event handling must not complete it";
    ASSERT_TRUE(pump(mine));
    libusb_free_transfer(t);
    // Both cameras answer in parallel, each in its own context.
    host.start_events();
    other.start_events();
    EXPECT_EQ(host.param_text(3), "YV-T0-320");
    EXPECT_EQ(other.param_text(3), "YV-T0-320");
    // Each camera counts its own commands. One read on each shows that neither request went to the
    // wrong camera.
    EXPECT_EQ(yvtof_vcam_cmd_count(cam, YVTOF_VCAM_CMD_PARAM_GET_READ), 1u);
    EXPECT_EQ(yvtof_vcam_cmd_count(second, YVTOF_VCAM_CMD_PARAM_GET_READ), 1u);
}

TEST_F(Transfers, BulkWithoutAClaimedInterfaceIsRefused) {
    // The fixture's host is replaced by a handle opened by hand, so that no interface is claimed
    // on it.
    host.close();
    libusb_device **list = nullptr;
    libusb_device *dev = find_camera(host.ctx, 1, 1, &list);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(libusb_open(dev, &host.handle), 0);
    // The list's device references can go now, since the open handle holds its own.
    libusb_free_device_list(list, 1);
    libusb_set_option(host.ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
    std::vector<uint8_t> buf(512);
    libusb_transfer *t = libusb_alloc_transfer(0);
    Done d;
    libusb_fill_bulk_transfer(t, host.handle, kBulkEp, buf.data(), 512, Done::callback, &d, 0);
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_NOT_FOUND);
    ASSERT_EQ(libusb_claim_interface(host.handle, 1), 0);
    // The claim went past Host, so the claimed interface is recorded in it by hand.
    host.iface = 1;
    EXPECT_EQ(libusb_submit_transfer(t), 0) << "interface 1 reaches the endpoint too";
    EXPECT_EQ(libusb_cancel_transfer(t), 0);
    ASSERT_TRUE(pump(d));
    libusb_free_transfer(t);
}

TEST_F(Transfers, StalledEndpointStaysHaltedUntilCleared) {
    host.start_events();
    ASSERT_TRUE(host.cap_start());
    ASSERT_TRUE(yvtof_vcam_inject(cam, YVTOF_VCAM_FAULT_BULK_STALL, 0, nullptr));
    EXPECT_EQ(host.bulk(8192).status, LIBUSB_TRANSFER_STALL);
    // The fault was injected once, yet the second transfer stalls too: the halt belongs to the
    // endpoint and outlasts the transfer that met it.
    EXPECT_EQ(host.bulk(8192).status, LIBUSB_TRANSFER_STALL);
    // Clearing an endpoint the camera lacks is refused and must not be mistaken for clearing the
    // halted one.
    EXPECT_EQ(libusb_clear_halt(host.handle, 0x02), LIBUSB_ERROR_NOT_FOUND);
    ASSERT_EQ(libusb_clear_halt(host.handle, kBulkEp), 0);
    EXPECT_EQ(host.bulk(8192).status, LIBUSB_TRANSFER_COMPLETED);
}

TEST_F(Transfers, BulkErrorFailsOneTransfer) {
    host.start_events();
    ASSERT_TRUE(host.cap_start());
    ASSERT_TRUE(yvtof_vcam_inject(cam, YVTOF_VCAM_FAULT_BULK_ERROR, 0, nullptr));
    EXPECT_EQ(host.bulk(8192).status, LIBUSB_TRANSFER_ERROR);
    // Unlike a stall, the error ends with the transfer it hit, and the next one succeeds without
    // libusb_clear_halt.
    EXPECT_EQ(host.bulk(8192).status, LIBUSB_TRANSFER_COMPLETED);
}

TEST_F(Transfers, SilenceWithholdsDataUntilLifted) {
    host.start_events(false);
    ASSERT_TRUE(host.cap_start());
    yvtof_vcam_set_silent(cam, 1);
    EXPECT_EQ(host.bulk(8192, 150).status, LIBUSB_TRANSFER_TIMED_OUT);
    // A waiting transfer gets data as soon as the silence ends.
    std::vector<uint8_t> buf(8192);
    libusb_transfer *t = libusb_alloc_transfer(0);
    Done d;
    // The 5000 ms time-out is far longer than the silence, so a transfer that ends early does so
    // because of data.
    libusb_fill_bulk_transfer(t, host.handle, kBulkEp, buf.data(), 8192, Done::callback, &d, 5000);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(d.is_done());
    const auto t0 = SteadyClock::now();
    yvtof_vcam_set_silent(cam, 0);
    ASSERT_TRUE(d.wait());
    EXPECT_EQ(d.status, LIBUSB_TRANSFER_COMPLETED);
    // Well below the two seconds the handler may sleep, so lifting the silence has to wake it.
    EXPECT_LT(ms_since(t0), 500);
    libusb_free_transfer(t);
}

TEST_F(Transfers, CaptureStartWakesWaitingBulkTransfers) {
    host.start_events(false);
    std::vector<uint8_t> buf(8192);
    libusb_transfer *t = libusb_alloc_transfer(0);
    Done d;
    libusb_fill_bulk_transfer(t, host.handle, kBulkEp, buf.data(), 8192, Done::callback, &d, 5000);
    // Submitted while no capture runs, so the transfer is already waiting when the stream starts.
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    std::this_thread::sleep_for(100ms);
    const auto t0 = SteadyClock::now();
    ASSERT_TRUE(host.cap_start());
    ASSERT_TRUE(d.wait());
    EXPECT_EQ(d.status, LIBUSB_TRANSFER_COMPLETED);
    // The measured time includes the control exchange that starts the capture, which the same
    // event thread handles next to the waiting bulk transfer.
    EXPECT_LT(ms_since(t0), 300);
    libusb_free_transfer(t);
}

TEST_F(Transfers, SynchronousCallsRunOnTheAsyncPath) {
    // No event thread is started in this test; the synchronous calls handle the events themselves
    // until their own transfer completes.
    unsigned char status[kStatusLen];
    EXPECT_EQ(libusb_control_transfer(host.handle, kIn, kReqStatus, 0, 0, status, kStatusLen, 500),
              kStatusLen);
    uint8_t stop = 0xC2;
    EXPECT_EQ(libusb_control_transfer(host.handle, kOut, kReqCap, 5, 0, &stop, 1, 500), 1);
    EXPECT_EQ(yvtof_vcam_cmd_count(cam, YVTOF_VCAM_CMD_CAP_STOP), 1u);
    // The fault swallows the next control transfer, so the call has to end it after its 100 ms and
    // report the time-out.
    ASSERT_TRUE(yvtof_vcam_inject(cam, YVTOF_VCAM_FAULT_CTRL_HANG, 0, nullptr));
    EXPECT_EQ(libusb_control_transfer(host.handle, kIn, kReqStatus, 0, 0, status, kStatusLen, 100),
              LIBUSB_ERROR_TIMEOUT);
    std::vector<uint8_t> buf(8192);
    // Starts at -1 so that the 0 checked below must have been written by the call, even though it
    // timed out.
    int got = -1;
    EXPECT_EQ(libusb_bulk_transfer(host.handle, kBulkEp, buf.data(), 8192, &got, 100),
              LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(got, 0);
    uint32_t zero = 0;
    // This command starts the stream: the bulk read before it timed out, and the one after it gets
    // a whole chunk of 4036 bytes.
    ASSERT_EQ(libusb_control_transfer(host.handle, kOut, kReqCap, 4, 0,
                                      reinterpret_cast<unsigned char *>(&zero), 4, 500),
              4);
    EXPECT_EQ(libusb_bulk_transfer(host.handle, kBulkEp, buf.data(), 8192, &got, 1000), 0);
    EXPECT_EQ(got, 36 + 4000);
}

}  // namespace
}  // namespace vcamtest

namespace vcamtest {
namespace {

// The real libusb keeps a device reference in a transfer from its submission until its
// completion is delivered, also when the submission fails; freeing such a transfer after
// libusb_exit reads the freed context. The bus turns that into a certain abort, so the
// library's close order is checked by every test.
class TransfersAfterExit : public BusTest {};

TEST_F(TransfersAfterExit, FailedSubmissionFreedAfterExitAborts) {
    // This style starts the test binary anew for the child process, so the statement does not run
    // in a forked copy of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child, so its camera and context do not touch this process. Unplugging
    // before the submission makes it fail with no device. Any other result exits with 3, which
    // also counts as a death but lacks the expected message, so the check fails. The abort has to
    // come from the last call, after close and exit.
    EXPECT_DEATH(
        {
            yvtof_vcam_t *cam = plug("YV-T0-320,bus=1,port=1,fps=0");
            libusb_context *ctx = nullptr;
            libusb_init(&ctx);
            libusb_device **list = nullptr;
            libusb_device *dev = find_camera(ctx, 1, 1, &list);
            libusb_device_handle *h = nullptr;
            libusb_open(dev, &h);
            libusb_free_device_list(list, 1);
            libusb_claim_interface(h, 0);
            yvtof_vcam_unplug(cam);
            static unsigned char buf[512];
            libusb_transfer *t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(t, h, kBulkEp, buf, sizeof buf, nullptr, nullptr, 100);
            if (libusb_submit_transfer(t) != LIBUSB_ERROR_NO_DEVICE) std::exit(3);
            libusb_close(h);
            libusb_exit(ctx);
            libusb_free_transfer(t);
        },
        "freed after libusb_exit");
}

TEST_F(TransfersAfterExit, DeliveredOrFreedBeforeExitIsFine) {
    plug("YV-T0-320,bus=1,port=1,fps=0");
    // Declared outside the block so that the pointer outlives the host, whose end closes the
    // handle and exits the context.
    libusb_transfer *completed = nullptr;
    libusb_transfer *failed = nullptr;
    {
        Host host;
        ASSERT_TRUE(host.open(1, 1));
        // One transfer whose completion was delivered...
        Done d;
        auto *buf = static_cast<unsigned char *>(calloc(1, 8 + kStatusLen));
        libusb_fill_control_setup(buf, kIn, kReqStatus, 0, 0, kStatusLen);
        completed = libusb_alloc_transfer(0);
        libusb_fill_control_transfer(completed, host.handle, buf, Done::callback, &d, 1000);
        completed->flags = LIBUSB_TRANSFER_FREE_BUFFER;
        ASSERT_EQ(libusb_submit_transfer(completed), 0);
        host.start_events();
        ASSERT_TRUE(d.wait());
        host.stop_events();
        // ...and one whose failed submission is freed while the context lives.
        failed = libusb_alloc_transfer(0);
        // Borrows the buffer of the completed transfer, which still exists because that transfer
        // is freed last. Endpoint 0x82 is one the camera lacks, so the submission fails and no
        // callback is needed.
        libusb_fill_bulk_transfer(failed, host.handle, 0x82, buf, 8, nullptr, nullptr, 100);
        EXPECT_NE(libusb_submit_transfer(failed), 0);
        // This has to happen inside the block: freeing a transfer after a failed submission once
        // the context is gone is what aborts in the test above.
        libusb_free_transfer(failed);
    }                                 // close and exit
    libusb_free_transfer(completed);  // does not abort
    SUCCEED();
}

}  // namespace
}  // namespace vcamtest
