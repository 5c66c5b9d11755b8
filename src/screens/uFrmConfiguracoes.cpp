#include "screens/uFrmConfiguracoes.h"

#include "common/uFuncoes.h"
#include "server/uDMDados.h"
#include "ui_uFrmConfiguracoes.h"

namespace {
QString texto(const std::string& s)
{
    return QString::fromStdString(s);
}
std::string texto(const QLineEdit* e)
{
    return e->text().toStdString();
}
} // namespace

TFormConfiguracoes::TFormConfiguracoes() : ui_(std::make_unique<Ui::TFormConfiguracoes>())
{
    setObjectName(QString());  // the screen's own layout names it
    ui_->setupUi(this);
    // Kept above every other window, the system's own included.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);

    // Labels are transparent (no background of their own) and as wide as their text.
    for (QLabel* l : {ui_->lbUrl, ui_->lbUrl1, ui_->lbUrl2}) {
        l->setAutoFillBackground(false);
        l->adjustSize();
    }

    setTabOrder(ui_->BtnSalvar, ui_->EdtUrlServidor);
    setTabOrder(ui_->EdtUrlServidor, BotaoVoltar());
    setTabOrder(BotaoVoltar(), ui_->EditFilial);
    setTabOrder(ui_->EditFilial, ui_->EditCC);

    connect(ui_->BtnSalvar, &QPushButton::clicked, this, plat::guarded([this] { BtnSalvarClick(ui_->BtnSalvar); }));
}

TFormConfiguracoes::~TFormConfiguracoes() = default;

void TFormConfiguracoes::FormCreate(QObject* Sender)
{
    TFormPadrao::FormCreate(Sender);
    ui_->EdtUrlServidor->setText(texto(LerConfig(kChaveUrlServidor)));
    ui_->EditFilial->setText(texto(LerConfig(kChaveFilial)));
    ui_->EditCC->setText(texto(LerConfig(kChaveCCEstoque)));
}

void TFormConfiguracoes::BtnSalvarClick(QObject*)
{
    GravarConfig(kChaveUrlServidor, texto(ui_->EdtUrlServidor));
    GravarConfig(kChaveFilial, texto(ui_->EditFilial));
    GravarConfig(kChaveCCEstoque, texto(ui_->EditCC));
    // The edit shows the stock cost centre as the file gives it back (quotes and blanks dropped).
    ui_->EditCC->setText(texto(LerConfig(kChaveCCEstoque)));
    DMDados->CodigoFilial = TextoParaInteiro(texto(ui_->EditFilial));
    DMDados->CentroCustoEstoque = texto(ui_->EditCC);
    close();
}
