// The shortcuts taken for long answers must not change what is read: a body read in place gives
// the tree and the verdict of a copying read; an answer whose used bytes are dropped while it
// arrives is the answer read whole; a table filled in bulk ends as one filled row by row, and
// bound controls hear of it.

#include <gtest/gtest.h>

#include <QObject>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/uFuncoes.h"
#include "platform/error.h"
#include "platform/memtable.h"
#include "http/http_answer.h"
#include "server/uDMDados.h"
#include "support/boxes.h"
#include "support/errors.h"
#include "support/fake_stock_server.h"
#include "support/temp_config.h"

using namespace testsupport;

namespace {

// A copying read of the same body: RapidJSON's own numbers, from a stream that skips a byte
// order mark. Bodies here hold only numbers that both read alike.
bool lerCopiando(const std::string& corpo, rapidjson::Document& d)
{
    rapidjson::MemoryStream ms(corpo.data(), corpo.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
    d.ParseStream<rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag>(is);
    return !d.HasParseError();
}

// The tree written out: every member in order, repeated names too.
std::string escrito(const rapidjson::Value& v)
{
    rapidjson::StringBuffer b;
    rapidjson::Writer<rapidjson::StringBuffer> w(b);
    v.Accept(w);
    return std::string(b.GetString(), b.GetSize());
}

} // namespace

TEST(PerfInPlaceJson, SameTreeAndVerdictAsACopyingRead)
{
    using namespace std::string_literals;
    const std::string corpos[] = {
        R"({"result":[{"fields":{"CC_CODIGO":"000001","CC_DESCRICAO":"Manuten\u00e7\u00e3o \"A\"\\B\/C\n"}}]})",
        R"(["a\u0000b", "\ud83d\ude00", "", {"":{"k":[1,-2,3.5,true,false,null]}}] rest)",
        R"("x")", "7", "[1,2]]", " \t\r\n{\"a\":1}  ",
        "\xEF\xBB\xBF{\"bom\":1}", "\xEF{\"a\":1}", "\xEF\xBB[2]", "\xEF\xBB\xBF", "\xEF",
        "\xBB" "3", "\xBF[1]", "\xEF\xBF{}", "\xBB\xBF\xEF[]", "\xBF\xBB[]",  // each mark byte on its own
        "[\"caf\xC3\xA9\", \"\xFF\xFE\"]",          // bytes pass unchanged, valid or not
        "{\"a\":\"b\"}\0garbage"s, "[1,\0 2]"s, "\"ab\0c\""s,  // a zero byte inside stops reading
        R"({"a":"\x"})", R"({"a":"\u12"})", R"({"a":"\ud800"})", R"({"a":)", R"([1,])", "{\"a\":\"b",
        R"({"a":1,"a":2})", "nul", "tru", "-", "01",
    };
    for (const std::string& corpo : corpos) {
        SCOPED_TRACE(corpo);
        rapidjson::Document esperado;
        const bool ok = lerCopiando(corpo, esperado);
        std::unique_ptr<RespostaJson> r;
        std::string dado = corpo;
        ASSERT_EQ(AssumirCorpoJson(std::move(dado), r), ok);
        if (!ok) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        // The answer moves on as a pointer; the tree keeps reading the bytes it was built over.
        std::unique_ptr<RespostaJson> movida = std::move(r);
        EXPECT_EQ(escrito(*movida->raiz()), escrito(esperado));
        // The same reading through the copying entry point.
        std::unique_ptr<RespostaJson> copia;
        ASSERT_TRUE(LerCorpoJson(corpo, copia));
        EXPECT_EQ(escrito(*copia->raiz()), escrito(esperado));
    }
    // A short body (held inside the string itself) outlives the string it came from.
    std::unique_ptr<RespostaJson> r;
    {
        std::string curto = R"(["ab"])";
        ASSERT_TRUE(AssumirCorpoJson(std::move(curto), r));
        curto.assign("XXXXXX");
    }
    EXPECT_EQ(JsonTexto((*r->raiz())[0]), "ab");
}

