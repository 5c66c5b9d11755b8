#include "screens/uFrmInicio.h"

#include "shell/AjustarTela.h"
#include "screens/uFrmProduto.h"
#include "screens/uFrmConfiguracoes.h"
#include "screens/uFrmHistorico.h"
#include "server/uEnvioFila.h"
// The layout's setup names its window parameter after the screen, as the global FormInicio is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include "ui_uFrmInicio.h"
#pragma GCC diagnostic pop

TFormInicio* FormInicio = nullptr;

TFormInicio::TFormInicio() : plat::Form(ZOrder::Normal), ui_(std::make_unique<Ui::TFormInicio>())
{
    FormInicio = this;
    ui_->setupUi(this);
    setBackground(QColor(0xBA, 0xE2, 0xF5));
    connect(ui_->BtnSair, &QPushButton::clicked, this, plat::guarded([this] { BtnSairClick(ui_->BtnSair); }));
    connect(ui_->BtnConfiguracoes, &QPushButton::clicked, this,
            plat::guarded([this] { BtnConfiguracoesClick(ui_->BtnConfiguracoes); }));
    connect(ui_->BtnControle, &QPushButton::clicked, this, plat::guarded([this] { BtnControleClick(ui_->BtnControle); }));
    connect(ui_->BtnHistorico, &QPushButton::clicked, this,
            plat::guarded([this] { BtnHistoricoClick(ui_->BtnHistorico); }));
}

TFormInicio::~TFormInicio()
{
    if (FormInicio == this) FormInicio = nullptr;
}

void TFormInicio::FormCreate(QObject*)
{
    AjustarTela(this);
}

void TFormInicio::BtnSairClick(QObject*)
{
    close();
}

void TFormInicio::BtnConfiguracoesClick(QObject*)
{
    plat::openModal<TFormConfiguracoes>();
}

void TFormInicio::BtnControleClick(QObject*)
{
    plat::openModal<TFormProduto>();
    AtualizarHistorico();
}

void TFormInicio::BtnHistoricoClick(QObject*)
{
    plat::openModal<TFormHistorico>();
    AtualizarHistorico();
}

void TFormInicio::AtualizarHistorico()
{
    const int64_t n = EnvioFila ? EnvioFila->Pendentes() : 0;
    ui_->BtnHistorico->setText(n > 0 ? QStringLiteral("Histórico (%1)").arg(n) : QStringLiteral("Histórico"));
}
