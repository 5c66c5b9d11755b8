#pragma once
// The JSON reading rules of the server's answers: an answer's body read into a value (a list's
// plain rows kept out of the tree), path lookups, and the conversions of a found value.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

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

// Reads an answer's body as ChamarServidor does: the first complete JSON value, the rest unread.
// False when the body is not valid JSON; otherwise true, with `resposta` holding the answer, or
// nullptr for an empty or blank body.
bool LerCorpoJson(std::string_view corpo, std::unique_ptr<RespostaJson>& resposta);
// The same reading of a body the caller gives up: read in place, with no copy of its texts.
bool AssumirCorpoJson(std::string&& corpo, std::unique_ptr<RespostaJson>& resposta);
// The same, keeping the plainly shaped rows of the list `forma` names out of the tree.
bool AssumirCorpoLista(std::string&& corpo, const FormaLista& forma, std::unique_ptr<RespostaJson>& resposta);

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
