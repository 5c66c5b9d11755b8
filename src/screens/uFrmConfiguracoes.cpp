#include "screens/uFrmConfiguracoes.h"

#include "base/CodigoConfiguracao.h"
#include "common/uFuncoes.h"
#include "platform/device_path.h"
#include "base/error.h"
#include "platform/messages.h"
#include "server/uDMDados.h"
#include "ui_uFrmConfiguracoes.h"

#include <QTimer>

namespace {
const char* const kBloqueadas = "Configurações bloqueadas pela TI";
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

    // Shown when a system-wide settings file locks the settings.
    lbBloqueio_ = new QLabel(QString::fromUtf8(kBloqueadas), this);
    lbBloqueio_->setObjectName("lbBloqueio");
    lbBloqueio_->setGeometry(5, 166, 230, 15);
    lbBloqueio_->hide();

    connect(ui_->BtnSalvar, &QPushButton::clicked, this, plat::guarded([this] { BtnSalvarClick(ui_->BtnSalvar); }));
}

TFormConfiguracoes::~TFormConfiguracoes() = default;

void TFormConfiguracoes::FormCreate(QObject* Sender)
{
    TFormPadrao::FormCreate(Sender);
    ui_->EdtUrlServidor->setText(texto(LerConfig(kChaveUrlServidor)));
    ui_->EditFilial->setText(texto(LerConfig(kChaveFilial)));
    ui_->EditCC->setText(texto(LerConfig(kChaveCCEstoque)));
    const bool bloqueadas = ConfigBloqueada();
    lbBloqueio_->setVisible(bloqueadas);
    for (QLineEdit* e : {ui_->EdtUrlServidor, ui_->EditFilial, ui_->EditCC}) e->setReadOnly(bloqueadas);
}

void TFormConfiguracoes::BtnSalvarClick(QObject*)
{
    if (ConfigBloqueada()) {
        plat::showMessage(std::string(kBloqueadas) + ": nada foi alterado.");
        return;
    }
    try {
        GravarConfig(kChaveUrlServidor, texto(ui_->EdtUrlServidor));
        GravarConfig(kChaveFilial, texto(ui_->EditFilial));
        GravarConfig(kChaveCCEstoque, texto(ui_->EditCC));
    } catch (const plat::Error&) {
        // The screen stays, with what was typed, for another try or "Voltar".
        plat::showMessage("Não foi possível gravar as configurações em "
                          + plat::mapDevicePath(CaminhoConfig()) + ".");
        return;
    }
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
    // Nothing is filled where the code is refused or the settings are locked. The box (heard as a
    // warning) comes once the scan has been taken, not in the middle of it.
    const auto avisar = [this](std::string aviso) {
        QTimer::singleShot(0, this, plat::guarded([aviso = std::move(aviso)] { plat::showMessage(aviso); }));
    };
    if (ConfigBloqueada()) {
        avisar(std::string(kBloqueadas) + ": nada foi alterado.");
        return true;
    }
    const CodigoConferido c = ConferirCodigoConfiguracao(lido);
    if (c.recusa != RecusaCodigo::Nenhuma) {
        avisar(TextoRecusaCodigo(c.recusa));
        return true;
    }
    // The operator still looks at them and saves with "Salvar Config".
    ui_->EdtUrlServidor->setText(texto(c.codigo.url));
    ui_->EditFilial->setText(texto(c.codigo.filial));
    ui_->EditCC->setText(texto(c.codigo.cc));
    return true;
}
