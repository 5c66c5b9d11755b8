#include "screens/uFrmBaixa.h"

#include "platform/messages.h"
#include "platform/regional.h"
#include "platform/scoped.h"
#include "base/stock_protocol.h"
#include "platform/widgets/dbedit.h"
#include "platform/widgets/dbtext.h"
#include "screens/uFrmSelecionaCC.h"
#include "server/uDMDados.h"
#include "server/uEnvioFila.h"
#include "server/uSons.h"
#include "ui_uFrmBaixa.h"

#include <QCoreApplication>
#include <QMouseEvent>

#include <optional>
#include <utility>

namespace {

const std::string kAvisoBaixaIncertaRecente = "Atenção: baixa incerta deste produto nas últimas 24 horas!";

// The reminder of a write-off of the product that the queue will still send: a new one would
// be a second, so Enter answers No.
std::string avisoBaixaAguardando(const EntradaBaixa& e)
{
    std::string situacao = NomeDesfecho(e.desfecho);
    if (e.desfecho == Desfecho::Incerta) situacao += ", será enviada de novo";
    std::string quantidade = plat::regional::formatGeneral(e.quantidade);
    if (!e.unidade.empty()) quantidade += " " + e.unidade;
    return "Atenção: baixa deste produto aguardando envio!\r" + quantidade + " em " + DataHoraBrasil(e.momento)
        + " (" + situacao + ")";
}

// The control that leads the operator to what is missing in a write-off.
enum class Campo { Quantidade, CentroCusto, OP };

struct Recusa {
    const char* mensagem;
    Campo campo;
};

// Why the write-off cannot be sent, checked in this order; nothing when it can. For a product
// whose policy is by project, the balance is the server's balance for the OP.
std::optional<Recusa> conferirBaixa(const TProduto& produto, const plat::MemTable& baixa)
{
    if (baixa.isNull("QUANTIDADE")) return Recusa{"Digite a quantidade!", Campo::Quantidade};
    if (baixa.asString("CC_CODIGO").empty())  // an empty code is no destination either
        return Recusa{"Escolha o Centro de Custo!", Campo::CentroCusto};
    const double q = baixa.asFloat("QUANTIDADE");
    double resto = produto.Saldo - q;
    if (protocol::isProjectPolicy(produto.Politica)) {
        if (Aparar(DMDados->NumeroOP).empty())
            return Recusa{"OP é obrigatoria para Itens com politica por Projeto!", Campo::OP};
        resto = DMDados->GetSaldo() - q;
    }
    if (resto < 0) return Recusa{"Saldo Insuficiente", Campo::Quantidade};
    return std::nullopt;
}

} // namespace

TFormBaixa::TFormBaixa() : ui_(std::make_unique<Ui::TFormBaixa>())
{
    setObjectName(QString());  // the screen's own layout names it
    ui_->setupUi(this);

    dsCentroCusto = new plat::DataSource(QStringLiteral("dsCentroCusto"), DMDados ? DMDados->cdsCentroCusto : nullptr, this);
    dsBaixa = new plat::DataSource(QStringLiteral("dsBaixa"), DMDados ? DMDados->cdsBaixa : nullptr, this);
    ui_->DBText1->bind(dsCentroCusto, "CC_DESCRICAO");
    ui_->EditQuantidade->bind(dsBaixa, "QUANTIDADE");

    ui_->DBText1->setFont(FonteArial(12, true));
    // A tap on the description is a tap on the panel that shows it.
    ui_->DBText1->setAttribute(Qt::WA_TransparentForMouseEvents);
    for (QLabel* l : {ui_->Label1, ui_->Label2, ui_->Label4, ui_->lbProduto, ui_->Label3}) l->adjustSize();
    ui_->DBText1->adjustSize();

    BotaoVoltar()->setFocusPolicy(Qt::ClickFocus);  // tapped, never tabbed to
    setTabOrder(BotaoVoltar(), ui_->EdtOP);
    ui_->EdtOP->setFocus();

    connect(ui_->BtnLimpar, &QPushButton::clicked, this, plat::guarded([this] { BtnLimparClick(ui_->BtnLimpar); }));
    connect(ui_->btnBaixar, &QPushButton::clicked, this, [this] {
        plat::runGuarded([this] { btnBaixarClick(ui_->btnBaixar); });
        // After the handler and the error box that may have ended it: a write-off whose outcome
        // is unknown is said plainly, never sent again.
        plat::runGuarded([] {
            if (std::exchange(DMDados->BaixaIncerta, false))
                plat::showMessage(std::exchange(DMDados->BaixaIncertaVaiSozinha, false) ? kBaixaIncertaVaiSozinha
                                                                                      : kBaixaIncerta);
        });
        // One question after the usual boxes for a write-off that did not leave: it goes by
        // itself when the link returns, or it is left as it is.
        plat::runGuarded([] {
            const auto naoEnviada = std::exchange(DMDados->BaixaNaoEnviada, std::nullopt);
            if (!naoEnviada) return;
            if (*naoEnviada == 0) {
                plat::showMessage(kFilaIndisponivel);
                return;
            }
            if (plat::askQuestion(kPerguntaFila) == plat::BoxButton::No) {
                // Answered: the next start does not ask again.
                try {
                    if (DiarioBaixas* diario = DMDados->Diario()) diario->semFila(*naoEnviada);
                } catch (const std::exception&) {
                }
                return;
            }
            bool naFila = false;
            try {
                DiarioBaixas* diario = DMDados->Diario();
                naFila = diario && diario->enfileirar(*naoEnviada);
            } catch (const std::exception&) {
                naFila = false;
            }
            if (!naFila) {
                plat::showMessage(kFilaIndisponivel);
                return;
            }
            if (EnvioFila) EnvioFila->Acordar();
        });
    });
    ui_->PnCentroCusto->installEventFilter(this);
    ui_->EditQuantidade->onEnter = [this](QObject* s) { EditQuantidadeEnter(s); };
    ui_->EditQuantidade->onKeyPress = [this](QObject* s, QChar& k) { EditQuantidadeKeyPress(s, k); };
}

