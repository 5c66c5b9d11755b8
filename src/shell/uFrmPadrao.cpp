#include "shell/uFrmPadrao.h"

#include "shell/AjustarTela.h"
#include "ui_uFrmPadrao.h"

TFormPadrao::TFormPadrao() : plat::Form(ZOrder::StayOnTop), uiPadrao_(std::make_unique<Ui::TFormPadrao>())
{
    uiPadrao_->setupUi(this);
    BtnVoltar = uiPadrao_->BtnVoltar;
    pnTopo = uiPadrao_->pnTopo;
    setBackground(kCorPadrao);
    plat::setOwnBackground(pnTopo, kCorPadrao);
    connect(BtnVoltar, &QPushButton::clicked, this, plat::guarded([this] { BtnVoltarClick(BtnVoltar); }));
}

TFormPadrao::~TFormPadrao() = default;

void TFormPadrao::FormCreate(QObject*)
{
    AjustarTela(this);
}

void TFormPadrao::BtnVoltarClick(QObject*)
{
    close();
}
