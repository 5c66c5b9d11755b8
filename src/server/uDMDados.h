#pragma once
// The data module: the working data that outlives the screens (current product, branch, stock
// cost centre, OP, the two in-memory tables) and the four server operations.

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/uProduto.h"
#include "platform/memtable.h"
#include "server/uDiarioBaixas.h"

class TDMDados : public QObject {
    Q_OBJECT
public:
    explicit TDMDados(QObject* owner = nullptr);
    ~TDMDados() override;

    // Fields, in their declared order.
    plat::MemTable* cdsCentroCusto = nullptr;  // "CC_CODIGO" text 30, "CC_DESCRICAO" text 200
    plat::MemTable* cdsBaixa = nullptr;        // "CC_CODIGO" text 30, "QUANTIDADE" double
    std::unique_ptr<TProduto> Produto;         // none only after a failed lookup
    int32_t CodigoFilial = 0;
    std::string CentroCustoEstoque;
    std::string NumeroOP;

    // Creation handler: product record, tables, branch and stock cost centre from the settings.
    void DataModuleCreate();

    // "TSMColetorEstoque/BuscaProduto": a new record for the code ("-B-" removed).
    std::unique_ptr<TProduto> BuscaProduto(const std::string& codigo);
    // "TSMColetorEstoque/BuscarCentroCustos": replaces the rows of cdsCentroCusto.
    void BuscarCentroCustos();
    // "TSMColetorEstoque/GetSaldo": the server's balance of the current product for the OP.
    double GetSaldo();
    // The same for a given product code and OP.
    double GetSaldo(const std::string& codigo, const std::string& op);
    // "TSMColetorEstoque/GravaBaixa": the server's answer, "OK" when recorded. The write-off is
    // written to the journal before the request goes out and completed with its outcome.
    std::string GravaBaixa(double quantidade, const std::string& destino);

    // Set by GravaBaixa when the server may or may not have recorded the write-off (sent in full,
    // no readable answer); whoever tells the operator clears it.
    bool BaixaIncerta = false;
    // Set with BaixaIncerta when the queue will send that write-off again by itself, with its id
    // (its request carried the id and the journal keeps it): a repeat by the operator would be a
    // second write-off.
    bool BaixaIncertaVaiSozinha = false;
    // Set by GravaBaixa when the write-off did not leave: its journal entry (0 when the journal
    // could not keep it); whoever asks the operator about the queue clears it.
    std::optional<int64_t> BaixaNaoEnviada;
    // Whether an uncertain write-off of the product from the last 24 hours awaits the operator.
    bool TemBaixaIncerta(const std::string& codigo);
    // The newest write-off of the product that waits to be sent by the queue (in the queue, on its
    // way, or uncertain and to be sent again); nothing when none does or the journal cannot be read.
    std::optional<EntradaBaixa> BaixaAguardando(const std::string& codigo);
    // The journal, opened at its first use; nullptr when it cannot be opened (tried again at the
    // next use).
    DiarioBaixas* Diario();
    // The same, but only where a journal exists: asking never makes one (nor loads its library
    // on a collector that has made no write-off).
    DiarioBaixas* DiarioExistente();

private:
    std::unique_ptr<DiarioBaixas> diario_;
    // The last balance GetSaldo brought, for the journal entry of the write-off it was checked for.
    struct SaldoConsultado {
        std::string codigo;
        std::string op;
        double saldo = 0;
    };
    std::optional<SaldoConsultado> saldoConsultado_;
};

// Said once for a write-off when the journal cannot be opened or written.
extern const char* const kDiarioIndisponivel;
// Said after a write-off whose outcome is unknown.
extern const char* const kBaixaIncerta;
// Said instead when the queue sends that write-off again by itself.
extern const char* const kBaixaIncertaVaiSozinha;
// Asked after a write-off that did not leave.
extern const char* const kPerguntaFila;
// Said when such a write-off cannot wait in the queue (the journal cannot keep it).
extern const char* const kFilaIndisponivel;

// The one data module, set as it is created.
extern TDMDados* DMDados;

// Creates the data module (the global is set first) and runs its creation handler; an error of
// the handler propagates.
std::unique_ptr<TDMDados> CriarDMDados(QObject* owner = nullptr);

// Removes every "-B-" (either case of B) in one left-to-right pass.
std::string RemoverSeparadorB(std::string_view codigo);
