#pragma once
// The data module: the working data that outlives the screens (current product, branch, stock
// cost centre, OP, the two in-memory tables) and the four server operations.

#include <QObject>

#include <cstdint>
#include <memory>
#include <string>

#include "common/uFuncoes.h"
#include "platform/memtable.h"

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
    // "TSMColetorEstoque/GravaBaixa": the server's answer, "OK" when recorded.
    std::string GravaBaixa(double quantidade, const std::string& destino);
};

// The one data module, set as it is created.
extern TDMDados* DMDados;

// Creates the data module (the global is set first) and runs its creation handler; an error of
// the handler propagates.
std::unique_ptr<TDMDados> CriarDMDados(QObject* owner = nullptr);

// Removes every "-B-" (either case of B) in one left-to-right pass.
std::string RemoverSeparadorB(std::string_view codigo);
