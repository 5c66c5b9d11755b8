// The hook at the end of a blocking server call: it runs once per call, after the exchange and
// before any box the call shows, whether the call succeeded or failed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/uFuncoes.h"
#include "platform/blocking_call.h"
#include "platform/messages.h"
#include "support/scripted_server.h"
#include "support/temp_config.h"

using testsupport::ScriptedServer;

const std::string kAviso = "box: Não foi possivel conectar com servidor\r\nVerifique o Wireless...";

namespace {

class NoDoubleWriteOffHook : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousPresenter_ = plat::setBoxPresenter([this](const plat::BoxRequest& r) {
            events.push_back("box: " + r.text);
            return plat::BoxButton::Ok;
        });
        previousHook_ = plat::setBlockingCallEndHook([this] {
            events.push_back("hook, server saw " + std::to_string(server.connections()));
        });
    }
    void TearDown() override
    {
        plat::setBlockingCallEndHook(previousHook_);
        plat::setBoxPresenter(previousPresenter_);
    }

    testing_support::TempConfigHome home;
    ScriptedServer server;
    std::vector<std::string> events;

private:
    plat::BoxPresenter previousPresenter_;
    std::function<void()> previousHook_;
};

} // namespace

TEST_F(NoDoubleWriteOffHook, RunsAfterTheExchangeAndBeforeTheConnectionWarning)
{
    GravarConfig("URLServer", server.url());
    server.replyJson("{\"result\":[\"OK\"]}");
    ChamarServidor("TSMColetorEstoque/GravaBaixa", {int32_t(1)});
    EXPECT_EQ(events, (std::vector<std::string>{"hook, server saw 1"}));

    events.clear();
    server.reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n{x}");  // not JSON
    ChamarServidor("TSMColetorEstoque/GravaBaixa", {int32_t(1)});
    EXPECT_EQ(events, (std::vector<std::string>{"hook, server saw 2", kAviso}));

    events.clear();
    GravarConfig("URLServer", "http://127.0.0.1:" + std::to_string(ScriptedServer::unusedPort()));
    ChamarServidor("TSMColetorEstoque/GravaBaixa", {int32_t(1)});
    EXPECT_EQ(events, (std::vector<std::string>{"hook, server saw 2", kAviso}));
}
