// The REST call to the stock server: URL composition and ChamarServidor.

#include "common/uFuncoes_config.h"
#include "common/uFuncoes_json.h"
#include "common/uFuncoes_rest.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/error.h"
#include "platform/blocking_call.h"
#include "platform/messages.h"
#include "platform/regional.h"
#include "base/percent.h"
#include "base/stock_protocol.h"
#include "http/http.h"

namespace {

struct TextoDoArgumento {
    std::string operator()(int32_t i) const { return std::to_string(i); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(double d) const { return plat::regional::formatGeneral(d); }
};

} // namespace

std::string MontarUrl(const std::string& base, const std::string& metodo, const std::vector<Argumento>& args)
{
    std::string url;
    url.reserve(base.size() + 16 + metodo.size() + 16 * args.size());
    url += base;
    url += '/';
    url += protocol::kRestPath;
    url += metodo;
    for (const Argumento& a : args) {
        url += '/';
        plat::appendPercentEncoded(url, std::visit(TextoDoArgumento{}, a), plat::isPathSegmentChar);
    }
    return url;
}

namespace {

// What each base URL's last answer said of write-off identities. A server replaced by one that
// does not honour them is heard at its first answer.
std::mutex anunciosMutex;
std::map<std::string, bool>& anuncios()
{
    static std::map<std::string, bool> m;
    return m;
}

// One exchange at a time: the queue's sending never runs in the middle of the operator's call.
std::mutex& exclusaoChamadas()
{
    static std::mutex m;
    return m;
}
// The operator's calls waiting for their turn: they go before the queue's next exchange.
std::atomic<int> chamadasDoOperador{0};

void anotarAnuncio(const std::string& base, bool honra)
{
    std::lock_guard lock(anunciosMutex);
    anuncios()[base] = honra;
}

// "Idempotency-Key: "<chave>"" and "Coletor: <nome>", each ending in CR LF. The key is made of
// characters an sf-string holds as they are (a UUID); anything else is escaped or dropped.
std::string cabecalhosIdentidade(const IdentidadeBaixa& id)
{
    std::string h(protocol::kIdempotencyKeyHeader);
    h += ": \"";
    for (const char c : id.chave) {
        if (c < 0x20 || c > 0x7e) continue;
        if (c == '"' || c == '\\') h += '\\';
        h += c;
    }
    h += "\"\r\n";
    if (!id.coletor.empty()) {
        h.append(protocol::kCollectorHeader).append(": ");
        plat::appendPercentEncoded(h, id.coletor, plat::isPathSegmentChar);
        h += "\r\n";
    }
    return h;
}

} // namespace

bool ServidorHonraIdentidades(const std::string& base)
{
    std::lock_guard lock(anunciosMutex);
    const auto it = anuncios().find(base);
    return it != anuncios().end() && it->second;
}

std::optional<bool> AnuncioIdentidades(const std::string& base)
{
    std::lock_guard lock(anunciosMutex);
    const auto it = anuncios().find(base);
    if (it == anuncios().end()) return std::nullopt;
    return it->second;
}

namespace {

// One call to the base URL: the request goes out through `trocar` (which runs http::get in the
// way the caller needs), the answer is read, and what the server said of identities is noted.
// Never throws: running out of memory on a huge body is a failed exchange like any other.
template <typename Troca>
ResultadoChamada chamarBase(const std::string& base, const PedidoChamada& pedido, Troca&& trocar)
{
    ResultadoChamada r;
    http::Stage etapa = http::Stage::NotSent;
    try {
        const std::string url = MontarUrl(base, pedido.metodo, pedido.args);
        http::Extras extras;
        if (pedido.identidade && !pedido.identidade->chave.empty() && ServidorHonraIdentidades(base)) {
            extras.headers = cabecalhosIdentidade(*pedido.identidade);
            r.comIdentidade = true;
        }
        std::string corpo;
        const bool recebido = trocar(url, corpo, etapa, extras);
        r.anunciouIds = extras.idsAnnounced;
        r.status = extras.status;
        if (etapa == http::Stage::Sent && (recebido || extras.idsAnnounced)) anotarAnuncio(base, extras.idsAnnounced);
        if (recebido && (pedido.forma ? AssumirCorpoLista(std::move(corpo), *pedido.forma, r.resposta)
                                      : AssumirCorpoJson(std::move(corpo), r.resposta))) {
            r.etapa = EtapaChamada::Respondida;
            return r;
        }
    } catch (const std::exception&) {
    }
    r.resposta.reset();
    r.etapa = etapa == http::Stage::Sent ? EtapaChamada::EnviadaSemResposta : EtapaChamada::NaoEnviada;
    return r;
}

} // namespace

ResultadoChamada Chamar(const PedidoChamada& pedido)
{
    // Read anew on every call; an error of the settings file passes on without a box.
    const std::string base = LerConfig(kChaveUrlServidor);
    return chamarBase(base, pedido, [](const std::string& url, std::string& corpo, http::Stage& etapa,
                                       http::Extras& extras) {
        bool recebido = false;
        // Only the exchange may leave the GUI thread; the parsing and any box stay on it.
        plat::runBlockingCall([&] {
            ++chamadasDoOperador;
            std::unique_lock vez(exclusaoChamadas());
            --chamadasDoOperador;
            recebido = http::get(url, corpo, &etapa, &extras);
        });
        plat::blockingCallEnded();  // input that queued during the call, before any box shows
        return recebido;
    });
}

void AvisarSemConexao()
{
    plat::showWarning("Não foi possivel conectar com servidor\r\nVerifique o Wireless...");
}

namespace {

std::unique_ptr<RespostaJson> respostaOuAviso(ResultadoChamada r)
{
    if (r.respondida()) return std::move(r.resposta);
    AvisarSemConexao();
    return std::make_unique<RespostaJson>();
}

} // namespace

std::unique_ptr<RespostaJson> ChamarServidor(const std::string& metodo, const std::vector<Argumento>& args)
{
    return respostaOuAviso(Chamar({metodo, args}));
}

std::unique_ptr<RespostaJson> ChamarServidor(const std::string& metodo, const std::vector<Argumento>& args,
                                             const FormaLista& forma)
{
    return respostaOuAviso(Chamar({metodo, args, &forma}));
}

namespace {

// One exchange by itself: no box, no input held, after any operator's call that waits.
ResultadoChamada chamarSilencioso(const std::string& base, const PedidoChamada& pedido)
{
    return chamarBase(base, pedido, [](const std::string& url, std::string& corpo, http::Stage& etapa,
                                       http::Extras& extras) {
        std::unique_lock vez(exclusaoChamadas());
        while (chamadasDoOperador > 0) {
            vez.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            vez.lock();
        }
        return http::get(url, corpo, &etapa, &extras);
    });
}

} // namespace

ResultadoChamada EnviarGravaBaixa(const std::string& base, const std::vector<Argumento>& args,
                                  const IdentidadeBaixa& identidade)
{
    return chamarSilencioso(base, {protocol::qualified(protocol::kGravaBaixa), args, nullptr, &identidade});
}

ResultadoChamada ConsultarSaldoSilencioso(const std::string& base, const std::vector<Argumento>& args)
{
    return chamarSilencioso(base, {protocol::qualified(protocol::kGetSaldo), args});
}

bool LeituraGravaBaixa::gravada() const
{
    return texto && *texto == protocol::kRecorded;
}

const std::string& LeituraGravaBaixa::textoOuFalha() const
{
    if (!texto) throw plat::Error(falha);
    return *texto;
}

LeituraGravaBaixa LerRespostaGravaBaixa(const RespostaJson* resposta)
{
    LeituraGravaBaixa l;
    try {
        l.texto = JsonTexto(ProcurarCaminhoEstrito(resposta, std::string(protocol::json::result) + "[0]"));
    } catch (const plat::Error& e) {
        l.falha = e.what();
    }
    return l;
}
