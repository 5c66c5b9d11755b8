#include "common/uFuncoes.h"

std::string Aparar(std::string_view texto)
{
    std::size_t ini = 0;
    std::size_t fim = texto.size();
    while (ini < fim && static_cast<unsigned char>(texto[ini]) <= 32) ++ini;
    while (fim > ini && static_cast<unsigned char>(texto[fim - 1]) <= 32) --fim;
    return std::string(texto.substr(ini, fim - ini));
}
