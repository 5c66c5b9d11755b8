#include "screens/uFrmConfiguracoes.h"

#include "common/CodigoConfiguracao.h"
#include "common/uFuncoes.h"
#include "platform/messages.h"
#include "server/uDMDados.h"
#include "ui_uFrmConfiguracoes.h"

#include <QTimer>

namespace {
QString texto(const std::string& s)
{
    return QString::fromStdString(s);
}
std::string texto(const QLineEdit* e)
{
    return e->text().toStdString();
}

// Another branch has cost centres of its own: the next write-off screen fetches them, and the
// destination chosen among the old ones goes with them.
void EsquecerCentrosCusto()
{
    plat::MemTable& lista = *DMDados->cdsCentroCusto;
    lista.createTable(std::vector<plat::FieldDef>(lista.fieldDefs()));
    plat::MemTable& baixa = *DMDados->cdsBaixa;
    if (!baixa.isEmpty() && (baixa.state() == plat::MemTable::State::Insert || baixa.state() == plat::MemTable::State::Edit))
        baixa.fieldByName("CC_CODIGO").clear();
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
    const int32_t filialAntes = DMDados->CodigoFilial;
    DMDados->CodigoFilial = TextoParaInteiro(texto(ui_->EditFilial));
    DMDados->CentroCustoEstoque = texto(ui_->EditCC);
    if (DMDados->CodigoFilial != filialAntes) EsquecerCentrosCusto();
    close();
}

bool TFormConfiguracoes::wantsBurst(QWidget*) const
{
    return true;
}

bool TFormConfiguracoes::takeBurst(const QString& text, bool)
{
    const std::string lido = text.toStdString();
    if (!PareceCodigoConfiguracao(lido)) return false;
    const CodigoConferido c = ConferirCodigoConfiguracao(lido);
    if (c.recusa != RecusaCodigo::Nenhuma) {
        // Nothing is filled. The box (heard as a warning) comes once the scan has been taken,
        // not in the middle of it.
        QTimer::singleShot(0, this, plat::guarded([aviso = TextoRecusaCodigo(c.recusa)] { plat::showMessage(aviso); }));
        return true;
    }
    // The operator still looks at them and saves with "Salvar Config".
    ui_->EdtUrlServidor->setText(texto(c.codigo.url));
    ui_->EditFilial->setText(texto(c.codigo.filial));
    ui_->EditCC->setText(texto(c.codigo.cc));
    return true;
}
