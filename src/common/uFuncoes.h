#pragma once
// Shared routines of the collector: the settings store, the
// whole-number conversion of a setting's text, the server call with its JSON reading rules, and
// the product record. All texts are UTF-8 std::string.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <rapidjson/document.h>

// The product record of a lookup.
class TProduto {
public:
    std::string Codigo;
    std::string Resumo;
    std::string CodigoBarras;
    std::string Unidade;
    std::string Politica;
    double Saldo = 0;
};

// --- Settings store: section "Vestrolan" of "\Dravino\config.ini" -------------------------------

// The keys of the section. The first three are the ones the settings screen writes; the optional
// ones are set by hand (IT, the operator) and never written by the program on its own.
inline constexpr const char* kChaveUrlServidor = "URLServer";  // the stock server's base URL
inline constexpr const char* kChaveFilial = "Filial";          // the branch, a whole number
inline constexpr const char* kChaveCCEstoque = "CC_ESTOQUE";   // the stock cost centre
inline constexpr const char* kChaveEscala = "Escala";          // optional: the display scale
inline constexpr const char* kChaveSom = "Som";                // optional: "0" switches sounds off
inline constexpr const char* kChaveIntervaloLeitor = "IntervaloLeitor";  // optional: a burst's key gap, ms
// Optional, read from the system-wide files only: any value but "0" locks the settings.
inline constexpr const char* kChaveBloqueio = "Bloqueado";

// The device path of the settings file: "\Dravino\config.ini".
std::string CaminhoConfig();
// The key's value, or empty text when the files, the section or the key are missing. The user's
// file goes over the system-wide ones (the same path under $XDG_CONFIG_DIRS, default /etc/xdg),
// unless those lock the settings: then they go over the user's.
std::string LerConfig(const std::string& chave);
// Whether a system-wide settings file locks the settings (kChaveBloqueio): the settings screen
// then shows them and changes nothing.
bool ConfigBloqueada();
// Writes one key to the user's file; the file on disk holds the new value when it returns.
void GravarConfig(const std::string& chave, const std::string& valor);
// Removes temporary files left beside the settings file by saves killed half-way (every save
// does this too); those of a save still running stay.
void LimparTemporariosConfig();

// The name of this collector in the write-offs it makes: the optional key "Coletor" (trimmed),
// else the machine's host name. Never written by the program.
std::string NomeColetor();

// The text without the characters of code 32 or less (blanks and control characters) at both ends.
std::string Aparar(std::string_view texto);

// Signed 32-bit conversion of a setting's text; 0 when the text is not a valid number.
int32_t TextoParaInteiro(std::string_view texto);

// --- Server call ----------------------------------------------------------------------------------

// One argument of a remote method: whole number, text or floating-point number.
using Argumento = std::variant<int32_t, std::string, double>;

// What a server call returns: the parsed answer, or the empty value after a reported failure.
// A null pointer from ChamarServidor is "nothing" (empty or blank body).
// The shape of a list answer: the rows in the array "result[0].fields.<lista>", each row's values
// in the members of its "fields" object named by `campos`, in that order. The names are plain
// member names (not empty, no "." or "["), each field named once.
struct FormaLista {
    std::string_view lista;
    std::vector<std::string_view> campos;
};

// The rows of a list answer as the parser met them. A plainly shaped row (an object whose
// "fields" object holds a text for each of the shape's fields, and no number anywhere) keeps only
// where its texts lie in the body; any other row is in the tree, in the list's array there, which
// holds only such rows.
class LinhasLidas {
public:
    explicit LinhasLidas(std::size_t colunas) : colunas_(colunas) {}
    // The rows the list holds.
    std::size_t total() const { return trechos_.size() / colunas_; }
    bool plana(std::size_t linha) const { return trechos_[linha * colunas_].inicio != kNaArvore; }
    // A plain row's value of the shape's field `coluna`, within `corpo`.
    std::string_view valor(const char* corpo, std::size_t linha, std::size_t coluna) const
    {
        const Trecho& t = trechos_[linha * colunas_ + coluna];
        return {corpo + t.inicio, t.tamanho};
    }
    // A row not plainly shaped: its place in the tree's array.
    std::size_t naArvore(std::size_t linha) const { return trechos_[linha * colunas_].tamanho; }
    // The bytes of the plain rows' texts among the first `linhas` rows.
    std::size_t bytes(std::size_t linhas) const
    {
        std::size_t soma = 0;
        for (std::size_t l = 0; l < linhas && l < total(); ++l)
            if (plana(l))
                for (std::size_t c = 0; c < colunas_; ++c)
                    soma += trechos_[l * colunas_ + c].tamanho;
        return soma;
    }

private:
    friend class SeparadorLista;
    static constexpr uint32_t kNaArvore = UINT32_MAX;
    struct Trecho {
        uint32_t inicio;
        uint32_t tamanho;
    };
    std::size_t colunas_;
    std::vector<Trecho> trechos_;  // colunas_ per row
};

