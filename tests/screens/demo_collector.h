#pragma once
// Fixture: a collector set up as in the demo (branch 1, stock cost centre 10) against the bundled
// stock server on a fresh demo database, with its data module created.

#include "screen_support.h"

#include "common/uFuncoes_config.h"
#include "platform/widgets/application.h"
#include "server/uDMDados.h"
#include "support/stock_server_process.h"

#include <QTemporaryDir>

#include <memory>

class DemoCollectorTest : public testsupport::ScreenTest {
protected:
    void SetUp() override
    {
        ScreenTest::SetUp();
        plat::installMessageBoxes();
        ASSERT_TRUE(db_.isValid());
        server.start((db_.path() + "/stock.db").toStdString(), {"--demo"});
        GravarConfig("URLServer", server.baseUrl());
        GravarConfig("Filial", "1");
        GravarConfig("CC_ESTOQUE", "10");
        dm = CriarDMDados();
    }
    void TearDown() override
    {
        dm.reset();
        ScreenTest::TearDown();
    }

    QTemporaryDir db_;
    testsupport::StockServerProcess server{STOCK_SERVER_BIN};
    std::unique_ptr<TDMDados> dm;
};
