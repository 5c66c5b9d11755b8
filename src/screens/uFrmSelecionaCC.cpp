#include "screens/uFrmSelecionaCC.h"

#include "platform/widgets/dblookuplistbox.h"
#include "server/uDMDados.h"
#include "ui_uFrmSelecionaCC.h"

TFormSelecionaCC::TFormSelecionaCC(plat::DataSource* baixa) : ui_(std::make_unique<Ui::TFormSelecionaCC>())
{
    setObjectName(QString());  // the screen's own layout names it
    ui_->setupUi(this);

    dsCC = new plat::DataSource(QStringLiteral("dsCC"), DMDados ? DMDados->cdsCentroCusto : nullptr, this);
    ui_->ListaCC->setList(dsCC, "CC_CODIGO", "CC_DESCRICAO");
    ui_->ListaCC->bind(baixa, "CC_CODIGO");

    BotaoVoltar()->setFocusPolicy(Qt::ClickFocus);  // tapped, never tabbed to
    ui_->ListaCC->setFocus();

    connect(ui_->BtnSelecionar, &QPushButton::clicked, this,
            plat::guarded([this] { BtnSelecionarClick(ui_->BtnSelecionar); }));
}

TFormSelecionaCC::~TFormSelecionaCC() = default;

void TFormSelecionaCC::BtnSelecionarClick(QObject*)
{
    // Only the list table moves: the write-off row stays in insert or edit for the whole run.
    const std::string codigo = DMDados->cdsBaixa->asString("CC_CODIGO");
    DMDados->cdsCentroCusto->locate("CC_CODIGO", plat::FieldValue(codigo));
    close();
}
