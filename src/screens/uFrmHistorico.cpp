#include "screens/uFrmHistorico.h"

#include "platform/messages.h"
#include "platform/regional.h"
#include "base/stock_protocol.h"
#include "server/uDMDados.h"
#include "server/uEnvioFila.h"
#include "ui_uFrmHistorico.h"

namespace {

namespace reg = plat::regional;

// Entries the operator must look at stand out in the list.
const QColor kCorIncerta{0xFF, 0xD9, 0x66};
const QColor kCorRecusada{0xF4, 0xA6, 0xA6};
const QColor kCorNaFila{0xB8, 0xD8, 0xF8};

std::string situacao(const EntradaBaixa& e)
{
    std::string s = NomeDesfecho(e.desfecho);
    if (e.decisao == Decisao::Gravada) s += " (conferida: gravada)";
    if (e.decisao == Decisao::NaoGravada) s += " (conferida: não gravada)";
    return s;
}

std::string comUnidade(const std::string& numero, const std::string& unidade)
{
    return unidade.empty() ? numero : numero + " " + unidade;
}

std::string codigoEDescricao(const std::string& codigo, const std::string& descricao)
{
    return descricao.empty() ? codigo : codigo + " - " + descricao;
}

// A narrow display cannot show a long run without spaces (the id, a server's URL) on one line,
// and a label breaks lines only between words: such a run may break after its punctuation. The
// marks are zero-width spaces, invisible on the screen.
QString quebravel(const std::string& texto)
{
    constexpr qsizetype kCabe = 16;  // characters of a run that always fit
    const QString t = QString::fromStdString(texto);
    QString r;
    r.reserve(t.size() + t.size() / 8);
    qsizetype i = 0;
    while (i < t.size()) {
        qsizetype fim = i;
        while (fim < t.size() && !t[fim].isSpace()) ++fim;
        for (qsizetype j = i; j < fim; ++j) {
            r += t[j];
            if (fim - i > kCabe && j + 1 < fim && QStringView(u"-/.:_;,=&?@").contains(t[j])) r += QChar(0x200B);
        }
        for (; fim < t.size() && t[fim].isSpace(); ++fim) r += t[fim];
        i = fim;
    }
    return r;
}

} // namespace

std::string LinhaHistorico(const EntradaBaixa& e)
{
    // "AAAA-MM-DD HH:MM:SS" -> "DD/MM HH:MM"
    const std::string quando = e.momento.size() >= 16
        ? e.momento.substr(8, 2) + "/" + e.momento.substr(5, 2) + " " + e.momento.substr(11, 5)
        : e.momento;
    std::string linha = quando + "  " + situacao(e) + "\n";
    linha += comUnidade(reg::formatGeneral(e.quantidade), e.unidade) + "  " + codigoEDescricao(e.produto, e.descricao);
    linha += "\n\xE2\x86\x92 " + codigoEDescricao(e.destino, e.destinoDescricao);
    if (!e.op.empty()) linha += "  OP " + e.op;
    return linha;
}

std::string TextoEntrada(const EntradaBaixa& e)
{
    std::string t = "Data: " + DataHoraBrasil(e.momento) + "\n";
    t += "Produto: " + codigoEDescricao(e.produto, e.descricao) + "\n";
    t += "Quantidade: " + comUnidade(reg::formatGeneral(e.quantidade), e.unidade) + "\n";
    t += "Destino: " + codigoEDescricao(e.destino, e.destinoDescricao) + "\n";
    t += "OP: " + e.op + "\n";
    t += "Filial: " + std::to_string(e.filial) + "   CC Estoque: " + e.ccEstoque + "\n";
    t += "Servidor: " + e.servidor + "\n";
    t += "Situação: " + NomeDesfecho(e.desfecho);
    if (!e.resposta.empty()) t += "\nResposta: " + e.resposta;
    if (e.decisao != Decisao::Nenhuma)
        t += "\nConferida: " + NomeDecisao(e.decisao) + " em " + DataHoraBrasil(e.decididaEm);
    // Last, so the lines above stay where the operator knows them.
    if (!e.coletor.empty()) t += "\nColetor: " + e.coletor;
    t += "\nIdentificador:\n" + (e.identificador.empty() ? std::string("(anterior aos identificadores)") : e.identificador);
    return t;
}

TFormHistorico::TFormHistorico() : ui_(std::make_unique<Ui::TFormHistorico>())
{
    setObjectName(QString());  // the screen's own layout names it
    ui_->setupUi(this);
    // The entry's text scrolls where the display is too short for it, on the screen's colour.
    ui_->AreaEntrada->viewport()->setAutoFillBackground(false);
    ui_->PnEntrada->hide();
    ui_->ListaBaixas->setUniformItemSizes(true);
    ui_->ListaBaixas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ui_->ListaBaixas->setTextElideMode(Qt::ElideRight);
    BotaoVoltar()->setFocusPolicy(Qt::ClickFocus);  // tapped, never tabbed to
    ui_->ListaBaixas->setFocus();

    connect(ui_->ListaBaixas, &QListWidget::itemClicked, this, plat::guarded([this] { ListaBaixasClick(ui_->ListaBaixas); }));
    connect(ui_->BtnConferir, &QPushButton::clicked, this, plat::guarded([this] { BtnConferirClick(ui_->BtnConferir); }));
    connect(ui_->BtnGravada, &QPushButton::clicked, this, plat::guarded([this] { BtnGravadaClick(ui_->BtnGravada); }));
    connect(ui_->BtnNaoGravada, &QPushButton::clicked, this,
            plat::guarded([this] { BtnNaoGravadaClick(ui_->BtnNaoGravada); }));
    // What the queue settles while the screen is open shows at once, in the list and in the entry.
    if (EnvioFila) connect(EnvioFila, &TEnvioFila::Mudou, this, plat::guarded([this] { Atualizar(); }));
}