class RespostaJson {
public:
    RespostaJson() = default;  // the empty value
    explicit RespostaJson(std::unique_ptr<rapidjson::Document> doc) : doc_(std::move(doc)) {}
    // A tree read in place: its texts lie in `corpo`, which the answer keeps for them.
    RespostaJson(std::unique_ptr<rapidjson::Document> doc, std::unique_ptr<std::string> corpo)
        : corpo_(std::move(corpo)), doc_(std::move(doc))
    {
    }
    // The same, with the rows of a list that the parser kept out of the tree.
    RespostaJson(std::unique_ptr<rapidjson::Document> doc, std::unique_ptr<std::string> corpo,
                 std::unique_ptr<LinhasLidas> linhas)
        : corpo_(std::move(corpo)), doc_(std::move(doc)), linhas_(std::move(linhas))
    {
    }
    bool vazia() const { return !doc_; }
    // The root value, or nullptr for the empty value.
    const rapidjson::Value* raiz() const { return doc_.get(); }
    // The list's rows when it was read by a list shape and found there; nullptr otherwise, and
    // then the whole list is in the tree.
    const LinhasLidas* linhas() const { return linhas_.get(); }
    const char* corpo() const { return corpo_ ? corpo_->data() : nullptr; }

private:
    std::unique_ptr<std::string> corpo_;  // declared first: it outlives the tree pointing into it
    std::unique_ptr<rapidjson::Document> doc_;
    std::unique_ptr<LinhasLidas> linhas_;
};

// Reads the rows of a list answer. Row i's values are, field by field, what
// JsonTexto(ProcurarCaminhoEstrito(resposta, "result[0].fields.<lista>[i].fields.<campo>"))
// gives, with the same error texts; a row the parser met plainly shaped is read from the body
// with no lookup at all. Works on any answer, also one read without the list's shape.
class LeitorLista {
public:
    LeitorLista(const RespostaJson* resposta, const FormaLista& forma);
    // The rows the list holds; 0 when there is no list.
    std::size_t total() const;
    // The bytes of the texts of the first `linhas` rows as far as the parser kept them (0 for
    // rows in the tree): room to set aside before they are stored.
    std::size_t bytesDeTexto(std::size_t linhas) const { return linhas_ ? linhas_->bytes(linhas) : 0; }
    // Row i's values, one per field in the shape's order; valid until the next call.
    std::span<const std::string_view> ler(std::size_t i);

private:
    const rapidjson::Value* item(std::size_t i) const;
    std::string_view lerCampo(std::size_t i, const rapidjson::Value* item, const rapidjson::Value* campos,
                              std::size_t c);

    const RespostaJson* resposta_;
    const FormaLista& forma_;
    const LinhasLidas* linhas_;
    const rapidjson::Value* itens_;  // the list's array in the tree, or nullptr
    std::string caminho_;            // "result[0].fields.<lista>[", then a row's path
    std::vector<std::string> convertidos_;
    std::vector<std::string_view> valores_;
};

// The request URL: base + "/datasnap/rest/" + metodo + "/" + each encoded argument.
std::string MontarUrl(const std::string& base, const std::string& metodo, const std::vector<Argumento>& args);

// Reads an answer's body as ChamarServidor does: the first complete JSON value, the rest unread.
// False when the body is not valid JSON; otherwise true, with `resposta` holding the answer, or
// nullptr for an empty or blank body.
bool LerCorpoJson(std::string_view corpo, std::unique_ptr<RespostaJson>& resposta);
// The same reading of a body the caller gives up: read in place, with no copy of its texts.
bool AssumirCorpoJson(std::string&& corpo, std::unique_ptr<RespostaJson>& resposta);
// The same, keeping the plainly shaped rows of the list `forma` names out of the tree.
bool AssumirCorpoLista(std::string&& corpo, const FormaLista& forma, std::unique_ptr<RespostaJson>& resposta);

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

// Path lookup: the value the path leads to, or nullptr. A null start is nothing / the empty value.
const rapidjson::Value* ProcurarCaminho(const rapidjson::Value* valor, std::string_view caminho);
const rapidjson::Value* ProcurarCaminho(const RespostaJson* resposta, std::string_view caminho);
// Strict path lookup: throws plat::Error "Path \"%s\" invalid: element \"%s\" not found."
const rapidjson::Value& ProcurarCaminhoEstrito(const rapidjson::Value* valor, std::string_view caminho);
const rapidjson::Value& ProcurarCaminhoEstrito(const RespostaJson* resposta, std::string_view caminho);
// The same strict lookup of `caminho`, going on from `inicio`: the value that its first `feito`
// characters lead to (found with ProcurarCaminho, not null), where the rest of the path begins
// with "[" or ".". Same result and same error text as the lookup from the root; for the rows of
// a long list, whose paths share their first part.
const rapidjson::Value& ProcurarCaminhoEstrito(const rapidjson::Value& inicio, std::string_view caminho,
                                               std::size_t feito);

// Conversions of a found value; each throws plat::Error with its fixed text.
std::string JsonTexto(const rapidjson::Value& v);
double JsonDouble(const rapidjson::Value& v);
int32_t JsonInteiro(const rapidjson::Value& v);
