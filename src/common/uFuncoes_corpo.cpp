// Reading an answer's body as JSON: the first complete value, numbers read by our own rules.

#include "common/uFuncoes.h"

#include "base/stock_protocol.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

namespace {

using rapidjson::SizeType;

// The members on the way to a list's rows: result[0].fields.<list>[i].fields.
constexpr std::string_view kResultado = protocol::json::result;
constexpr std::string_view kCampos = protocol::json::fields;

bool embranco(std::string_view s)
{
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f')
            return false;
    return true;
}

// Whether a number that does not fit a double is too large (rather than too small) for one:
// its decimal order, from the first significant digit and the exponent.
bool grandeDemais(std::string_view t)
{
    std::size_t i = t[0] == '-' ? 1 : 0;
    long ordem = 0;
    bool achou = false;
    bool fracao = false;
    for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
        if (t[i] == '.') {
            fracao = true;
        } else if (!achou) {
            if (t[i] != '0')
                achou = true;
            ordem += fracao ? -1 : 0;
        } else if (!fracao) {
            ++ordem;
        }
    }
    long expoente = 0;
    if (i < t.size()) {
        ++i;
        const bool negativo = i < t.size() && t[i] == '-';
        if (i < t.size() && (t[i] == '-' || t[i] == '+'))
            ++i;
        for (; i < t.size(); ++i)
            expoente = std::min(expoente * 10 + (t[i] - '0'), 100000000L);
        if (negativo)
            expoente = -expoente;
    }
    return ordem + expoente > 0;
}

// Builds the document from the reader's events but reads the numbers itself. RapidJSON's exact
// conversion (kParseFullPrecisionFlag) reads long numbers wrongly in the packaged version:
// "0.18446744073709551615709551615" comes out as a tiny negative number. std::from_chars is
// exact and ignores the locale. The kinds stay RapidJSON's: whole numbers that fit 64 bits
// (signed, or unsigned when not negative) are whole, every other number a double.
class Montador {
public:
    explicit Montador(rapidjson::Document& doc) : doc_(doc) {}

    bool Null() { return doc_.Null(); }
    bool Bool(bool b) { return doc_.Bool(b); }
    bool Int(int i) { return doc_.Int(i); }
    bool Uint(unsigned u) { return doc_.Uint(u); }
    bool Int64(int64_t i) { return doc_.Int64(i); }
    bool Uint64(uint64_t u) { return doc_.Uint64(u); }
    bool Double(double d) { return doc_.Double(d); }
    bool RawNumber(const char* s, SizeType n, bool) { return numero(std::string_view(s, n)); }
    bool String(const char* s, SizeType n, bool copy) { return doc_.String(s, n, copy); }
    bool StartObject() { return doc_.StartObject(); }
    bool Key(const char* s, SizeType n, bool copy) { return doc_.Key(s, n, copy); }
    bool EndObject(SizeType n) { return doc_.EndObject(n); }
    bool StartArray() { return doc_.StartArray(); }
    bool EndArray(SizeType n) { return doc_.EndArray(n); }

private:
    bool numero(std::string_view t)
    {
        const char* b = t.data();
        const char* e = b + t.size();
        if (t.find_first_of(".eE") == std::string_view::npos) {
            if (t[0] == '-') {
                int64_t v = 0;
                const auto r = std::from_chars(b, e, v);
                if (r.ec == std::errc() && r.ptr == e)
                    return doc_.Int64(v);
            } else {
                uint64_t v = 0;
                const auto r = std::from_chars(b, e, v);
                if (r.ec == std::errc() && r.ptr == e)
                    return doc_.Uint64(v);
            }
        }
        double d = 0;
        const auto r = std::from_chars(b, e, d);
        if (r.ptr != e)
            return false;
        if (r.ec == std::errc::result_out_of_range) {
            // Too large fails the body, as RapidJSON has it; too small is zero.
            if (grandeDemais(t))
                return false;
            d = t[0] == '-' ? -0.0 : 0.0;
        } else if (r.ec != std::errc()) {
            return false;
        }
        return doc_.Double(d);
    }

    rapidjson::Document& doc_;
};

} // namespace

