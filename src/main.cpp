// ColetorEstoque: stock-control client for handheld barcode collectors.

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QPixmapCache>
#include <QTimer>

#include <malloc.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "options.h"
#include "common/uFuncoes.h"
#include "base/calendar_date.h"
#include "platform/messages.h"
#include "platform/regional.h"
#include "platform/widgets/application.h"
#include "platform/widgets/device.h"
#include "platform/widgets/heldinput.h"
#include "platform/widgets/form.h"
#include "platform/widgets/scaling.h"
#include "platform/widgets/scaninput.h"
#include "server/uDMDados.h"
#include "server/uEnvioFila.h"
#include "server/uDiarioBaixas.h"
#include "server/uSons.h"
#include "shell/MainIcon.h"
#include "shell/uFrmPadrao.h"
#include "screens/uFrmInicio.h"

namespace {

// Once the main menu is first painted (so it is on the screen): the application's icon, which
// hands the window system every size of it and need not hold up the first screen; then the
// memory the start used and freed goes back to the system.
class DepoisDaPrimeiraPintura : public QObject {
public:
    explicit DepoisDaPrimeiraPintura(QWidget* janela) : QObject(janela) { janela->installEventFilter(this); }

protected:
    bool eventFilter(QObject* objeto, QEvent* evento) override
    {
        if (evento->type() == QEvent::Paint) {
            objeto->removeEventFilter(this);
            QTimer::singleShot(0, qApp, [] {
                QApplication::setWindowIcon(iconePrincipal());
                // After the icon's drawings of this round are let go.
                QTimer::singleShot(0, qApp, [] { ::malloc_trim(0); });
            });
            deleteLater();
        }
        return false;
    }
};

// The office's copy of the device's write-off journal, written without opening a window.
int exportarBaixas(const std::string& arquivo, const std::string& desde)
{
    if (!desde.empty() && !plat::isCalendarDate(desde)) {
        std::fprintf(stderr, "ColetorEstoque: data inválida em --desde: %s (use AAAA-MM-DD)\n", desde.c_str());
        return 2;
    }
    plat::regional::readFromSystem();  // quantities with the decimal symbol the screens show
    std::string erro;
    if (!ExportarBaixas(arquivo, desde, erro)) {
        std::fprintf(stderr, "ColetorEstoque: %s\n", erro.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // --help, --version and a wrong command line are answered before any Qt object exists, so
    // they need no display; Qt's own options stay in argv for QApplication.
    const options::CommandLine command = options::parse(argc, argv);
    if (command.exit)
        return command.exitCode;
    if (command.has("exportar-baixas"))
        return exportarBaixas(command.values.at("exportar-baixas"),
                              command.has("desde") ? command.values.at("desde") : std::string());

    QApplication app(argc, argv);
    plat::useDesignedLook();
    // The style keeps each button's drawn panel in Qt's pixmap cache (10 MiB by default): the
    // main menu's large buttons alone hold 0.4 MiB there for as long as the program runs. The
    // panels are drawn again when a button changes (pressed, focused), the same pixels, in a
    // fraction of a millisecond; the cache keeps only small ones.
    QPixmapCache::setCacheLimit(32);  // KiB
    plat::installMessageBoxes();
    LigarSomDasCaixas();  // warnings and errors are heard as well as seen
    plat::regional::readFromSystem();
    // Server calls run off the GUI thread while the screens paint and show they are busy; taps
    // made meanwhile are dropped, keys held until the handler that made the call has ended.
    plat::installServerCallWaiting();
    plat::setBusySign(MostrarAguarde);
    // The design is enlarged to the display before any window exists. A settings file that
    // cannot be read gives the automatic factor here; the data module reports it below.
    std::string escala;
    try {
        escala = LerConfig(kChaveEscala);
    } catch (const std::exception&) {
    }
    plat::applyDisplayScale(escala);
    // A scanner's burst never answers a box; the lookup and settings screens take it whole.
    // "IntervaloLeitor" (milliseconds) sets the longest gap between two keys of a burst.
    int intervaloMs = plat::kDefaultBurstGapMs;
    try {
        const std::string intervalo = LerConfig(kChaveIntervaloLeitor);
        if (!intervalo.empty()) intervaloMs = TextoParaInteiro(intervalo);
    } catch (const std::exception&) {
        // An unreadable file or a value that is no whole number: the usual bound.
        std::fprintf(stderr, "ColetorEstoque: valor de IntervaloLeitor ignorado\n");
    }
    plat::installScanInput(intervaloMs);
    plat::setBurstDroppedSign([] { TocarSom(Som::Aviso); });

    auto inicio = plat::createForm<TFormInicio>();

    // Temporary files of saves killed half-way by an earlier run go before the settings are read.
    LimparTemporariosConfig();

    // A settings file that exists but cannot be read stops the start: the program never runs
    // with a half-made data module.
    std::unique_ptr<TDMDados> dados;
    try {
        dados = CriarDMDados(&app);
    } catch (const std::exception& e) {
        plat::showMessage(e.what());
        return 1;
    }

    // Write-offs waiting in the queue go by themselves; the main menu counts them.
    auto fila = std::make_unique<TEnvioFila>(*dados);
    QObject::connect(fila.get(), &TEnvioFila::Mudou, inicio.get(), [&inicio] { inicio->AtualizarHistorico(); });
    inicio->AtualizarHistorico();

    new DepoisDaPrimeiraPintura(inicio.get());
    inicio->show();
    // Once the menu is up: what the last run left unasked.
    QTimer::singleShot(0, inicio.get(), plat::guarded([&inicio] { inicio->PerguntarBaixasSemResposta(); }));

    const int code = app.exec();
    fila.reset();
    inicio.reset();
    dados.reset();
    return code;
}