TEST(PerfAnswerReader, DroppingUsedBytesGivesTheAnswerReadWhole)
{
    const std::string corpo = [] {
        std::string s;
        for (int i = 0; s.size() < 70000; ++i)
            s += "{\"linha\":" + std::to_string(i) + "},";
        return s;
    }();
    auto chunked = [&](std::size_t pedaco, const std::string& fim) {
        std::string a = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t i = 0; i < corpo.size(); i += pedaco) {
            const std::string parte = corpo.substr(i, pedaco);
            char tam[32];
            std::snprintf(tam, sizeof tam, "%zx\r\n", parte.size());
            a += tam + parte + "\r\n";
        }
        return a + fim;
    };
    const std::string respostas[] = {
        chunked(8192, "0\r\n\r\n"),
        chunked(1000, "0\r\n\r\n"),
        chunked(8192, ""),                     // the server closes without the last chunk
        chunked(8192, "zz\r\n"),               // a broken size line after many good chunks
        chunked(5000, "5\r\nabc"),             // a short last chunk, then the close
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(corpo.size()) + "\r\n\r\n" + corpo,
        "HTTP/1.1 200 OK\r\n\r\n" + corpo,     // until the close
        "HTTP/1.1 500 Erro\r\nContent-Length: 2\r\n\r\nab",
    };
    for (const std::string& resposta : respostas) {
        for (std::size_t passo : {1u, 700u, 4096u, 16384u}) {
            SCOPED_TRACE(resposta.substr(0, 60) + " / " + std::to_string(passo));
            const http::Answer inteira = http::readAnswer(resposta, true);
            http::AnswerReader reader;
            std::string recebido;
            http::AnswerState estado = http::AnswerState::NeedMore;
            std::size_t lido = 0;
            std::size_t maior = 0;
            while (estado == http::AnswerState::NeedMore) {
                const std::size_t n = std::min(passo, resposta.size() - lido);
                recebido.append(resposta, lido, n);
                lido += n;
                estado = reader.read(recebido, lido == resposta.size());
                maior = std::max(maior, recebido.size());
                // Drop at every chance, which is as often as the reader may be asked.
                if (const std::size_t feito = reader.consumed(); feito > 0) {
                    recebido.erase(0, feito);
                    reader.dropped(feito);
                }
            }
            EXPECT_EQ(estado, inteira.state);
            EXPECT_EQ(reader.body(), inteira.body);
            EXPECT_EQ(reader.status(), inteira.status);
            if (resposta.find("chunked") != std::string::npos)
                EXPECT_LT(maior, 8192 + 2 * passo + 64);  // never the whole body held twice
        }
    }
}

TEST(PerfBulkFill, SignalsHeldBackUntilTheOutermostEndThenOnce)
{
    plat::MemTable t(QStringLiteral("t"), {{"A", plat::FieldType::Text, 5}});
    QStringList ouvido;
    QObject::connect(&t, &plat::MemTable::rowsChanged, [&] { ouvido << "rows"; });
    QObject::connect(&t, &plat::MemTable::currentChanged, [&] { ouvido << "current"; });
    QObject::connect(&t, &plat::MemTable::dataChanged, [&](const QString& f) { ouvido << f; });

    t.beginBulk();
    t.endBulk();
    EXPECT_TRUE(ouvido.isEmpty());  // nothing changed, nothing to tell

    t.beginBulk();
    t.beginBulk();
    for (int i = 0; i < 3; ++i) {
        t.append();
        t.setValue("a", std::to_string(i));
        t.post();
    }
    t.endBulk();
    EXPECT_TRUE(ouvido.isEmpty());
    t.endBulk();
    EXPECT_EQ(ouvido, QStringList({"rows", "current"}));
    EXPECT_EQ(t.rowCount(), 3);
    EXPECT_EQ(t.currentRow(), 2);
    EXPECT_EQ(t.state(), plat::MemTable::State::Browse);

    ouvido.clear();
    t.endBulk();  // one end too many changes nothing
    t.edit();
    t.setValue("A", std::string("x"));
    EXPECT_EQ(ouvido, QStringList({"current", "A"}));  // signals flow again
}

