/*
 * Defines the pointer to the suite's shared simulator, null until setup.
 */
#include "http_client_fixture.hpp"

namespace kaldo::net {

sim::Simulator* HttpClientTest::simulator_ = nullptr;

}  // namespace kaldo::net
