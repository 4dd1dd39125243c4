// The service table.

#include "tessel/services.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Checks the service table and its three lookups against fixed expectations. A known row must come
// back the same through get_service, get_port and service_exists, and near-miss names must find
// nothing. A walk over the table then checks range and uniqueness, and a last test ties sample
// rows to their index.
TEST(Services, DriverStateRow) {
  const service* s = get_service("driverState");
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(8035, s->port);
  EXPECT_EQ(10, s->frequency);
  EXPECT_EQ(5, s->decimation);
  EXPECT_TRUE(s->should_log);
  EXPECT_EQ(8035, get_port("driverState"));
  EXPECT_TRUE(service_exists("driverState"));
}

TEST(Services, LookupsAreExact) {
  for (const char* name : {"DriverState", "driverstate", "driverStat", "driverStateX", "driverState ", "", "can2"}) {
    EXPECT_EQ(nullptr, get_service(name)) << name;
    EXPECT_EQ(-1, get_port(name)) << name;
    EXPECT_FALSE(service_exists(name)) << name;
  }
  // The explicit length 13 keeps the NUL and the x after the 11 letters; a comparison that stopped
  // at the NUL would match driverState.
  EXPECT_EQ(-1, get_port(std::string("driverState\0x", 13))) << "an embedded NUL is not a row";
}

TEST(Services, TableInvariants) {
  std::set<std::string> names;
  std::set<int> ports;
  int unlogged = 0;
  for (const service& s : services) {
    names.insert(s.name);
    ports.insert(s.port);
    EXPECT_GE(s.port, 8001);
    EXPECT_LE(s.port, 8045);
    // 8001 to 8045 is 45 numbers; without 8022, 44 remain, so 44 distinct ports fill the range.
    EXPECT_NE(8022, s.port);
    EXPECT_EQ(&s, get_service(s.name)) << "first match is the row itself";
    if (!s.should_log) {
      unlogged++;
      EXPECT_STREQ("testJoystick", s.name);
    }
  }
  EXPECT_EQ(44u, NUM_SERVICES);
  EXPECT_EQ(44u, names.size());
  EXPECT_EQ(44u, ports.size());
  EXPECT_EQ(1, unlogged);
}

struct Row {
  size_t index;
  const char* name;
  int port, frequency, decimation;
};

TEST(Services, RowsInOrder) {
  // Up to index 20 the port is 8001 + index; from 21 on it is 8002 + index, as 8022 is skipped.
  const Row rows[] = {
      {0, "sensorEvents", 8001, 100, 100},     {1, "gpsNMEA", 8002, 9, -1},      {10, "sendcan", 8011, 100, 139},
      {20, "ubloxGnss", 8021, 10, -1},         {21, "clocks", 8023, 1, 1},       {30, "roadCameraState", 8032, 20, 20},
      {31, "driverCameraState", 8033, 10, 10}, {33, "driverState", 8035, 10, 5}, {37, "modelV2", 8039, 20, 40},
      {43, "testJoystick", 8045, 0, -1}};
  for (const Row& r : rows) {
    EXPECT_STREQ(r.name, services[r.index].name);
    EXPECT_EQ(r.port, services[r.index].port) << r.name;
    EXPECT_EQ(r.frequency, services[r.index].frequency) << r.name;
    EXPECT_EQ(r.decimation, services[r.index].decimation) << r.name;
  }
}

}  // namespace
