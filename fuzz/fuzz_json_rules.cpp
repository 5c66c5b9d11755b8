// The answer's JSON reading rules over arbitrary bodies: parsing as the server call does, path
// lookups and every conversion of every value found. Only plat::Error may come out of a strict
// lookup or a conversion, and the strict lookup fails exactly where the plain one finds nothing.
//
// The rows of a list read as the parser meets them equal, row by row, the walk over the whole tree.
//
// Input: a path up to the first line feed, then the body.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/uFuncoes.h"
#include "base/error.h"
#include "platform/regional.h"
#include "fuzz_check.h"

namespace {

void convertAll(const rapidjson::Value& v)
{
    try { (void)JsonTexto(v); } catch (const plat::Error&) {}
    try { (void)JsonDouble(v); } catch (const plat::Error&) {}
    try { (void)JsonInteiro(v); } catch (const plat::Error&) {}
}

void lookUp(const rapidjson::Value* root, std::string_view path)
{
    const rapidjson::Value* found = ProcurarCaminho(root, path);
    try {
        const rapidjson::Value& strict = ProcurarCaminhoEstrito(root, path);
        check(&strict == found);
    } catch (const plat::Error&) {
        check(found == nullptr);
    }
    if (found)
        convertAll(*found);
}

// Every value of the tree, without recursion: the parser accepts any depth.
void convertTree(const rapidjson::Value& root)
{
    std::vector<const rapidjson::Value*> pending{&root};
    while (!pending.empty()) {
        const rapidjson::Value* v = pending.back();
        pending.pop_back();
        convertAll(*v);
        if (v->IsObject()) {
            for (const auto& m : v->GetObject())
                pending.push_back(&m.value);
        } else if (v->IsArray()) {
            for (const auto& e : v->GetArray())
                pending.push_back(&e);
        }
    }
}

// The same tree as RapidJSON's own parse with its plain number conversion: the same kinds,
// texts and whole numbers, doubles within a few units in the last place.
bool sameTree(const rapidjson::Value& a, const rapidjson::Value& b)
{
    std::vector<std::pair<const rapidjson::Value*, const rapidjson::Value*>> pending{{&a, &b}};
    while (!pending.empty()) {
        auto [x, y] = pending.back();
        pending.pop_back();
        if (x->GetType() != y->GetType() || x->IsInt() != y->IsInt() || x->IsInt64() != y->IsInt64() ||
            x->IsUint64() != y->IsUint64() || x->IsDouble() != y->IsDouble())
            return false;
        if (x->IsDouble()) {
            const double p = x->GetDouble(), q = y->GetDouble();
            if (std::fabs(p - q) > 1e-14 * std::fabs(p) && std::fabs(p - q) > 1e-300)
                return false;
        } else if (x->IsInt64() || x->IsUint64()) {
            if (x->IsInt64() ? x->GetInt64() != y->GetInt64() : x->GetUint64() != y->GetUint64())
                return false;
        } else if (x->IsString()) {
            if (std::string_view(x->GetString(), x->GetStringLength()) !=
                std::string_view(y->GetString(), y->GetStringLength()))
                return false;
        } else if (x->IsObject()) {
            if (x->MemberCount() != y->MemberCount())
                return false;
            for (auto i = x->MemberBegin(), j = y->MemberBegin(); i != x->MemberEnd(); ++i, ++j) {
                if (std::string_view(i->name.GetString(), i->name.GetStringLength()) !=
                    std::string_view(j->name.GetString(), j->name.GetStringLength()))
                    return false;
                pending.push_back({&i->value, &j->value});
            }
        } else if (x->IsArray()) {
            if (x->Size() != y->Size())
                return false;
            for (rapidjson::SizeType i = 0; i < x->Size(); ++i)
                pending.push_back({&(*x)[i], &(*y)[i]});
        }
    }
    return true;
}

// Whether the plain parse made a number too large for a double into an infinity: its fast path
// does so for some numbers just above the range, which the answer reader refuses like the rest.
bool hasInfinity(const rapidjson::Value& root)
{
    std::vector<const rapidjson::Value*> pending{&root};
    while (!pending.empty()) {
        const rapidjson::Value* v = pending.back();
        pending.pop_back();
        if (v->IsDouble() && std::isinf(v->GetDouble()))
            return true;
        if (v->IsObject())
            for (const auto& m : v->GetObject())
                pending.push_back(&m.value);
        else if (v->IsArray())
            for (const auto& e : v->GetArray())
                pending.push_back(&e);
    }
    return false;
}

void checkAgainstPlainParse(std::string_view body, bool parsed, const RespostaJson* answer)
{
    rapidjson::Document plain;
    plain.Parse<rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag>(body.data(), body.size());
    if (!answer) {
        // Failed, or a blank body, which RapidJSON calls an error.
        check(!parsed || plain.HasParseError());
        if (!parsed)
            check(plain.HasParseError() || hasInfinity(plain));
        return;
    }
    check(!plain.HasParseError());
    check(sameTree(*answer->raiz(), plain));
}

// What a walk from the root over the whole tree gives for row i of the list: its values, or the
// error's text.
std::pair<std::vector<std::string>, std::string> rowByWalk(const RespostaJson* whole, const FormaLista& shape,
                                                          std::size_t i)
{
    std::vector<std::string> values;
    try {
        for (std::string_view field : shape.campos)
            values.push_back(JsonTexto(ProcurarCaminhoEstrito(whole, "result[0].fields." + std::string(shape.lista) + "["
                                                                         + std::to_string(i) + "].fields."
                                                                         + std::string(field))));
    } catch (const plat::Error& e) {
        return {{}, e.what()};
    }
    return {values, {}};
}

// The rows of the list read as the parser meets them: the same verdict on the body, and for every
// place in the list and just past it, the values or the error of the walk over the whole tree.
void checkListReading(std::string_view body, bool parsed, const RespostaJson* whole)
{
    static const FormaLista shape{"FItems", {"CC_CODIGO", "CC_DESCRICAO"}};
    std::unique_ptr<RespostaJson> listed;
    check(AssumirCorpoLista(std::string(body), shape, listed) == parsed);
    check(!listed == !whole);
    LeitorLista reader(listed.get(), shape);
    const rapidjson::Value* all = ProcurarCaminho(whole, "result[0].fields.FItems");
    const std::size_t total = all && all->IsArray() ? all->Size() : 0;
    check(reader.total() == total);
    for (std::size_t i = 0; i <= total + 1 && i < 64; ++i) {
        const auto expected = rowByWalk(whole, shape, i);
        std::vector<std::string> values;
        std::string error;
        try {
            for (std::string_view v : reader.ler(i))
                values.emplace_back(v);
        } catch (const plat::Error& e) {
            error = e.what();
            values.clear();
        }
        check(values == expected.first && error == expected.second);
    }
}

const char* const kPaths[] = {
    "",
    ".",
    "result",
    "result[0]",
    "result[0].fields",
    "result[0].fields.FCount",
    "result[0].fields.FItems[2].fields.CC_CODIGO",
    "result[0].fields.Saldo",
    "..result..[0]",
    "result[",
    "result[]",
    "result[-1]",
    "result[4294967296]",
    "result[99999999999999999999]",
    "[0]",
    "[0][0]",
    "a.b.c",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t lf = input.find('\n');
    const std::string_view path = lf == std::string_view::npos ? std::string_view() : input.substr(0, lf);
    const std::string_view body = lf == std::string_view::npos ? input : input.substr(lf + 1);

    std::unique_ptr<RespostaJson> answer;
    const bool parsed = LerCorpoJson(body, answer);
    checkAgainstPlainParse(body, parsed, answer.get());
    checkListReading(body, parsed, answer.get());
    if (!parsed) {
        check(!answer);
        return 0;
    }

    // Nothing (an empty body) and the empty value find nothing on any path but the empty one.
    const RespostaJson empty;
    for (const RespostaJson* r : {static_cast<const RespostaJson*>(nullptr), &empty}) {
        check(ProcurarCaminho(r, "result") == nullptr);
        try {
            (void)ProcurarCaminhoEstrito(r, "result[0]");
            check(false);
        } catch (const plat::Error&) {
        }
    }
    if (!answer)
        return 0;
    check(!answer->vazia());

    const plat::regional::Symbols symbols[] = {{'.', ','}, {',', '.'}};
    for (const auto& s : symbols) {
        plat::regional::set(s);
        lookUp(answer->raiz(), path);
        for (const char* p : kPaths)
            lookUp(answer->raiz(), p);
        convertTree(*answer->raiz());
    }
    return 0;
}
