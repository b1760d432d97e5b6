// Hot-plug notifications: arrivals and departures of virtual cameras reach the application's
// callbacks on the library's hot-plug thread.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "transport_fixture.h"

namespace {

using namespace std::chrono_literals;

// The values are copied out of the device record, so nothing refers to the library's pointer after
// the callback returns. The thread is kept to check who made the call.
struct Heard {
    int event;
    int bus, port, addr;
    std::thread::id thread;
};

// Collects what a registration hears; optionally acts from inside its callback.
class Listener {
  public:
    // The user pointer is the Listener given at registration, so that object must stay at its
    // address while it is registered.
    static void callback(int event, const yvtof_dev_t *dev, void *user) {
        auto *self = static_cast<Listener *>(user);
        Heard h{event, dev->usb_bus_num, dev->usb_port_num, dev->usb_addr,
                std::this_thread::get_id()};
        EXPECT_EQ(dev->h_dev, nullptr);
        EXPECT_EQ(dev->usb_loc_valid, 1);
        // The hook runs before the event is stored and without holding mu. A test woken by
        // wait_for() can therefore rely on the hook having finished, and the hook is free to call
        // back into the library.
        if (self->on_event) self->on_event(*dev);
        std::lock_guard<std::mutex> lk(self->mu);
        self->heard.push_back(h);
        self->cv.notify_all();
    }

    // The number is the total heard since the Listener was made, not the number of further events.
    // Events that came before the call count too, and false means the limit passed first.
    bool wait_for(size_t n, std::chrono::milliseconds limit = 3000ms) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, limit, [&] { return heard.size() >= n; });
    }
    // Returning a copy lets the test walk through the events while the hot-plug thread may still
    // add more.
    std::vector<Heard> snapshot() {
        std::lock_guard<std::mutex> lk(mu);
        return heard;
    }

    // It is read without a lock, so it has to be set before the Listener is registered.
    std::function<void(const yvtof_dev_t &)> on_event;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Heard> heard;
};

class HotplugTest : public TransportTest {
  protected:
    // Deregistering comes first so that cameras leaving during the base class clean-up no longer
    // reach a Listener, which as a local of the test is gone by then. A handle the test already
    // dropped just gives 0.
    void TearDown() override {
        for (int h : handles_) yvtof_hotplug_deregister(h);
        TransportTest::TearDown();
    }
    int subscribe(Listener &l) {
        const int h = yvtof_hotplug_register(&Listener::callback, &l);
        // Only positive values are handles; a refused registration gives -1 and is not kept.
        if (h > 0) handles_.push_back(h);
        return h;
    }
    std::vector<int> handles_;
};

TEST_F(HotplugTest, ReportsPresentCamerasThenArrivalsAndDeparturesWithTheirLocation) {
    yvtof_vcam_t *first = plug("YV-T0-320,bus=1,port=2");
    Listener l;
    ASSERT_GT(subscribe(l), 0);
    ASSERT_TRUE(l.wait_for(1));

    yvtof_vcam_t *second = plug("YV-T0-320,bus=2,port=5");
    // Each event is awaited before the next one is caused, which makes the order of the three
    // fixed.
    ASSERT_TRUE(l.wait_for(2));
    const int second_addr = yvtof_vcam_address(second);
    yvtof_vcam_unplug(first);
    ASSERT_TRUE(l.wait_for(3));

    const auto heard = l.snapshot();
    ASSERT_EQ(heard.size(), 3u);
    struct Want {
        int event, bus, port;
    } want[] = {
        {YVTOF_HOTPLUG_ARRIVED, 1, 2}, {YVTOF_HOTPLUG_ARRIVED, 2, 5}, {YVTOF_HOTPLUG_LEFT, 1, 2}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(heard[i].event, want[i].event);
        EXPECT_EQ(heard[i].bus, want[i].bus);
        EXPECT_EQ(heard[i].port, want[i].port);
        // Never the application's thread: the library's hot-plug thread runs every call.
        EXPECT_NE(heard[i].thread, std::this_thread::get_id());
        // Comparing with the first entry shows that one and the same thread made all the calls.
        EXPECT_EQ(heard[i].thread, heard[0].thread);
    }
    EXPECT_EQ(heard[1].addr, second_addr);
}

