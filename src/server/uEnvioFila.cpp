#include "server/uEnvioFila.h"

#include <exception>
#include <algorithm>
#include <filesystem>

#include "platform/stock_protocol.h"
#include "server/uDMDados.h"

TEnvioFila* EnvioFila = nullptr;

struct TEnvioFila::Trabalho {
    EntradaBaixa entrada;
    bool reenvio = false;  // its request went out before with its id
    bool sonda = false;    // only a GetSaldo, to hear whether the entry's server honours ids
    EnvioSilencioso resultado;
    std::thread linha;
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
    // An exchange under way ends within its bounds; its outcome is left to the next start (the
    // entry is "on its way" in the journal and becomes uncertain then).
    if (trabalho_ && trabalho_->linha.joinable()) trabalho_->linha.join();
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

int64_t TEnvioFila::Pendentes()
{
    // A device without a journal has nothing waiting, and the journal is not made for asking.
    std::error_code ec;
    if (!std::filesystem::exists(CaminhoDiario(), ec)) return 0;
    try {
        DiarioBaixas* diario = dm_.Diario();
        return diario ? diario->pendentes() : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

void TEnvioFila::Passo()
{
    if (trabalho_) return;
    std::error_code ec;
    if (!std::filesystem::exists(CaminhoDiario(), ec)) {
        Agendar(pausas().ociosa);
        return;
    }
    DiarioBaixas* diario = dm_.Diario();
    std::optional<EntradaBaixa> proxima;
    // The first server of an uncertain entry that was sent with its id and that has not been
    // heard from in this run (after a restart: a run killed while sending).
    std::optional<std::string> semNoticia;
    bool sonda = false;
    try {
        if (diario) {
            proxima = diario->proximaParaEnviar([&semNoticia](const std::string& base) {
                const std::optional<bool> honra = AnuncioIdentidades(base);
                if (!honra && !semNoticia) semNoticia = base;
                return honra.value_or(false);
            });
            // Nothing else to send: a look at the balance of that entry's product tells whether
            // its server honours ids, and changes nothing there. Its request goes again only
            // after an answer said so.
            if (!proxima && semNoticia) {
                proxima = diario->proximaParaEnviar([&semNoticia](const std::string& base) { return base == *semNoticia; });
                sonda = proxima.has_value();
            }
        }
    } catch (const std::exception&) {
        proxima.reset();
    }
    if (!proxima) {
        Agendar(pausas().ociosa);
        return;
    }

    auto t = std::make_unique<Trabalho>();
    t->entrada = std::move(*proxima);
    if (sonda) {
        t->sonda = true;
        const EntradaBaixa& e = t->entrada;
        const std::vector<Argumento> args{e.filial, e.produto, e.op, e.ccEstoque};
        Trabalho* w = t.get();
        trabalho_ = std::move(t);
        w->linha = std::thread([this, w, base = e.servidor, args] {
            w->resultado = ConsultarSaldoSilencioso(base, args);
            QMetaObject::invokeMethod(this, [this] { Terminou(); }, Qt::QueuedConnection);
        });
        return;
    }
    t->reenvio = t->entrada.comIdentificador;
    const bool comId = ServidorHonraIdentidades(t->entrada.servidor);
    // An entry whose request went out before may go again only with its id.
    if (t->reenvio && !comId) {
        Agendar(pausaFalha_);
        return;
    }
    try {
        // Written before it goes: a run killed now leaves it uncertain, never sent twice unseen.
        diario->marcarEnviando(t->entrada.id, comId);
    } catch (const std::exception&) {
        Agendar(pausaFalha_);
        return;
    }
    const EntradaBaixa& e = t->entrada;
    const std::vector<Argumento> args{e.filial, e.quantidade, e.produto, e.destino, e.op, std::string("0"), e.ccEstoque};
    const IdentidadeBaixa identidade{e.identificador, e.coletor};
    Trabalho* w = t.get();
    trabalho_ = std::move(t);
    w->linha = std::thread([this, w, base = e.servidor, args, identidade] {
        w->resultado = EnviarGravaBaixa(base, args, identidade);
        QMetaObject::invokeMethod(this, [this] { Terminou(); }, Qt::QueuedConnection);
    });
}

void TEnvioFila::Terminou()
{
    std::unique_ptr<Trabalho> t = std::move(trabalho_);
    t->linha.join();
    const EnvioSilencioso& r = t->resultado;
    if (t->sonda) {
        // Heard (whatever it said): the next step knows what to do with the entry.
        if (AnuncioIdentidades(t->entrada.servidor)) {
            pausaFalha_ = pausas().falha;
            Agendar(std::chrono::milliseconds(0));
        } else {
            Agendar(pausaFalha_);
            pausaFalha_ = std::min(pausaFalha_ * 2, pausas().maxima);
        }
        return;
    }
    const EntradaBaixa& e = t->entrada;
    const bool repetida = t->reenvio || e.desfecho == Desfecho::Incerta;

    // Where it stands now, as far as the server's answer tells.
    Desfecho desfecho = e.desfecho;  // not reached: as it was
    std::string resposta;
    bool falhou = true;
    if (!r.enviada) {
        desfecho = e.desfecho;
    } else if (!r.respondida) {
        // It may have been recorded: only its id lets it go again.
        desfecho = r.comIdentidade ? e.desfecho : Desfecho::Incerta;
    } else if (repetida && !r.anunciouIds) {
        // A repeat answered by a server that no longer says it honours ids: its answer may be a
        // second write-off or a refusal of one; the operator checks it.
        desfecho = Desfecho::Incerta;
        falhou = false;
    } else if (!r.texto) {
        desfecho = r.comIdentidade ? e.desfecho : Desfecho::Incerta;
    } else {
        desfecho = *r.texto == protocol::kRecorded ? Desfecho::Gravada : Desfecho::Recusada;
        if (desfecho == Desfecho::Recusada) resposta = *r.texto;
        falhou = false;
    }
    try {
        if (DiarioBaixas* diario = dm_.Diario()) diario->concluirPelaFila(e.id, desfecho, resposta);
    } catch (const std::exception&) {
        // left "on its way": the next start makes it uncertain
    }
    emit Mudou();
    if (falhou) {
        Agendar(pausaFalha_);
        pausaFalha_ = std::min(pausaFalha_ * 2, pausas().maxima);
    } else {
        pausaFalha_ = pausas().falha;
        Agendar(std::chrono::milliseconds(0));
    }
}
