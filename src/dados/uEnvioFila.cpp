#include "dados/uEnvioFila.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "base/stock_protocol.h"
#include "dados/uDMDados.h"
#include "common/uFuncoes_rest.h"

TEnvioFila* EnvioFila = nullptr;

struct TEnvioFila::Trabalho {
    std::thread linha;
    std::atomic<bool> parar{false};
    bool vazia = false;     // ended because nothing was left to send (else: one failed)
    bool algumaFoi = false; // the server answered at least once
};

TEnvioFila::Pausas& TEnvioFila::pausas()
{
    static Pausas p;
    return p;
}

TEnvioFila::TEnvioFila(TDMDados& dm, QObject* owner) : QObject(owner), dm_(dm), pausaFalha_(pausas().falha)
{
    setObjectName(QStringLiteral("EnvioFila"));
    EnvioFila = this;
    relogio_.setSingleShot(true);
    connect(&relogio_, &QTimer::timeout, this, [this] { Passo(); });
    Agendar(pausas().inicial);
}

TEnvioFila::~TEnvioFila()
{
    relogio_.stop();
    // An exchange under way ends within its bounds and no other begins; an outcome that could
    // not be written is left to the next start (the entry is "on its way" in the journal and
    // becomes uncertain then).
    if (trabalho_) {
        trabalho_->parar = true;
        if (trabalho_->linha.joinable()) trabalho_->linha.join();
    }
    if (EnvioFila == this) EnvioFila = nullptr;
}

void TEnvioFila::Agendar(std::chrono::milliseconds pausa)
{
    if (!trabalho_) relogio_.start(pausa);
}

void TEnvioFila::Acordar()
{
    pausaFalha_ = pausas().falha;
    Agendar(std::chrono::milliseconds(0));
}

int64_t TEnvioFila::Contar(int64_t (DiarioBaixas::*contagem)() const)
{
    // A device without a journal has nothing waiting, and the journal is not made for asking.
    try {
        DiarioBaixas* diario = dm_.DiarioExistente();
        return diario ? (diario->*contagem)() : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

int64_t TEnvioFila::Pendentes()
{
    return Contar(&DiarioBaixas::pendentes);
}

int64_t TEnvioFila::Aguardando()
{
    return Contar(&DiarioBaixas::aguardando);
}

void TEnvioFila::Passo()
{
    if (trabalho_) return;
    // The journal is opened here first: an entry an earlier run left on its way is made uncertain
    // before the queue looks at it.
    if (!DiarioExiste() || !dm_.Diario()) {
        Agendar(pausas().ociosa);
        return;
    }
    auto t = std::make_unique<Trabalho>();
    Trabalho* w = t.get();
    trabalho_ = std::move(t);
    w->linha = std::thread([this, w] {
        Enviar(*w);
        QMetaObject::invokeMethod(this, [this] { Terminou(); }, Qt::QueuedConnection);
    });
}

void TEnvioFila::Enviar(Trabalho& t)
{
    try {
        if (!diarioEnvio_) diarioEnvio_ = DiarioBaixas::abrirOutraConexao(CaminhoDiario());
    } catch (const std::exception&) {
        return;
    }
    DiarioBaixas& diario = *diarioEnvio_;
    while (!t.parar) {
        std::optional<EntradaBaixa> proxima;
        // The first server of an uncertain entry that was sent with its id and that has not been
        // heard from in this run (after a restart: a run killed while sending).
        std::optional<std::string> semNoticia;
        bool sonda = false;
        try {
            proxima = diario.proximaParaEnviar([&semNoticia](const std::string& base) {
                const std::optional<bool> honra = AnuncioIdentidades(base);
                if (!honra && !semNoticia) semNoticia = base;
                return honra.value_or(false);
            });
            // Nothing else to send: a look at the balance of that entry's product tells whether
            // its server honours ids, and changes nothing there. Its request goes again only
            // after an answer said so.
            if (!proxima && semNoticia) {
                proxima = diario.proximaParaEnviar([&semNoticia](const std::string& base) { return base == *semNoticia; });
                sonda = proxima.has_value();
            }
        } catch (const std::exception&) {
            return;
        }
        if (!proxima) {
            t.vazia = true;
            return;
        }
        const EntradaBaixa& e = *proxima;
        if (sonda) {
            ConsultarSaldoSilencioso(e.servidor, {e.filial, e.produto, e.op, e.ccEstoque});
            if (!AnuncioIdentidades(e.servidor)) return;
            t.algumaFoi = true;
            continue;
        }

        // A server not heard from in this run (the collector was started again) is asked for a
        // balance first: its answer says whether the entry goes with its id, or may go at all.
        if (!AnuncioIdentidades(e.servidor)) {
            ConsultarSaldoSilencioso(e.servidor, {e.filial, e.produto, e.op, e.ccEstoque});
            if (!AnuncioIdentidades(e.servidor)) return;  // out of reach: after the pause
            t.algumaFoi = true;
        }
        const bool reenvio = e.comIdentificador;
        const bool comId = ServidorHonraIdentidades(e.servidor);
        // An entry whose request went out before may go again only with its id.
        if (reenvio && !comId) return;
        try {
            // Written before it goes: a run killed now leaves it uncertain, never sent twice unseen.
            diario.marcarEnviando(e.id, comId);
        } catch (const std::exception&) {
            return;
        }
        const ResultadoChamada r =
            EnviarGravaBaixa(e.servidor, {e.filial, e.quantidade, e.produto, e.destino, e.op, std::string("0"), e.ccEstoque},
                             IdentidadeBaixa{e.identificador, e.coletor});
        const LeituraGravaBaixa lida = LerRespostaGravaBaixa(r.resposta.get());
        const bool repetida = reenvio || e.desfecho == Desfecho::Incerta;

        // Where it stands now, as far as the server's answer tells.
        Desfecho desfecho = e.desfecho;  // not reached: as it was
        std::string resposta;
        bool falhou = true;
        if (!r.enviada()) {
            desfecho = e.desfecho;
        } else if (!r.respondida()) {
            // It may have been recorded: only its id lets it go again.
            desfecho = r.comIdentidade ? e.desfecho : Desfecho::Incerta;
        } else if (repetida && !r.anunciouIds) {
            // A repeat answered by a server that no longer says it honours ids: its answer may be a
            // second write-off or a refusal of one; the operator checks it.
            desfecho = Desfecho::Incerta;
            falhou = false;
        } else if (!lida.texto) {
            desfecho = r.comIdentidade ? e.desfecho : Desfecho::Incerta;
        } else {
            desfecho = lida.gravada() ? Desfecho::Gravada : Desfecho::Recusada;
            if (desfecho == Desfecho::Recusada) resposta = *lida.texto;
            falhou = false;
        }
        try {
            diario.concluirPelaFila(e.id, desfecho, resposta);
        } catch (const std::exception&) {
            // left "on its way": the next start makes it uncertain
        }
        QMetaObject::invokeMethod(this, [this] { emit Mudou(); }, Qt::QueuedConnection);
        if (falhou) return;
        t.algumaFoi = true;
    }
}

void TEnvioFila::Terminou()
{
    std::unique_ptr<Trabalho> t = std::move(trabalho_);
    t->linha.join();
    if (t->algumaFoi) pausaFalha_ = pausas().falha;
    if (t->vazia) {
        Agendar(pausas().ociosa);
        return;
    }
    Agendar(pausaFalha_);
    pausaFalha_ = std::min(pausaFalha_ * 2, pausas().maxima);
}
