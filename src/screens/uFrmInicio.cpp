/*
 * Drives the main menu: each button opens its screen as a modal. After the product and history
 * screens close, the history button's caption is counted again, since both can change what waits
 * in the queue. PerguntarBaixasSemResposta settles the write-offs left without an answer, taking
 * their ids from the journal, asking once for all of them and then queueing or releasing each. The
 * queue, reached through the global EnvioFila, may be absent, and each use here tests for it.
 */
#include "screens/uFrmInicio.h"

#include "shell/AjustarTela.h"
#include "screens/uFrmProduto.h"
#include "screens/uFrmConfiguracoes.h"
#include "screens/uFrmHistorico.h"
#include "platform/messages.h"
#include "dados/uDMDados.h"
#include "dados/uEnvioFila.h"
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
    // Cleared only while it still points here, so destroying an older menu does not wipe the
    // pointer to a newer one.
    if (FormInicio == this) FormInicio = nullptr;
}

void TFormInicio::FormCreate(QObject*)
{
    AjustarTela(this);
}

void TFormInicio::BtnSairClick(QObject*)
{
    // Nothing is sent while the program is closed: the operator hears when the rest goes.
    if (const int64_t n = EnvioFila ? EnvioFila->Aguardando() : 0; n > 0) {
        plat::showMessage(n == 1 ? std::string("1 baixa aguarda envio.\r\nEla será enviada quando o coletor for "
                                               "aberto de novo.")
                                 : std::to_string(n) + " baixas aguardam envio.\r\nElas serão enviadas quando o "
                                                       "coletor for aberto de novo.");
    }
    close();
}

void TFormInicio::PerguntarBaixasSemResposta()
{
    // A collector without a journal has nothing to ask, and the journal is not made for asking.
    DiarioBaixas* diario = DMDados ? DMDados->DiarioExistente() : nullptr;
    if (!diario) return;
    std::vector<int64_t> ids;
    try {
        ids = diario->semResposta();
    } catch (const std::exception&) {
        // A journal that cannot be read ends the matter silently: no question is asked and no
        // entry is touched.
        return;
    }
    if (ids.empty()) return;
    const std::string pergunta = ids.size() == 1
        ? std::string("1 baixa não foi enviada e ficou sem resposta.\r\nEnviar sozinha quando a conexão voltar?")
        : std::to_string(ids.size()) + " baixas não foram enviadas e ficaram sem resposta.\r\nEnviar sozinhas "
                                       "quando a conexão voltar?";
    // Any answer other than No puts the entries in the queue.
    const bool naFila = plat::askQuestion(pergunta) != plat::BoxButton::No;
    bool todas = true;
    for (const int64_t id : ids) {
        try {
            // enfileirar stands before && so that it runs for each id: with three ids and the
            // second refused, the third is still queued, and todas ends false.
            if (naFila) todas = diario->enfileirar(id) && todas;
            else diario->semFila(id);
        } catch (const std::exception&) {
            // One entry's failure does not stop the rest; the operator hears of it once, after the
            // loop, and only if queueing was asked for.
            todas = false;
        }
    }
    if (naFila && !todas) plat::showMessage(kFilaIndisponivel);
    AtualizarHistorico();
    // Woken last, when the loop has already queued what it could.
    if (naFila && EnvioFila) EnvioFila->Acordar();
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
    // Without a queue the count is 0 and the caption stays plain; with 3 pending it reads
    // "Histórico (3)".
    const int64_t n = EnvioFila ? EnvioFila->Pendentes() : 0;
    ui_->BtnHistorico->setText(n > 0 ? QStringLiteral("Histórico (%1)").arg(n) : QStringLiteral("Histórico"));
}
