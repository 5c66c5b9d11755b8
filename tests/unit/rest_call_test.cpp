/*
 * Composes the request of a REST call, sends it to a scripted local server and checks what the
 * caller gets for each kind of answer. The server address is stored as URLServer with GravarConfig
 * and read again by each call, so a test must store it before a call that is meant to connect.
 * ChamarServidor gives a parsed value, an empty value together with one warning box, or a null
 * pointer for a blank body. Chamar reports the stage and status of a call as a value and shows no
 * box. The fixture gives each test its own settings home, server and box recorder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "common/uFuncoes_config.h"
#include "common/uFuncoes_json.h"
#include "common/uFuncoes_rest.h"
#include "support/boxes.h"
#include "support/errors.h"
#include "support/regional_scope.h"
#include "support/scripted_server.h"
#include "support/temp_config.h"

using namespace testsupport;

namespace {


// Content-Length is counted from the bytes of the body, so the client knows where the answer ends
// without waiting for a close. The body {"result":["OK"]} gives 17.
std::string answer(const std::string& statusLine, const std::string& body)
{
    return statusLine + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The first line of a recorded request, without its line end.
std::string requestLine(const std::string& request)
{
    // Without any CR LF, find gives npos and substr returns the whole text.
    return request.substr(0, request.find("\r\n"));
}

} // namespace

// Each argument adds a slash and then its own text, so an empty argument still leaves its slash
// and keeps the later ones in position: 3, P1, an empty text and 10 become /3/P1//10. With no
// arguments the address ends at the method name, which is how an empty list differs from one empty
// argument.
TEST(MontarUrl, Composition)
{
    ScopedRegionalSymbols br(',', '.');
    struct Case {
        std::string base;
        std::string method;
        // The kind of each argument decides how it is written, so whole numbers are wrapped in
        // int32_t and texts in std::string to pick the kind on purpose.
        std::vector<Argumento> args;
        std::string url;
    };
    const Case cases[] = {
        {"http://srv:8080", "TSMColetorEstoque/BuscarCentroCustos", {},
         "http://srv:8080/datasnap/rest/TSMColetorEstoque/BuscarCentroCustos"},
        {"http://srv", "TSMColetorEstoque/GetSaldo", {int32_t{3}, std::string("P1"), std::string(""), std::string("10")},
         "http://srv/datasnap/rest/TSMColetorEstoque/GetSaldo/3/P1//10"},
        {"http://srv", "C/M", {std::string("")}, "http://srv/datasnap/rest/C/M/"},
        {"http://srv", "C/M", {std::string(""), std::string("")}, "http://srv/datasnap/rest/C/M//"},
        // the base exactly as stored: a final "/" doubles the slash, nothing is added to an empty one
        {"http://srv/", "C/M", {int32_t{1}}, "http://srv//datasnap/rest/C/M/1"},
        {"", "C/M", {int32_t{1}}, "/datasnap/rest/C/M/1"},
        {"http://srv/prefixo", "C/M", {}, "http://srv/prefixo/datasnap/rest/C/M"},
        // whole numbers
        {"h", "C/M", {int32_t{-42}, int32_t{0}, int32_t{INT32_MIN}, int32_t{INT32_MAX}},
         "h/datasnap/rest/C/M/-42/0/-2147483648/2147483647"},
        // floating point: general format with the regional decimal symbol
        {"h", "C/M", {2.5, 4.0, 1.0, -0.25, 1234567.5}, "h/datasnap/rest/C/M/2,5/4/1/-0,25/1234567,5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(MontarUrl(c.base, c.method, c.args), c.url);
    }
    // The address is built from the symbols in force at the time of the call: 2.5 now keeps its
    // point, while 4.0 is still written as 4.
    ScopedRegionalSymbols us('.', ',');
    EXPECT_EQ(MontarUrl("h", "C/M", {2.5, 4.0}), "h/datasnap/rest/C/M/2.5/4");
}

// An argument must stay inside its own path segment, so bytes that would end or split it are
// percent-encoded: the slash of a/b becomes %2F. The fixed second argument x shows that the next
// segment still begins where it should.
TEST(MontarUrl, SegmentEncoding)
{
    struct Case {
        std::string text;
        std::string segment;
    };
    const Case cases[] = {
        {"a b", "a%20b"},
        {"a/b", "a%2Fb"},
        {"a?b", "a%3Fb"},
        {"a#b", "a%23b"},
        {"100%", "100%25"},
        {"\"<>\\^`{|}[]", "%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
        {"\t\r\n", "%09%0D%0A"},
        {std::string("a\0b", 3), "a%00b"},
        {"\x7f", "%7F"},
        // what travels unchanged
        {"AZaz09-._~", "AZaz09-._~"},
        {"!$&'()*+,;=:@", "!$&'()*+,;=:@"},
        {"OP-12.5,3", "OP-12.5,3"},
        // each UTF-8 byte, upper-case hex
        {"Sé", "S%C3%A9"},
        {"ação", "a%C3%A7%C3%A3o"},
        {"€", "%E2%82%AC"},
        {"\xff\xfe", "%FF%FE"},  // bytes that are not UTF-8 are encoded as they are
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.segment);
        EXPECT_EQ(MontarUrl("h", "C/M", {c.text, std::string("x")}), "h/datasnap/rest/C/M/" + c.segment + "/x");
    }
}

// The members are destroyed in reverse order, so the settings home outlives both the server and
// the box recorder.
class ChamarServidorTest : public ::testing::Test {
protected:
    // Passes only if exactly one box was shown since the recorder was last cleared. The count is
    // asserted first because the lines after it index the first element. Clearing at the end lets
    // a loop call this once per round, each round having to raise its own warning.
    void expectOneWarning()
    {
        ASSERT_EQ(boxes_.requests().size(), 1u);
        EXPECT_EQ(boxes_.requests()[0].kind, plat::BoxKind::Warning);
        EXPECT_EQ(boxes_.requests()[0].caption, "Warning");
        EXPECT_EQ(boxes_.requests()[0].text, kConnectionWarning);
        boxes_.clear();
    }

    TempConfigHome home_;
    ScriptedServer server_;
    BoxRecorder boxes_;
};

TEST_F(ChamarServidorTest, AnswerIsParsedAndRequestComposed)
{
    // The decimal comma matters in both directions: 2.5 goes out as 2,5, and the text 12,5 in the
    // answer is read as the number 12.5.
    ScopedRegionalSymbols br(',', '.');
    GravarConfig("URLServer", server_.url());
    server_.replyJson(R"({"result":[{"fields":{"PRO_CODIGO":"P1","AUX_SALDO":"12,5"}}]})");

    // The third argument holds a blank, a slash and a number sign, which all need encoding. The
    // fourth is empty, which leaves two slashes in a row before the final 10.
    auto r = ChamarServidor("TSMColetorEstoque/GravaBaixa",
                            {int32_t{3}, 2.5, std::string("P 1/#"), std::string(""), std::string("10")});
    ASSERT_NE(r, nullptr);
    ASSERT_FALSE(r->vazia());
    EXPECT_EQ(JsonTexto(ProcurarCaminhoEstrito(r.get(), "result[0].fields.PRO_CODIGO")), "P1");
    EXPECT_EQ(JsonDouble(ProcurarCaminhoEstrito(r.get(), "result[0].fields.AUX_SALDO")), 12.5);
    EXPECT_TRUE(boxes_.empty());
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(requestLine(server_.requests()[0]),
              "GET /datasnap/rest/TSMColetorEstoque/GravaBaixa/3/2,5/P%201%2F%23//10 HTTP/1.1");
}

TEST_F(ChamarServidorTest, FailuresShowTheWarningAndGiveTheEmptyValue)
{
    GravarConfig("URLServer", server_.url());
    struct Case {
        const char* name;
        Script script;
    };
    // This body would parse without trouble, so in the 404 and 500 cases the status alone makes
    // the call fail.
    const std::string json = R"({"result":["OK"]})";
    // The cut-short case announces 100 bytes and closes after far fewer, in the middle of the JSON
    // text. The last case puts the bytes C2 A0, a non-breaking space in UTF-8, before the value;
    // JSON does not count it as white space, so the body is refused.
    const Case cases[] = {
        {"status 404 with a JSON body", {Send(answer("HTTP/1.1 404 Not Found", json))}},
        {"status 500 with a JSON body", {Send(answer("HTTP/1.1 500 Internal Server Error", json))}},
        {"status 204", {Send("HTTP/1.1 204 No Content\r\n\r\n")}},
        {"not JSON", {Send(answer("HTTP/1.1 200 OK", "<html>erro</html>"))}},
        {"JSON cut short by the server closing",
         {Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":[{\"fields\":"), Close()}},
        {"bad status line", {Send("HTP/1.1 200 OK\r\n\r\n{}"), Close()}},
        {"closed without an answer", {Close()}},
        {"non-breaking space before the value", {Send(answer("HTTP/1.1 200 OK", "\xc2\xa0{}"))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.script(c.script);
        auto r = ChamarServidor("TSMColetorEstoque/GetSaldo", {std::string("1")});
        // A failed call gives an object that is empty, not a null pointer; null is kept for an
        // answer with a blank body.
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->vazia());
        expectOneWarning();
        // What the operation reads next fails with the path-not-found error.
        EXPECT_EQ(ProcurarCaminho(r.get(), "result[0]"), nullptr);
    }
    // One connection per case: each call got as far as the server, and none was tried a second
    // time after failing.
    EXPECT_EQ(server_.connections(), std::size(cases));
}

TEST_F(ChamarServidorTest, RefusedConnection)
{
    // With no listener on the port the connection is refused, so the call fails before any request
    // is sent.
    GravarConfig("URLServer", "http://127.0.0.1:" + std::to_string(ScriptedServer::unusedPort()));
    auto r = ChamarServidor("TSMColetorEstoque/GetSaldo", {});
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->vazia());
    expectOneWarning();
}

TEST_F(ChamarServidorTest, BaseUrlsThatNeverConnect)
{
    // A new device without a settings file, an empty value, and a scheme other than http.
    auto r = ChamarServidor("TSMColetorEstoque/GetSaldo", {});
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->vazia());
    expectOneWarning();

    // The https and ftp addresses use the port of the running server, so a client that ignored the
    // scheme would connect and be counted by the check at the end.
    for (const std::string& base : {std::string(""), "https://127.0.0.1:" + std::to_string(server_.port()),
                                    "ftp://127.0.0.1:" + std::to_string(server_.port())}) {
        SCOPED_TRACE(base);
        GravarConfig("URLServer", base);
        r = ChamarServidor("TSMColetorEstoque/GetSaldo", {});
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->vazia());
        expectOneWarning();
    }
    EXPECT_EQ(server_.connections(), 0u);
}

TEST_F(ChamarServidorTest, EmptyOrBlankBodyIsNothingWithoutBox)
{
    GravarConfig("URLServer", server_.url());
    // Vertical tab and form feed are not white space in JSON, yet a body made only of them counts
    // as blank here, just like one of spaces and line ends.
    for (const std::string& body : {std::string(""), std::string(" \r\n\t "), std::string("\v\f")}) {
        server_.reply(answer("HTTP/1.1 200 OK", body));
        auto r = ChamarServidor("TSMColetorEstoque/GetSaldo", {});
        EXPECT_EQ(r, nullptr);
        EXPECT_TRUE(boxes_.empty());
        // Both lookups accept the null pointer. The lenient one gives null back, while the strict
        // one raises an error naming the full path and the part that could not be followed, here
        // the whole of it.
        EXPECT_EQ(ProcurarCaminho(r.get(), "result[0]"), nullptr);
        EXPECT_EQ(errorOf([&] { ProcurarCaminhoEstrito(r.get(), "result[0]"); }), invalidPath("result[0]", "result[0]"));
    }
}

// The call as a value: each call tells how far it got and with what status, and shows nothing;
// a call that follows leaves the result of the one before as it was.
TEST_F(ChamarServidorTest, EachResultTellsHowFarItsCallGot)
{
    struct Case {
        const char* name;
        Script script;
        // Tells a call that never went out from one that was sent but brought no usable answer,
        // and both from an answered one.
        EtapaChamada etapa;
        // Zero when no status was received; a status that did arrive is kept even if the body
        // could not be used.
        int status;
        // False for an empty body as well, although that call counts as answered.
        bool comResposta;
    };
    const std::string json = R"({"result":["OK"]})";
    const Case cases[] = {
        {"an answer", {Send(answer("HTTP/1.1 200 OK", json))}, EtapaChamada::Respondida, 200, true},
        {"an empty body", {Send(answer("HTTP/1.1 200 OK", ""))}, EtapaChamada::Respondida, 200, false},
        {"status 500", {Send(answer("HTTP/1.1 500 Internal Server Error", json))}, EtapaChamada::EnviadaSemResposta,
         500, false},
        {"not JSON", {Send(answer("HTTP/1.1 200 OK", "<html>"))}, EtapaChamada::EnviadaSemResposta, 200, false},
        {"closed without an answer", {Close()}, EtapaChamada::EnviadaSemResposta, 0, false},
    };
    GravarConfig("URLServer", server_.url());
    // Filled completely before anything is compared, with the refused call made in between, so
    // state shared between calls would show up as a changed earlier result.
    std::vector<ResultadoChamada> resultados;
    for (const Case& c : cases) {
        server_.script(c.script);
        resultados.push_back(Chamar({"TSMColetorEstoque/GetSaldo", {std::string("1")}}));
    }
    GravarConfig("URLServer", "http://127.0.0.1:" + std::to_string(ScriptedServer::unusedPort()));
    const ResultadoChamada recusada = Chamar({"TSMColetorEstoque/GetSaldo", {}});
    // A refused connection and one closed without an answer both have status 0, and only the stage
    // separates them. The difference matters because a server may already have acted on a request
    // that was sent.
    EXPECT_EQ(recusada.etapa, EtapaChamada::NaoEnviada);
    EXPECT_EQ(recusada.status, 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const ResultadoChamada& r = resultados[i];
        EXPECT_EQ(r.etapa, cases[i].etapa);
        EXPECT_EQ(r.status, cases[i].status);
        EXPECT_EQ(r.resposta != nullptr, cases[i].comResposta);
        EXPECT_FALSE(r.comIdentidade);
    }
    EXPECT_TRUE(boxes_.empty());
}

// The one reading of a GravaBaixa answer: what the write-off screen shows and the queue keeps.
TEST(LerRespostaGravaBaixa, TextOrTheErrorOfReadingIt)
{
    struct Case {
        std::string corpo;
        // Holds the text when result[0] can be read as one; otherwise it is empty and falha gives
        // the error message.
        std::optional<std::string> texto;
        std::string falha;
    };
    // Scalars that are not texts are converted: 7 gives "7", true gives "True" and 2.5 gives an
    // exponent form with 15 digits. Null and objects cannot be converted. For an empty array the
    // error names only [0] as the part not found, because result itself was there.
    const Case cases[] = {
        {R"({"result":["OK"]})", "OK", ""},
        {R"({"result":["Saldo insuficiente"]})", "Saldo insuficiente", ""},
        {R"({"result":[7]})", "7", ""},
        {R"({"result":[2.5]})", "2.50000000000000E+000", ""},
        {R"({"result":[true]})", "True", ""},
        {R"({"result":[null]})", std::nullopt, "Cannot convert data from Null value"},
        {R"({"result":[{"a":1}]})", std::nullopt, "Cannot convert data from object value"},
        {R"({"result":[]})", std::nullopt, invalidPath("result[0]", "[0]")},
        {R"({"erro":"x"})", std::nullopt, invalidPath("result[0]", "result[0]")},
        {"", std::nullopt, invalidPath("result[0]", "result[0]")},  // an empty body: nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.corpo);
        std::unique_ptr<RespostaJson> resposta;
        // Reading the empty body succeeds too, so a true result does not mean that there is a
        // value to look into.
        ASSERT_TRUE(LerCorpoJson(c.corpo, resposta));
        const LeituraGravaBaixa l = LerRespostaGravaBaixa(resposta.get());
        EXPECT_EQ(l.texto, c.texto);
        // Only the exact text OK counts as recorded. An optional without a value never equals OK,
        // so a failed reading counts as not recorded, and so does a message such as "Saldo
        // insuficiente".
        EXPECT_EQ(l.gravada(), c.texto == "OK");
        if (c.texto) {
            EXPECT_EQ(l.textoOuFalha(), *c.texto);
        } else {
            // The reading itself does not throw; it carries the error, which is raised when the
            // text is asked for.
            EXPECT_EQ(errorOf([&] { l.textoOuFalha(); }), c.falha);
        }
    }
}

TEST_F(ChamarServidorTest, OnlyTheFirstValueIsRead)
{
    GravarConfig("URLServer", server_.url());
    // Reading ends with the first complete value. The second object, the loose word and the byte
    // FF, which cannot occur in UTF-8, must neither replace the answer nor make it fail.
    server_.reply(answer("HTTP/1.1 200 OK", " {\"result\":[\"OK\"]} {\"result\":[\"NO\"]} junk \xff"));
    auto r = ChamarServidor("TSMColetorEstoque/GravaBaixa", {});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(JsonTexto(ProcurarCaminhoEstrito(r.get(), "result[0]")), "OK");
    EXPECT_TRUE(boxes_.empty());

    // A bare scalar is an answer too.
    server_.reply(answer("HTTP/1.1 200 OK", "42 rest"));
    r = ChamarServidor("TSMColetorEstoque/GetSaldo", {});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(JsonInteiro(*r->raiz()), 42);
}

TEST_F(ChamarServidorTest, BaseUrlIsReadOnEveryCall)
{
    ScriptedServer outro;
    // Each server repeats its own text on every connection, so the parsed answer tells which of
    // the two was reached.
    server_.scriptAll({Send(answer("HTTP/1.1 200 OK", "\"primeiro\""))});
    outro.scriptAll({Send(answer("HTTP/1.1 200 OK", "\"segundo\""))});

    GravarConfig("URLServer", server_.url());
    auto r = ChamarServidor("C/M", {});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(JsonTexto(*r->raiz()), "primeiro");

    GravarConfig("URLServer", outro.url("/"));  // saved a moment before the call, final "/" kept
    r = ChamarServidor("C/M", {int32_t{7}});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(JsonTexto(*r->raiz()), "segundo");
    ASSERT_EQ(outro.requests().size(), 1u);
    EXPECT_EQ(requestLine(outro.requests()[0]), "GET //datasnap/rest/C/M/7 HTTP/1.1");
    // Still only the first call: the second one did not go back to the address used before.
    EXPECT_EQ(server_.connections(), 1u);
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(ChamarServidorTest, SettingsErrorPassesOnWithoutBox)
{
    // Something at the settings path that cannot be read as a file.
    home_.writeConfig("");
    // Writing the empty file first makes sure that the folder exists. The file is then swapped for
    // a FIFO, where a plain blocking open for reading would wait for a writer, so the error has to
    // come without one.
    ASSERT_EQ(::unlink(home_.configFile().c_str()), 0);
    ASSERT_EQ(::mkfifo(home_.configFile().c_str(), 0600), 0);
    EXPECT_EQ(errorOf([] { ChamarServidor("C/M", {}); }), "Unable to open file \"" + home_.configFile() + "\"");
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(server_.connections(), 0u);
}

TEST_F(ChamarServidorTest, DeepNestingNeitherCrashesNorFails)
{
    // The answer comes from the network: a nesting depth that would exhaust the stack of a
    // recursive reader is read like any other value.
    GravarConfig("URLServer", server_.url());
    // The body is 200000 opening brackets, a 7 and as many closing ones, 400001 bytes in all.
    const size_t depth = 200000;
    server_.reply(answer("HTTP/1.1 200 OK", std::string(depth, '[') + "7" + std::string(depth, ']')));
    auto r = ChamarServidor("C/M", {});
    ASSERT_NE(r, nullptr);
    ASSERT_FALSE(r->vazia());
    EXPECT_TRUE(boxes_.empty());
    std::string path;
    for (int i = 0; i < 5; ++i)
        path += "[0]";
    // Only five of the levels are walked; the value found there must still be an array.
    EXPECT_TRUE(ProcurarCaminhoEstrito(r.get(), path).IsArray());

    server_.reply(answer("HTTP/1.1 200 OK", std::string(depth, '[')));  // never closed
    // Assigning the new result also destroys the deep value from before, so releasing it must not
    // exhaust the stack either. The new body never closes its brackets and is therefore a failed
    // call with a warning, not a blank one.
    r = ChamarServidor("C/M", {});
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->vazia());
    expectOneWarning();
}
