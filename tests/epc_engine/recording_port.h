// A camera for the engine without a device: it answers the engine's port from a register file
// and a parameter table, and records every request in order, one line each, so a test states
// the traffic of a start-up or a decode as a list:
//
//   "get 7"              parameters asked for (ids)           "set 13=0262"  parameter sent
//   "read 1:81+1"        target, first register (hex), count  "write 1:85=01" values sent
//   "reset 1"            reset target
//
// A request can be made to fail (fail_when); a failed get or read leaves the caller's buffer
// as it was, as the device's batches do.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "camera_port.h"

class RecordingCamera {
  public:
    RecordingCamera() {
        for (uint32_t &r : registers) r = 0;
    }

    epc::CameraPort port() {
        epc::CameraPort p;
        p.camera = this;
        p.readRegisters = [](void *c, uint8_t target, uint32_t first, uint32_t *values, int count) {
            return self(c)->read(target, first, values, count);
        };
        p.writeRegisters = [](void *c, uint8_t target, uint32_t first, const uint32_t *values,
                              int count) { return self(c)->write(target, first, values, count); };
        p.getParameters = [](void *c, yvtof_param_item_t *items, int count) {
            return self(c)->get(items, count);
        };
        p.setParameters = [](void *c, const yvtof_param_item_t *items, int count) {
            return self(c)->set(items, count);
        };
        p.reset = [](void *c, uint32_t target) { return self(c)->reset(target); };
        return p;
    }

    // The answer to a get of id: its bytes (little-endian), at most 18.
    void answer(uint32_t id, std::vector<uint8_t> bytes) { parameters[id] = std::move(bytes); }
    // Requests whose line matches fail (after being recorded).
    void fail_when(std::function<bool(const std::string &line)> predicate) {
        fails = std::move(predicate);
    }

    // Target 1, the imager (more than its 256, so that a transfer past the end shows).
    uint32_t registers[1024];
    std::map<uint32_t, std::vector<uint8_t>> parameters;  // answers, and what was set
    std::vector<std::string> traffic;                     // every request, in order

  private:
    static RecordingCamera *self(void *c) { return static_cast<RecordingCamera *>(c); }

    static std::string hex(uint32_t v, int digits = 2) {
        char text[16];
        std::snprintf(text, sizeof text, "%0*x", digits, v);
        return text;
    }

    bool record(std::string line) {
        traffic.push_back(line);
        return !(fails && fails(line));
    }

    int read(uint8_t target, uint32_t first, uint32_t *values, int count) {
        if (!record("read " + std::to_string(target) + ":" + hex(first) + "+" +
                    std::to_string(count)))
            return 0;
        for (int i = 0; i < count; ++i) values[i] = registers[(first + i) % 1024];
        return 1;
    }

    int write(uint8_t target, uint32_t first, const uint32_t *values, int count) {
        std::string line = "write " + std::to_string(target) + ":" + hex(first) + "=";
        for (int i = 0; i < count; ++i) line += hex(values[i]);
        if (!record(line)) return 0;
        for (int i = 0; i < count; ++i) registers[(first + i) % 1024] = values[i];
        return 1;
    }

    int get(yvtof_param_item_t *items, int count) {
        std::string line = "get";
        for (int i = 0; i < count; ++i) line += " " + std::to_string(items[i].param_id);
        if (!record(line)) return 0;
        for (int i = 0; i < count; ++i) {
            const std::vector<uint8_t> &bytes = parameters[items[i].param_id];
            items[i].param_vsize = uint8_t(bytes.size());
            for (size_t b = 0; b < bytes.size() && b < sizeof items[i].param_val; ++b)
                items[i].param_val[b] = bytes[b];
        }
        return 1;
    }

    int set(const yvtof_param_item_t *items, int count) {
        std::string line = "set";
        for (int i = 0; i < count; ++i) {
            line += " " + std::to_string(items[i].param_id) + "=";
            for (int b = 0; b < items[i].param_vsize; ++b) line += hex(items[i].param_val[b]);
        }
        if (!record(line)) return 0;
        for (int i = 0; i < count; ++i)
            parameters[items[i].param_id].assign(items[i].param_val,
                                                 items[i].param_val + items[i].param_vsize);
        return 1;
    }

    int reset(uint32_t target) { return record("reset " + std::to_string(target)) ? 1 : 0; }

    std::function<bool(const std::string &)> fails;
};
