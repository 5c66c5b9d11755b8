// The settings store: one key of section "Vestrolan" in "\Dravino\config.ini" per call. Each call
// sees what the last one (or another program) wrote: the file's parsed content is kept only
// while the file's stamp stays the same, and only once the file has been left alone long enough
// that any change to it gives it a new stamp. A server call reads "URLServer" every time, so an
// unchanged file costs it one look at the file's stamp instead of opening and parsing it.

#include "common/uFuncoes.h"

#include "platform/atomic_file.h"
#include "platform/device_path.h"
#include "platform/inifile.h"

#include <unistd.h>

#include <exception>
#include <mutex>
#include <optional>

namespace {

constexpr const char* kSecao = "Vestrolan";

// The file as last read, while nothing says it changed. Server calls read it off the GUI thread.
struct LidoPorUltimo {
    std::mutex mutex;
    std::string caminho;
    plat::FileStamp carimbo;
    std::optional<plat::IniFile> ini;
};

LidoPorUltimo& lido()
{
    static LidoPorUltimo l;
    return l;
}

} // namespace

std::string CaminhoConfig()
{
    return "\\Dravino\\config.ini";
}

std::string LerConfig(const std::string& chave)
{
    const std::string caminho = plat::mapDevicePath(CaminhoConfig());
    LidoPorUltimo& l = lido();
    std::lock_guard trava(l.mutex);
    if (l.ini && l.caminho == caminho) {
        if (const auto agora = plat::stampOf(caminho); agora && *agora == l.carimbo)
            return l.ini->readString(kSecao, chave);
    }
    l.ini.reset();
    std::string texto;
    plat::FileStamp carimbo;
    if (!plat::readWholeFile(caminho, texto, &carimbo))
        return {};  // no file: nothing to read, nothing to keep
    plat::IniFile ini = plat::IniFile::fromText(texto);
    std::string valor = ini.readString(kSecao, chave);
    if (carimbo.settled()) {
        l.caminho = caminho;
        l.carimbo = carimbo;
        l.ini = std::move(ini);
    }
    return valor;
}

void GravarConfig(const std::string& chave, const std::string& valor)
{
    LidoPorUltimo& l = lido();
    std::lock_guard trava(l.mutex);
    l.ini.reset();  // whatever happens below, the next read goes to the file
    plat::IniFile ini(plat::mapDevicePath(CaminhoConfig()));
    ini.writeString(kSecao, chave, valor);
    ini.updateFile();
}

void LimparTemporariosConfig()
{
    plat::removeLeftoverTemporaries(plat::mapDevicePath(CaminhoConfig()));
}

std::string NomeColetor()
{
    try {
        std::string nome = Aparar(LerConfig("Coletor"));
        if (!nome.empty()) return nome;
    } catch (const std::exception&) {
        // a settings file that cannot be read is reported where the settings are used
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}