// Between the reader and the tree's builder: passes every event on, except the rows of the list
// a FormaLista names. A row is held back until it ends; a plainly shaped one then leaves only
// where its texts lie in the body, any other goes on into the tree as it came. The list is found
// as the path lookup finds it: the first member of each name on the way, the first element of
// "result"; nothing else is held back.
class SeparadorLista {
public:
    SeparadorLista(Montador& montador, const FormaLista& forma, const char* corpo, LinhasLidas& linhas)
        : m_(montador), forma_(forma), corpo_(corpo), linhas_(linhas),
          todos_((uint32_t{1} << forma.campos.size()) - 1)
    {
    }

    // The fields a row's plain shape can name: each one's first member is marked in one word.
    static constexpr std::size_t kMaxCampos = 31;

    // Whether the list was met: its rows are then in `linhas`, and in the tree only those that
    // are not plainly shaped.
    bool achou() const { return achou_; }

    bool Null() { return emLinha_ ? valorNaLinha({Evento::Nulo}) : escalar() && m_.Null(); }
    bool Bool(bool b) { return emLinha_ ? valorNaLinha({Evento::Logico, nullptr, 0, b}) : escalar() && m_.Bool(b); }
    bool RawNumber(const char* s, SizeType n, bool copy)
    {
        if (emLinha_) {
            plana_ = false;  // a number may fail the body: the tree's builder reads it
            return valorNaLinha({Evento::Numero, s, n, copy});
        }
        return escalar() && m_.RawNumber(s, n, copy);
    }
    bool String(const char* s, SizeType n, bool copy)
    {
        if (emLinha_) {
            if (coluna_ >= 0)
                linhas_.trechos_[inicioLinha_ + static_cast<std::size_t>(coluna_)] = {
                    static_cast<uint32_t>(s - corpo_), n};
            return valorNaLinha({Evento::Texto, s, n, copy}, true);
        }
        return escalar() && m_.String(s, n, copy);
    }
    // Numbers come as text with the answer's flags; any other form stops the reading.
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }

    bool StartObject() { return abrir(true); }
    bool StartArray() { return abrir(false); }
    bool Key(const char* s, SizeType n, bool copy)
    {
        const std::string_view nome(s, n);
        if (emLinha_) {
            if (profundidade_ == kNaLinha) {
                esperaCampos_ = !vistoCampos_ && nome == kCampos;
                vistoCampos_ = vistoCampos_ || esperaCampos_;
            } else if (profundidade_ == kNosCampos && dentroCampos_) {
                for (std::size_t c = 0; c < forma_.campos.size(); ++c) {
                    const uint32_t bit = uint32_t{1} << c;
                    if (!(achados_ & bit) && nome == forma_.campos[c]) {
                        achados_ |= bit;
                        coluna_ = static_cast<int>(c);
                        break;
                    }
                }
            }
            eventos_.push_back({Evento::Chave, s, n, copy});
            return true;
        }
        if (profundidade_ == casados_) {
            const std::string_view passo = casados_ == 1 ? kResultado : casados_ == 3 ? kCampos : forma_.lista;
            esperando_ = !visto_[casados_] && nome == passo;
            visto_[casados_] = visto_[casados_] || esperando_;
        }
        return m_.Key(s, n, copy);
    }
    bool EndObject(SizeType n) { return fechar(true, n); }
    bool EndArray(SizeType n) { return fechar(false, n); }

