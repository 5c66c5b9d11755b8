// The hook at the end of a blocking server call: it runs once per call, after the exchange and
// before any box the call shows, whether the call succeeded or failed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/uFuncoes_config.h"
#include "common/uFuncoes_rest.h"
#include "platform/blocking_call.h"
#include "support/boxes.h"
#include "support/scripted_server.h"
#include "support/temp_config.h"

using namespace testsupport;

namespace {

// Installs a hook that notes, at the moment it runs, how many connections the server has had and
// how many boxes have been shown. The text of an entry proves the order of events, and the length
// of the list proves how often the hook ran.
class BlockingCallEndHook : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousHook_ = plat::setBlockingCallEndHook([this] {
            hookRuns.push_back("server saw " + std::to_string(server.connections()) + ", boxes shown "
                               + std::to_string(boxes.requests().size()));
        });
    }
    // The hook captures this, so it must be replaced before the fixture is destroyed.
    void TearDown() override { plat::setBlockingCallEndHook(previousHook_); }

    // Declared first, so the settings folder is redirected before the other members are built and
    // restored after they are gone.
    TempConfigHome home;
    ScriptedServer server;
    BoxRecorder boxes;
    std::vector<std::string> hookRuns;

private:
    std::function<void()> previousHook_;
};

} // namespace

TEST_F(BlockingCallEndHook, RunsAfterTheExchangeAndBeforeTheConnectionWarning)
{
    GravarConfig("URLServer", server.url());
    server.replyJson("{\"result\":[\"OK\"]}");
    ChamarServidor("TSMColetorEstoque/GravaBaixa", {int32_t(1)});
    EXPECT_EQ(hookRuns, (std::vector<std::string>{"server saw 1, boxes shown 0"}));
    EXPECT_TRUE(boxes.empty());

    hookRuns.clear();
    server.reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n{x}");  // not JSON
    ChamarServidor("TSMColetorEstoque/GravaBaixa", {int32_t(1)});
    EXPECT_EQ(hookRuns, (std::vector<std::string>{"server saw 2, boxes shown 0"}));
    EXPECT_EQ(boxes.texts(), (std::vector<std::string>{kConnectionWarning}));

    hookRuns.clear();
    boxes.clear();
    GravarConfig("URLServer", "http://127.0.0.1:" + std::to_string(ScriptedServer::unusedPort()));
    ChamarServidor("TSMColetorEstoque/GravaBaixa", {int32_t(1)});
    // The refused call does not reach the scripted server, so its count stays at 2, while the box
    // count starts from zero again after the clear.
    EXPECT_EQ(hookRuns, (std::vector<std::string>{"server saw 2, boxes shown 0"}));
    EXPECT_EQ(boxes.texts(), (std::vector<std::string>{kConnectionWarning}));
}
