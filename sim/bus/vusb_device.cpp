// libusb device calls: listing, reference counts, descriptors, open/close, configuration,
// interfaces, halts and kernel drivers.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vusb_bus.h"

using vusb::Attachment;
using vusb::bus;

namespace vusb {

namespace {

// Presents the attachments of the virtual bus as libusb devices: it lists them, builds their
// descriptors, and opens, configures and claims them. Listing creates one counted libusb_device
// per attachment and context; opening one yields a handle that holds a further reference and is
// entered in the bus and context sets. Later calls look the handle up in the bus set before using
// it. Configuration and interface claims sit on the attachment, so handles from different contexts
// see each other's claims, and the bus mutex guards them. The structures and the raw descriptor
// bytes come from the same builders, so they agree.
constexpr uint16_t kHubVendor = 0x1d6b;  // Linux Foundation root hubs
constexpr uint16_t kHubProduct = 0x0002;

// Feeds both the endpoint descriptor and libusb_get_max_packet_size, which keeps the two answers
// equal. A hub gives 4, a full-speed camera 64, and a camera at any other speed 512.
uint16_t max_packet(const Attachment &a) {
    if (a.hub) return 4;
    return a.speed == LIBUSB_SPEED_FULL ? 64 : 512;
}

libusb_device_descriptor device_descriptor(const Attachment &a) {
    // Zero-initialised, so fields not set below read as 0. For a camera that includes the device
    // class, which leaves the class to the interfaces; for a hub it includes iSerialNumber,
    // meaning there is no serial string.
    libusb_device_descriptor d{};
    d.bLength = LIBUSB_DT_DEVICE_SIZE;
    d.bDescriptorType = LIBUSB_DT_DEVICE;
    // Binary-coded decimal: 0x0200 stands for USB 2.0.
    d.bcdUSB = 0x0200;
    d.bMaxPacketSize0 = 64;
    d.bNumConfigurations = 1;
    if (a.hub) {
        d.bDeviceClass = LIBUSB_CLASS_HUB;
        d.bDeviceProtocol = 1;
        d.idVendor = kHubVendor;
        d.idProduct = kHubProduct;
        d.bcdDevice = 0x0600;
        d.iManufacturer = 1;
        d.iProduct = 2;
    } else {
        d.idVendor = YVTOF_USB_VID;
        d.idProduct = YVTOF_USB_PID;
        d.bcdDevice = 0x0100;
        d.iManufacturer = 1;
        d.iProduct = 2;
        d.iSerialNumber = 3;
    }
    return d;
}

// Configuration 1: a camera has interfaces 0 and 1 (vendor class), each reaching the bulk-in
// endpoint 0x81; a root hub has one hub interface with its status endpoint.
struct ConfigBlock {
    // Must stay the first member, because libusb_free_config_descriptor casts the config pointer
    // back to the whole block.
    libusb_config_descriptor config{};
    // The descriptors point at one another inside the block, so one delete frees them all. A
    // copied block would still point into the original.
    libusb_interface interfaces[kInterfaces]{};
    libusb_interface_descriptor alts[kInterfaces]{};
    // Index i ties the three arrays together: endpoints[i] belongs to alts[i], which belongs to
    // interfaces[i].
    libusb_endpoint_descriptor endpoints[kInterfaces]{};
};

// The caller owns the block and gets null if memory runs out. It is filled from the attachment
// alone, whether or not the device is still plugged in.
ConfigBlock *make_config(const Attachment &a) {
    auto *blk = new (std::nothrow) ConfigBlock;
    if (!blk) return nullptr;
    const int n = a.hub ? 1 : kInterfaces;
    blk->config.bLength = LIBUSB_DT_CONFIG_SIZE;
    blk->config.bDescriptorType = LIBUSB_DT_CONFIG;
    // The length covers all descriptors as sent on the wire. With two interfaces a camera has 9 +
    // 2 * (9 + 7) = 41 bytes, and a hub 9 + 16 = 25. It has to match what config_descriptor_bytes
    // writes out.
    blk->config.wTotalLength = static_cast<uint16_t>(
        LIBUSB_DT_CONFIG_SIZE + n * (LIBUSB_DT_INTERFACE_SIZE + LIBUSB_DT_ENDPOINT_SIZE));
    blk->config.bNumInterfaces = static_cast<uint8_t>(n);
    blk->config.bConfigurationValue = 1;
    // Bit 7 is set in either case, as USB 2.0 requires. A hub adds the self-powered and
    // remote-wakeup bits; a camera is bus-powered.
    blk->config.bmAttributes = a.hub ? 0xE0 : 0x80;
    // Counted in units of 2 mA, so 250 declares 500 mA.
    blk->config.MaxPower = a.hub ? 0 : 250;
    blk->config.interface = blk->interfaces;
    for (int i = 0; i < n; ++i) {
        libusb_endpoint_descriptor &ep = blk->endpoints[i];
        ep.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        ep.bDescriptorType = LIBUSB_DT_ENDPOINT;
        ep.bEndpointAddress = kBulkInEndpoint;
        ep.bmAttributes = a.hub ? LIBUSB_TRANSFER_TYPE_INTERRUPT : LIBUSB_TRANSFER_TYPE_BULK;
        ep.wMaxPacketSize = max_packet(a);
        ep.bInterval = a.hub ? 12 : 0;
        libusb_interface_descriptor &alt = blk->alts[i];
        alt.bLength = LIBUSB_DT_INTERFACE_SIZE;
        alt.bDescriptorType = LIBUSB_DT_INTERFACE;
        alt.bInterfaceNumber = static_cast<uint8_t>(i);
        alt.bNumEndpoints = 1;
        alt.bInterfaceClass = a.hub ? LIBUSB_CLASS_HUB : LIBUSB_CLASS_VENDOR_SPEC;
        alt.endpoint = &ep;
        // One alternate setting per interface, which is why libusb_set_interface_alt_setting
        // accepts only 0.
        blk->interfaces[i].altsetting = &alt;
        blk->interfaces[i].num_altsetting = 1;
    }
    return blk;
}

}  // namespace

// Gives the 18 bytes in wire order. Fields of 16 bits are split by hand, low byte first, so the
// result does not depend on the host's byte order: vendor 0x1d6b becomes 6b 1d.
std::vector<uint8_t> device_descriptor_bytes(const Attachment &a) {
    const libusb_device_descriptor d = device_descriptor(a);
    return {d.bLength,
            d.bDescriptorType,
            static_cast<uint8_t>(d.bcdUSB),
            static_cast<uint8_t>(d.bcdUSB >> 8),
            d.bDeviceClass,
            d.bDeviceSubClass,
            d.bDeviceProtocol,
            d.bMaxPacketSize0,
            static_cast<uint8_t>(d.idVendor),
            static_cast<uint8_t>(d.idVendor >> 8),
            static_cast<uint8_t>(d.idProduct),
            static_cast<uint8_t>(d.idProduct >> 8),
            static_cast<uint8_t>(d.bcdDevice),
            static_cast<uint8_t>(d.bcdDevice >> 8),
            d.iManufacturer,
            d.iProduct,
            d.iSerialNumber,
            d.bNumConfigurations};
}

// The device at the other speed: the same class and one configuration, packets of 64 bytes
// on endpoint 0 (as at either speed).
std::vector<uint8_t> device_qualifier_bytes(const Attachment &a) {
    const libusb_device_descriptor d = device_descriptor(a);
    // The first byte is the descriptor's own length, matching the ten entries here; the last one
    // is reserved and must be 0.
    return {10,
            vusb::kDtDeviceQualifier,
            static_cast<uint8_t>(d.bcdUSB),
            static_cast<uint8_t>(d.bcdUSB >> 8),
            d.bDeviceClass,
            d.bDeviceSubClass,
            d.bDeviceProtocol,
            d.bMaxPacketSize0,
            d.bNumConfigurations,
            0};
}

// A binary object store with the USB 2.0 extension alone, no link power management: what a
// USB 2.0 device may answer.
std::vector<uint8_t> bos_descriptor_bytes() {
    // The total length is 5 + 7 = 12, sent as two bytes with the low one first, followed by the
    // count of one capability. The last four zeros are the attribute bits of the extension.
    return {LIBUSB_DT_BOS_SIZE,
            LIBUSB_DT_BOS,
            LIBUSB_DT_BOS_SIZE + LIBUSB_BT_USB_2_0_EXTENSION_SIZE,
            0,
            1,
            LIBUSB_BT_USB_2_0_EXTENSION_SIZE,
            LIBUSB_DT_DEVICE_CAPABILITY,
            LIBUSB_BT_USB_2_0_EXTENSION,
            0,
            0,
            0,
            0};
}

// Writes the blocks of make_config in wire order: the configuration header, then each interface
// followed directly by its endpoint. An empty vector means that memory ran out.
std::vector<uint8_t> config_descriptor_bytes(const Attachment &a) {
    ConfigBlock *blk = make_config(a);
    if (!blk) return {};
    const libusb_config_descriptor &c = blk->config;
    std::vector<uint8_t> v{c.bLength,
                           c.bDescriptorType,
                           static_cast<uint8_t>(c.wTotalLength),
                           static_cast<uint8_t>(c.wTotalLength >> 8),
                           c.bNumInterfaces,
                           c.bConfigurationValue,
                           c.iConfiguration,
                           c.bmAttributes,
                           c.MaxPower};
    for (int i = 0; i < c.bNumInterfaces; ++i) {
        const libusb_interface_descriptor &alt = blk->alts[i];
        v.insert(v.end(), {alt.bLength, alt.bDescriptorType, alt.bInterfaceNumber,
                           alt.bAlternateSetting, alt.bNumEndpoints, alt.bInterfaceClass,
                           alt.bInterfaceSubClass, alt.bInterfaceProtocol, alt.iInterface});
        const libusb_endpoint_descriptor &ep = blk->endpoints[i];
        v.insert(v.end(), {ep.bLength, ep.bDescriptorType, ep.bEndpointAddress, ep.bmAttributes,
                           static_cast<uint8_t>(ep.wMaxPacketSize),
                           static_cast<uint8_t>(ep.wMaxPacketSize >> 8), ep.bInterval});
    }
    // Freed last, since c, alt and ep all refer into the block.
    delete blk;
    return v;
}

}  // namespace vusb

