// JSON reading rules of the server's answers: path lookups and conversions of found values.

#include "common/uFuncoes.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/error.h"
#include "platform/regional.h"
#include "base/stock_protocol.h"

namespace {

using rapidjson::Value;

// Where a lookup stopped: the value found, or the part of the path the strict lookup names.
struct Passo {
    const Value* valor = nullptr;
    std::string_view parou;
};

Passo seguir(const Value* v, std::string_view caminho)
{
    size_t pos = 0;
    const size_t n = caminho.size();
    if (!v)
        return {nullptr, caminho};
    for (;;) {
        if (pos == n)
            return {v, {}};
        if (v->IsObject()) {
            size_t nome = caminho.find_first_not_of('.', pos);
            if (nome == std::string_view::npos)
                return {v, {}};  // only dots left: the object itself
            if (caminho[nome] == '[')
                return {nullptr, caminho.substr(pos)};  // an index step is not read on objects
            // A plain scan: find_first_of calls memchr once per character of the path, which
            // showed in the cost-centre list, where every row walks a long path.
            size_t fim = nome;
            while (fim < n && caminho[fim] != '.' && caminho[fim] != '[')
                ++fim;
            const std::string_view chave = caminho.substr(nome, fim - nome);
            // A name that refers to the path's text; FindMember compares by length, so no copy.
            Value ref(rapidjson::StringRef(chave.data(), static_cast<rapidjson::SizeType>(chave.size())));
            auto it = v->FindMember(ref);
            if (it == v->MemberEnd())
                return {nullptr, caminho.substr(nome)};
            v = &it->value;
            pos = fim;
        } else if (v->IsArray()) {
            if (caminho[pos] != '[')
                return {nullptr, caminho.substr(pos)};
            const size_t fecha = caminho.find(']', pos + 1);
            if (fecha == std::string_view::npos)
                return {nullptr, caminho.substr(pos)};
            const std::string_view passo = caminho.substr(pos, fecha - pos + 1);
            const std::string_view indice = passo.substr(1, passo.size() - 2);
            uint64_t i = 0;
            auto r = std::from_chars(indice.data(), indice.data() + indice.size(), i);
            if (indice.empty() || r.ec != std::errc() || r.ptr != indice.data() + indice.size() ||
                i >= v->Size())
                return {nullptr, passo};
            v = &(*v)[static_cast<rapidjson::SizeType>(i)];
            pos = fecha + 1;
        } else {
            return {nullptr, caminho.substr(pos)};
        }
    }
}

[[noreturn]] void naoEncontrado(std::string_view caminho, std::string_view parou)
{
    std::string msg = "Path \"";
    msg.append(caminho);
    msg += "\" invalid: element \"";
    msg.append(parou);
    msg += "\" not found.";
    throw plat::Error(msg);
}

[[noreturn]] void semConversao(const Value& v)
{
    const char* tipo = v.IsNull() ? "Null" : v.IsObject() ? "object" : "array";
    throw plat::Error(std::string("Cannot convert data from ") + tipo + " value");
}

std::string_view texto(const Value& v) { return {v.GetString(), v.GetStringLength()}; }

// A double as the answers' text form: "2.50000000000000E+000".
std::string cientifico(double d)
{
    if (!std::isfinite(d))
        return plat::regional::nonFinite(d);
    if (d == 0)
        d = 0;  // no sign for negative zero
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, 14);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e = s.find('e');
    std::string out(s.substr(0, e));
    out += 'E';
    out += s[e + 1];  // to_chars always writes the exponent's sign
    std::string_view exp = s.substr(e + 2);
    if (exp.size() < 3)
        out.append(3 - exp.size(), '0');
    out.append(exp);
    return out;
}

// Signed 32-bit two's complement of the low bits; well defined for every integral double.
int32_t baixos32(double inteiro)
{
    double m = std::fmod(inteiro, 4294967296.0);  // exact; sign of the dividend
    if (m < 0)
        m += 4294967296.0;
    return static_cast<int32_t>(static_cast<uint32_t>(m));
}

} // namespace

