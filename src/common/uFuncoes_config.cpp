// The settings store: one key of section "Vestrolan" in "\Dravino\config.ini" per call. Nothing is
// cached, so each call sees what the last one (or another program) wrote.

#include "common/uFuncoes.h"

#include "platform/atomic_file.h"
#include "platform/device_path.h"
#include "platform/inifile.h"

namespace {
constexpr const char* kSecao = "Vestrolan";
}

std::string CaminhoConfig()
{
    return "\\Dravino\\config.ini";
}

std::string LerConfig(const std::string& chave)
{
    plat::IniFile ini(plat::mapDevicePath(CaminhoConfig()));
    return ini.readString(kSecao, chave);
}

void GravarConfig(const std::string& chave, const std::string& valor)
{
    plat::IniFile ini(plat::mapDevicePath(CaminhoConfig()));
    ini.writeString(kSecao, chave, valor);
    ini.updateFile();
}

void LimparTemporariosConfig()
{
    plat::removeLeftoverTemporaries(plat::mapDevicePath(CaminhoConfig()));
}