private:
    // Depths (containers open) on the way: the root object 1, "result" 2, its first element 3,
    // its "fields" 4, the list 5; a row's own container 6, the row's "fields" object 7.
    static constexpr int kNaLista = 5;
    static constexpr int kNaLinha = kNaLista + 1;
    static constexpr int kNosCampos = kNaLinha + 1;

    struct Evento {
        enum Tipo : unsigned char { Nulo, Logico, Numero, Texto, Chave, AbreObjeto, AbreLista, FechaObjeto, FechaLista };
        Tipo tipo;
        const char* s = nullptr;
        SizeType n = 0;
        bool b = false;
    };

    // A scalar value within a row: the first value of a field must be a text, "fields" no scalar.
    bool valorNaLinha(const Evento& e, bool texto = false)
    {
        if ((coluna_ >= 0 && !texto) || esperaCampos_)
            plana_ = false;
        coluna_ = -1;
        esperaCampos_ = false;
        eventos_.push_back(e);
        return true;
    }

    // A scalar outside the rows: a value of the path's containers that is not the next step, or
    // a row that is no container (into the tree).
    bool escalar()
    {
        if (profundidade_ == casados_) {
            if (casados_ == kNaLista)
                marcarNaArvore();
            else if (casados_ == 2)
                ++indice_;
            esperando_ = false;
        }
        return true;
    }

    void marcarNaArvore()
    {
        const std::size_t inicio = linhas_.trechos_.size();
        linhas_.trechos_.resize(inicio + forma_.campos.size(), {0, 0});
        linhas_.trechos_[inicio] = {LinhasLidas::kNaArvore, naArvore_++};
    }

    bool abrir(bool objeto)
    {
        if (emLinha_) {
            if (esperaCampos_ && objeto)
                dentroCampos_ = true;
            else if (esperaCampos_ || coluna_ >= 0)
                plana_ = false;  // "fields" is no object, or a field's first value no text
            esperaCampos_ = false;
            coluna_ = -1;
            ++profundidade_;
            eventos_.push_back({objeto ? Evento::AbreObjeto : Evento::AbreLista});
            return true;
        }
        if (profundidade_ == casados_ && casados_ == kNaLista) {
            // A row begins.
            emLinha_ = true;
            plana_ = objeto;
            vistoCampos_ = esperaCampos_ = dentroCampos_ = false;
            coluna_ = -1;
            achados_ = 0;
            eventos_.clear();
            inicioLinha_ = linhas_.trechos_.size();
            linhas_.trechos_.resize(inicioLinha_ + forma_.campos.size(), {0, 0});
            ++profundidade_;
            eventos_.push_back({objeto ? Evento::AbreObjeto : Evento::AbreLista});
            return true;
        }
        if (profundidade_ == casados_) {
            bool proximo = false;
            switch (casados_) {
            case 0: proximo = objeto; break;                    // the root
            case 1: proximo = esperando_ && !objeto; break;     // "result"
            case 2: proximo = indice_++ == 0 && objeto; break;  // its first element
            case 3: proximo = esperando_ && objeto; break;      // "fields"
            case 4: proximo = esperando_ && !objeto; break;     // the list
            }
            esperando_ = false;
            if (proximo) {
                ++casados_;
                // Counted from "result"'s array on, across its elements: after the first one
                // closes, a later one is no first element.
                if (casados_ == 2)
                    indice_ = 0;
                achou_ = casados_ == kNaLista;
            }
        }
        ++profundidade_;
        return objeto ? m_.StartObject() : m_.StartArray();
    }

    bool fechar(bool objeto, SizeType n)
    {
        if (emLinha_) {
            eventos_.push_back({objeto ? Evento::FechaObjeto : Evento::FechaLista, nullptr, n});
            if (profundidade_ == kNosCampos)
                dentroCampos_ = false;
            if (--profundidade_ > kNaLista)
                return true;
            emLinha_ = false;
            return fimDaLinha();
        }
        const bool lista = casados_ == kNaLista && profundidade_ == kNaLista;
        if (--profundidade_ < casados_)
            casados_ = profundidade_;
        // The tree's array holds only the rows that went into it.
        return lista ? m_.EndArray(naArvore_) : objeto ? m_.EndObject(n) : m_.EndArray(n);
    }

    bool fimDaLinha()
    {
        if (plana_ && vistoCampos_ && achados_ == todos_)
            return true;
        linhas_.trechos_.resize(inicioLinha_);
        marcarNaArvore();
        for (const Evento& e : eventos_) {
            bool ok = true;
            switch (e.tipo) {
            case Evento::Nulo: ok = m_.Null(); break;
            case Evento::Logico: ok = m_.Bool(e.b); break;
            case Evento::Numero: ok = m_.RawNumber(e.s, e.n, e.b); break;
            case Evento::Texto: ok = m_.String(e.s, e.n, e.b); break;
            case Evento::Chave: ok = m_.Key(e.s, e.n, e.b); break;
            case Evento::AbreObjeto: ok = m_.StartObject(); break;
            case Evento::AbreLista: ok = m_.StartArray(); break;
            case Evento::FechaObjeto: ok = m_.EndObject(e.n); break;
            case Evento::FechaLista: ok = m_.EndArray(e.n); break;
            }
            if (!ok)
                return false;
        }
        return true;
    }

    Montador& m_;
    const FormaLista& forma_;
    const char* corpo_;
    LinhasLidas& linhas_;

    int profundidade_ = 0;        // containers open
    int casados_ = 0;             // of them, the outermost ones that are on the list's path
    bool visto_[kNaLista] = {};   // the path object at that depth had its step's member
    bool esperando_ = false;      // the value that comes next is that member's
    unsigned indice_ = 0;         // values met in "result"'s array
    bool achou_ = false;
    uint32_t naArvore_ = 0;       // rows that went into the tree

    // The row being read.
    bool emLinha_ = false;
    bool plana_ = false;
    bool vistoCampos_ = false;    // its object's "fields" member was met
    bool esperaCampos_ = false;   // the value that comes next is that member's
    bool dentroCampos_ = false;   // within that member's object
    int coluna_ = -1;             // the value that comes next is this field's first
    uint32_t achados_ = 0;        // the fields whose first member was met, a bit each
    const uint32_t todos_;
    std::size_t inicioLinha_ = 0;
    std::vector<Evento> eventos_;
};

