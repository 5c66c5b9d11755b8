// The settings store: one key of section "Vestrolan" in "\Dravino\config.ini" per call. Each call
// sees what the last one (or another program) wrote: a file's parsed content is kept only while
// the file's stamp stays the same, and only once the file has been left alone long enough that
// any change to it gives it a new stamp. A server call reads "URLServer" every time, so unchanged
// files cost it one look at each file's stamp instead of opening and parsing them.
//
// The user's file sits above the system-wide ones (the same path under each folder of
// $XDG_CONFIG_DIRS, most important first): a key is read from the first file that has it. A
// system-wide file that locks the settings ("Bloqueado") puts the system-wide files above the
// user's instead, so what IT set there is what the collector uses. Only the user's file is ever
// written.

#include "common/uFuncoes_config.h"

#include "platform/atomic_file.h"
#include "platform/device_path.h"
#include "platform/inifile.h"

#include <unistd.h>

#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kSecao = "Vestrolan";

using Ini = std::shared_ptr<const plat::IniFile>;

// A file as last read, while nothing says it changed.
struct Lido {
    std::string caminho;
    plat::FileStamp carimbo;
    Ini ini;
};

// The files as last read. Server calls read them off the GUI thread.
struct LidosPorUltimo {
    std::mutex mutex;
    std::vector<Lido> arquivos;
};

LidosPorUltimo& lidos()
{
    static LidosPorUltimo l;
    return l;
}

// The parsed file at the path, or none when there is no file. Under the lock of `l`.
Ini arquivo(LidosPorUltimo& l, const std::string& caminho)
{
    auto it = l.arquivos.begin();
    while (it != l.arquivos.end() && it->caminho != caminho) ++it;
    if (it != l.arquivos.end()) {
        if (const auto agora = plat::stampOf(caminho); agora && *agora == it->carimbo) return it->ini;
        l.arquivos.erase(it);
    }
    std::string texto;
    plat::FileStamp carimbo;
    if (!plat::readWholeFile(caminho, texto, &carimbo)) return {};  // no file: nothing to keep
    auto ini = std::make_shared<const plat::IniFile>(plat::IniFile::fromText(texto));
    if (carimbo.settled()) {
        // The user's file and a few system-wide ones; paths of folders since changed go first.
        if (l.arquivos.size() >= 8) l.arquivos.erase(l.arquivos.begin());
        l.arquivos.push_back({caminho, carimbo, ini});
    }
    return ini;
}

// The system-wide files that exist, most important first.
std::vector<Ini> arquivosDoSistema(LidosPorUltimo& l)
{
    std::vector<Ini> sistema;
    for (const std::string& c : plat::mapSystemDevicePaths(CaminhoConfig()))
        if (Ini ini = arquivo(l, c)) sistema.push_back(std::move(ini));
    return sistema;
}

// The first of the files that has the key, or none.
Ini primeiroCom(const std::vector<Ini>& arquivos, const std::string& chave)
{
    for (const Ini& a : arquivos)
        if (a->hasKey(kSecao, chave)) return a;
    return {};
}

// Whether the system-wide files lock the settings: the lock key's value in the first that has it
// is any text but "0".
bool bloqueadas(const std::vector<Ini>& sistema)
{
    const Ini fonte = primeiroCom(sistema, kChaveBloqueio);
    if (!fonte) return false;
    const std::string valor = Aparar(fonte->readString(kSecao, kChaveBloqueio));
    return !valor.empty() && valor != "0";
}

} // namespace

std::string CaminhoConfig()
{
    return "\\Dravino\\config.ini";
}

std::string LerConfig(const std::string& chave)
{
    LidosPorUltimo& l = lidos();
    std::lock_guard trava(l.mutex);
    std::vector<Ini> arquivos = arquivosDoSistema(l);
    if (Ini usuario = arquivo(l, plat::mapDevicePath(CaminhoConfig()))) {
        if (bloqueadas(arquivos))
            arquivos.push_back(std::move(usuario));
        else
            arquivos.insert(arquivos.begin(), std::move(usuario));
    }
    const Ini fonte = primeiroCom(arquivos, chave);
    return fonte ? fonte->readString(kSecao, chave) : std::string();
}

bool ConfigBloqueada()
{
    LidosPorUltimo& l = lidos();
    std::lock_guard trava(l.mutex);
    return bloqueadas(arquivosDoSistema(l));
}

void GravarConfig(const std::string& chave, const std::string& valor)
{
    LidosPorUltimo& l = lidos();
    std::lock_guard trava(l.mutex);
    l.arquivos.clear();  // whatever happens below, the next read goes to the files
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
