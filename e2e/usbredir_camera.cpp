// yvtof_e2e_camera: serves the virtual camera's model as a real USB device to a virtual
// machine. It speaks the usb-host side of the usbredir protocol on a unix socket (qemu's
// usb-redir device connects to it), so the guest kernel enumerates the camera on its xHCI
// controller and the guest's libusb reaches it through usbfs. Control requests go to
// vcam::Camera::control as they are, bulk-in packets of endpoint 0x81 to
// vcam::Camera::bulk_in; the standard requests that a USB device answers itself
// (descriptors, status, clear-halt) are answered here.
//
// A second unix socket carries a line protocol from the guest (its second serial port), so
// that the test inside can change the scene, inject faults at the moment it chooses and read
// back what the camera saw. See /work/notes/e2e-readme.md for the commands.
//
// Single-threaded: one poll loop serves both sockets and the model's timers.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vcam_flash.h"
#include "vcam_model.h"
#include "yv_le.h"

namespace {

using vcam::Clock;

// Set while main parses its arguments and read from then on by the loop and the usbredir
// callbacks. Messages that could come with every packet hang on it; state changes and injected
// faults are logged regardless.
bool g_verbose = false;

void logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char *fmt, ...) {
    // Milliseconds of the model's own clock, so log times line up with the model's deadlines. A
    // reading of 1234567 ms prints as 1234.567; the modulo makes the seconds wrap at one million
    // to keep the column width.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count();
    std::fprintf(stderr, "[camera %6lld.%03lld] ", static_cast<long long>(ms / 1000 % 1000000),
                 static_cast<long long>(ms % 1000));
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

// ---- descriptors ----------------------------------------------------------------------

constexpr uint8_t kEpBulkIn = 0x81;
// The one bConfigurationValue in the config descriptor. on_set_configuration accepts this and 0,
// which in USB means back to the unconfigured state.
constexpr uint8_t kConfigValue = 1;
// Larger than any transfer the guest's usbfs lets through in one piece.
constexpr uint32_t kMaxBulkPacket = 16u << 20;

// Built once from the camera's configuration and not changed afterwards. answer_standard serves
// the byte vectors, while send_connect and send_endpoint_info announce speed and packet size from
// the two scalars, so both views of the device must agree.
struct Descriptors {
    std::vector<uint8_t> device;
    std::vector<uint8_t> config;
    std::vector<std::string> strings;  // index 1.. (0 is the language table)
    uint16_t bulk_max_packet = 512;
    bool high_speed = true;
};

// Speed decides the bulk packet size, which is used both in the endpoint descriptor and in the
// usbredir endpoint info. Everything that is not explicitly full speed is treated as high speed,
// with the 512-byte bulk packets USB 2.0 demands there; full speed gets 64.
Descriptors make_descriptors(const yvtof_vcam_config_t &cfg) {
    Descriptors d;
    d.high_speed = cfg.speed != YVTOF_VCAM_SPEED_FULL;
    d.bulk_max_packet = d.high_speed ? 512 : 64;

    // The first byte is the descriptor's own length, so the pieces appended below must add up to
    // 18: 2 + 2 + 4 + 2 + 2 + 2 + 4. Adding or removing a field means changing this number too.
    d.device = {18, 1};
    yv_append_le16(d.device, 0x0200);  // USB 2.0: no BOS descriptor to ask for
    d.device.insert(d.device.end(), {0x00, 0x00, 0x00, 64});  // class per interface, ep0 64
    yv_append_le16(d.device, static_cast<uint16_t>(YVTOF_USB_VID));
    yv_append_le16(d.device, static_cast<uint16_t>(YVTOF_USB_PID));
    yv_append_le16(d.device, 0x0100);
    // String indexes 1, 2 and 3 are vendor, product and serial, in the order in which they are
    // pushed to d.strings below. The last 1 is the number of configurations.
    d.device.insert(d.device.end(), {1, 2, 3, 1});  // strings, one configuration

    // Interface 0 streams on the bulk-in endpoint; interface 1 is the spare the host claims
    // when another program holds interface 0.
    std::vector<uint8_t> &c = d.config;
    // Bytes 2 and 3 are the total length, left at zero until the whole block is built. The 2 after
    // them is the interface count and must match the interface descriptors that follow and the
    // count in send_endpoint_info.
    c = {9, 2, 0, 0, 2, kConfigValue, 0, 0x80, 250};  // bus powered, 500 mA
    c.insert(c.end(), {9, 4, 0, 0, 1, 0xFF, 0x00, 0x00, 0});
    c.insert(c.end(), {7, 5, kEpBulkIn, 0x02});
    yv_append_le16(c, d.bulk_max_packet);
    c.push_back(0);
    c.insert(c.end(), {9, 4, 1, 0, 0, 0xFF, 0x00, 0x00, 0});
    // The total covers the configuration descriptor and everything behind it: 9 + 9 + 7 + 9 = 34,
    // stored little-endian as 0x22 0x00. A host usually reads the first 9 bytes, takes the length
    // from here and asks again for all of it.
    c[2] = static_cast<uint8_t>(c.size() & 0xFF);
    c[3] = static_cast<uint8_t>(c.size() >> 8);

    // strnlen bounds the copy by the array, so a name that fills its field without a terminating
    // zero is not read past the end.
    d.strings.emplace_back(cfg.vendor, strnlen(cfg.vendor, sizeof cfg.vendor));
    d.strings.emplace_back(cfg.product, strnlen(cfg.product, sizeof cfg.product));
    // The serial is raw bytes, shown as two hex digits each: 0x01 0xAB becomes "01AB". An index
    // past the array is cut off by the second loop condition.
    std::string serial;
    for (unsigned i = 0; i < cfg.serial_len && i < sizeof cfg.serial; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", cfg.serial[i]);
        serial += hex;
    }
    // The device descriptor names string 3 unconditionally, so a camera without a serial still
    // needs a text there.
    d.strings.push_back(serial.empty() ? std::string("0") : serial);
    return d;
}

// String descriptor: UTF-16LE of an ASCII text.
std::vector<uint8_t> string_descriptor(const std::string &s) {
    // The length byte at the front is filled in at the end. With at most 126 characters the
    // descriptor is 2 + 2 * 126 = 254 bytes, which still fits into that one byte. "0" gives 4, 3,
    // 0x30, 0.
    std::vector<uint8_t> v = {0, 3};
    for (char ch : s.substr(0, 126)) {
        v.push_back(static_cast<uint8_t>(ch));
        v.push_back(0);
    }
    v[0] = static_cast<uint8_t>(v.size());
    return v;
}

// ---- sockets --------------------------------------------------------------------------

int listen_unix(const std::string &path) {
    // Returns a listening descriptor that the caller must close, or -1 with errno describing the
    // failure for main's message.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, so a length equal to the array size is already
    // too long. This check also keeps the memcpy below inside sun_path.
    if (path.size() >= sizeof addr.sun_path) {
        close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A socket file left by an earlier run would make bind fail with EADDRINUSE, so the name is
    // removed first. Whatever has this path is replaced, and a missing file is no error here.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || listen(fd, 1) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Needed for the usbredir socket because the parser keeps calling its read function until that
// reports nothing more; on a blocking socket the last call would stop the whole loop.
bool set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// ---- the device -----------------------------------------------------------------------

struct PendingBulk {
    // The id and the header are kept because the answer must carry them back: the peer matches
    // replies to its requests by id. length is the size already joined from the header's two
    // 16-bit halves.
    uint64_t id;
    usb_redir_bulk_packet_header hdr;
    uint32_t length;
};
// A control request whose completion the model withholds. It stays here until the host cancels it
// or the device leaves the bus.
struct PendingControl {
    uint64_t id;
    usb_redir_control_packet_header hdr;
};

// The position in the table is the numeric value of yvtof_vcam_fault_t, since control_command
// casts the index directly. Keep the order in step with that enum. Slot 0 stands for no fault and
// is null, so searches must start at 1.
const char *fault_names[] = {
    nullptr,        "status_busy", "cmd_fail",   "status_other_cmd", "short_read",
    "ctrl_hang",    "bulk_stall",  "bulk_error", "corrupt_byte",     "drop_chunk",
    "bad_checksum", "skip_index",  "garbage",    "unplug_after",     "invert_byte",
};
// Indexed by yvtof_vcam_cmd_kind_t in the same way. The searches run up to YVTOF_VCAM_CMD_KINDS,
// so the table needs an entry for every value below it, in enum order.
const char *cmd_kind_names[] = {
    "reset",          "param_set",     "param_get_write", "param_get_read", "reg_write",
    "reg_read_write", "reg_read_read", "cap_start",       "cap_stop",       "bin",
    "status",         "unknown",
};

// Joins one model camera to one usbredir peer. The parser calls in through Trampolines, the on_
// methods ask the model or the descriptors, and the reply_ and send_ methods queue packets in the
// parser, which run flushes. Packets the model cannot answer yet wait in bulk_queue_ or
// hung_controls_. An object serves a single run call, because the peer socket and the parser are
// set up there once.
class RedirCamera {
  public:
    RedirCamera(const yvtof_vcam_config_t &cfg, std::string description)
        : cam_(cfg), desc_(make_descriptors(cfg)), description_(std::move(description)) {
        // The model signals new bulk data through this eventfd, which makes poll in run return.
        // The callback merely writes to the descriptor and touches no members, so the queue is
        // served from the loop and not from inside a call into the model. Should eventfd fail, the
        // value is -1, which poll skips.
        wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        cam_.set_wakeup([fd = wake_fd_] {
            uint64_t one = 1;
            ssize_t r = write(fd, &one, sizeof one);
            (void)r;
        });
    }
    ~RedirCamera() {
        if (parser_) usbredirparser_destroy(parser_);
        if (wake_fd_ >= 0) close(wake_fd_);
    }

    int run(int redir_listen, int ctl_listen, int timeout_s);

  private:
    // usbredir callbacks (static trampolines below)
    void on_hello(usb_redir_hello_header *h);
    void on_reset();
    void on_set_configuration(uint64_t id, usb_redir_set_configuration_header *h);
    void on_get_configuration(uint64_t id);
    void on_set_alt_setting(uint64_t id, usb_redir_set_alt_setting_header *h);
    void on_get_alt_setting(uint64_t id, usb_redir_get_alt_setting_header *h);
    void on_cancel(uint64_t id);
    void on_disconnect_ack();
    void on_control(uint64_t id, usb_redir_control_packet_header *h, uint8_t *data, int len);
    void on_bulk(uint64_t id, usb_redir_bulk_packet_header *h, uint8_t *data, int len);

    bool setup_parser();
    void send_connect();
    void send_disconnect(const char *why);
    void send_endpoint_info();
    void answer_standard(uint64_t id, usb_redir_control_packet_header h, const uint8_t *data,
                         int len);
    void reply_control(uint64_t id, usb_redir_control_packet_header h, uint8_t status,
                       const uint8_t *data, int len);
    void reply_bulk(const PendingBulk &p, uint8_t status, const uint8_t *data, uint32_t len);
    void serve_bulk(Clock::time_point now);
    void after_transfer(Clock::time_point now);
    void run_timers(Clock::time_point now);
    Clock::time_point next_deadline() const;
    std::string control_command(const std::string &line);
    void drop_pending();

    vcam::Camera cam_;
    Descriptors desc_;
    std::string description_;  // as given on the command line; the guest parses it too
    usbredirparser *parser_ = nullptr;
    int redir_fd_ = -1;
    int wake_fd_ = -1;
    // Set by the read and write trampolines on end of file or a hard socket error; ends the loop
    // in run.
    bool peer_closed_ = false;
    bool hello_seen_ = false;

    // Bus state: connected to the guest, leaving at detach_at, back at reattach_at.
    bool connected_ = false;
    // While set, run_timers holds back the next connect, so that the peer has finished with the
    // old device before a new one appears.
    bool await_disconnect_ack_ = false;
    // Set once the camera has left for good; nothing clears it, so neither a hello nor a leftover
    // reattach time brings the device back.
    bool unplugged_ = false;
    std::optional<Clock::time_point> detach_at_;
    std::optional<Clock::time_point> reattach_at_;
    bool detach_for_good_ = false;
    uint8_t configuration_ = 0;
    uint32_t connects_ = 0;

    std::deque<PendingBulk> bulk_queue_;
    // When the packet at the head of bulk_queue_ may be tried again. Empty when the model gave no
    // time; then a wake-up or a new packet starts the next attempt.
    std::optional<Clock::time_point> bulk_due_;
    std::vector<PendingControl> hung_controls_;
    // Shared buffer for bulk-in data. It grows to the largest packet asked for and is kept, which
    // avoids an allocation per transfer; its contents are valid just until the next one.
    std::vector<uint8_t> scratch_;
    // Stalls answered since the last clear-halt of an endpoint, so that the log shows one line and
    // a total instead of a line per retry.
    uint32_t stalled_packets_ = 0;

    friend struct Trampolines;
};

// The parser is a C library that takes plain function pointers and hands back its priv pointer,
// which setup_parser sets to the RedirCamera. These functions turn such calls into member calls
// and, for control and bulk packets, release the data buffer, whose ownership the parser passes to
// the callback.
struct Trampolines {
    static RedirCamera *self(void *priv) { return static_cast<RedirCamera *>(priv); }
    static int read(void *priv, uint8_t *data, int count) {
        RedirCamera *s = self(priv);
        ssize_t r = ::read(s->redir_fd_, data, static_cast<size_t>(count));
        if (r > 0) return static_cast<int>(r);
        // The parser reads 0 as nothing available now and tries again later, while a negative
        // value is an error. End of file, where read itself returns 0, must therefore not pass
        // through as 0 but falls to the lines below.
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        s->peer_closed_ = true;
        return -1;
    }
    static int write(void *priv, uint8_t *data, int count) {
        RedirCamera *s = self(priv);
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal. A short count
        // is fine: the parser keeps the unsent rest for the next usbredirparser_do_write.
        ssize_t r = ::send(s->redir_fd_, data, static_cast<size_t>(count), MSG_NOSIGNAL);
        if (r >= 0) return static_cast<int>(r);
        if (errno == EAGAIN || errno == EINTR) return 0;
        s->peer_closed_ = true;
        return -1;
    }
    static void log(void *, int level, const char *msg) {
        // Lower levels are more severe, so errors and warnings pass in any case and info messages
        // need --verbose.
        if (level <= usbredirparser_warning || (g_verbose && level <= usbredirparser_info))
            logf("usbredir: %s", msg);
    }
    static void hello(void *p, usb_redir_hello_header *h) { self(p)->on_hello(h); }
    static void reset(void *p) { self(p)->on_reset(); }
    static void set_configuration(void *p, uint64_t id, usb_redir_set_configuration_header *h) {
        self(p)->on_set_configuration(id, h);
    }
    static void get_configuration(void *p, uint64_t id) { self(p)->on_get_configuration(id); }
    static void set_alt_setting(void *p, uint64_t id, usb_redir_set_alt_setting_header *h) {
        self(p)->on_set_alt_setting(id, h);
    }
    static void get_alt_setting(void *p, uint64_t id, usb_redir_get_alt_setting_header *h) {
        self(p)->on_get_alt_setting(id, h);
    }
    static void cancel(void *p, uint64_t id) { self(p)->on_cancel(id); }
    static void disconnect_ack(void *p) { self(p)->on_disconnect_ack(); }
    static void control(void *p, uint64_t id, usb_redir_control_packet_header *h, uint8_t *data,
                        int len) {
        self(p)->on_control(id, h, data, len);
        // Freed after on_control returns, so the handlers below must copy whatever they want to
        // keep from data.
        if (data) usbredirparser_free_packet_data(self(p)->parser_, data);
    }
    static void bulk(void *p, uint64_t id, usb_redir_bulk_packet_header *h, uint8_t *data,
                     int len) {
        self(p)->on_bulk(id, h, data, len);
        if (data) usbredirparser_free_packet_data(self(p)->parser_, data);
    }
    // The parser allocates the rules and leaves them to the callback. They are dropped unread: the
    // camera presents itself whatever the peer's filter says.
    static void filter_filter(void *, usbredirfilter_rule *rules, int) { free(rules); }
    // Streams the guest may ask for but this camera does not have.
    static void start_interrupt(void *p, uint64_t id,
                                usb_redir_start_interrupt_receiving_header *h) {
        usb_redir_interrupt_receiving_status_header st{usb_redir_inval, h->endpoint};
        usbredirparser_send_interrupt_receiving_status(self(p)->parser_, id, &st);
    }
    static void stop_interrupt(void *p, uint64_t id, usb_redir_stop_interrupt_receiving_header *h) {
        // Stopping a stream that does not run leaves the peer where it wants to be, hence success,
        // while the matching start is refused with inval. The iso, bulk stream and bulk receiving
        // pairs below follow the same pattern.
        usb_redir_interrupt_receiving_status_header st{usb_redir_success, h->endpoint};
        usbredirparser_send_interrupt_receiving_status(self(p)->parser_, id, &st);
    }
    static void start_iso(void *p, uint64_t id, usb_redir_start_iso_stream_header *h) {
        usb_redir_iso_stream_status_header st{usb_redir_inval, h->endpoint};
        usbredirparser_send_iso_stream_status(self(p)->parser_, id, &st);
    }
    static void stop_iso(void *p, uint64_t id, usb_redir_stop_iso_stream_header *h) {
        usb_redir_iso_stream_status_header st{usb_redir_success, h->endpoint};
        usbredirparser_send_iso_stream_status(self(p)->parser_, id, &st);
    }
    static void alloc_streams(void *p, uint64_t id, usb_redir_alloc_bulk_streams_header *h) {
        usb_redir_bulk_streams_status_header st{h->endpoints, 0, usb_redir_inval};
        usbredirparser_send_bulk_streams_status(self(p)->parser_, id, &st);
    }
    static void free_streams(void *p, uint64_t id, usb_redir_free_bulk_streams_header *h) {
        usb_redir_bulk_streams_status_header st{h->endpoints, 0, usb_redir_success};
        usbredirparser_send_bulk_streams_status(self(p)->parser_, id, &st);
    }
    static void start_bulk_receiving(void *p, uint64_t id,
                                     usb_redir_start_bulk_receiving_header *h) {
        usb_redir_bulk_receiving_status_header st{h->stream_id, h->endpoint, usb_redir_inval};
        usbredirparser_send_bulk_receiving_status(self(p)->parser_, id, &st);
    }
    static void stop_bulk_receiving(void *p, uint64_t id, usb_redir_stop_bulk_receiving_header *h) {
        usb_redir_bulk_receiving_status_header st{h->stream_id, h->endpoint, usb_redir_success};
        usbredirparser_send_bulk_receiving_status(self(p)->parser_, id, &st);
    }
};

// Must run after redir_fd_ is set, since the trampolines read and write that descriptor. The
// callbacks are filled in before usbredirparser_init, which completes the parser and queues the
// hello packet.
bool RedirCamera::setup_parser() {
    parser_ = usbredirparser_create();
    if (!parser_) return false;
    parser_->priv = this;
    parser_->log_func = Trampolines::log;
    parser_->read_func = Trampolines::read;
    parser_->write_func = Trampolines::write;
    parser_->hello_func = Trampolines::hello;
    parser_->reset_func = Trampolines::reset;
    parser_->set_configuration_func = Trampolines::set_configuration;
    parser_->get_configuration_func = Trampolines::get_configuration;
    parser_->set_alt_setting_func = Trampolines::set_alt_setting;
    parser_->get_alt_setting_func = Trampolines::get_alt_setting;
    parser_->cancel_data_packet_func = Trampolines::cancel;
    parser_->device_disconnect_ack_func = Trampolines::disconnect_ack;
    parser_->control_packet_func = Trampolines::control;
    parser_->bulk_packet_func = Trampolines::bulk;
    parser_->filter_filter_func = Trampolines::filter_filter;
    parser_->start_interrupt_receiving_func = Trampolines::start_interrupt;
    parser_->stop_interrupt_receiving_func = Trampolines::stop_interrupt;
    parser_->start_iso_stream_func = Trampolines::start_iso;
    parser_->stop_iso_stream_func = Trampolines::stop_iso;
    parser_->alloc_bulk_streams_func = Trampolines::alloc_streams;
    parser_->free_bulk_streams_func = Trampolines::free_streams;
    parser_->start_bulk_receiving_func = Trampolines::start_bulk_receiving;
    parser_->stop_bulk_receiving_func = Trampolines::stop_bulk_receiving;

    // A capability takes effect when both sides announce it. The 32-bit bulk length matters most
    // for streaming: without it a bulk packet's length has 16 bits, at most 65535 bytes. The
    // disconnect acknowledgement is what send_disconnect checks for before it waits.
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_filter);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
    usbredirparser_init(parser_, "yvtof-e2e-camera", caps, USB_REDIR_CAPS_SIZE,
                        usbredirparser_fl_usb_host);
    return true;
}

// Describes interfaces and endpoints to the peer and must agree with the configuration descriptor.
// The protocol wants this ahead of device_connect and again ahead of a successful configuration
// status, so both callers send it first.
void RedirCamera::send_endpoint_info() {
    usb_redir_interface_info_header ii{};
    ii.interface_count = 2;
    for (uint8_t i = 0; i < 2; ++i) {
        ii.interface[i] = i;
        ii.interface_class[i] = 0xFF;
    }
    usbredirparser_send_interface_info(parser_, &ii);

    // Endpoint index: direction bit moved to bit 4, endpoint number in the low bits.
    usb_redir_ep_info_header ep{};
    // Every slot starts as invalid, so endpoints not filled in below count as absent. Filling by
    // bytes works because each type entry is one byte.
    std::memset(ep.type, usb_redir_type_invalid, sizeof ep.type);
    ep.type[0] = ep.type[16] = usb_redir_type_control;
    ep.max_packet_size[0] = ep.max_packet_size[16] = 64;
    // For endpoint 0x81 this is 16 | 1 = 17. Slots 0 and 16 above are the two directions of the
    // control endpoint.
    const int bulk = 16 | (kEpBulkIn & 0x0F);
    ep.type[bulk] = usb_redir_type_bulk;
    ep.interface[bulk] = 0;
    ep.max_packet_size[bulk] = desc_.bulk_max_packet;
    usbredirparser_send_ep_info(parser_, &ep);
}

// Called from on_hello for the first appearance and from run_timers after a re-enumeration. A
// newly attached device is unconfigured, so configuration_ goes back to 0; connects_ counts the
// appearances for the guest's "connects" command.
void RedirCamera::send_connect() {
    send_endpoint_info();
    usb_redir_device_connect_header dc{};
    dc.speed = desc_.high_speed ? usb_redir_speed_high : usb_redir_speed_full;
    dc.vendor_id = static_cast<uint16_t>(YVTOF_USB_VID);
    dc.product_id = static_cast<uint16_t>(YVTOF_USB_PID);
    dc.device_version_bcd = 0x0100;
    usbredirparser_send_device_connect(parser_, &dc);
    connected_ = true;
    configuration_ = 0;
    ++connects_;
    logf("device_connect %04x:%04x %s speed (connection %u)", dc.vendor_id, dc.product_id,
         desc_.high_speed ? "high" : "full", connects_);
}

void RedirCamera::drop_pending() {
    // After a disconnect the guest side forgets every packet of the device; answering them
    // would only confuse it.
    bulk_queue_.clear();
    hung_controls_.clear();
    bulk_due_.reset();
}

// Does nothing when the device is already off the bus, so a repeated detach sends no second
// packet. Waiting packets go first, without an answer.
void RedirCamera::send_disconnect(const char *why) {
    if (!connected_) return;
    drop_pending();
    usbredirparser_send_device_disconnect(parser_);
    connected_ = false;
    // A peer without this capability sends no acknowledgement, and waiting for one would block the
    // reconnect for good. The peer's capabilities are known here because connected_ becomes true
    // after its hello.
    await_disconnect_ack_ =
        usbredirparser_peer_has_cap(parser_, usb_redir_cap_device_disconnect_ack) != 0;
    logf("device_disconnect (%s)", why);
}

void RedirCamera::on_hello(usb_redir_hello_header *h) {
    logf("peer hello: %.*s", static_cast<int>(sizeof h->version), h->version);
    hello_seen_ = true;
    // With a reattach time pending, the timer makes the connection, so connecting here as well
    // would announce the device twice.
    if (!unplugged_ && !reattach_at_) send_connect();
}

void RedirCamera::on_reset() {
    // A port reset puts the device back into its default USB state; the camera's own
    // state (registers, parameters) is firmware state and survives it.
    if (g_verbose) logf("port reset");
    configuration_ = 0;
}

void RedirCamera::on_set_configuration(uint64_t id, usb_redir_set_configuration_header *h) {
    usb_redir_configuration_status_header st{};
    // On an unknown value the old configuration stays in force, and the status packet reports it
    // together with the stall.
    if (h->configuration == kConfigValue || h->configuration == 0) {
        configuration_ = h->configuration;
        st.status = usb_redir_success;
        send_endpoint_info();
    } else {
        st.status = usb_redir_stall;
    }
    st.configuration = configuration_;
    if (g_verbose) logf("set_configuration %u -> %u", h->configuration, st.status);
    usbredirparser_send_configuration_status(parser_, id, &st);
}

void RedirCamera::on_get_configuration(uint64_t id) {
    usb_redir_configuration_status_header st{usb_redir_success, configuration_};
    usbredirparser_send_configuration_status(parser_, id, &st);
}

void RedirCamera::on_set_alt_setting(uint64_t id, usb_redir_set_alt_setting_header *h) {
    usb_redir_alt_setting_status_header st{};
    st.interface = h->interface;
    st.alt = 0;
    // Both interfaces have alternate setting 0 alone, so selecting it succeeds without a change
    // and any other is refused.
    st.status = (h->interface < 2 && h->alt == 0) ? usb_redir_success : usb_redir_inval;
    usbredirparser_send_alt_setting_status(parser_, id, &st);
}

void RedirCamera::on_get_alt_setting(uint64_t id, usb_redir_get_alt_setting_header *h) {
    usb_redir_alt_setting_status_header st{};
    st.interface = h->interface;
    st.alt = 0;
    st.status = h->interface < 2 ? usb_redir_success : usb_redir_inval;
    usbredirparser_send_alt_setting_status(parser_, id, &st);
}

void RedirCamera::on_disconnect_ack() {
    await_disconnect_ack_ = false;
    if (g_verbose) logf("device_disconnect_ack");
}

// A cancelled packet still gets its reply, with status cancelled. An id found in neither list
// belongs to a packet already answered, as when reply and cancel cross on the socket, and is
// ignored. Each entry is copied before erase destroys it.
void RedirCamera::on_cancel(uint64_t id) {
    for (auto it = bulk_queue_.begin(); it != bulk_queue_.end(); ++it) {
        if (it->id != id) continue;
        PendingBulk p = *it;
        bulk_queue_.erase(it);
        if (g_verbose) logf("bulk %llu cancelled", static_cast<unsigned long long>(id));
        reply_bulk(p, usb_redir_cancelled, nullptr, 0);
        return;
    }
    for (auto it = hung_controls_.begin(); it != hung_controls_.end(); ++it) {
        if (it->id != id) continue;
        PendingControl p = *it;
        hung_controls_.erase(it);
        logf("control request 0x%02x/0x%02x cancelled by the host", p.hdr.requesttype,
             p.hdr.request);
        reply_control(p.id, p.hdr, usb_redir_cancelled, nullptr, 0);
        return;
    }
}

// The header comes by value: the request's fields go back as they were, with status and length
// replaced. Data travels with IN requests alone (direction bit 0x80 of the endpoint); for OUT the
// length just tells how many bytes were taken, and attaching data would not match the packet's
// direction.
void RedirCamera::reply_control(uint64_t id, usb_redir_control_packet_header h, uint8_t status,
                                const uint8_t *data, int len) {
    h.status = status;
    h.length = static_cast<uint16_t>(len);
    const bool in = (h.endpoint & 0x80) != 0;
    usbredirparser_send_control_packet(
        parser_, id, &h, in && len > 0 ? const_cast<uint8_t *>(data) : nullptr, in ? len : 0);
}

void RedirCamera::answer_standard(uint64_t id, usb_redir_control_packet_header h,
                                  const uint8_t *data, int len) {
    (void)data;
    (void)len;
    // The low five bits of the request type name the recipient: 0 device, 1 interface, 2 endpoint.
    const uint8_t recipient = h.requesttype & 0x1F;
    std::vector<uint8_t> out;
    bool ok = true;
    switch (h.request) {
        case 0x06: {  // GET_DESCRIPTOR
            const uint8_t type = static_cast<uint8_t>(h.value >> 8);
            const uint8_t index = static_cast<uint8_t>(h.value & 0xFF);
            if (type == 1) {
                out = desc_.device;
            } else if (type == 2 && index == 0) {
                out = desc_.config;
            } else if (type == 3 && index == 0) {
                out = {4, 3, 0x09, 0x04};  // English (US)
            } else if (type == 3 && index <= desc_.strings.size()) {
                // Index 0 went to the branch above, so index - 1 cannot wrap. Valid indexes are 1
                // to 3 with the strings make_descriptors builds.
                out = string_descriptor(desc_.strings[index - 1]);
            } else {
                ok = false;  // no qualifier, BOS or other descriptors
            }
            break;
        }
        case 0x00:  // GET_STATUS
            out = {0, 0};
            break;
        case 0x01:  // CLEAR_FEATURE
            // Recipient endpoint with feature 0 is ENDPOINT_HALT, which the host sends to recover
            // from a stall. The model must hear of it, as the stall is its state; other features
            // are acknowledged without effect.
            if (recipient == 2 && h.value == 0) {
                cam_.clear_halt(static_cast<uint8_t>(h.index));
                if (stalled_packets_)
                    logf(
                        "halt of endpoint 0x%02x cleared; %u bulk packets were answered with "
                        "a stall",
                        h.index & 0xFF, stalled_packets_);
                stalled_packets_ = 0;
            }
            break;
        case 0x03:  // SET_FEATURE (remote wake-up, test modes): accepted, nothing to do
            break;
        // SET_CONFIGURATION and SET_INTERFACE have usbredir messages of their own and reach
        // on_set_configuration and on_set_alt_setting instead.
        default:
            ok = false;
    }
    if (!ok) {
        if (g_verbose)
            logf("standard request 0x%02x/0x%02x value 0x%04x stalled", h.requesttype, h.request,
                 h.value);
        reply_control(id, h, usb_redir_stall, nullptr, 0);
        return;
    }
    // The host's wLength caps the answer. A request for 9 bytes of the 34-byte configuration gets
    // the first 9, and one for 255 gets 34. Requests without data leave out empty and complete
    // with length 0.
    const int n = std::min<int>(static_cast<int>(out.size()), h.length);
    reply_control(id, h, usb_redir_success, out.data(), n);
}

// Replies at once except when the model lets the request hang. The header is copied because the
// parser owns the original, and the copy may go into hung_controls_.
void RedirCamera::on_control(uint64_t id, usb_redir_control_packet_header *hp, uint8_t *data,
                             int len) {
    usb_redir_control_packet_header h = *hp;
    const auto now = Clock::now();
    if (!connected_) {
        reply_control(id, h, usb_redir_ioerror, nullptr, 0);
        return;
    }
    const bool in = (h.endpoint & 0x80) != 0;
    // Bits 5 and 6 hold the request type, zero for standard. 0x80 gives 0 and is answered here,
    // while the vendor request 0xC0 gives 0x40 and goes to the model.
    if ((h.requesttype & 0x60) == 0) {
        answer_standard(id, h, data, len);
        after_transfer(now);
        return;
    }
    // Class and vendor requests are the camera's protocol: handed over untouched.
    const uint8_t setup[8] = {h.requesttype,
                              h.request,
                              static_cast<uint8_t>(h.value & 0xFF),
                              static_cast<uint8_t>(h.value >> 8),
                              static_cast<uint8_t>(h.index & 0xFF),
                              static_cast<uint8_t>(h.index >> 8),
                              static_cast<uint8_t>(h.length & 0xFF),
                              static_cast<uint8_t>(h.length >> 8)};
    // For IN this is zeroed space of wLength bytes for the model to fill. For OUT it receives the
    // guest's data and shrinks to what really arrived, so the model sees a short data stage as
    // short.
    std::vector<uint8_t> buf(h.length);
    if (!in) {
        // The data stage the guest sent; never more than wLength.
        const size_t n = std::min<size_t>(buf.size(), len > 0 ? static_cast<size_t>(len) : 0);
        if (n) std::memcpy(buf.data(), data, n);
        if (n < buf.size()) buf.resize(n);
    }
    const vcam::CtrlResult r = cam_.control(setup, buf.data(), buf.size(), now);
    if (g_verbose)
        logf("control 0x%02x 0x%02x v=%u len=%u -> %d (%zu bytes)", h.requesttype, h.request,
             h.value, h.length, static_cast<int>(r.outcome), r.actual);
    switch (r.outcome) {
        case vcam::CtrlOutcome::Ok:
            reply_control(id, h, usb_redir_success, buf.data(),
                          static_cast<int>(std::min(r.actual, buf.size())));
            break;
        case vcam::CtrlOutcome::Stall:
            reply_control(id, h, usb_redir_stall, nullptr, 0);
            break;
        case vcam::CtrlOutcome::Hang:
            logf("control request 0x%02x/0x%02x held: it will not complete", h.requesttype,
                 h.request);
            // No reply is sent, so on the guest's side the request stays open until its own
            // timeout cancels it through on_cancel, or until drop_pending forgets it at a
            // disconnect.
            hung_controls_.push_back({id, h});
            break;
    }
    // Comes after the reply has been queued, so a request that makes the camera leave the bus is
    // still answered before the disconnect.
    after_transfer(now);
}

void RedirCamera::on_bulk(uint64_t id, usb_redir_bulk_packet_header *hp, uint8_t *, int) {
    usb_redir_bulk_packet_header h = *hp;
    // The length is split over two 16-bit fields: length_high 2 and length 0x0100 give 0x20100, or
    // 131328 bytes.
    PendingBulk p{id, h, (static_cast<uint32_t>(h.length_high) << 16) | h.length};
    // Checked before anything is queued, because serve_bulk sizes scratch_ by this number, which
    // comes from the peer.
    if (p.length > kMaxBulkPacket) {
        logf("bulk packet of %u bytes refused", p.length);
        reply_bulk(p, usb_redir_inval, nullptr, 0);
        return;
    }
    // A packet can still arrive after the device has left, as the peer may have sent it before it
    // read the disconnect; it gets an I/O error. On a connected device, endpoints other than 0x81
    // stall.
    if (!connected_ || h.endpoint != kEpBulkIn) {
        reply_bulk(p, connected_ ? usb_redir_stall : usb_redir_ioerror, nullptr, 0);
        return;
    }
    bulk_queue_.push_back(p);
    // Tried at once, since the model may have data ready. Otherwise the packet stays queued and
    // serve_bulk sets the time for the next try.
    serve_bulk(Clock::now());
}

void RedirCamera::reply_bulk(const PendingBulk &p, uint8_t status, const uint8_t *data,
                             uint32_t len) {
    usb_redir_bulk_packet_header h = p.hdr;
    h.status = status;
    h.length = static_cast<uint16_t>(len & 0xFFFF);
    h.length_high = static_cast<uint16_t>(len >> 16);
    usbredirparser_send_bulk_packet(parser_, p.id, &h, len ? const_cast<uint8_t *>(data) : nullptr,
                                    static_cast<int>(len));
}

// Bulk-in packets are answered in the order they came, like a device endpoint's queue.
void RedirCamera::serve_bulk(Clock::time_point now) {
    // A new attempt replaces the old time. Unless the model names another one below, no timer is
    // left running.
    bulk_due_.reset();
    while (connected_ && !bulk_queue_.empty()) {
        PendingBulk p = bulk_queue_.front();
        if (scratch_.size() < p.length) scratch_.resize(p.length);
        const vcam::BulkResult r = cam_.bulk_in(scratch_.data(), p.length, now);
        // The packet stays at the head, so nothing behind it can overtake it. A next_due of max
        // means the model knows no time, and the wake-up descriptor has to restart the queue.
        if (r.outcome == vcam::BulkOutcome::NoData) {
            if (r.next_due != Clock::time_point::max()) bulk_due_ = r.next_due;
            break;
        }
        bulk_queue_.pop_front();
        switch (r.outcome) {
            case vcam::BulkOutcome::Data:
                // Less data than asked for completes the packet short, which ends a USB bulk
                // transfer early. The minimum keeps the reply within the part of scratch_ that
                // belongs to this packet.
                reply_bulk(p, usb_redir_success, scratch_.data(),
                           static_cast<uint32_t>(std::min<size_t>(r.actual, p.length)));
                break;
            case vcam::BulkOutcome::Stall:
                // The host controller retries the queued packets after each stall: one line
                // for the first, a count when the halt is cleared.
                if (stalled_packets_++ == 0) logf("bulk endpoint 0x81 stalls");
                reply_bulk(p, usb_redir_stall, nullptr, 0);
                break;
            default:
                logf("bulk transfer failed");
                reply_bulk(p, usb_redir_ioerror, nullptr, 0);
                break;
        }
        after_transfer(now);
    }
}

// Fetches a bus event that the last transfer may have caused and turns it into timer values;
// run_timers carries it out. With detach_after 100 ms and absent_for 300 ms, the device goes at
// now + 100 and may return at now + 400.
void RedirCamera::after_transfer(Clock::time_point now) {
    const vcam::BusEvent ev = cam_.take_bus_event();
    if (ev.kind == vcam::BusEvent::Kind::None) return;
    detach_at_ = now + ev.detach_after;
    detach_for_good_ = ev.kind == vcam::BusEvent::Kind::Unplug;
    if (!detach_for_good_) reattach_at_ = *detach_at_ + ev.absent_for;
    logf("camera leaves the bus in %lld ms%s",
         static_cast<long long>(
             std::chrono::duration_cast<std::chrono::milliseconds>(ev.detach_after).count()),
         detach_for_good_ ? " for good" : ", to re-enumerate");
}

// Runs at the start of each loop pass. Detach is handled before reattach, so when both are overdue
// the device still leaves before it returns.
void RedirCamera::run_timers(Clock::time_point now) {
    if (detach_at_ && now >= *detach_at_) {
        detach_at_.reset();
        send_disconnect(detach_for_good_ ? "unplugged" : "re-enumerating");
        if (detach_for_good_) unplugged_ = true;
    }
    // The time alone is not enough: an expected acknowledgement must have come and no detach may
    // be open. If an unplug set for 500 ms follows a re-enumeration that was to return at 300 ms,
    // the open detach blocks a second connect at 300, and at 500 unplugged_ rules it out.
    if (reattach_at_ && now >= *reattach_at_ && !await_disconnect_ack_ && !detach_at_) {
        reattach_at_.reset();
        if (hello_seen_ && !unplugged_) send_connect();
    }
    if (bulk_due_ && now >= *bulk_due_) serve_bulk(now);
}

// The earliest of the set times, or max when there are none. run takes the minimum with its own
// time limit before doing arithmetic on it, as subtracting from max could overflow.
Clock::time_point RedirCamera::next_deadline() const {
    Clock::time_point t = Clock::time_point::max();
    if (detach_at_) t = std::min(t, *detach_at_);
    if (reattach_at_) t = std::min(t, *reattach_at_);
    if (bulk_due_) t = std::min(t, *bulk_due_);
    return t;
}

// ---- the guest's control line ---------------------------------------------------------

std::string RedirCamera::control_command(const std::string &line) {
    // Handles one line without its line end and returns one reply line, starting with "ok" or
    // "err", also without line end. Arguments are separated by white space and integers are read
    // as decimal.
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::ostringstream out;
    if (cmd == "hello") {
        out << "ok " << cam_.config().product;
    } else if (cmd == "describe") {
        out << "ok " << description_;
    } else if (cmd == "scene") {
        double d = 0, a = 0, tx = 0, ty = 0;
        // All four numbers must parse before the model is touched, so a malformed line leaves the
        // scene as it was.
        if (!(in >> d >> a >> tx >> ty)) return "err usage: scene DIST AMP TILT_X TILT_Y";
        cam_.set_scene(d, a, tx, ty);
        out << "ok";
    } else if (cmd == "fault") {
        std::string name, text;
        int arg = 0;
        in >> name >> arg;
        // Everything after the number, spaces included, is the text. "fault garbage 2 a b" gives
        // arg 2 and text "a b". Without a number arg is 0, the stream has failed and the text
        // stays empty, which reaches the model as null.
        std::getline(in >> std::ws, text);
        int fault = 0;
        for (int i = 1; i < static_cast<int>(std::size(fault_names)); ++i)
            if (name == fault_names[i]) fault = i;
        if (!fault) return "err unknown fault " + name;
        if (!cam_.inject(static_cast<yvtof_vcam_fault_t>(fault), arg,
                         text.empty() ? nullptr : text.c_str()))
            return "err fault refused";
        logf("fault %s %d injected by the guest", name.c_str(), arg);
        out << "ok";
    } else if (cmd == "count") {
        std::string kind;
        in >> kind;
        for (int i = 0; i < YVTOF_VCAM_CMD_KINDS; ++i)
            if (kind == cmd_kind_names[i])
                return "ok " +
                       std::to_string(cam_.cmd_count(static_cast<yvtof_vcam_cmd_kind_t>(i)));
        return "err unknown kind " + kind;
    } else if (cmd == "payload") {
        std::string kind;
        in >> kind;
        for (int i = 0; i < YVTOF_VCAM_CMD_KINDS; ++i) {
            if (kind != cmd_kind_names[i]) continue;
            uint8_t buf[4096];
            // The reply carries the number returned by last_payload and not the bytes themselves.
            const int n = cam_.last_payload(static_cast<yvtof_vcam_cmd_kind_t>(i), buf, sizeof buf);
            out << "ok " << n;
            return out.str();
        }
        return "err unknown kind " + kind;
    } else if (cmd == "reg") {
        unsigned target = 0;
        uint32_t addr = 0, value = 0;
        if (!(in >> target >> addr)) return "err usage: reg TARGET ADDR";
        // The bool tells whether the model has such a register, so a register that holds 0 is
        // distinguishable from a missing one.
        if (!cam_.get_reg(static_cast<uint8_t>(target), addr, &value)) return "err no register";
        out << "ok " << value;
    } else if (cmd == "silent") {
        int on = 0;
        if (!(in >> on)) return "err usage: silent 0|1";
        cam_.set_silent(on != 0);
        logf("camera %s", on ? "falls silent" : "speaks again");
        out << "ok";
    } else if (cmd == "intg") {
        out << "ok " << cam_.intg_time();
    } else if (cmd == "mode") {
        out << "ok " << static_cast<unsigned>(cam_.dev_mode());
    } else if (cmd == "resets") {
        unsigned target = 0;
        in >> target;
        out << "ok " << cam_.reset_count(target);
    } else if (cmd == "frames") {
        out << "ok " << cam_.frames_sent();
    } else if (cmd == "streaming") {
        out << "ok " << (cam_.is_streaming() ? 1 : 0);
    } else if (cmd == "uploads") {
        out << "ok " << cam_.storage().calib.uploads();
    } else if (cmd == "flash") {
        // Read as a wide integer on purpose: extracting into a uint8_t would take the first
        // character, so "7" would become 55. The range check then makes the cast below lossless.
        unsigned type = 0;
        if (!(in >> type) || type > 255) return "err usage: flash TYPE";
        uint16_t version = 0;
        // Passing no buffer asks just for size and version; a negative size means there is no
        // image of this type.
        const int64_t size =
            cam_.storage().flash.get(static_cast<uint8_t>(type), &version, nullptr, 0);
        if (size < 0) return "err no image";
        out << "ok " << size << " " << version;
    } else if (cmd == "connects") {
        out << "ok " << connects_;
    } else if (cmd == "expect") {
        int x = 0, y = 0;
        uint16_t amp = 0, phase = 0;
        if (!(in >> x >> y)) return "err usage: expect X Y";
        if (!cam_.expected_codes(x, y, &amp, &phase)) return "err no expectation";
        out << "ok " << amp << " " << phase;
    } else if (cmd == "distance") {
        int x = 0, y = 0;
        double metres = 0, amplitude = 0;
        if (!(in >> x >> y)) return "err usage: distance X Y";
        if (!cam_.expected_epc(x, y, &metres, &amplitude)) return "err no expectation";
        // The default of six significant digits would round the value that the guest compares its
        // measurement with.
        out.precision(9);
        out << "ok " << metres << " " << amplitude;
    } else {
        return "err unknown command " + cmd;
    }
    return out.str();
}

// volatile sig_atomic_t is the type a signal handler may portably write. The loop in run tests it
// on every pass.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

// Waits with a limit, as a bare accept would block forever if the virtual machine did not start.
// Returns -1 on timeout and on error alike.
int accept_one(int listen_fd, int timeout_ms) {
    pollfd p{listen_fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Waits for the one usbredir peer and then loops until it leaves, a stop signal arrives or the
// time runs out. Returns 0 for the first two and 1 for the time limit and for setup or poll
// errors. The limit includes the wait for the connection.
int RedirCamera::run(int redir_listen, int ctl_listen, int timeout_s) {
    const auto give_up = Clock::now() + std::chrono::seconds(timeout_s);
    redir_fd_ = accept_one(redir_listen, timeout_s * 1000);
    if (redir_fd_ < 0) {
        logf("no usbredir connection within %d s", timeout_s);
        return 1;
    }
    if (!set_nonblocking(redir_fd_) || !setup_parser()) {
        logf("cannot set up the usbredir connection");
        return 1;
    }
    logf("usbredir peer connected");
    int ctl_fd = -1;
    std::string ctl_in;

    while (!g_stop && !peer_closed_) {
        const auto now = Clock::now();
        if (now >= give_up) {
            logf("time limit of %d s reached", timeout_s);
            return 1;
        }
        run_timers(now);
        // Sends what the timers above and the handlers of the previous pass have queued. Doing it
        // before poll keeps replies from sitting in the parser while the loop sleeps.
        if (usbredirparser_has_data_to_write(parser_)) usbredirparser_do_write(parser_);

        std::vector<pollfd> fds;
        // The handlers below address these entries by position: 0 usbredir, 1 wake-up, 2 control
        // line. POLLOUT is asked for just while output is left over; a socket is writable nearly
        // all the time, and poll would otherwise return at once.
        fds.push_back(
            {redir_fd_,
             static_cast<short>(POLLIN | (usbredirparser_has_data_to_write(parser_) ? POLLOUT : 0)),
             0});
        fds.push_back({wake_fd_, POLLIN, 0});
        // One control connection at a time: the listener is polled while there is none, and the
        // accepted socket takes its place until it closes.
        fds.push_back({ctl_fd >= 0 ? ctl_fd : ctl_listen, POLLIN, 0});
        auto deadline = std::min(next_deadline(), give_up);
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The cast drops fractions, so 2.7 ms left becomes 2, and the added 1 makes poll sleep
        // past the deadline rather than wake just before it and spin. Overdue deadlines give 0.
        // The upper bound means a stop signal that lands just before poll is noticed within a
        // second.
        const int timeout_ms = static_cast<int>(std::clamp<long long>(wait.count() + 1, 0, 1000));
        // An interrupted poll is no error. The revents fields still hold their initial zeros, so
        // the handlers are skipped and the loop condition sees g_stop.
        if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
            logf("poll: %s", strerror(errno));
            return 1;
        }
        // Hang-up and error also lead to a read, since it is the read trampoline that notices the
        // end of the connection and sets peer_closed_.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (usbredirparser_do_read(parser_) == usbredirparser_read_io_error && !peer_closed_)
                logf("usbredir read error");
        }
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            // Reading resets the eventfd counter; without it poll would return immediately from
            // now on. Several wake-ups since the last read collapse into one, which is enough
            // because serve_bulk goes on until the model has no more data.
            ssize_t r = read(wake_fd_, &v, sizeof v);
            (void)r;
            serve_bulk(Clock::now());
        }
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (ctl_fd < 0) {
                ctl_fd = accept4(ctl_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (ctl_fd >= 0) logf("control line connected");
            } else {
                char buf[512];
                ssize_t r = read(ctl_fd, buf, sizeof buf);
                if (r <= 0) {
                    close(ctl_fd);
                    ctl_fd = -1;
                } else {
                    // A read may end in the middle of a command or hold several, so bytes gather
                    // in ctl_in and complete lines are taken from its front.
                    ctl_in.append(buf, static_cast<size_t>(r));
                    size_t nl;
                    // Either character ends a line, as a serial port may send both. "mode\r\n"
                    // yields "mode" and then an empty line, which is skipped without a reply.
                    while ((nl = ctl_in.find_first_of("\r\n")) != std::string::npos) {
                        std::string line = ctl_in.substr(0, nl);
                        ctl_in.erase(0, nl + 1);
                        if (line.empty()) continue;
                        std::string reply = control_command(line) + "\n";
                        if (g_verbose) logf("control: '%s' -> %s", line.c_str(), reply.c_str());
                        ssize_t w = write(ctl_fd, reply.data(), reply.size());
                        (void)w;
                    }
                    if (ctl_in.size() > 4096) ctl_in.clear();  // no line end: not our protocol
                }
            }
        }
    }
    // A last try to send what is still queued after a stop signal; if the peer has gone, the write
    // just fails.
    if (usbredirparser_has_data_to_write(parser_)) usbredirparser_do_write(parser_);
    logf("usbredir peer closed the connection; %u frames sent", cam_.frames_sent());
    if (ctl_fd >= 0) close(ctl_fd);
    return 0;
}

void usage() {
    std::fprintf(stderr,
                 "usage: yvtof_e2e_camera --usbredir SOCKET --control SOCKET [--camera DESC]\n"
                 "                        [--timeout SECONDS] [--verbose]\n"
                 "DESC is a camera description as in YVTOF_VCAM (default \"YV-T0-320\").\n");
}

}  // namespace