namespace {

// The handle is usable: open (known to the bus) and its device still on the bus.
int check_handle(libusb_device_handle *h) {
    // The caller must hold the bus mutex. The set lookup compares the pointer only, so a handle
    // that is not in the set is refused before anything is read through it.
    if (!h || !bus().handles.count(h)) return LIBUSB_ERROR_INVALID_PARAM;
    return h->dev->att->attached ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

// For callers that already hold the bus mutex; libusb_unref_device would lock it a second time.
void unref_locked(libusb_device *dev) {
    bus().unref_device(dev);
}

}  // namespace

extern "C" {

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list) {
    if (!list) return LIBUSB_ERROR_INVALID_PARAM;
    vusb::Bus &b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    libusb_context *c = vusb::resolve(ctx);
    if (!c) return LIBUSB_ERROR_INVALID_PARAM;
    b.advance(vusb::Clock::now());
    const auto atts = b.listing();
    // One slot more than there are devices: calloc zeroes it, and that null ends the walk in
    // libusb_free_device_list. The returned count leaves it out.
    auto **out = static_cast<libusb_device **>(calloc(atts.size() + 1, sizeof(libusb_device *)));
    if (!out) return LIBUSB_ERROR_NO_MEM;
    for (size_t i = 0; i < atts.size(); ++i) {
        // The lookup by attachment id makes repeated listings in one context return the same
        // pointer as long as the entry exists. A new device starts at 0 references and gets its
        // first one just below, so each listed entry carries one.
        libusb_device *&dev = c->devices[atts[i]->id];
        if (!dev) dev = new libusb_device{c, 0, atts[i]};
        ++dev->refs;
        out[i] = dev;
    }
    *list = out;
    return static_cast<ssize_t>(atts.size());
}

// Without unref_devices only the array is freed, and the caller keeps the references that the
// listing took.
void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices) {
    if (!list) return;
    if (unref_devices) {
        // Locked once for the whole walk.
        std::lock_guard<std::mutex> lk(bus().mu);
        for (libusb_device **d = list; *d; ++d) unref_locked(*d);
    }
    free(list);
}

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *dev) {
    if (!dev) return nullptr;
    std::lock_guard<std::mutex> lk(bus().mu);
    ++dev->refs;
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device *dev) {
    if (!dev) return;
    std::lock_guard<std::mutex> lk(bus().mu);
    unref_locked(dev);
}

