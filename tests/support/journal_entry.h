#pragma once
// A write-off journal entry as the write-off screen would write it: branch 3, destination "20",
// OP "778", stock cost centre "10", a balance of 10 before it.

#include "dados/uDiarioBaixas.h"

#include <string>

namespace testsupport {

inline EntradaBaixa sampleJournalEntry(const std::string& produto, double quantidade = 2.5,
                                       const std::string& servidor = "http://127.0.0.1:8765")
{
    EntradaBaixa e;
    e.filial = 3;
    e.produto = produto;
    e.descricao = "Parafuso sextavado";
    e.unidade = "UN";
    e.quantidade = quantidade;
    e.destino = "20";
    e.destinoDescricao = "Manutenção";
    e.op = "778";
    e.ccEstoque = "10";
    e.servidor = servidor;
    e.saldoAntes = 10;
    return e;
}

} // namespace testsupport
