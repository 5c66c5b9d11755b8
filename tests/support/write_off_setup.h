#pragma once
// The state the lookup screen leaves for a write-off, shared by the screen tests of the write-off
// and of its history.

#include "common/uFuncoes_config.h"
#include "common/uProduto.h"
#include "server/uDMDados.h"
#include "support/fake_stock_server.h"

#include <memory>

namespace testsupport {

// Settings pointing at `server` (branch 3, stock cost centre 10) and a data module holding the
// product P1 "Parafuso sextavado" (balance 10 UN) with OP 778, as a lookup leaves them.
inline std::unique_ptr<TDMDados> writeOffDataModule(FakeStockServer& server)
{
    server.pointSettingsHere();
    GravarConfig("Filial", "3");
    GravarConfig("CC_ESTOQUE", "10");
    auto dm = CriarDMDados();
    DMDados->Produto = std::make_unique<TProduto>();
    DMDados->Produto->Codigo = "P1";
    DMDados->Produto->Resumo = "Parafuso sextavado";
    DMDados->Produto->Unidade = "UN";
    DMDados->Produto->Saldo = 10;
    DMDados->NumeroOP = "778";
    return dm;
}

} // namespace testsupport
