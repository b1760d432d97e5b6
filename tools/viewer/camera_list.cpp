/*
 * Keeps an ordered table of camera records in which bus and port together identify an entry.
 * Replacing the table goes through the same insertion as a single arrival, so duplicates collapse
 * and the order holds either way. The selection is stored as a location and turned into an index
 * at each query, so an index is good only until the next change.
 */
#include "camera_list.h"

#include <algorithm>
#include <cstdio>

namespace yvview {
namespace {

// Bus decides first: bus 1 port 9 sorts before bus 2 port 1.
bool before(const yvtof_dev_t &a, const yvtof_dev_t &b) {
    return a.usb_bus_num != b.usb_bus_num ? a.usb_bus_num < b.usb_bus_num
                                          : a.usb_port_num < b.usb_port_num;
}

const char *speed_name(unsigned speed) {
    switch (speed) {
        case 1:
            return "low";
        case 2:
            return "full";
        case 3:
            return "high";
        case 4:
            return "super";
        default:
            return "unknown";
    }
}

}  // namespace

void CameraList::replace(const std::vector<yvtof_dev_t> &records) {
    cams_.clear();
    for (const yvtof_dev_t &r : records) add(r);
}

void CameraList::add(const yvtof_dev_t &record) {
    yvtof_dev_t r = record;
    r.h_dev = nullptr;  // listed records are never open; an open one belongs to its session
    const int at = find(r.usb_bus_num, r.usb_port_num);
    if (at >= 0) {
        // Bus and port are equal here, so overwriting in place cannot disturb the order.
        cams_[size_t(at)] = r;
        return;
    }
    cams_.insert(std::upper_bound(cams_.begin(), cams_.end(), r, before), r);
}

bool CameraList::remove(uint8_t bus, uint8_t port) {
    const int at = find(bus, port);
    if (at < 0) return false;
    cams_.erase(cams_.begin() + at);
    if (has_selection_ && sel_bus_ == bus && sel_port_ == port) has_selection_ = false;
    return true;
}

int CameraList::find(uint8_t bus, uint8_t port) const {
    for (size_t i = 0; i < cams_.size(); ++i)
        if (cams_[i].usb_bus_num == bus && cams_[i].usb_port_num == port) return int(i);
    return -1;
}

int CameraList::selected() const {
    // After a replace() without the chosen camera this gives -1, yet the location is kept: a
    // camera listed there later is selected again.
    return has_selection_ ? find(sel_bus_, sel_port_) : -1;
}

void CameraList::select(int index) {
    has_selection_ = index >= 0 && size_t(index) < cams_.size();
    if (has_selection_) {
        sel_bus_ = cams_[size_t(index)].usb_bus_num;
        sel_port_ = cams_[size_t(index)].usb_port_num;
    }
}

std::string camera_label(const yvtof_dev_t &r) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "bus %03u port %03u address %03u (%s speed)",
                  unsigned(r.usb_bus_num), unsigned(r.usb_port_num), unsigned(r.usb_addr),
                  speed_name(r.usb_speed));
    return buf;
}

}  // namespace yvview
