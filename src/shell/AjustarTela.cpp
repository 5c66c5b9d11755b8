#include "shell/AjustarTela.h"

#include "platform/widgets/device.h"

#include <QWidget>

void AjustarTela(QWidget* form)
{
    // The whole physical display, read anew each time: no task bar or input panel subtracted.
    const QSize tela = plat::displaySize();
    form->setGeometry(0, 0, tela.width(), tela.height());
}
