#pragma once
// A fake stock server for tests: answers the four collector methods
// "/datasnap/rest/TSMColetorEstoque/<Method>/<arg>/..." from data the test sets, and records
// every request. Built on ScriptedServer, so it listens on 127.0.0.1 on a thread of its own and
// the client under test calls it synchronously from the GUI thread.
//
// Typical use (the test's settings folder is a TempConfigHome):
//
//     testsupport::TempConfigHome home;
//     testsupport::FakeStockServer server;
//     server.pointSettingsHere();              // "URLServer" = this server
//     server.addProduct({"1001", "Parafuso", "7896543010018", "UN", 250});
//     server.setCostCentres({{"20", "Manutenção"}, {"21", "Elétrica"}});
//     server.setBalance(12.5);                 // every GetSaldo answers 12.5
//     server.setWriteOffAnswer("Saldo insuficiente");
//     ... drive the screen or call DMDados ...
//     auto r = server.lastRequest(testsupport::FakeMethod::GravaBaixa);
//     EXPECT_EQ(r->args, (std::vector<std::string>{"1", "2", "1001", "20", "", "0", "10"}));
//
// Answers until the test says otherwise:
// - BuscaProduto: the product whose code, or else whose barcode, equals the second argument;
//   an unknown one gives a record with empty "PRS_COD_MPSCC", "PRS_RESUMO"
//   "Produto não encontrado" and "AUX_SALDO" 0 (as the bundled server does).
// - BuscarCentroCustos: the cost centres set (none at first), "FCount" = their number.
// - GetSaldo: the balance set (0 at first).
// - GravaBaixa: the answer text set ("OK" at first). The fake keeps no stock: a write-off
//   changes no balance.
// - A path that is none of the four methods: status 404.
// All setters are thread-safe and may be called between (or during) calls of the client.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/scripted_server.h"

namespace testsupport {

enum class FakeMethod { BuscaProduto, BuscarCentroCustos, GetSaldo, GravaBaixa, Other };

// "BuscaProduto", ...; "" for Other.
std::string methodName(FakeMethod m);

struct FakeProduct {
    std::string code;         // "PRS_COD_MPSCC"
    std::string description;  // "PRS_RESUMO"
    std::string barcode;      // "PRS_BARRA"
    std::string unit;         // "PRO_UND_CODIGO"
    double balance = 0;       // "AUX_SALDO"
    std::string policy;       // "PRO_POLITICA" ("J": managed by project)
};

struct FakeCostCentre {
    std::string code;         // "CC_CODIGO"
    std::string description;  // "CC_DESCRICAO"
};

struct FakeRequest {
    FakeMethod method = FakeMethod::Other;
    std::string target;              // the raw request target, e.g. "/datasnap/rest/.../1//10"
    std::vector<std::string> args;   // percent-decoded segments after the method name
};

class FakeStockServer {
public:
    FakeStockServer();
    FakeStockServer(const FakeStockServer&) = delete;
    FakeStockServer& operator=(const FakeStockServer&) = delete;

    // "http://127.0.0.1:<port>": the value of "URLServer" that reaches this server.
    std::string baseUrl() const;
    // Writes "URLServer" = baseUrl() into the settings file (GravarConfig), so the settings
    // folder must already be the test's (TempConfigHome).
    void pointSettingsHere() const;

    // --- Answers -------------------------------------------------------------------------------
    // Adds or replaces (by code) a product.
    void addProduct(FakeProduct product);
    void clearProducts();
    void setCostCentres(std::vector<FakeCostCentre> centres);
    void setBalance(double balance);
    // The answer text of every following GravaBaixa.
    void setWriteOffAnswer(std::string text);
    // A method answers this JSON body (status 200) until cleared, whatever was set above.
    void setRawJson(FakeMethod method, std::string json);
    // A method answers these bytes as they are (status line, headers, body; or anything broken)
    // until cleared. Takes precedence over setRawJson.
    void setRawHttp(FakeMethod method, std::string bytes);
    // Back to the answers built from the data above.
    void clearRaw(FakeMethod method);
    // Waits this long before answering a method (or every method), e.g. to let input queue
    // while the GUI thread blocks in the call. 0 turns it off.
    void setDelay(FakeMethod method, int milliseconds);
    void setDelay(int milliseconds);

    // --- What the client asked ------------------------------------------------------------------
    std::vector<FakeRequest> requests() const;
    // Requests of one method, in order.
    std::vector<FakeRequest> requests(FakeMethod method) const;
    std::size_t count(FakeMethod method) const;
    // The last request of a method; nullopt when there was none.
    std::optional<FakeRequest> lastRequest(FakeMethod method) const;
    void clearRequests();

    // The server underneath, for scripts beyond the above (a queued script wins over the fake).
    ScriptedServer& scripted() { return server_; }

private:
    Script answer(const std::string& request);
    std::string productJson(const std::string& key) const;

    ScriptedServer server_;
    mutable std::mutex mutex_;
    std::vector<FakeProduct> products_;
    std::vector<FakeCostCentre> centres_;
    double balance_ = 0;
    std::string writeOffAnswer_ = "OK";
    std::map<FakeMethod, std::string> rawJson_;
    std::map<FakeMethod, std::string> rawHttp_;
    std::map<FakeMethod, int> delay_;
    int delayAll_ = 0;
    std::vector<FakeRequest> requests_;
};

} // namespace testsupport
