// Reading an answer's body as JSON: the first complete value, numbers read by our own rules.

#include "common/uFuncoes.h"

#include <charconv>
#include <cstdint>
#include <system_error>

#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

namespace {

using rapidjson::SizeType;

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

bool AssumirCorpoJson(std::string&& corpo, std::unique_ptr<RespostaJson>& resposta)
{
    resposta.reset();
    if (embranco(corpo))
        return true;
    // On the heap, so the bytes the tree points into never move, however short the body.
    auto bytes = std::make_unique<std::string>(std::move(corpo));
    auto doc = std::make_unique<rapidjson::Document>();
    bool ok = false;
    auto gerar = [&](rapidjson::Document& d) {
        // The string's terminating zero ends the input as the end of the bytes would; a zero
        // byte inside the body stops the reading at the same place either way.
        rapidjson::InsituStringStream is(bytes->data() + marcaDeOrdem(*bytes));
        rapidjson::Reader reader;
        Montador montador(d);
        ok = !reader.Parse<kFlagsResposta>(is, montador).IsError();
        return ok;
    };
    doc->Populate(gerar);
    if (!ok)
        return false;
    resposta = std::make_unique<RespostaJson>(std::move(doc), std::move(bytes));
    return true;
}

bool LerCorpoJson(std::string_view corpo, std::unique_ptr<RespostaJson>& resposta)
{
    return AssumirCorpoJson(std::string(corpo), resposta);
}