TEST_F(HotplugTest, ReenumerationAfterAUsbResetIsADepartureAndAnArrival) {
    plug("YV-T0-320,bus=1,port=3");
    yvtof_dev_t *dev = open_fresh();
    ASSERT_NE(dev, nullptr);
    // The address is saved before the reset, because the departure is reported with the old one.
    const int old_addr = dev->usb_addr;
    Listener l;
    ASSERT_GT(subscribe(l), 0);
    ASSERT_TRUE(l.wait_for(1));
    ASSERT_EQ(yvtof_dev_reset(dev, DEV_RST_USB), 1);
    // Three events are the arrival reported at registration, then the departure and the new
    // arrival caused by the reset.
    ASSERT_TRUE(l.wait_for(3));
    const auto heard = l.snapshot();
    EXPECT_EQ(heard[1].event, YVTOF_HOTPLUG_LEFT);
    EXPECT_EQ(heard[1].addr, old_addr);
    EXPECT_EQ(heard[2].event, YVTOF_HOTPLUG_ARRIVED);
    EXPECT_EQ(heard[2].port, 3);
    // The port stays 3 while the address changes, so a record listed before the reset has an
    // outdated address.
    EXPECT_NE(heard[2].addr, old_addr);
}

TEST_F(HotplugTest, CallbackMayOpenTheCameraThatArrived) {
    Listener l;
    std::atomic<int> opened{0};
    std::vector<yvtof_dev_t> opened_records;
    opened_records.reserve(4);
    l.on_event = [&](const yvtof_dev_t &where) {
        // The record passed in is const, so the open works on a copy, which already carries a
        // valid location.
        yvtof_dev_t rec = where;
        if (yvtof_dev_open(&rec)) {
            ++opened;
            yvtof_dev_close(&rec);
        }
    };
    ASSERT_GT(subscribe(l), 0);
    plug("YV-T0-320,bus=4,port=1");
    ASSERT_TRUE(l.wait_for(1));
    // No extra wait is needed: the event is stored only after the hook has opened and closed the
    // camera.
    EXPECT_EQ(opened.load(), 1);
}

TEST_F(HotplugTest, DeregisteredCallbackHearsNothingMoreAndOthersKeepHearing) {
    Listener gone, stays;
    const int h = subscribe(gone);
    ASSERT_GT(h, 0);
    ASSERT_GT(subscribe(stays), 0);
    plug("YV-T0-320,bus=1,port=1");
    ASSERT_TRUE(gone.wait_for(1));
    ASSERT_TRUE(stays.wait_for(1));
    EXPECT_EQ(yvtof_hotplug_deregister(h), 1);
    // A handle is good for one deregistration; using it again gives 0.
    EXPECT_EQ(yvtof_hotplug_deregister(h), 0);
    plug("YV-T0-320,bus=1,port=2");
    // Hearing the second arrival here shows that it was delivered, which gives the unchanged count
    // of the other Listener its meaning.
    ASSERT_TRUE(stays.wait_for(2));
    EXPECT_EQ(gone.snapshot().size(), 1u);
}

TEST_F(HotplugTest, CallbackMayDeregisterItselfAndANewRegistrationStartsAfresh) {
    Listener l;
    // Zero stands for no handle yet. The first camera is plugged only after the handle is stored,
    // so the hook finds it in time.
    std::atomic<int> self{0};
    l.on_event = [&](const yvtof_dev_t &) {
        if (self.load() > 0) {
            // The exchange takes the handle and leaves 0 behind, so a further call of the hook
            // would not deregister twice.
            EXPECT_EQ(yvtof_hotplug_deregister(self.exchange(0)), 1);
        }
    };
    const int h = yvtof_hotplug_register(&Listener::callback, &l);
    ASSERT_GT(h, 0);
    self = h;
    plug("YV-T0-320,bus=1,port=1");
    ASSERT_TRUE(l.wait_for(1));
    plug("YV-T0-320,bus=1,port=2");
    // An event that should not come cannot be waited for, so the test allows 300 ms for it to show
    // up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(l.snapshot().size(), 1u);

    // The thread that ended with the last registration is replaced by a new one.
    Listener again;
    ASSERT_GT(subscribe(again), 0);
    // Both cameras are still plugged, so a new registration hears two arrivals, although one of
    // them came while nobody was registered.
    ASSERT_TRUE(again.wait_for(2));
    for (const Heard &x : again.snapshot()) EXPECT_EQ(x.event, YVTOF_HOTPLUG_ARRIVED);
}

