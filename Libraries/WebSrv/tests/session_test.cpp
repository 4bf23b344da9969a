#include "WebSrv/session.h"

#include <gtest/gtest.h>

#include "fake_command_host.h"

namespace OrvixWebSrv {
namespace {

using testing::FakeCommandHost;

FakeCommandHost& fake_host() {
    static FakeCommandHost host;
    return host;
}

TEST(SessionSkeleton, an_unconnected_session_does_not_start) {
    OrvixSrv::initialize_api(&fake_host());
    auto session = std::make_shared<PlainSession>(&fake_host(), nullptr, WebServerSettings());
    EXPECT_EQ(session->start(false, "", ""), OrvixSrv::ErrorValue::NETWORK);
}

}  // namespace
}  // namespace OrvixWebSrv