// A bound control hears of the new list once it is in, also when the list breaks part way, and
// the table is the one the rows' own writes would have made.
TEST(PerfBulkFill, CostCentreListNotifiesOnceWithTheRowsPostedBeforeAFailure)
{
    TempConfigHome home;
    FakeStockServer server;
    server.pointSettingsHere();
    BoxRecorder boxes;
    auto dm = CriarDMDados();
    plat::MemTable* t = dm->cdsCentroCusto;
    QStringList ouvido;
    QObject::connect(t, &plat::MemTable::rowsChanged, [&] { ouvido << "rows"; });
    QObject::connect(t, &plat::MemTable::currentChanged, [&] { ouvido << "current"; });
    QObject::connect(t, &plat::MemTable::dataChanged, [&](const QString& f) { ouvido << f; });

    const std::string longa = std::string(199, 'x') + "\\u00e7";  // "ç" would straddle the 200th byte
    server.setRawJson(FakeMethod::BuscarCentroCustos,
                      R"({"result":[{"fields":{"FCount":3,"FItems":[)"
                      R"({"fields":{"CC_CODIGO":"10","CC_DESCRICAO":"Manuten\u00e7\u00e3o"}},)"
                      R"({"fields":{"CC_DESCRICAO":")" + longa + R"(","CC_CODIGO":20}},)"
                      R"({"fields":{"CC_CODIGO":"30"}}]}}]})");
    EXPECT_EQ(errorOf([&] { dm->BuscarCentroCustos(); }),
              invalidPath("result[0].fields.FItems[2].fields.CC_DESCRICAO", "CC_DESCRICAO"));
    ASSERT_EQ(t->rowCount(), 2);
    EXPECT_EQ(t->stringAt(0, "CC_CODIGO"), "10");
    EXPECT_EQ(t->stringAt(0, "CC_DESCRICAO"), "Manutenção");
    EXPECT_EQ(t->stringAt(1, "CC_CODIGO"), "20");
    EXPECT_EQ(t->stringAt(1, "CC_DESCRICAO"), std::string(199, 'x'));
    EXPECT_EQ(t->currentRow(), 1);
    EXPECT_EQ(t->state(), plat::MemTable::State::Browse);
    EXPECT_EQ(ouvido, QStringList({"rows", "current"}));

    // The next list empties the table with the usual signals, then tells once more.
    server.setRawJson(FakeMethod::BuscarCentroCustos,
                      R"({"result":[{"fields":{"FCount":1,"FItems":[{"fields":{"CC_CODIGO":"1","CC_DESCRICAO":"A"}}]}}]})");
    ouvido.clear();
    dm->BuscarCentroCustos();
    ASSERT_EQ(t->rowCount(), 1);
    EXPECT_EQ(t->asString("CC_DESCRICAO"), "A");
    EXPECT_EQ(ouvido, QStringList({"rows", "current", "rows", "current", "rows", "current"}));

    // A count far beyond the list's rows reads the rows there are, then fails on the first
    // missing one; the table takes room only for the rows the list holds.
    server.setRawJson(FakeMethod::BuscarCentroCustos,
                      R"({"result":[{"fields":{"FCount":2147483647,"FItems":[{"fields":{"CC_CODIGO":"1","CC_DESCRICAO":"A"}}]}}]})");
    EXPECT_EQ(errorOf([&] { dm->BuscarCentroCustos(); }), invalidPath("result[0].fields.FItems[1].fields.CC_CODIGO", "[1]"));
    EXPECT_EQ(t->rowCount(), 1);

    // An empty list changes nothing after the emptying, so it adds nothing to say.
    server.setRawJson(FakeMethod::BuscarCentroCustos, R"({"result":[{"fields":{"FCount":0,"FItems":[]}}]})");
    ouvido.clear();
    dm->BuscarCentroCustos();
    EXPECT_EQ(t->rowCount(), 0);
    EXPECT_EQ(ouvido, QStringList({"rows", "current"}));
}