namespace {

// First complete value only (the rest of the body is not read); no encoding validation, so
// string bytes pass unchanged; numbers handed over as text; iterative, so a hostile nesting
// depth cannot exhaust the stack. In place: strings are unescaped inside the body's own bytes
// and the tree points at them, so no text is copied.
constexpr unsigned kFlagsResposta = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag
                                    | rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag;

// Bytes skipped at the start as a UTF-8 byte order mark: an "\xEF", then a "\xBB", then a
// "\xBF", each skipped when it is there, whether or not the others are.
std::size_t marcaDeOrdem(std::string_view corpo)
{
    std::size_t n = 0;
    for (unsigned char b : {0xEF, 0xBB, 0xBF})
        if (n < corpo.size() && static_cast<unsigned char>(corpo[n]) == b)
            ++n;
    return n;
}

} // namespace

namespace {

bool assumir(std::string&& corpo, const FormaLista* forma, std::unique_ptr<RespostaJson>& resposta)
{
    resposta.reset();
    if (embranco(corpo))
        return true;
    // On the heap, so the bytes the tree points into never move, however short the body.
    auto bytes = std::make_unique<std::string>(std::move(corpo));
    auto doc = std::make_unique<rapidjson::Document>();
    // Where a row's texts lie is kept in 32 bits.
    std::unique_ptr<LinhasLidas> linhas;
    if (forma && !forma->campos.empty() && forma->campos.size() <= SeparadorLista::kMaxCampos &&
        bytes->size() < UINT32_MAX)
        linhas = std::make_unique<LinhasLidas>(forma->campos.size());
    bool ok = false;
    bool achou = false;
    auto gerar = [&](rapidjson::Document& d) {
        // The string's terminating zero ends the input as the end of the bytes would; a zero
        // byte inside the body stops the reading at the same place either way.
        rapidjson::InsituStringStream is(bytes->data() + marcaDeOrdem(*bytes));
        rapidjson::Reader reader;
        Montador montador(d);
        if (linhas) {
            SeparadorLista separador(montador, *forma, bytes->data(), *linhas);
            ok = !reader.Parse<kFlagsResposta>(is, separador).IsError();
            achou = separador.achou();
        } else {
            ok = !reader.Parse<kFlagsResposta>(is, montador).IsError();
        }
        return ok;
    };
    doc->Populate(gerar);
    if (!ok)
        return false;
    if (!achou)
        linhas.reset();
    resposta = std::make_unique<RespostaJson>(std::move(doc), std::move(bytes), std::move(linhas));
    return true;
}

} // namespace

bool AssumirCorpoJson(std::string&& corpo, std::unique_ptr<RespostaJson>& resposta)
{
    return assumir(std::move(corpo), nullptr, resposta);
}

bool AssumirCorpoLista(std::string&& corpo, const FormaLista& forma, std::unique_ptr<RespostaJson>& resposta)
{
    return assumir(std::move(corpo), &forma, resposta);
}

bool LerCorpoJson(std::string_view corpo, std::unique_ptr<RespostaJson>& resposta)
{
    return AssumirCorpoJson(std::string(corpo), resposta);
}
