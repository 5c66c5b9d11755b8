// ColetorEstoque: stock-control client for handheld barcode collectors.

#include <QApplication>
#include <QIcon>

#include "platform/regional.h"
#include "platform/widgets/application.h"
#include "platform/widgets/form.h"
#include "shell/MainIcon.h"
#include "shell/uFrmInicio.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setWindowIcon(iconePrincipal());
    plat::installMessageBoxes();
    plat::regional::readFromSystem();

    auto inicio = plat::createForm<TFormInicio>();
    inicio->show();

    const int code = app.exec();
    inicio.reset();
    return code == 0 ? 0 : code;
}
