#pragma once
// Shared routines of the collector: the settings store, the
// whole-number conversion of a setting's text, the server call with its JSON reading rules, and
// the product record. All texts are UTF-8 std::string.

#include <cstdint>
#include <memory>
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

// The device path of the settings file: "\Dravino\config.ini".
std::string CaminhoConfig();
// The key's value, or empty text when the file, the section or the key is missing.
std::string LerConfig(const std::string& chave);
// Writes one key; the file on disk holds the new value when it returns.
void GravarConfig(const std::string& chave, const std::string& valor);
// Removes temporary files left beside the settings file by saves killed half-way (every save
// does this too); those of a save still running stay.
void LimparTemporariosConfig();

// The text without the characters of code 32 or less (blanks and control characters) at both ends.
std::string Aparar(std::string_view texto);

// Signed 32-bit conversion of a setting's text; 0 when the text is not a valid number.
int32_t TextoParaInteiro(std::string_view texto);

// --- Server call ----------------------------------------------------------------------------------

// One argument of a remote method: whole number, text or floating-point number.
using Argumento = std::variant<int32_t, std::string, double>;

// What a server call returns: the parsed answer, or the empty value after a reported failure.
// A null pointer from ChamarServidor is "nothing" (empty or blank body).
class RespostaJson {
public:
    RespostaJson() = default;  // the empty value
    explicit RespostaJson(std::unique_ptr<rapidjson::Document> doc) : doc_(std::move(doc)) {}
    // A tree read in place: its texts lie in `corpo`, which the answer keeps for them.
    RespostaJson(std::unique_ptr<rapidjson::Document> doc, std::unique_ptr<std::string> corpo)
        : corpo_(std::move(corpo)), doc_(std::move(doc))
    {
    }
    bool vazia() const { return !doc_; }
    // The root value, or nullptr for the empty value.
    const rapidjson::Value* raiz() const { return doc_.get(); }

private:
    std::unique_ptr<std::string> corpo_;  // declared first: it outlives the tree pointing into it
    std::unique_ptr<rapidjson::Document> doc_;
};

// The request URL: base + "/datasnap/rest/" + metodo + "/" + each encoded argument.
std::string MontarUrl(const std::string& base, const std::string& metodo, const std::vector<Argumento>& args);

// Reads an answer's body as ChamarServidor does: the first complete JSON value, the rest unread.
// False when the body is not valid JSON; otherwise true, with `resposta` holding the answer, or
// nullptr for an empty or blank body.
bool LerCorpoJson(std::string_view corpo, std::unique_ptr<RespostaJson>& resposta);
// The same reading of a body the caller gives up: read in place, with no copy of its texts.
bool AssumirCorpoJson(std::string&& corpo, std::unique_ptr<RespostaJson>& resposta);

// One REST call. Reads "URLServer" on every call. A failed exchange or unparsable body shows the
// connection warning and returns the empty value; an empty or blank body returns nullptr.
std::unique_ptr<RespostaJson> ChamarServidor(const std::string& metodo, const std::vector<Argumento>& args);

// How far the last ChamarServidor got, for a caller that must know whether the server may have
// acted on a call that failed. What the call returns and shows does not depend on it.
enum class EtapaChamada {
    NaoEnviada,          // the request did not go out in full: the server cannot have acted on it
    EnviadaSemResposta,  // sent in full, and no complete, readable answer came back
    Respondida,          // an answer was read (a JSON value, or an empty body)
};
EtapaChamada EtapaUltimaChamada();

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
