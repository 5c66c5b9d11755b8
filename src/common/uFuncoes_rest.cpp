// The REST call to the stock server: URL composition and ChamarServidor.

#include "common/uFuncoes.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/blocking_call.h"
#include "platform/messages.h"
#include "platform/regional.h"
#include "base/stock_protocol.h"
#include "http/http.h"

namespace {

// Bytes that travel unchanged in a path segment: unreserved, sub-delims, ":" and "@".
bool livre(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@':
        return true;
    default:
        return false;
    }
}

void codificar(std::string& url, std::string_view texto)
{
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : texto) {
        if (livre(c)) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 0x0F];
        }
    }
}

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
        codificar(url, std::visit(TextoDoArgumento{}, a));
    }
    return url;
}

namespace {
EtapaChamada ultimaEtapa = EtapaChamada::NaoEnviada;
bool ultimaComIdentidade = false;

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
        codificar(h, id.coletor);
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

bool IdentidadeEnviadaUltimaChamada()
{
    return ultimaComIdentidade;
}

EtapaChamada EtapaUltimaChamada()
{
    return ultimaEtapa;
}

namespace {

std::unique_ptr<RespostaJson> chamar(const std::string& metodo, const std::vector<Argumento>& args,
                                     const FormaLista* forma, const FimDaChamada* aoTerminar = nullptr,
                                     const IdentidadeBaixa* identidade = nullptr)
{
    ultimaEtapa = EtapaChamada::NaoEnviada;
    ultimaComIdentidade = false;
    // Read anew on every call; an error of the settings file passes on without a box.
    const std::string base = LerConfig(kChaveUrlServidor);
    const std::string url = MontarUrl(base, metodo, args);

    http::Stage etapa = http::Stage::NotSent;
    try {
        std::string corpo;
        std::unique_ptr<RespostaJson> resposta;
        bool recebido = false;
        http::Extras extras;
        if (identidade && !identidade->chave.empty() && ServidorHonraIdentidades(base)) {
            extras.headers = cabecalhosIdentidade(*identidade);
            ultimaComIdentidade = true;
        }
        // Only the exchange may leave the GUI thread; the parsing and any box stay on it.
        plat::runBlockingCall([&] {
            ++chamadasDoOperador;
            std::unique_lock vez(exclusaoChamadas());
            --chamadasDoOperador;
            recebido = http::get(url, corpo, &etapa, &extras);
        });
        plat::blockingCallEnded();  // input that queued during the call, before any box shows
        if (etapa == http::Stage::Sent && (recebido || extras.idsAnnounced)) anotarAnuncio(base, extras.idsAnnounced);
        if (recebido && (forma ? AssumirCorpoLista(std::move(corpo), *forma, resposta)
                               : AssumirCorpoJson(std::move(corpo), resposta))) {
            ultimaEtapa = EtapaChamada::Respondida;
            if (aoTerminar) (*aoTerminar)(ultimaEtapa, resposta.get());
            return resposta;
        }
    } catch (const std::exception&) {
        // Running out of memory on a huge body is a failed exchange like any other.
    }
    ultimaEtapa = etapa == http::Stage::Sent ? EtapaChamada::EnviadaSemResposta : EtapaChamada::NaoEnviada;
    if (aoTerminar) (*aoTerminar)(ultimaEtapa, nullptr);

    plat::showWarning("Não foi possivel conectar com servidor\r\nVerifique o Wireless...");
    return std::make_unique<RespostaJson>();
}

} // namespace

std::unique_ptr<RespostaJson> ChamarServidor(const std::string& metodo, const std::vector<Argumento>& args)
{
    return chamar(metodo, args, nullptr);
}

std::unique_ptr<RespostaJson> ChamarServidor(const std::string& metodo, const std::vector<Argumento>& args,
                                             const FormaLista& forma)
{
    return chamar(metodo, args, &forma);
}

std::unique_ptr<RespostaJson> ChamarServidor(const std::string& metodo, const std::vector<Argumento>& args,
                                             const FimDaChamada& aoTerminar)
{
    return chamar(metodo, args, nullptr, &aoTerminar);
}

std::unique_ptr<RespostaJson> ChamarServidor(const std::string& metodo, const std::vector<Argumento>& args,
                                             const IdentidadeBaixa& identidade, const FimDaChamada& aoTerminar)
{
    return chamar(metodo, args, nullptr, &aoTerminar, &identidade);
}

namespace {

// One exchange by itself: no box, no input held; the identity goes only to a server that said it
// honours them.
EnvioSilencioso chamarSilencioso(const std::string& base, const std::string& metodo,
                                 const std::vector<Argumento>& args, const IdentidadeBaixa* identidade)
{
    EnvioSilencioso r;
    const std::string url = MontarUrl(base, metodo, args);
    http::Extras extras;
    if (identidade && !identidade->chave.empty() && ServidorHonraIdentidades(base)) {
        extras.headers = cabecalhosIdentidade(*identidade);
        r.comIdentidade = true;
    }
    http::Stage etapa = http::Stage::NotSent;
    std::string corpo;
    bool recebido = false;
    try {
        std::unique_lock vez(exclusaoChamadas());
        while (chamadasDoOperador > 0) {
            vez.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            vez.lock();
        }
        recebido = http::get(url, corpo, &etapa, &extras);
    } catch (const std::exception&) {
        recebido = false;
    }
    r.enviada = etapa == http::Stage::Sent;
    r.anunciouIds = extras.idsAnnounced;
    if (r.enviada && (recebido || extras.idsAnnounced)) anotarAnuncio(base, extras.idsAnnounced);
    std::unique_ptr<RespostaJson> resposta;
    if (!recebido || !AssumirCorpoJson(std::move(corpo), resposta)) return r;
    r.respondida = true;
    const std::string caminho = std::string(protocol::json::result) + "[0]";
    if (const rapidjson::Value* v = ProcurarCaminho(resposta.get(), caminho);
        v && (v->IsString() || v->IsNumber() || v->IsBool()))
        r.texto = JsonTexto(*v);
    return r;
}

} // namespace

EnvioSilencioso EnviarGravaBaixa(const std::string& base, const std::vector<Argumento>& args,
                                 const IdentidadeBaixa& identidade)
{
    return chamarSilencioso(base, protocol::qualified(protocol::kGravaBaixa), args, &identidade);
}

EnvioSilencioso ConsultarSaldoSilencioso(const std::string& base, const std::vector<Argumento>& args)
{
    return chamarSilencioso(base, protocol::qualified(protocol::kGetSaldo), args, nullptr);
}
