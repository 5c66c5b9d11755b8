// The REST call to the stock server: URL composition and ChamarServidor.

#include "common/uFuncoes.h"

#include <exception>
#include <utility>

#include "platform/blocking_call.h"
#include "platform/messages.h"
#include "platform/regional.h"
#include "platform/stock_protocol.h"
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
} // namespace

EtapaChamada EtapaUltimaChamada()
{
    return ultimaEtapa;
}

namespace {

std::unique_ptr<RespostaJson> chamar(const std::string& metodo, const std::vector<Argumento>& args,
                                     const FormaLista* forma, const FimDaChamada* aoTerminar = nullptr)
{
    ultimaEtapa = EtapaChamada::NaoEnviada;
    // Read anew on every call; an error of the settings file passes on without a box.
    const std::string url = MontarUrl(LerConfig(kChaveUrlServidor), metodo, args);

    http::Stage etapa = http::Stage::NotSent;
    try {
        std::string corpo;
        std::unique_ptr<RespostaJson> resposta;
        bool recebido = false;
        // Only the exchange may leave the GUI thread; the parsing and any box stay on it.
        plat::runBlockingCall([&] { recebido = http::get(url, corpo, &etapa); });
        plat::blockingCallEnded();  // input that queued during the call, before any box shows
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
