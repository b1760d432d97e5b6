// Camera descriptions: product defaults and the "PRODUCT,key=value" parser.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "vcam_model.h"

namespace {

// Covers the path from a text description to a configuration. vcam::config_default fills every
// field checked here for a named product, and vcam::config_parse changes such values from
// key=value pairs and reports success through its return value. The first test pins the starting
// values, the second runs descriptions that must parse together with a predicate on the result,
// and the third runs descriptions that must be refused without touching the caller's structure.
TEST(VcamConfig, DefaultsOfAProduct) {
    yvtof_vcam_config_t c;
    vcam::config_default(&c, nullptr);
    EXPECT_STREQ(c.product, "YV-T0-320");
    EXPECT_STREQ(c.vendor, "yvtof");
    ASSERT_EQ(c.serial_len, 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c.serial[i], i + 1);
    EXPECT_EQ(c.bus, 1);
    EXPECT_EQ(c.port, 1);
    EXPECT_EQ(c.speed, YVTOF_VCAM_SPEED_HIGH);
    EXPECT_EQ(c.fps, 30.0);
    EXPECT_EQ(c.chunk, 65536u);
    EXPECT_EQ(c.distance, 1.5);
    EXPECT_EQ(c.amplitude, 0.5);
    EXPECT_EQ(c.tilt_x, 0.0);
    EXPECT_EQ(c.format, 0);
    EXPECT_EQ(c.width, 0);
    EXPECT_EQ(c.height, 0);
    EXPECT_EQ(c.wafer, 1);
    EXPECT_EQ(c.chip, 1);
    EXPECT_EQ(c.version, 2);
    EXPECT_EQ(c.iface0busy, 0);
    EXPECT_EQ(c.unplug_after, 0u);

    // epc cameras stream four correlation samples, decoded under format 2.
    vcam::config_default(&c, "YV-E1-660");
    EXPECT_STREQ(c.product, "YV-E1-660");
    EXPECT_EQ(c.format, 2);
}

TEST(VcamConfig, GoodDescriptions) {
    // The predicate gets the whole configuration, so one row can check a key together with a
    // default it must leave alone, as the first row does with bus.
    struct Case {
        const char *desc;
        std::function<bool(const yvtof_vcam_config_t &)> check;
    };
    // Besides plain values the rows fix the parser's rules: numbers may be decimal or 0x hex,
    // spaces around names and values are dropped, the last of a repeated key wins (port=2,port=3
    // gives 3), and an unknown product name is accepted. A serial is read as pairs of hex digits,
    // so 0a1b2c is three bytes and an empty one has length 0.
    const Case cases[] = {
        {"YV-T0-320",
         [](auto &c) { return std::strcmp(c.product, "YV-T0-320") == 0 && c.bus == 1; }},
        {"YV-T0-320,bus=1,port=2,distance=1.5",
         [](auto &c) { return c.port == 2 && c.distance == 1.5; }},
        {"YV-E1-660,bus=3,port=4",
         [](auto &c) { return c.bus == 3 && c.port == 4 && c.format == 2; }},
        {"YV-T0-320,vendor=acme", [](auto &c) { return std::strcmp(c.vendor, "acme") == 0; }},
        {"YV-T0-320,serial=0a1b2c",
         [](auto &c) {
             // The length is tested first, so a shorter serial fails the row before its bytes are
             // compared.
             return c.serial_len == 3 && c.serial[0] == 0x0a && c.serial[1] == 0x1b &&
                    c.serial[2] == 0x2c;
         }},
        {"YV-T0-320,serial=", [](auto &c) { return c.serial_len == 0; }},
        {"YV-T0-320,speed=full", [](auto &c) { return c.speed == YVTOF_VCAM_SPEED_FULL; }},
        {"YV-T0-320,speed=high", [](auto &c) { return c.speed == YVTOF_VCAM_SPEED_HIGH; }},
        {"YV-T0-320,fps=0", [](auto &c) { return c.fps == 0.0; }},
        {"YV-T0-320,fps=12.5", [](auto &c) { return c.fps == 12.5; }},
        {"YV-T0-320,chunk=1000", [](auto &c) { return c.chunk == 1000u; }},
        {"YV-T0-320,chunk=0x10000", [](auto &c) { return c.chunk == 65536u; }},
        {"YV-T0-320,amplitude=0.25", [](auto &c) { return c.amplitude == 0.25; }},
        {"YV-T0-320,tiltx=0.001,tilty=-0.002",
         [](auto &c) { return c.tilt_x == 0.001 && c.tilt_y == -0.002; }},
        {"YV-E1-660,format=0", [](auto &c) { return c.format == 0; }},
        {"YV-T0-320,width=160,height=120",
         [](auto &c) { return c.width == 160 && c.height == 120; }},
        {"YV-T0-320,wafer=513,chip=0x1F,version=65535",
         [](auto &c) { return c.wafer == 513 && c.chip == 31 && c.version == 65535; }},
        {"YV-T0-320,iface0busy=1", [](auto &c) { return c.iface0busy == 1; }},
        {"YV-T0-320,noaccess=1", [](auto &c) { return c.noaccess == 1; }},
        {"YV-T0-320,unplug=60", [](auto &c) { return c.unplug_after == 60u; }},
        {" YV-T0-320 , port = 7 ",
         [](auto &c) { return std::strcmp(c.product, "YV-T0-320") == 0 && c.port == 7; }},
        {"YV-T0-320,port=2,port=3", [](auto &c) { return c.port == 3; }},
        {"YV-X9-000", [](auto &c) { return std::strcmp(c.product, "YV-X9-000") == 0; }},
    };
    for (const Case &c : cases) {
        yvtof_vcam_config_t cfg;
        // cfg starts uninitialised, so a failed parse has to end the test here before the
        // predicate reads it.
        ASSERT_TRUE(vcam::config_parse(&cfg, c.desc)) << c.desc;
        EXPECT_TRUE(c.check(cfg)) << c.desc;
    }
}

TEST(VcamConfig, BadDescriptionsLeaveTheConfigurationAlone) {
    // Several rows sit just past a limit: bus=256, wafer=65536, and unplug=4294967296, which is
    // one more than 32 bits hold. Others break the form: a trailing comma, a key without a value,
    // a key in the wrong case, digits followed by a letter, or an odd number of hex digits in a
    // serial.
    const char *bad[] = {
        "",
        ",port=2",
        "YV-T0-320,",
        "YV-T0-320,port",
        "YV-T0-320,colour=red",
        "YV-T0-320,Port=2",
        "YV-T0-320,bus=0",
        "YV-T0-320,bus=256",
        "YV-T0-320,port=-1",
        "YV-T0-320,port=2x",
        "YV-T0-320,speed=low",
        "YV-T0-320,fps=-1",
        "YV-T0-320,fps=nan",
        "YV-T0-320,fps=",
        "YV-T0-320,chunk=0",
        "YV-T0-320,chunk=1048576",
        "YV-T0-320,amplitude=1",
        "YV-T0-320,amplitude=-0.1",
        "YV-T0-320,distance=-1",
        "YV-T0-320,distance=inf",
        "YV-T0-320,serial=abc",
        "YV-T0-320,serial=zz",
        "YV-T0-320,serial=000102030405060708090a0b0c0d0e0f101112",
        "YV-T0-320,vendor=",
        "YV-T0-320,vendor=a-vendor-name-too-long",
        "YV-T0-320,format=1024",
        "YV-T0-320,width=4096",
        "YV-T0-320,wafer=65536",
        "YV-T0-320,iface0busy=2",
        "YV-T0-320,noaccess=2",
        "YV-T0-320,unplug=-1",
        "YV-T0-320,unplug=4294967296",
        "YV-T0-320-with-a-very-long-name",
    };
    for (const char *desc : bad) {
        yvtof_vcam_config_t cfg;
        // The structure is filled with a product and a port that no row uses, so a partial write
        // shows. In "YV-T0-320,port=2x" the product is good and only the port is bad, yet the
        // product must still read YV-E2-635 afterwards.
        vcam::config_default(&cfg, "YV-E2-635");
        cfg.port = 9;
        EXPECT_FALSE(vcam::config_parse(&cfg, desc)) << desc;
        EXPECT_STREQ(cfg.product, "YV-E2-635") << desc;
        EXPECT_EQ(cfg.port, 9) << desc;
    }
}

}  // namespace