// Exit status 2 means bad arguments or camera description, 1 a failure while setting up or
// running, 0 a normal end.
int main(int argc, char **argv) {
    std::string redir_path, ctl_path, desc = "YV-T0-320";
    int timeout_s = 600;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the current option and moves i past it, so the loop does not
        // read the value as an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--usbredir")
            redir_path = value();
        else if (a == "--control")
            ctl_path = value();
        else if (a == "--camera")
            desc = value();
        else if (a == "--timeout")
            timeout_s = std::atoi(value().c_str());
        else if (a == "--verbose")
            g_verbose = true;
        else {
            usage();
            return 2;
        }
    }
    // Also catches a --timeout that is not a number, because atoi then gives 0.
    if (redir_path.empty() || ctl_path.empty() || timeout_s <= 0) {
        usage();
        return 2;
    }
    yvtof_vcam_config_t cfg;
    if (!vcam::config_parse(&cfg, desc)) {
        std::fprintf(stderr, "bad camera description: %s\n", desc.c_str());
        return 2;
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    // Replies on the control line go out with plain write, so a guest that closes its end would
    // otherwise kill the process by signal.
    signal(SIGPIPE, SIG_IGN);

    // Both sockets exist before run waits for the first peer, so a virtual machine can connect to
    // them in either order.
    const int redir_listen = listen_unix(redir_path);
    const int ctl_listen = listen_unix(ctl_path);
    if (redir_listen < 0 || ctl_listen < 0) {
        std::fprintf(stderr, "cannot listen on %s / %s: %s\n", redir_path.c_str(), ctl_path.c_str(),
                     strerror(errno));
        return 1;
    }
    logf("serving %s (bus %u port %u in the description; the guest's xHCI decides) on %s",
         cfg.product, cfg.bus, cfg.port, redir_path.c_str());
    auto dev = std::make_unique<RedirCamera>(cfg, desc);
    const int rc = dev->run(redir_listen, ctl_listen, timeout_s);
    close(redir_listen);
    close(ctl_listen);
    // The socket files outlive their descriptors, so they are removed by name.
    unlink(redir_path.c_str());
    unlink(ctl_path.c_str());
    return rc;
}