TFormHistorico::~TFormHistorico() = default;

void TFormHistorico::FormCreate(QObject* Sender)
{
    TFormPadrao::FormCreate(Sender);
    Listar();
    // What the queue refused is in the list now, marked: the main menu stops counting it.
    if (DiarioBaixas* diario = DMDados->Diario()) {
        try {
            diario->avisosVistos();
        } catch (const std::exception&) {
        }
    }
}

void TFormHistorico::Listar()
{
    ui_->ListaBaixas->clear();
    DiarioBaixas* diario = DMDados->Diario();
    if (!diario) {
        plat::showMessage("Não foi possível abrir o histórico de baixas.");
        return;
    }
    QFont destaque = ui_->ListaBaixas->font();
    destaque.setBold(true);
    for (const EntradaBaixa& e : diario->listar()) {
        auto* item = new QListWidgetItem(QString::fromStdString(LinhaHistorico(e)), ui_->ListaBaixas);
        item->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(e.id));
        if (e.desfecho == Desfecho::Incerta || e.desfecho == Desfecho::Recusada) {
            item->setBackground(e.desfecho == Desfecho::Incerta ? kCorIncerta : kCorRecusada);
            item->setFont(destaque);
        } else if (e.desfecho == Desfecho::NaFila || e.desfecho == Desfecho::Enviando) {
            item->setBackground(kCorNaFila);
        }
    }
}

void TFormHistorico::Atualizar()
{
    DiarioBaixas* diario = DMDados->Diario();
    if (!diario) return;
    // The same entry stays current, wherever the list has it now.
    QListWidgetItem* item = ui_->ListaBaixas->currentItem();
    const qlonglong atual = item ? item->data(Qt::UserRole).toLongLong() : 0;
    Listar();
    for (int i = 0; atual != 0 && i < ui_->ListaBaixas->count(); ++i) {
        if (ui_->ListaBaixas->item(i)->data(Qt::UserRole).toLongLong() == atual) {
            ui_->ListaBaixas->setCurrentRow(i);
            break;
        }
    }
    if (!ui_->PnEntrada->isVisible()) return;
    if (auto e = diario->entrada(atual_.id)) {
        const QString conferencia = ui_->lbConferencia->text();
        Mostrar(*e);
        ui_->lbConferencia->setText(conferencia);
    }
}

void TFormHistorico::Mostrar(const EntradaBaixa& entrada)
{
    atual_ = entrada;
    ui_->lbEntrada->setText(quebravel(TextoEntrada(entrada)));
    ui_->lbConferencia->clear();
    const bool incerta = entrada.desfecho == Desfecho::Incerta;
    ui_->BtnConferir->setEnabled(incerta);
    ui_->BtnGravada->setEnabled(incerta);
    ui_->BtnNaoGravada->setEnabled(incerta);
    ui_->ListaBaixas->hide();
    ui_->PnEntrada->show();
}

void TFormHistorico::BtnVoltarClick(QObject* Sender)
{
    if (!ui_->PnEntrada->isVisible()) {
        TFormPadrao::BtnVoltarClick(Sender);
        return;
    }
    ui_->PnEntrada->hide();
    ui_->ListaBaixas->show();
    ui_->ListaBaixas->setFocus();
}

void TFormHistorico::ListaBaixasClick(QObject*)
{
    QListWidgetItem* item = ui_->ListaBaixas->currentItem();
    DiarioBaixas* diario = DMDados->Diario();
    if (!item || !diario) return;
    if (auto e = diario->entrada(item->data(Qt::UserRole).toLongLong())) Mostrar(*e);
}

void TFormHistorico::BtnConferirClick(QObject*)
{
    // The balance now, as the write-off screen checks it: the server's for the OP for a product
    // managed by project, the product's balance for any other.
    double saldo = 0;
    std::string unidade = atual_.unidade;
    if (protocol::isProjectPolicy(atual_.politica)) {
        saldo = DMDados->GetSaldo(atual_.produto, atual_.op);
    } else {
        const auto produto = DMDados->BuscaProduto(atual_.produto);
        saldo = produto->Saldo;
        if (!produto->Unidade.empty()) unidade = produto->Unidade;
    }
    std::string texto;
    if (atual_.saldoAntes) {
        texto = "Saldo antes: " + comUnidade(reg::formatBalance(*atual_.saldoAntes), unidade) + "\n";
        texto += "Se gravada: " + comUnidade(reg::formatBalance(*atual_.saldoAntes - atual_.quantidade), unidade) + "\n";
    }
    texto += "Saldo atual: " + comUnidade(reg::formatBalance(saldo), unidade);
    ui_->lbConferencia->setText(QString::fromStdString(texto));
}

void TFormHistorico::Decidir(Decisao decisao)
{
    DiarioBaixas* diario = DMDados->Diario();
    if (!diario) return;
    // An entry the queue settled meanwhile keeps the server's word; the screen shows it.
    diario->decidir(atual_.id, decisao);
    Atualizar();
}

void TFormHistorico::BtnGravadaClick(QObject*)
{
    Decidir(Decisao::Gravada);
}

void TFormHistorico::BtnNaoGravadaClick(QObject*)
{
    Decidir(Decisao::NaoGravada);
}
