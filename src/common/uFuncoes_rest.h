#pragma once
// The call to the stock server: one request in, one result out. The collector's own calls, the
// queue's silent ones, what each server said of write-off identities, and the one reading of a
// GravaBaixa answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/uFuncoes_json.h"

// One argument of a remote method: whole number, text or floating-point number.
using Argumento = std::variant<int32_t, std::string, double>;

// The request URL: base + "/datasnap/rest/" + metodo + "/" + each encoded argument.
std::string MontarUrl(const std::string& base, const std::string& metodo, const std::vector<Argumento>& args);

// How far a call got, for a caller that must know whether the server may have acted on a call
// that failed.
enum class EtapaChamada {
    NaoEnviada,          // the request did not go out in full: the server cannot have acted on it
    EnviadaSemResposta,  // sent in full, and no complete, readable answer came back
    Respondida,          // an answer was read (a JSON value, or an empty body)
};

// A write-off's identity for its GravaBaixa. Sent only to a base URL whose answers said it
// honours identities (protocol::kIdsHeader), as the Idempotency-Key header (a quoted string) with
// the collector's name (percent-encoded); to any other server the request is as without it.
struct IdentidadeBaixa {
    std::string chave;
    std::string coletor;
};

// One server call: the method ("TSMColetorEstoque/<method>"), its arguments, and what this call
// adds to them.
struct PedidoChamada {
    std::string metodo;
    std::vector<Argumento> args;
    const FormaLista* forma = nullptr;            // a list answer: read with AssumirCorpoLista
    const IdentidadeBaixa* identidade = nullptr;  // a write-off: sent with its identity
};

// What one call came to. Each call gives its own; nothing of it is kept elsewhere.
struct ResultadoChamada {
    EtapaChamada etapa = EtapaChamada::NaoEnviada;
    bool comIdentidade = false;  // the request carried the write-off identity
    bool anunciouIds = false;    // the answer's headers said the server honours identities
    int status = 0;              // the answer's HTTP status; 0 when no status line was read
    // The answer when etapa is Respondida: nullptr for an empty or blank body.
    std::unique_ptr<RespostaJson> resposta;

    bool enviada() const { return etapa != EtapaChamada::NaoEnviada; }
    bool respondida() const { return etapa == EtapaChamada::Respondida; }
};

// The operator's call: reads "URLServer" on every call and holds the operator's input while the
// exchange runs; a failed exchange or an unparsable body is in the result, with no box. An error
// of the settings file passes on.
ResultadoChamada Chamar(const PedidoChamada& pedido);
// The warning a failed call shows: "Não foi possivel conectar com servidor ...".
void AvisarSemConexao();

// One REST call as the screens and lookups make it: a failed exchange or unparsable body shows
// the connection warning and returns the empty value; an empty or blank body returns nullptr.
std::unique_ptr<RespostaJson> ChamarServidor(const std::string& metodo, const std::vector<Argumento>& args);
// The same call for a list answer, read with AssumirCorpoLista; LeitorLista reads its rows.
std::unique_ptr<RespostaJson> ChamarServidor(const std::string& metodo, const std::vector<Argumento>& args,
                                             const FormaLista& forma);

// Whether the last answer from the base URL in this run said it honours write-off identities.
bool ServidorHonraIdentidades(const std::string& base);
// The same, and nothing when no answer from the base URL has been heard in this run.
std::optional<bool> AnuncioIdentidades(const std::string& base);

// GravaBaixa sent by itself (the queue of write-offs sent again): to the given base URL, with
// the identity when that server said it honours them, no box and no input held. Runs on any
// thread; it never overlaps an operator's call (one waits for the other, the operator's first).
ResultadoChamada EnviarGravaBaixa(const std::string& base, const std::vector<Argumento>& args,
                                  const IdentidadeBaixa& identidade);
// GetSaldo sent the same way, only to hear whether the server honours identities (its answer
// says it, see ServidorHonraIdentidades); it changes nothing on the server.
ResultadoChamada ConsultarSaldoSilencioso(const std::string& base, const std::vector<Argumento>& args);

// A GravaBaixa answer, read the one way the write-off screen and the queue both read it:
// result[0] as text when it is a text, a number or true/false. Only such an answer tells what
// the server did; any other (none at all included) tells nothing.
struct LeituraGravaBaixa {
    std::optional<std::string> texto;
    std::string falha;  // without a text: the error of reading result[0] as text

    // The server recorded the write-off.
    bool gravada() const;
    // The text; throws plat::Error with `falha` when there is none.
    const std::string& textoOuFalha() const;
};
LeituraGravaBaixa LerRespostaGravaBaixa(const RespostaJson* resposta);
