/*
 * Copies the trimmed view into a string independent of texto's buffer.
 */
#include "common/uFuncoes.h"

#include "base/ascii.h"

std::string Aparar(std::string_view texto)
{
    return std::string(plat::trimBlanksAndControls(texto));
}