TEST_F(HotplugTest, RefusesAMissingCallback) {
    EXPECT_EQ(yvtof_hotplug_register(nullptr, nullptr), -1);
    EXPECT_TRUE(log_.has("ERR", "[yvtof_hotplug_register] no callback"));
}

// Registrations and deregistrations from several threads at once: the hot-plug thread is
// started once, and a registration that races the last deregistration still hears.
class HotplugRaceTest : public HotplugTest {
  protected:
    // Runs the calls of one round on threads of their own, all let go at once; a round that
    // does not end within the limit (a join waiting for good) ends the program with a message,
    // since a hung call cannot be taken back.
    static void race(const std::vector<std::function<void()>> &calls) {
        // Every thread counts itself in and then spins on the go flag, so the calls start as close
        // together as possible and not in the order of thread creation.
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::atomic<bool> done{false};
        // The deadline is checked every 10 ms, so a round that ends normally does not wait out the
        // 20 seconds.
        std::thread watchdog([&] {
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (!done.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(10ms);
            if (!done.load()) {
                std::fprintf(stderr, "hot-plug calls racing each other never returned\n");
                std::abort();
            }
        });
        std::vector<std::thread> threads;
        for (const auto &call : calls)
            threads.emplace_back([&, call] {
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                call();
            });
        while (ready.load() < static_cast<int>(calls.size())) std::this_thread::yield();
        go.store(true);
        for (auto &t : threads) t.join();
        // This is set only after all the joins, so a call that hangs leaves it false and the
        // watchdog acts.
        done.store(true);
        watchdog.join();
    }
};

TEST_F(HotplugRaceTest, FirstRegistrationsOnSeveralThreadsAtOnceShareOneThread) {
    plug("YV-T0-320,bus=1,port=1");
    constexpr int kThreads = 4;
    // Whether the calls really collide depends on timing, hence the repeated rounds.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Listener listeners[kThreads];
        std::atomic<int> handles[kThreads];
        std::vector<std::function<void()>> calls;
        for (int i = 0; i < kThreads; ++i)
            calls.push_back([&, i] {
                handles[i] = yvtof_hotplug_register(&Listener::callback, &listeners[i]);
            });
        race(calls);
        std::thread::id heard_on;
        for (int i = 0; i < kThreads; ++i) {
            ASSERT_GT(handles[i].load(), 0);
            ASSERT_TRUE(listeners[i].wait_for(1)) << "registration " << i << " hears nothing";
            const auto heard = listeners[i].snapshot();
            // The thread heard by the first Listener is the reference for the others; a second
            // hot-plug thread would show as a different id.
            if (i == 0) heard_on = heard[0].thread;
            EXPECT_EQ(heard[0].thread, heard_on);
        }
        // With all registrations gone, the next round again begins with first registrations.
        for (int i = 0; i < kThreads; ++i) EXPECT_EQ(yvtof_hotplug_deregister(handles[i]), 1);
    }
}

TEST_F(HotplugRaceTest, RegistrationRacingTheLastDeregistrationHearsAndBothReturn) {
    plug("YV-T0-320,bus=1,port=1");
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        Listener old_one, new_one;
        const int old_handle = yvtof_hotplug_register(&Listener::callback, &old_one);
        ASSERT_GT(old_handle, 0);
        // Hearing the present camera shows that the hot-plug thread is up before the race begins.
        ASSERT_TRUE(old_one.wait_for(1));
        std::atomic<int> new_handle{0}, dropped{0};
        // Either call may win. If the old registration goes first, the thread may be ending while
        // the new one needs it; if the new one comes first, the thread simply carries on. The
        // checks below hold for both orders.
        race({[&] { dropped = yvtof_hotplug_deregister(old_handle); },
              [&] { new_handle = yvtof_hotplug_register(&Listener::callback, &new_one); }});
        EXPECT_EQ(dropped.load(), 1);
        ASSERT_GT(new_handle.load(), 0);
        // The camera present is reported to the new registration: its thread runs.
        EXPECT_TRUE(new_one.wait_for(1, 2000ms)) << "the new registration is deaf";
        // This leaves no registration behind, so the old handle of the next round is again the
        // last one.
        EXPECT_EQ(yvtof_hotplug_deregister(new_handle), 1);
    }
}

}  // namespace