// Built anew from the attachment on each call. Neither an open handle nor a plugged-in device is
// needed.
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev,
                                             struct libusb_device_descriptor *desc) {
    if (!dev || !desc) return LIBUSB_ERROR_INVALID_PARAM;
    *desc = vusb::device_descriptor(*dev->att);
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *dev, uint8_t config_index,
                                             struct libusb_config_descriptor **config) {
    if (!dev || !config) return LIBUSB_ERROR_INVALID_PARAM;
    // There is a single configuration, at index 0. The block is the caller's until it is passed to
    // libusb_free_config_descriptor.
    if (config_index != 0) return LIBUSB_ERROR_NOT_FOUND;
    vusb::ConfigBlock *blk = vusb::make_config(*dev->att);
    if (!blk) return LIBUSB_ERROR_NO_MEM;
    *config = &blk->config;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor_by_value(libusb_device *dev,
                                                      uint8_t bConfigurationValue,
                                                      struct libusb_config_descriptor **config) {
    // Value 1 is the configuration at index 0. This test comes first, so another value gives
    // LIBUSB_ERROR_NOT_FOUND even with null pointers.
    if (bConfigurationValue != 1) return LIBUSB_ERROR_NOT_FOUND;
    return libusb_get_config_descriptor(dev, 0, config);
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device *dev,
                                                    struct libusb_config_descriptor **config) {
    if (!dev || !config) return LIBUSB_ERROR_INVALID_PARAM;
    {
        std::lock_guard<std::mutex> lk(bus().mu);
        // Zero means unconfigured, the state that libusb_set_configuration(-1) leaves behind. The
        // lock ends with this block, as building the descriptor needs only the attachment.
        if (dev->att->configuration == 0) return LIBUSB_ERROR_NOT_FOUND;
    }
    return libusb_get_config_descriptor(dev, 0, config);
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor *config) {
    // The descriptor is the first member of the block it was allocated in.
    delete reinterpret_cast<vusb::ConfigBlock *>(config);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *dev) {
    return dev ? dev->att->bus : 0;
}

uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device *dev) {
    return dev ? dev->att->port : 0;
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device *dev, uint8_t *port_numbers,
                                        int port_numbers_len) {
    if (!dev || !port_numbers || port_numbers_len <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    // The path leads from the root hub to the device. A hub is the root, so its path has length 0
    // and the buffer stays untouched; a camera sits directly on a hub port and fills one byte.
    if (dev->att->hub) return 0;
    port_numbers[0] = dev->att->port;
    return 1;
}

int LIBUSB_CALL libusb_get_port_path(libusb_context *, libusb_device *dev, uint8_t *path,
                                     uint8_t path_length) {
    return libusb_get_port_numbers(dev, path, path_length);
}

libusb_device *LIBUSB_CALL libusb_get_parent(libusb_device *dev) {
    if (!dev || dev->att->hub) return nullptr;
    vusb::Bus &b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    // The hub attachment is found by bus number, then looked up among the devices this context
    // already has. If the context has no object for the hub, the result is null; none is created
    // here. The returned pointer carries no new reference.
    auto hub = b.hubs.find(dev->att->bus);
    if (hub == b.hubs.end()) return nullptr;
    auto it = dev->ctx->devices.find(hub->second->id);
    return it == dev->ctx->devices.end() ? nullptr : it->second;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev) {
    return dev ? dev->att->address : 0;
}

int LIBUSB_CALL libusb_get_device_speed(libusb_device *dev) {
    return dev ? static_cast<int>(dev->att->speed) : static_cast<int>(LIBUSB_SPEED_UNKNOWN);
}

int LIBUSB_CALL libusb_get_max_packet_size(libusb_device *dev, unsigned char endpoint) {
    if (!dev) return LIBUSB_ERROR_INVALID_PARAM;
    // Only the bulk-in address is known here; endpoint 0 is answered with LIBUSB_ERROR_NOT_FOUND
    // as well.
    if (endpoint != vusb::kBulkInEndpoint) return LIBUSB_ERROR_NOT_FOUND;
    return vusb::max_packet(*dev->att);
}

int LIBUSB_CALL libusb_get_max_iso_packet_size(libusb_device *dev, unsigned char endpoint) {
    return libusb_get_max_packet_size(dev, endpoint);
}

int LIBUSB_CALL libusb_wrap_sys_device(libusb_context *, intptr_t, libusb_device_handle **) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **dev_handle) {
    if (!dev || !dev_handle) return LIBUSB_ERROR_INVALID_PARAM;
    vusb::Bus &b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    b.advance(vusb::Clock::now());
    // As for a user without rights to the device node.
    if (dev->att->hub || dev->att->no_access) return LIBUSB_ERROR_ACCESS;
    // Tested after the access check, so an unplugged device without access still reports
    // LIBUSB_ERROR_ACCESS.
    if (!dev->att->attached) return LIBUSB_ERROR_NO_DEVICE;
    auto *h = new (std::nothrow) libusb_device_handle;
    if (!h) return LIBUSB_ERROR_NO_MEM;
    h->dev = dev;
    // The handle's own reference keeps the device alive after the caller has freed the list it
    // came from.
    ++dev->refs;
    // Entered in two sets: the bus set is what later calls check a handle against, and the context
    // set records which handles belong to the context.
    b.handles.insert(h);
    dev->ctx->handles.insert(h);
    *dev_handle = h;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *dev_handle) {
    vusb::Bus &b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    // Null and handles unknown to the bus are ignored, without reading through the pointer.
    if (!dev_handle || !b.handles.count(dev_handle)) return;
    b.close_handle(dev_handle);
}