TFormBaixa::~TFormBaixa() = default;

bool TFormBaixa::eventFilter(QObject* watched, QEvent* event)
{
    // The panel's click: a left tap that is released over it.
    if (watched == ui_->PnCentroCusto && event->type() == QEvent::MouseButtonRelease) {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::LeftButton && ui_->PnCentroCusto->rect().contains(e->position().toPoint()))
            plat::runGuarded([this] { PnCentroCustoClick(ui_->PnCentroCusto); });
        return true;
    }
    return TFormPadrao::eventFilter(watched, event);
}

void TFormBaixa::FormCreate(QObject* Sender)
{
    TFormPadrao::FormCreate(Sender);
    if (DMDados->cdsCentroCusto->isEmpty()) DMDados->BuscarCentroCustos();
    ui_->EdtOP->setText(QString::fromStdString(DMDados->NumeroOP));
    ui_->lbProduto->setText(DMDados->Produto ? QString::fromStdString(DMDados->Produto->Resumo) : QString());
    ui_->lbProduto->adjustSize();
    plat::MemTable& baixa = *DMDados->cdsBaixa;
    if (baixa.isEmpty())
        baixa.insert();
    else
        baixa.edit();
    baixa.setValue("QUANTIDADE", 1);
}

void TFormBaixa::BtnLimparClick(QObject*)
{
    ui_->EdtOP->clear();
    DMDados->NumeroOP.clear();
}

void TFormBaixa::PnCentroCustoClick(QObject*)
{
    plat::openModal<TFormSelecionaCC>(dsBaixa);
}

void TFormBaixa::EditQuantidadeEnter(QObject*)
{
    ui_->EditQuantidade->selectAll();
}

void TFormBaixa::EditQuantidadeKeyPress(QObject*, QChar& Key)
{
    // The keypad's "*" is the decimal point; the field lets it through only where "." is the
    // regional decimal symbol.
    if (Key == u'*') Key = u'.';
}

void TFormBaixa::btnBaixarClick(QObject*)
{
    // A tap has stored the quantity already (the focus left the edit); a click that came
    // another way has not.
    ui_->EditQuantidade->commitForAction();
    if (!DMDados->Produto) return;
    TProduto& produto = *DMDados->Produto;
    plat::MemTable& baixa = *DMDados->cdsBaixa;

    std::string pergunta = "Confirma Baixa de Estoque de " + baixa.asString("QUANTIDADE") + "\r"
        + "Produto : " + produto.Resumo;
    plat::BoxButton escolha = plat::BoxButton::None;
    if (const auto aguardando = DMDados->BaixaAguardando(produto.Codigo)) {
        TocarSom(Som::Aviso);  // a warning, although it comes as the question
        escolha = plat::askQuestionDefaultNo(avisoBaixaAguardando(*aguardando) + "\r" + pergunta);
    } else if (DMDados->TemBaixaIncerta(produto.Codigo)) {
        TocarSom(Som::Aviso);
        escolha = plat::askQuestion(kAvisoBaixaIncertaRecente + ("\r" + pergunta));
    } else {
        escolha = plat::askQuestion(pergunta);
    }
    if (escolha == plat::BoxButton::No) return;

    // Qt moves the focus off a button that is disabled; it comes back unless a step below
    // puts it elsewhere.
    const bool tinhaFoco = focusWidget() == ui_->btnBaixar;
    bool focoDefinido = false;
    ui_->btnBaixar->setEnabled(false);
    ui_->btnBaixar->setText(QStringLiteral("Processando"));
    QCoreApplication::processEvents();  // drawn before the server is asked
    plat::AtScopeEnd restaura([&] {
        ui_->btnBaixar->setEnabled(true);
        ui_->btnBaixar->setText(QStringLiteral("Baixar"));
        if (tinhaFoco && !focoDefinido) ui_->btnBaixar->setFocus();
    });

    DMDados->NumeroOP = ui_->EdtOP->text().toStdString();

    if (const auto recusa = conferirBaixa(produto, baixa)) {
        plat::showMessage(recusa->mensagem);
        switch (recusa->campo) {
        case Campo::CentroCusto:
            PnCentroCustoClick(ui_->PnCentroCusto);  // the picker is where the cost centre is chosen
            break;
        case Campo::OP:
            focoDefinido = true;
            ui_->EdtOP->setFocus();
            break;
        case Campo::Quantidade:
            focoDefinido = true;
            ui_->EditQuantidade->setFocus();
            ui_->EditQuantidade->selectAll();
            break;
        }
        return;
    }

    const double q = baixa.asFloat("QUANTIDADE");
    const std::string resposta = DMDados->GravaBaixa(q, baixa.asString("CC_CODIGO"));
    if (resposta == "OK") {
        produto.Saldo -= q;
        TocarSom(Som::BaixaGravada);
        close();
    } else {
        plat::showMessage("Erro no Processo: " + resposta);
    }
}
