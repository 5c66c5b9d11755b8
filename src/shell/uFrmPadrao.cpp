#include "shell/uFrmPadrao.h"

#include "shell/AjustarTela.h"
#include "ui_uFrmPadrao.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>

TFormPadrao::TFormPadrao() : plat::Form(ZOrder::StayOnTop), uiPadrao_(std::make_unique<Ui::TFormPadrao>())
{
    uiPadrao_->setupUi(this);
    uiPadrao_->lbAguarde->hide();  // shown in the top bar while a server call runs
    setBackground(kCorPadrao);
    plat::setOwnBackground(uiPadrao_->pnTopo, kCorPadrao);
    connect(uiPadrao_->BtnVoltar, &QPushButton::clicked, this,
            plat::guarded([this] { BtnVoltarClick(uiPadrao_->BtnVoltar); }));
}

TFormPadrao::~TFormPadrao() = default;

QPushButton* TFormPadrao::BotaoVoltar() const
{
    return uiPadrao_->BtnVoltar;
}

void TFormPadrao::FormCreate(QObject*)
{
    AjustarTela(this);
}

void TFormPadrao::BtnVoltarClick(QObject*)
{
    close();
}

void MostrarAguarde(bool ocupado)
{
    static QPointer<QLabel> mostrado;
    if (mostrado) mostrado->hide();
    mostrado = nullptr;
    if (!ocupado) return;
    // The screen on top: the modal one, or the one the operator last used while a new one is
    // being created.
    auto* tela = qobject_cast<TFormPadrao*>(QApplication::activeModalWidget());
    if (!tela) tela = qobject_cast<TFormPadrao*>(QApplication::activeWindow());
    if (!tela || !tela->isVisible()) return;
    mostrado = tela->findChild<QLabel*>(QStringLiteral("lbAguarde"));
    if (mostrado) mostrado->show();
}
