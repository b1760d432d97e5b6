// Hot-plug callbacks of the virtual bus behave as libusb's: cameras present are enumerated at
// registration, later arrivals and departures reach the callback only inside event handling
// of its context, and a callback that returns 1 is deregistered.
#include <thread>

#include "vcam_host.h"

namespace vcamtest {
namespace {

using Hotplug = BusTest;

// on_event fills this through its user pointer. Both vectors grow together, so the same index in
// each describes one callback. Nothing locks them: the tests register, handle events and read the
// lists on one thread.
struct Seen {
    std::vector<std::pair<libusb_hotplug_event, int>> events;  // (event, port)
    std::vector<std::thread::id> threads;
    int stop_after = 0;  // return 1 (deregister) at this many events; 0 never
};

int LIBUSB_CALL on_event(libusb_context *, libusb_device *dev, libusb_hotplug_event ev,
                         void *user) {
    auto *s = static_cast<Seen *>(user);
    s->events.emplace_back(ev, libusb_get_port_number(dev));
    s->threads.push_back(std::this_thread::get_id());
    // The event just stored is already counted, so stop_after = 1 deregisters at the first event;
    // with 0 the condition short-circuits and the callback stays registered.
    return s->stop_after && static_cast<int>(s->events.size()) >= s->stop_after ? 1 : 0;
}

// ms must stay below 1000, because the whole wait goes into tv_usec, which holds less than a
// second; 50 gives 50000.
void handle_for(libusb_context *ctx, int ms) {
    timeval tv{0, ms * 1000};
    libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
}

TEST_F(Hotplug, EventsArriveInsideEventHandlingAndFollowTheFilter) {
    plug("YV-T0-320,bus=1,port=1");
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    Seen all, other_product;
    libusb_hotplug_callback_handle h1 = 0, h2 = 0;
    ASSERT_EQ(libusb_hotplug_register_callback(
                  ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                  LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                  LIBUSB_HOTPLUG_MATCH_ANY, on_event, &all, &h1),
              0);
    // This vendor and product filter fits none of the cameras plugged here, so its list must stay
    // empty although it enumerates as well.
    ASSERT_EQ(libusb_hotplug_register_callback(
                  ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_ENUMERATE, 0x1234,
                  0x5678, LIBUSB_HOTPLUG_MATCH_ANY, on_event, &other_product, &h2),
              0);
    // Enumeration happens on the registering thread; root hubs are not reported.
    ASSERT_EQ(all.events.size(), 1u);
    EXPECT_EQ(all.events[0].first, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    EXPECT_EQ(all.threads[0], std::this_thread::get_id());

    yvtof_vcam_t *second = plug("YV-T0-320,bus=1,port=2");
    EXPECT_EQ(all.events.size(), 1u);  // not before events are handled
    // The arrival gets a round of its own before the camera leaves, so both events are delivered,
    // and in that order.
    handle_for(ctx, 50);
    yvtof_vcam_unplug(second);
    handle_for(ctx, 50);
    // One event from enumeration plus the arrival and the departure on port 2 make three.
    ASSERT_EQ(all.events.size(), 3u);
    EXPECT_EQ(all.events[1], std::make_pair(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 2));
    EXPECT_EQ(all.events[2], std::make_pair(LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 2));
    EXPECT_TRUE(other_product.events.empty());

    libusb_hotplug_deregister_callback(ctx, h1);
    plug("YV-T0-320,bus=1,port=3");
    handle_for(ctx, 50);
    EXPECT_EQ(all.events.size(), 3u);
    libusb_hotplug_deregister_callback(ctx, h2);
    libusb_exit(ctx);
}

TEST_F(Hotplug, CallbackReturningOneIsDeregistered) {
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    Seen once;
    once.stop_after = 1;
    // Without the enumerate flag the first event comes from the plug below. The handle pointer can
    // be null because the callback removes itself through its return value.
    ASSERT_EQ(libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0,
                                               LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                               LIBUSB_HOTPLUG_MATCH_ANY, on_event, &once, nullptr),
              0);
    plug("YV-T0-320,bus=2,port=1");
    handle_for(ctx, 50);
    plug("YV-T0-320,bus=2,port=2");
    handle_for(ctx, 50);
    EXPECT_EQ(once.events.size(), 1u);
    // An event mask of 0 names no event and is refused; -1 is the value of
    // LIBUSB_HOTPLUG_MATCH_ANY.
    EXPECT_EQ(libusb_hotplug_register_callback(ctx, 0, 0, -1, -1, -1, on_event, &once, nullptr),
              LIBUSB_ERROR_INVALID_PARAM);
    libusb_exit(ctx);
}

}  // namespace
}  // namespace vcamtest