const rapidjson::Value* ProcurarCaminho(const rapidjson::Value* valor, std::string_view caminho)
{
    return seguir(valor, caminho).valor;
}

const rapidjson::Value* ProcurarCaminho(const RespostaJson* resposta, std::string_view caminho)
{
    return ProcurarCaminho(resposta ? resposta->raiz() : nullptr, caminho);
}

const rapidjson::Value& ProcurarCaminhoEstrito(const rapidjson::Value* valor, std::string_view caminho)
{
    Passo p = seguir(valor, caminho);
    if (!p.valor)
        naoEncontrado(caminho, p.parou);
    return *p.valor;
}

const rapidjson::Value& ProcurarCaminhoEstrito(const RespostaJson* resposta, std::string_view caminho)
{
    return ProcurarCaminhoEstrito(resposta ? resposta->raiz() : nullptr, caminho);
}

const rapidjson::Value& ProcurarCaminhoEstrito(const rapidjson::Value& inicio, std::string_view caminho,
                                               std::size_t feito)
{
    // A walk depends only on the value reached and the place in the path, so it can go on from
    // there; where it stops is a part of the rest of the path, which the error names as it is.
    Passo p = seguir(&inicio, caminho.substr(feito));
    if (!p.valor)
        naoEncontrado(caminho, p.parou);
    return *p.valor;
}

std::string JsonTexto(const rapidjson::Value& v)
{
    if (v.IsString())
        return std::string(texto(v));
    if (v.IsInt())
        return std::to_string(v.GetInt());
    if (v.IsInt64())
        return std::to_string(v.GetInt64());
    if (v.IsNumber())
        return cientifico(v.GetDouble());
    if (v.IsBool())
        return v.GetBool() ? "True" : "False";
    semConversao(v);
}

double JsonDouble(const rapidjson::Value& v)
{
    if (v.IsString()) {
        const std::string_view s = texto(v);
        double d = 0;
        if (plat::regional::parseFloat(s, '.', d) || plat::regional::parseFloat(s, d))
            return d;
        throw plat::Error("Invalid float value : " + std::string(s));
    }
    if (v.IsInt())
        return v.GetInt();
    if (v.IsInt64())
        return static_cast<double>(v.GetInt64());
    if (v.IsNumber())
        return v.GetDouble();
    if (v.IsBool())
        return v.GetBool() ? 1 : 0;
    semConversao(v);
}

int32_t JsonInteiro(const rapidjson::Value& v)
{
    if (v.IsString()) {
        const std::string_view s = texto(v);
        // Optional sign and decimal digits only; a value outside 32 bits is invalid too.
        std::string_view num = s;
        const bool mais = !num.empty() && num.front() == '+';
        if (mais)
            num.remove_prefix(1);
        int32_t i = 0;
        auto r = std::from_chars(num.data(), num.data() + num.size(), i);
        if (num.empty() || (mais && num.front() == '-') || r.ec != std::errc() || r.ptr != num.data() + num.size())
            throw plat::Error("\"" + std::string(s) + "\" is an invalid integer");
        return i;
    }
    if (v.IsInt())
        return v.GetInt();
    if (v.IsInt64())
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v.GetInt64())));
    if (v.IsNumber()) {
        // Nearest whole number, a half to the even neighbour, independent of the FPU rounding mode.
        // A value beyond 32 bits keeps its low 32 bits, as a large whole number does.
        const double d = v.GetDouble();
        if (!std::isfinite(d))
            throw plat::Error("\"" + cientifico(d) + "\" is an invalid integer");
        double r = std::floor(d);
        const double frac = d - r;
        if (frac > 0.5 || (frac == 0.5 && std::fmod(r, 2.0) != 0))
            r += 1;
        return baixos32(r);
    }
    if (v.IsBool())
        return v.GetBool() ? 1 : 0;
    semConversao(v);
}

// --- Rows of a list answer ---------------------------------------------------------------------

