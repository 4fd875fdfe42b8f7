// The kind of an endpoint: decided from the configuration's mqType, read
// back from the endpoint a record holds.
#include "filedock/mq/endpoints.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace filedock::mq {
namespace {

TEST(EndpointKind, OnlyMqTypeTwoIsAStreamFunction) {
  const struct {
    std::uint64_t mq_type;
    EndpointKind kind;
  } cases[] = {
      {2, EndpointKind::kStreamFunction},       {0, EndpointKind::kAccessPoint},
      {1, EndpointKind::kAccessPoint},          {3, EndpointKind::kAccessPoint},
      {UINT64_MAX, EndpointKind::kAccessPoint},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindOfMqType(c.mq_type), c.kind) << "mqType " << c.mq_type;
  }
}

TEST(EndpointKind, KindOfReadsTheEndpointNotTheNumber) {
  // The number is left contradicting the endpoint: the endpoint decides.
  NorvMqNode sfn;
  sfn.MqType = 1;
  sfn.EndPoint = std::shared_ptr<norv::norv_node::StreamFunction>();
  NorvMqNode ap;
  ap.MqType = 2;
  ap.EndPoint = std::shared_ptr<norv::norv_node::AccessPoint>();
  EXPECT_EQ(KindOf(sfn), EndpointKind::kStreamFunction);
  EXPECT_EQ(KindOf(ap), EndpointKind::kAccessPoint);
}

}  // namespace
}  // namespace filedock::mq
