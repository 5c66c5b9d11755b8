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
    BtnSalvar = ui_->BtnSalvar;
    EditFilial = ui_->EditFilial;
    EditCC = ui_->EditCC;
    EdtUrlServidor = ui_->EdtUrlServidor;
    lbUrl = ui_->lbUrl;
    lbUrl1 = ui_->lbUrl1;
    lbUrl2 = ui_->lbUrl2;

    // Labels are transparent (no background of their own) and as wide as their text.
    for (QLabel* l : {lbUrl, lbUrl1, lbUrl2}) {
        l->setAutoFillBackground(false);
        l->adjustSize();
    }

    setTabOrder(BtnSalvar, EdtUrlServidor);
    setTabOrder(EdtUrlServidor, BtnVoltar);
    setTabOrder(BtnVoltar, EditFilial);
    setTabOrder(EditFilial, EditCC);

    connect(BtnSalvar, &QPushButton::clicked, this, plat::guarded([this] { BtnSalvarClick(BtnSalvar); }));
}

TFormConfiguracoes::~TFormConfiguracoes() = default;

void TFormConfiguracoes::FormCreate(QObject* Sender)
{
    TFormPadrao::FormCreate(Sender);
    EdtUrlServidor->setText(texto(LerConfig("URLServer")));
    EditFilial->setText(texto(LerConfig("Filial")));
    EditCC->setText(texto(LerConfig("CC_ESTOQUE")));
}

void TFormConfiguracoes::BtnSalvarClick(QObject*)
{
    GravarConfig("URLServer", texto(EdtUrlServidor));
    GravarConfig("Filial", texto(EditFilial));
    GravarConfig("CC_ESTOQUE", texto(EditCC));
    // The edit shows the stock cost centre as the file gives it back (quotes and blanks dropped).
    EditCC->setText(texto(LerConfig("CC_ESTOQUE")));
    DMDados->CodigoFilial = TextoParaInteiro(texto(EditFilial));
    DMDados->CentroCustoEstoque = texto(EditCC);
    close();
}