LeitorLista::LeitorLista(const RespostaJson* resposta, const FormaLista& forma)
    : resposta_(resposta), forma_(forma), linhas_(resposta ? resposta->linhas() : nullptr),
      convertidos_(forma.campos.size()), valores_(forma.campos.size())
{
    caminho_ = std::string(protocol::json::result) + "[0]." + protocol::json::fields + ".";
    caminho_.append(forma.lista);
    itens_ = ProcurarCaminho(resposta, caminho_);
    caminho_ += '[';
}

std::size_t LeitorLista::total() const
{
    if (linhas_)
        return linhas_->total();
    return itens_ && itens_->IsArray() ? itens_->Size() : 0;
}

// The row's value in the tree, or nullptr when the tree does not hold it (a plain row kept out
// of it, a place past the list's end, no list).
const rapidjson::Value* LeitorLista::item(std::size_t i) const
{
    if (linhas_)
        return i < linhas_->total() && !linhas_->plana(i)
                   ? &(*itens_)[static_cast<rapidjson::SizeType>(linhas_->naArvore(i))]
                   : nullptr;
    return i < total() ? &(*itens_)[static_cast<rapidjson::SizeType>(i)] : nullptr;
}

std::span<const std::string_view> LeitorLista::ler(std::size_t i)
{
    if (linhas_ && i < linhas_->total() && linhas_->plana(i)) {
        for (std::size_t c = 0; c < valores_.size(); ++c)
            valores_[c] = linhas_->valor(resposta_->corpo(), i, c);
        return valores_;
    }
    const rapidjson::Value* it = item(i);
    // The row's "fields" object when it is plainly there.
    const rapidjson::Value* campos = nullptr;
    if (it && it->IsObject()) {
        const auto f = it->FindMember(protocol::json::fields);
        if (f != it->MemberEnd() && f->value.IsObject())
            campos = &f->value;
    }
    for (std::size_t c = 0; c < valores_.size(); ++c)
        valores_[c] = lerCampo(i, it, campos, c);
    return valores_;
}

// One value of a row the tree holds, or of a place the list does not have. Where the row does
// not plainly hold it, the walk by the path's text from the row (or from the list, or the root)
// decides, with the error of a walk from the root: a walk depends only on the value reached and
// the place in the path.
std::string_view LeitorLista::lerCampo(std::size_t i, const rapidjson::Value* it, const rapidjson::Value* campos,
                                       std::size_t c)
{
    const std::string_view nome = forma_.campos[c];
    std::string& saida = convertidos_[c];
    if (campos) {
        const auto m = campos->FindMember(
            rapidjson::Value(rapidjson::StringRef(nome.data(), static_cast<rapidjson::SizeType>(nome.size()))));
        if (m != campos->MemberEnd())
            return saida = JsonTexto(m->value);
    }
    const std::size_t lista = forma_.lista.size() + std::strlen(protocol::json::result) + std::strlen("[0].")
                               + std::strlen(protocol::json::fields) + 1;
    caminho_.resize(lista + 1);
    caminho_ += std::to_string(i);
    caminho_ += ']';
    const std::size_t aposIndice = caminho_.size();
    caminho_ += '.';
    caminho_ += protocol::json::fields;
    const std::size_t ateCampos = caminho_.size();
    caminho_ += '.';
    caminho_.append(nome);
    if (it) {
        if (const rapidjson::Value* achados =
                ProcurarCaminho(it, std::string_view(caminho_).substr(aposIndice, ateCampos - aposIndice)))
            return saida = JsonTexto(ProcurarCaminhoEstrito(*achados, caminho_, ateCampos));
        return saida = JsonTexto(ProcurarCaminhoEstrito(*it, caminho_, aposIndice));
    }
    if (itens_)
        return saida = JsonTexto(ProcurarCaminhoEstrito(*itens_, caminho_, lista));
    return saida = JsonTexto(ProcurarCaminhoEstrito(resposta_, caminho_));
}
