#pragma once
// The product record the collector keeps of a lookup.

#include <string>

// The product record of a lookup.
class TProduto {
public:
    std::string Codigo;
    std::string Resumo;
    std::string CodigoBarras;
    std::string Unidade;
    std::string Politica;
    double Saldo = 0;
};
