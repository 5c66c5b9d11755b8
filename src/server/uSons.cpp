#include "server/uSons.h"

#include "common/uFuncoes_config.h"
#include "platform/messages.h"

#include <utility>

namespace {

void tocarNoDispositivo(Som som)
{
    plat::playTones(TonsDoSom(som));
}

TocadorSom& tocador()
{
    static TocadorSom t = tocarNoDispositivo;
    return t;
}

// "Som=0" switches the sounds off; any other value, or none, leaves them on. Read at every
// sound, like every other setting, so a change made by hand counts at once.
bool somDesligado()
{
    try {
        return LerConfig(kChaveSom) == "0";
    } catch (...) {
        return false;  // a file that cannot be read is reported where the settings are used
    }
}

} // namespace

void TocarSom(Som som)
{
    if (somDesligado()) return;
    tocador()(som);
}

TocadorSom DefinirTocadorSom(TocadorSom novo)
{
    if (!novo) novo = tocarNoDispositivo;
    return std::exchange(tocador(), std::move(novo));
}

std::vector<plat::Tone> TonsDoSom(Som som)
{
    switch (som) {
    case Som::ProdutoEncontrado:
        return {{1800, 100}};
    case Som::Aviso:
        return {{740, 150}, {0, 40}, {494, 300}};
    case Som::BaixaGravada:
        return {{1047, 80}, {1319, 80}, {1568, 160}};
    }
    return {};
}

void LigarSomDasCaixas()
{
    plat::setBoxAnnouncer([](const plat::BoxRequest& caixa) {
        if (caixa.kind != plat::BoxKind::Question) TocarSom(Som::Aviso);
    });
}
