// ColetorEstoque: stock-control client for handheld barcode collectors.

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QTimer>

#include <malloc.h>

#include <exception>
#include <memory>

#include "options.h"
#include "platform/messages.h"
#include "platform/regional.h"
#include "platform/widgets/application.h"
#include "platform/widgets/heldinput.h"
#include "platform/widgets/form.h"
#include "server/uDMDados.h"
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

} // namespace

int main(int argc, char** argv)
{
    // --help, --version and a wrong command line are answered before any Qt object exists, so
    // they need no display; Qt's own options stay in argv for QApplication.
    const options::CommandLine command = options::parse(argc, argv);
    if (command.exit)
        return command.exitCode;

    QApplication app(argc, argv);
    plat::installMessageBoxes();
    plat::regional::readFromSystem();
    // Server calls run off the GUI thread while the screens paint and show they are busy; taps
    // made meanwhile are dropped, keys held until the handler that made the call has ended.
    plat::installServerCallWaiting();
    plat::setBusySign(MostrarAguarde);

    auto inicio = plat::createForm<TFormInicio>();

    // A settings file that exists but cannot be read stops the start: the program never runs
    // with a half-made data module.
    std::unique_ptr<TDMDados> dados;
    try {
        dados = CriarDMDados(&app);
    } catch (const std::exception& e) {
        plat::showMessage(e.what());
        return 1;
    }

    new DepoisDaPrimeiraPintura(inicio.get());
    inicio->show();

    const int code = app.exec();
    inicio.reset();
    dados.reset();
    return code;
}