// Lends the pointer without adding a reference; a caller that wants it beyond the handle's life
// must call libusb_ref_device.
libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *dev_handle) {
    return dev_handle ? dev_handle->dev : nullptr;
}

libusb_device_handle *LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context *ctx,
                                                                  uint16_t vendor_id,
                                                                  uint16_t product_id) {
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) return nullptr;
    libusb_device_handle *h = nullptr;
    // Stops at the first match that opens. If opening a match fails, the search goes on to the
    // next one, so with two cameras and the first not accessible the second is returned.
    for (ssize_t i = 0; i < n && !h; ++i) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == vendor_id &&
            d.idProduct == product_id && libusb_open(list[i], &h) != 0)
            h = nullptr;
    }
    // Dropping all list references is possible here because libusb_open took one of its own for
    // the chosen device.
    libusb_free_device_list(list, 1);
    return h;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle *dev, int *config) {
    std::lock_guard<std::mutex> lk(bus().mu);
    if (const int r = check_handle(dev)) return r;
    if (!config) return LIBUSB_ERROR_INVALID_PARAM;
    *config = dev->dev->att->configuration;
    return LIBUSB_SUCCESS;
}

// Accepts 1, or -1 for unconfigured, which is stored as 0; passing 0 itself gives
// LIBUSB_ERROR_NOT_FOUND.
int LIBUSB_CALL libusb_set_configuration(libusb_device_handle *dev_handle, int configuration) {
    std::lock_guard<std::mutex> lk(bus().mu);
    if (const int r = check_handle(dev_handle)) return r;
    if (configuration != 1 && configuration != -1) return LIBUSB_ERROR_NOT_FOUND;
    // Comes before the test for an unchanged value, so a handle holding a claim gets
    // LIBUSB_ERROR_BUSY even when it asks for the current configuration. Claims of other handles
    // matter only for a real change: with configuration 1 active and another handle on interface
    // 1, asking for 1 succeeds and asking for -1 is busy.
    if (dev_handle->claimed) return LIBUSB_ERROR_BUSY;
    Attachment &att = *dev_handle->dev->att;
    const int wanted = configuration == -1 ? 0 : 1;
    if (att.configuration == wanted) return LIBUSB_SUCCESS;
    // Changing it would pull interfaces away from whoever holds them.
    if (att.iface0_busy || att.claims[0] || att.claims[1]) return LIBUSB_ERROR_BUSY;
    att.configuration = wanted;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *dev_handle, int interface_number) {
    std::lock_guard<std::mutex> lk(bus().mu);
    if (const int r = check_handle(dev_handle)) return r;
    Attachment &att = *dev_handle->dev->att;
    // An unconfigured device has no interfaces to claim, hence the same answer as for a bad
    // number.
    if (interface_number < 0 || interface_number >= vusb::kInterfaces || att.configuration == 0)
        return LIBUSB_ERROR_NOT_FOUND;
    // A reference to the slot, so the assignment below updates the attachment itself.
    libusb_device_handle *&owner = att.claims[interface_number];
    if (owner == dev_handle) return LIBUSB_SUCCESS;
    // Interface 0 can also be marked busy on the attachment without any handle owning it.
    if (owner || (interface_number == 0 && att.iface0_busy)) return LIBUSB_ERROR_BUSY;
    owner = dev_handle;
    // The claim is recorded twice, as the owner on the attachment and as a bit on the handle, and
    // both must change together. Interface 1 sets bit value 2, so a handle holding both interfaces
    // has 3.
    dev_handle->claimed |= 1u << interface_number;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *dev_handle, int interface_number) {
    std::lock_guard<std::mutex> lk(bus().mu);
    // check_handle is not used because it would stop at an unplugged device before the handle's
    // bit could be cleared.
    if (!dev_handle || !bus().handles.count(dev_handle)) return LIBUSB_ERROR_INVALID_PARAM;
    if (interface_number < 0 || interface_number >= vusb::kInterfaces ||
        !(dev_handle->claimed & (1u << interface_number)))
        return LIBUSB_ERROR_NOT_FOUND;
    // Cleared ahead of the attached test, so the handle lets go of the interface even when the
    // call returns LIBUSB_ERROR_NO_DEVICE. Releasing interface 1 from mask 3 leaves 1.
    dev_handle->claimed &= ~(1u << interface_number);
    Attachment &att = *dev_handle->dev->att;
    if (!att.attached) return LIBUSB_ERROR_NO_DEVICE;
    att.claims[interface_number] = nullptr;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle *dev_handle,
                                                 int interface_number, int alternate_setting) {
    std::lock_guard<std::mutex> lk(bus().mu);
    if (const int r = check_handle(dev_handle)) return r;
    // The claim must belong to this very handle; one held by another handle does not count.
    if (interface_number < 0 || interface_number >= vusb::kInterfaces ||
        !(dev_handle->claimed & (1u << interface_number)))
        return LIBUSB_ERROR_NOT_FOUND;
    return alternate_setting == 0 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *dev_handle, unsigned char endpoint) {
    // The shared pointer keeps the camera alive once the lock is dropped, even if the device
    // leaves the bus meanwhile. libusb_open refuses hubs, so a handle from it refers to a camera.
    std::shared_ptr<vcam::Camera> camera;
    {
        std::lock_guard<std::mutex> lk(bus().mu);
        if (const int r = check_handle(dev_handle)) return r;
        if (endpoint != vusb::kBulkInEndpoint) return LIBUSB_ERROR_NOT_FOUND;
        camera = dev_handle->dev->att->camera;
    }
    camera->clear_halt(endpoint);
    // Follows clear_halt, so that whatever is woken finds the halt already cleared.
    bus().wake();
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle *dev_handle) {
    // A port reset keeps address, configuration and claims; it clears the endpoint halt.
    return libusb_clear_halt(dev_handle, vusb::kBulkInEndpoint);
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *dev_handle,
                                            int interface_number) {
    std::lock_guard<std::mutex> lk(bus().mu);
    if (const int r = check_handle(dev_handle)) return r;
    if (interface_number < 0 || interface_number >= vusb::kInterfaces)
        return LIBUSB_ERROR_NOT_FOUND;
    return 0;  // no kernel driver binds the camera
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle *dev_handle,
                                            int interface_number) {
    // Used here to check the handle and the interface number. Its errors are passed on; a valid
    // request gets 0 back and becomes LIBUSB_ERROR_NOT_FOUND, as there is no driver to detach.
    const int r = libusb_kernel_driver_active(dev_handle, interface_number);
    return r < 0 ? r : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle *dev_handle,
                                            int interface_number) {
    // The same check as for detaching, and again no driver to be found.
    const int r = libusb_kernel_driver_active(dev_handle, interface_number);
    return r < 0 ? r : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle *dev_handle, int enable) {
    std::lock_guard<std::mutex> lk(bus().mu);
    if (!dev_handle || !bus().handles.count(dev_handle)) return LIBUSB_ERROR_INVALID_PARAM;
    // Only stored on the handle; claiming an interface here does not consult it. The call also
    // succeeds on an unplugged device, since attached is not tested.
    dev_handle->auto_detach = enable != 0;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_alloc_streams(libusb_device_handle *, uint32_t, unsigned char *, int) {
    // Refused without looking at the arguments, so even a null handle gets this answer.
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_free_streams(libusb_device_handle *, unsigned char *, int) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
