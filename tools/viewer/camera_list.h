// The cameras the viewer offers: a listing replaced on Refresh, and single arrivals and
// departures (hot-plug). Entries are kept sorted by bus, then port; the selection follows
// its camera by location. Not thread-safe: the owner guards it.
#pragma once

#include <yvtof.h>

#include <cstdint>
#include <string>
#include <vector>

namespace yvview {

class CameraList {
  public:
    // A fresh listing; the selected camera stays selected when it is still there.
    void replace(const std::vector<yvtof_dev_t> &records);
    // A camera arrived; one already known at its bus and port is updated in place.
    void add(const yvtof_dev_t &record);
    // The camera at bus/port left; a selection on it is cleared. False when it was not listed.
    bool remove(uint8_t bus, uint8_t port);

    const std::vector<yvtof_dev_t> &cameras() const { return cams_; }
    int find(uint8_t bus, uint8_t port) const;  // index, or -1
    int selected() const;                       // index, or -1
    void select(int index);                     // out of range clears the selection

  private:
    std::vector<yvtof_dev_t> cams_;
    bool has_selection_ = false;
    uint8_t sel_bus_ = 0, sel_port_ = 0;
};

// "bus 001 port 002 (high speed)" for the list.
std::string camera_label(const yvtof_dev_t &record);

}  // namespace yvview
