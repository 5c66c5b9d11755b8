#include "shell/uFrmPadrao.h"

#include "shell/AjustarTela.h"
#include "ui_uFrmPadrao.h"

TFormPadrao::TFormPadrao() : plat::Form(ZOrder::StayOnTop), uiPadrao_(std::make_unique<Ui::TFormPadrao>())
{
    uiPadrao_->setupUi(this);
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
