#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/uFuncoes_json.h"
#include "platform/regional.h"
#include "support/errors.h"
#include "support/regional_scope.h"

namespace reg = plat::regional;
using namespace testsupport;

namespace {

// Parsed as ChamarServidor parses an answer.
std::unique_ptr<RespostaJson> resposta(std::string_view json)
{
    std::unique_ptr<RespostaJson> r;
    EXPECT_TRUE(LerCorpoJson(json, r)) << json;
    return r ? std::move(r) : std::make_unique<RespostaJson>();
}

// A copying read of the same body: RapidJSON's own numbers, from a stream that skips a byte
// order mark. Bodies read with it hold only numbers that both read alike.
bool readCopying(const std::string& body, rapidjson::Document& d)
{
    rapidjson::MemoryStream ms(body.data(), body.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
    d.ParseStream<rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag>(is);
    return !d.HasParseError();
}

// The tree written out: every member in order, repeated names too.
std::string written(const rapidjson::Value& v)
{
    rapidjson::StringBuffer b;
    rapidjson::Writer<rapidjson::StringBuffer> w(b);
    v.Accept(w);
    return std::string(b.GetString(), b.GetSize());
}

// What a strict lookup gives: the value found, or the error's text.
struct Lookup {
    const rapidjson::Value* value = nullptr;
    std::string error;
    bool operator==(const Lookup&) const = default;
};

template <class F>
Lookup lookupOf(F&& f)
{
    try {
        return {&f(), {}};
    } catch (const plat::Error& e) {
        return {nullptr, e.what()};
    }
}

const char* const kAnswer = R"({
  "result": [{"fields": {"PRO_CODIGO": "P1", "AUX_SALDO": 10.5, "FCount": 2,
              "FItems": [{"fields": {"CC_CODIGO": "01"}}, {"fields": {"CC_CODIGO": "02"}}]}}],
  "empty": [], "s": "txt", "n": 5, "t": true, "z": null, "o": {},
  "dup": 1, "dup": 2, "Mixed": "M"
})";

} // namespace

TEST(JsonPath, LookupsAndStrictErrors)
{
    auto r = resposta(kAnswer);
    struct Case {
        const char* path;
        // JSON text of what is found, or nullopt for nothing together with the part the strict
        // lookup names.
        std::optional<std::string> found;
        const char* stopped;
    };
    const Case cases[] = {
        {"result[0].fields.PRO_CODIGO", "P1", nullptr},
        {"result[0].fields.FItems[1].fields.CC_CODIGO", "02", nullptr},
        {"result[0].fields.FItems[01].fields.CC_CODIGO", "02", nullptr},
        {"result[0]..fields...PRO_CODIGO", "P1", nullptr},  // several dots count as one
        {".s", "txt", nullptr},
        {"s", "txt", nullptr},
        {"Mixed", "M", nullptr},
        {"dup", "1", nullptr},  // the first of equal names
        // missing member: its name and the rest of the path
        {"Result[0]", std::nullopt, "Result[0]"},
        {"mixed", std::nullopt, "mixed"},
        {"result[0].fields.NADA.x[2]", std::nullopt, "NADA.x[2]"},
        {"result[0].fields.FItems[0].fields.cc_codigo", std::nullopt, "cc_codigo"},
        {"o.x", std::nullopt, "x"},
        // index out of range or not a number: that index step alone
        {"result[1].fields", std::nullopt, "[1]"},
        {"empty[0]", std::nullopt, "[0]"},
        {"result[-1]", std::nullopt, "[-1]"},
        {"result[]", std::nullopt, "[]"},
        {"result[a].x", std::nullopt, "[a]"},
        {"result[ 0]", std::nullopt, "[ 0]"},
        {"result[+0]", std::nullopt, "[+0]"},
        {"result[0x0]", std::nullopt, "[0x0]"},
        {"result[99999999999999999999999]", std::nullopt, "[99999999999999999999999]"},
        {"result[0", std::nullopt, "[0"},
        // a step on a scalar: the rest of the path from that step
        {"s.x", std::nullopt, ".x"},
        {"s[0]", std::nullopt, "[0]"},
        {"n.a.b", std::nullopt, ".a.b"},
        {"t.x", std::nullopt, ".x"},
        {"z.x", std::nullopt, ".x"},
        {"result[0].fields.PRO_CODIGO.y", std::nullopt, ".y"},
        {"s.", std::nullopt, "."},
        // arrays take only an index step
        {"result.fields", std::nullopt, ".fields"},
        {"result.[0]", std::nullopt, ".[0]"},
        // an index step on an object finds nothing
        {"result[0][0]", std::nullopt, "[0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const rapidjson::Value* v = ProcurarCaminho(r.get(), c.path);
        if (c.found) {
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(JsonTexto(*v), *c.found);
            EXPECT_EQ(&ProcurarCaminhoEstrito(r.get(), c.path), v);
        } else {
            EXPECT_EQ(v, nullptr);
            EXPECT_EQ(errorOf([&] { ProcurarCaminhoEstrito(r.get(), c.path); }), invalidPath(c.path, c.stopped));
        }
    }
}

TEST(JsonPath, PathEndsAtContainers)
{
    auto r = resposta(kAnswer);
    const rapidjson::Value* root = r->raiz();
    EXPECT_EQ(ProcurarCaminho(r.get(), ""), root);
    EXPECT_EQ(ProcurarCaminho(r.get(), "..."), root);  // only dots left on an object: the object
    const rapidjson::Value* fields = ProcurarCaminho(r.get(), "result[0].fields");
    ASSERT_NE(fields, nullptr);
    EXPECT_TRUE(fields->IsObject());
    EXPECT_EQ(ProcurarCaminho(r.get(), "result[0].fields."), fields);
    EXPECT_TRUE(ProcurarCaminho(r.get(), "result")->IsArray());
    EXPECT_TRUE(ProcurarCaminho(r.get(), "empty")->IsArray());
    // A lookup may start from a found value, too.
    EXPECT_EQ(JsonTexto(ProcurarCaminhoEstrito(fields, "FItems[0].fields.CC_CODIGO")), "01");
}

TEST(JsonPath, NothingAndTheEmptyValue)
{
    RespostaJson vazia;  // what a failed call returns
    const RespostaJson* nada = nullptr;  // what an empty body returns
    for (const char* path : {"result[0]", "", "x", "[0]"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ProcurarCaminho(&vazia, path), nullptr);
        EXPECT_EQ(ProcurarCaminho(nada, path), nullptr);
        EXPECT_EQ(ProcurarCaminho(static_cast<const rapidjson::Value*>(nullptr), path), nullptr);
        const std::string esperado = invalidPath(path, path);  // the whole path in both places
        EXPECT_EQ(errorOf([&] { ProcurarCaminhoEstrito(&vazia, path); }), esperado);
        EXPECT_EQ(errorOf([&] { ProcurarCaminhoEstrito(nada, path); }), esperado);
    }
}

TEST(JsonRead, NumberKindsAndText)
{
    auto r = resposta(R"([1, -2147483648, 2147483647, 2147483648, -2147483649, 9223372036854775807,
        18446744073709551615, 1.0, 2.5, 1e2, -0.5, 123456789.123456789, 1e-300, 0.0])");
    const char* texts[] = {
        "1", "-2147483648", "2147483647", "2147483648", "-2147483649", "9223372036854775807",
        "1.84467440737096E+019",  // beyond int64: a floating-point number
        "1.00000000000000E+000", "2.50000000000000E+000", "1.00000000000000E+002", "-5.00000000000000E-001",
        "1.23456789123457E+008", "1.00000000000000E-300", "0.00000000000000E+000",
    };
    const rapidjson::Value& a = *r->raiz();
    ASSERT_EQ(a.Size(), std::size(texts));
    for (rapidjson::SizeType i = 0; i < a.Size(); ++i)
        EXPECT_EQ(JsonTexto(a[i]), texts[i]) << i;
    EXPECT_TRUE(a[2].IsInt());
    EXPECT_TRUE(a[3].IsInt64() && !a[3].IsInt());
    EXPECT_TRUE(a[6].IsNumber() && !a[6].IsInt64());
}

TEST(JsonRead, StringsPassBytesUnchanged)
{
    // Escapes are decoded to UTF-8; bytes that are not UTF-8 pass as they are; the answer is the
    // first complete value and the rest of the text is not read.
    const std::string json = "{\"a\":\"\\u00e9\\n\\\"\",\"b\":\"caf\xe9 \xff\",\"c\":\"x\\u0000y\"} junk \xff{";
    auto r = resposta(json);
    EXPECT_EQ(JsonTexto(ProcurarCaminhoEstrito(r.get(), "a")), "\xc3\xa9\n\"");
    EXPECT_EQ(JsonTexto(ProcurarCaminhoEstrito(r.get(), "b")), "caf\xe9 \xff");
    EXPECT_EQ(JsonTexto(ProcurarCaminhoEstrito(r.get(), "c")), std::string("x\0y", 3));
    auto order = resposta(R"({"z":1,"a":2,"m":3})");
    std::string names;
    for (auto& m : order->raiz()->GetObject())
        names += m.name.GetString();
    EXPECT_EQ(names, "zam");
}

TEST(JsonConvert, ToText)
{
    auto r = resposta(R"({"t":true,"f":false,"s":"","z":null,"o":{"a":1},"a":[1]})");
    EXPECT_EQ(JsonTexto(ProcurarCaminhoEstrito(r.get(), "t")), "True");
    EXPECT_EQ(JsonTexto(ProcurarCaminhoEstrito(r.get(), "f")), "False");
    EXPECT_EQ(JsonTexto(ProcurarCaminhoEstrito(r.get(), "s")), "");
    EXPECT_EQ(errorOf([&] { JsonTexto(ProcurarCaminhoEstrito(r.get(), "z")); }), "Cannot convert data from Null value");
    EXPECT_EQ(errorOf([&] { JsonTexto(ProcurarCaminhoEstrito(r.get(), "o")); }), "Cannot convert data from object value");
    EXPECT_EQ(errorOf([&] { JsonTexto(ProcurarCaminhoEstrito(r.get(), "a")); }), "Cannot convert data from array value");
}

TEST(JsonConvert, ToDoubleUnderBothSeparators)
{
    auto r = resposta(R"({"comma":"12,5","point":"12.5","blanks":" 12,5 ","exp":"1E2","neg":"-0.25",
        "bad":"abc","empty":"","grouped":"1.234,5","i":7,"big":9007199254740993,"d":2.5,"t":true,"f":false,
        "z":null,"o":{},"a":[]})");
    auto num = [&](const char* p) { return JsonDouble(ProcurarCaminhoEstrito(r.get(), p)); };
    {
        ScopedRegionalSymbols br(',', '.');
        EXPECT_EQ(num("comma"), 12.5);
        EXPECT_EQ(num("point"), 12.5);  // the point is always tried first
        EXPECT_EQ(num("blanks"), 12.5);
        EXPECT_EQ(errorOf([&] { num("grouped"); }), "Invalid float value : 1.234,5");
    }
    {
        ScopedRegionalSymbols us('.', ',');
        EXPECT_EQ(errorOf([&] { num("comma"); }), "Invalid float value : 12,5");
        EXPECT_EQ(num("point"), 12.5);
        EXPECT_EQ(errorOf([&] { num("blanks"); }), "Invalid float value :  12,5 ");
        EXPECT_EQ(num("exp"), 100);
        EXPECT_EQ(num("neg"), -0.25);
        EXPECT_EQ(errorOf([&] { num("bad"); }), "Invalid float value : abc");
        EXPECT_EQ(errorOf([&] { num("empty"); }), "Invalid float value : ");
        EXPECT_EQ(num("i"), 7);
        EXPECT_EQ(num("big"), 9007199254740992.0);  // the nearest double
        EXPECT_EQ(num("d"), 2.5);
        EXPECT_EQ(num("t"), 1);
        EXPECT_EQ(num("f"), 0);
        EXPECT_EQ(errorOf([&] { num("z"); }), "Cannot convert data from Null value");
        EXPECT_EQ(errorOf([&] { num("o"); }), "Cannot convert data from object value");
        EXPECT_EQ(errorOf([&] { num("a"); }), "Cannot convert data from array value");
    }
}

TEST(JsonConvert, ToWholeNumber)
{
    struct Case {
        const char* json;
        std::optional<int32_t> value;  // nullopt: the error below
        const char* error;
    };
    const Case cases[] = {
        {"5", 5, nullptr},
        {"-2147483648", INT32_MIN, nullptr},
        {"2147483648", INT32_MIN, nullptr},           // large whole number: low 32 bits, signed
        {"4294967297", 1, nullptr},
        {"9223372036854775807", -1, nullptr},
        {"-4294967295", 1, nullptr},
        {"2.5", 2, nullptr},                          // a half to the even neighbour
        {"3.5", 4, nullptr},
        {"-2.5", -2, nullptr},
        {"-3.5", -4, nullptr},
        {"0.5", 0, nullptr},
        {"1.5", 2, nullptr},
        {"2.4999999", 2, nullptr},
        {"2.6", 3, nullptr},
        {"-0.6", -1, nullptr},
        {"1e10", 1410065408, nullptr},                // beyond 32 bits: low 32 bits like a large whole number
        {"-3e9", 1294967296, nullptr},
        {"18446744073709551615", 0, nullptr},         // 2^64 as a double
        {"1e300", 0, nullptr},
        {"true", 1, nullptr},
        {"false", 0, nullptr},
        {"\"42\"", 42, nullptr},
        {"\"-7\"", -7, nullptr},
        {"\"+7\"", 7, nullptr},
        {"\"2147483647\"", INT32_MAX, nullptr},
        {"\"2147483648\"", std::nullopt, "\"2147483648\" is an invalid integer"},
        {"\"12.5\"", std::nullopt, "\"12.5\" is an invalid integer"},
        {"\" 1\"", std::nullopt, "\" 1\" is an invalid integer"},
        {"\"\"", std::nullopt, "\"\" is an invalid integer"},
        {"\"1a\"", std::nullopt, "\"1a\" is an invalid integer"},
        {"\"-\"", std::nullopt, "\"-\" is an invalid integer"},
        {"\"+-1\"", std::nullopt, "\"+-1\" is an invalid integer"},
        {"null", std::nullopt, "Cannot convert data from Null value"},
        {"{}", std::nullopt, "Cannot convert data from object value"},
        {"[]", std::nullopt, "Cannot convert data from array value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = resposta(c.json);
        const rapidjson::Value& v = *r->raiz();
        if (c.value)
            EXPECT_EQ(JsonInteiro(v), *c.value);
        else
            EXPECT_EQ(errorOf([&] { JsonInteiro(v); }), c.error);
    }
}

// Going on from a value found once gives what the walk from the root gives, error text included,
// wherever the walk stops: before the list, in it, or in a row.
TEST(JsonPath, StrictLookupFromAFoundValueEqualsTheWalkFromTheRoot)
{
    const char* const respostas[] = {
        R"({"result":[{"fields":{"FCount":2,"FItems":[{"fields":{"CC_CODIGO":"20","CC_DESCRICAO":"A"}},)"
        R"({"fields":{"CC_CODIGO":{"x":1},"CC_DESCRICAO":null}}]}}]})",
        R"({"result":[{"fields":{"FItems":{"0":{"fields":{}}}}}]})",   // an object where a list belongs
        R"({"result":[{"fields":{"FItems":"20"}}]})",                  // a string
        R"({"result":[{"fields":{"FItems":[]}}]})",                    // an empty list
        R"({"result":[{"fields":{"FItems":[[1,2],3,"x",null,true]}}]})",
    };
    const std::string lista = "result[0].fields.FItems";
    const char* const restos[] = {
        "[0].fields.CC_CODIGO", "[1].fields.CC_CODIGO", "[1].fields.CC_DESCRICAO", "[1].fields.CC_CODIGO.x",
        "[1].fields.CC_CODIGO..x", "[1].fields.CC_CODIGO.y.z", "[1].fields.CC_CODIGO[0]", "[2].fields.CC_CODIGO",
        "[x].fields", "[].fields", "[-1]", "[0", "[0][1]", "[0][5]", "[1].a", "[2].a", "[3][0]", "[4].b",
        "[0].fields..", "[0].fields.", "[0]", ".fields", ".0", "..", "",
    };
    for (const char* json : respostas) {
        const auto r = resposta(json);
        const rapidjson::Value* itens = ProcurarCaminho(r.get(), lista);
        ASSERT_NE(itens, nullptr) << json;
        for (const char* resto : restos) {
            const std::string caminho = lista + resto;
            SCOPED_TRACE(std::string(json) + "  " + caminho);
            const Lookup daRaiz = lookupOf([&]() -> decltype(auto) { return ProcurarCaminhoEstrito(r.get(), caminho); });
            const Lookup daLista =
                lookupOf([&]() -> decltype(auto) { return ProcurarCaminhoEstrito(*itens, caminho, lista.size()); });
            EXPECT_EQ(daLista.value, daRaiz.value);
            EXPECT_EQ(daLista.error, daRaiz.error);
        }
    }
}

// A body read in place gives the tree and the verdict of a copying read, and so does the copying
// entry point.
TEST(JsonRead, InPlaceReadGivesTheTreeAndVerdictOfACopyingRead)
{
    using namespace std::string_literals;
    const std::string corpos[] = {
        R"({"result":[{"fields":{"CC_CODIGO":"000001","CC_DESCRICAO":"Manuten\u00e7\u00e3o \"A\"\\B\/C\n"}}]})",
        R"(["a\u0000b", "\ud83d\ude00", "", {"":{"k":[1,-2,3.5,true,false,null]}}] rest)",
        R"("x")", "7", "[1,2]]", " \t\r\n{\"a\":1}  ",
        "\xEF\xBB\xBF{\"bom\":1}", "\xEF{\"a\":1}", "\xEF\xBB[2]", "\xEF\xBB\xBF", "\xEF",
        "\xBB" "3", "\xBF[1]", "\xEF\xBF{}", "\xBB\xBF\xEF[]", "\xBF\xBB[]",  // each mark byte on its own
        "[\"caf\xC3\xA9\", \"\xFF\xFE\"]",          // bytes pass unchanged, valid or not
        "{\"a\":\"b\"}\0garbage"s, "[1,\0 2]"s, "\"ab\0c\""s,  // a zero byte inside stops reading
        R"({"a":"\x"})", R"({"a":"\u12"})", R"({"a":"\ud800"})", R"({"a":)", R"([1,])", "{\"a\":\"b",
        R"({"a":1,"a":2})", "nul", "tru", "-", "01",
    };
    for (const std::string& corpo : corpos) {
        SCOPED_TRACE(corpo);
        rapidjson::Document esperado;
        const bool ok = readCopying(corpo, esperado);
        std::unique_ptr<RespostaJson> r;
        std::string dado = corpo;
        ASSERT_EQ(AssumirCorpoJson(std::move(dado), r), ok);
        if (!ok) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        // The answer moves on as a pointer; the tree keeps reading the bytes it was built over.
        std::unique_ptr<RespostaJson> movida = std::move(r);
        EXPECT_EQ(written(*movida->raiz()), written(esperado));
        std::unique_ptr<RespostaJson> copia;
        ASSERT_TRUE(LerCorpoJson(corpo, copia));
        EXPECT_EQ(written(*copia->raiz()), written(esperado));
    }
    // A short body (held inside the string itself) outlives the string it came from.
    std::unique_ptr<RespostaJson> r;
    {
        std::string curto = R"(["ab"])";
        ASSERT_TRUE(AssumirCorpoJson(std::move(curto), r));
        curto.assign("XXXXXX");
    }
    EXPECT_EQ(JsonTexto((*r->raiz())[0]), "ab");
}

// Numbers of many digits read exactly (none comes out as a tiny negative number), each of the
// kind its text gives.
TEST(JsonRead, NumbersOfManyDigitsReadExactly)
{
    std::unique_ptr<RespostaJson> r;
    ASSERT_TRUE(LerCorpoJson("[0.18446744073709551615709551615, 18446744073709551615709551615, "
                             "123456789.123456789, 2.5000000000000001, 1e-400, -1e-400, -0, "
                             "2147483647, -2147483649, 18446744073709551615, -9223372036854775809, "
                             "1.7976931348623157e308] rest",
                             r));
    ASSERT_TRUE(r && r->raiz()->IsArray());
    const rapidjson::Value& a = *r->raiz();
    EXPECT_EQ(a[0].GetDouble(), 0.18446744073709551615709551615);
    EXPECT_EQ(a[1].GetDouble(), 18446744073709551615709551615.0);
    EXPECT_EQ(a[2].GetDouble(), 123456789.123456789);
    EXPECT_EQ(a[3].GetDouble(), 2.5);
    EXPECT_EQ(JsonInteiro(a[3]), 2);  // a half, to the even neighbour
    EXPECT_TRUE(a[4].IsDouble());
    EXPECT_EQ(a[4].GetDouble(), 0.0);
    EXPECT_TRUE(std::signbit(a[5].GetDouble()));
    EXPECT_TRUE(a[6].IsInt());
    EXPECT_EQ(a[6].GetInt(), 0);
    EXPECT_TRUE(a[7].IsInt());
    EXPECT_TRUE(a[8].IsInt64() && !a[8].IsInt());
    EXPECT_TRUE(a[9].IsUint64() && !a[9].IsInt64());
    EXPECT_TRUE(a[10].IsDouble());
    EXPECT_EQ(a[11].GetDouble(), 1.7976931348623157e308);

    // A number beyond the range of a double makes the body unreadable.
    for (const char* body : {"1e400", "[-1.8e308]", "{\"a\":123456789012345678901234567890e300}"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(LerCorpoJson(body, r));
        EXPECT_EQ(r, nullptr);
    }
}

// The rows of a list answer read as the parser meets them give, place by place, the values and
// error texts of a walk from the root over the whole tree, whatever the rows look like; plainly
// shaped rows are kept out of the tree, and a body the whole tree refuses is refused too.
TEST(JsonRead, ListRowsReadAsTheyComeEqualTheWalkOverTheWholeTree)
{
    const FormaLista forma{"FItems", {"CC_CODIGO", "CC_DESCRICAO"}};
    const std::string plana = R"({"fields":{"CC_CODIGO":"1","CC_DESCRICAO":"A"}})";
    struct Caso {
        std::string json;
        int naArvore;  // rows the tree holds; -1: the list is not met, all of it is in the tree
    };
    const Caso casos[] = {
        {R"({"result":[{"fields":{"FCount":2,"FItems":[)" + plana + "," + plana + "]}}]}", 0},
        {R"({"result":[{"fields":{"FItems":[{"type":"x","fields":{"CC_DESCRICAO":"Manuten\u00e7\u00e3o \"A\"",)"
         R"("x":{"CC_CODIGO":"no"},"CC_CODIGO":"\u0000z"},"fields":true}]}}]})",
         0},
        // not plainly shaped: numbers anywhere, a field's first value no text, "fields" no object
        // or missing, a field missing, rows that are no object
        {R"({"result":[{"fields":{"FItems":[)" + plana + R"(,{"n":1,"fields":{"CC_CODIGO":"1","CC_DESCRICAO":"A"}},)"
         R"({"fields":{"CC_CODIGO":2,"CC_DESCRICAO":"A"}},{"fields":{"CC_CODIGO":null,"CC_DESCRICAO":"A"}},)"
         R"({"fields":{"CC_CODIGO":true,"CC_DESCRICAO":"A"}},{"fields":{"CC_CODIGO":["1"],"CC_DESCRICAO":"A"}},)"
         R"({"fields":{"CC_CODIGO":{},"CC_DESCRICAO":"A"}},{"fields":"x"},{"fields":[1]},{"fields":null},)"
         R"({"fields":{"CC_CODIGO":"1"}},{"Fields":{"CC_CODIGO":"1","CC_DESCRICAO":"A"}},)"
         R"({"fields":{"CC_CODIGO":"1","CC_DESCRICAO":"A","CC_CODIGO":5}},)"
         R"(7,"s",null,[],[)" + plana + "]," + plana + "]}}]}",
         17},
        // the first of repeated names decides, as the lookup finds it
        {R"({"result":[{"fields":{"FItems":[{"fields":{"CC_CODIGO":"1","CC_CODIGO":"2","CC_DESCRICAO":"A"},)"
         R"("fields":{"CC_CODIGO":"3","CC_DESCRICAO":"B"}},{"fields":"x","fields":{"CC_CODIGO":"1","CC_DESCRICAO":"A"}}]}}]})",
         1},
        {R"({"result":[{"fields":{"FItems":[)" + plana + R"(]}}],"result":[{"fields":{"FItems":[7]}}]})", 0},
        {R"({"result":[{"fields":{"FItems":[7]}}],"result":[{"fields":{"FItems":[)" + plana + "]}}]}", 1},
        {R"({"result":[{"fields":{"FItems":[7],"FItems":[)" + plana + "]}}]}", 1},
        {R"({"result":[{"fields":{"FItems":[7]},"fields":{"FItems":[)" + plana + "]}}]}", 1},
        // the list only where the lookup finds it
        {R"({"result":[{"fields":{"FItems":{"0":)" + plana + "}}}]}", -1},
        {R"({"result":[7,{"fields":{"FItems":[)" + plana + "]}}]}", -1},
        {R"({"result":[{"field$s":{}},{"fields":{"FItems":[)" + plana + "]}}]}", -1},
        {R"({"result":{"fields":{"FItems":[)" + plana + "]}}}", -1},
        {R"({"x":{"result":[{"fields":{"FItems":[)" + plana + "]}}]}}", -1},
        {R"([{"result":[{"fields":{"FItems":[)" + plana + "]}}]}]", -1},
        {R"({"result":[{"fields":{"FItems":[]}}]})", 0},
        {R"({"result":[{"fields":{"items":[)" + plana + "]}}]}", -1},
        {R"("x")", -1},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.json);
        std::unique_ptr<RespostaJson> inteira;
        ASSERT_TRUE(LerCorpoJson(c.json, inteira));
        std::unique_ptr<RespostaJson> lida;
        ASSERT_TRUE(AssumirCorpoLista(std::string(c.json), forma, lida));
        ASSERT_NE(lida, nullptr);
        const rapidjson::Value* itens = ProcurarCaminho(lida.get(), "result[0].fields.FItems");
        if (c.naArvore < 0) {
            EXPECT_EQ(lida->linhas(), nullptr);
        } else {
            ASSERT_NE(lida->linhas(), nullptr);
            ASSERT_TRUE(itens && itens->IsArray());
            EXPECT_EQ(int(itens->Size()), c.naArvore);
        }
        LeitorLista leitor(lida.get(), forma);
        const rapidjson::Value* todos = ProcurarCaminho(inteira.get(), "result[0].fields.FItems");
        const std::size_t total = todos && todos->IsArray() ? todos->Size() : 0;
        EXPECT_EQ(leitor.total(), total);
        for (std::size_t i = 0; i <= total + 1; ++i) {
            std::vector<std::string> esperado;
            std::string erroEsperado;
            try {
                for (std::string_view campo : forma.campos)
                    esperado.push_back(JsonTexto(ProcurarCaminhoEstrito(
                        inteira.get(), "result[0].fields.FItems[" + std::to_string(i) + "].fields." + std::string(campo))));
            } catch (const plat::Error& e) {
                erroEsperado = e.what();
                esperado.clear();
            }
            std::vector<std::string> valores;
            std::string erro;
            try {
                for (std::string_view v : leitor.ler(i))
                    valores.emplace_back(v);
            } catch (const plat::Error& e) {
                erro = e.what();
            }
            EXPECT_EQ(valores, esperado) << "row " << i;
            EXPECT_EQ(erro, erroEsperado) << "row " << i;
        }
    }
    // Read from no answer and from the empty value: the walk's errors.
    const RespostaJson vazia;
    for (const RespostaJson* nada : {static_cast<const RespostaJson*>(nullptr), &vazia}) {
        LeitorLista leitor(nada, forma);
        EXPECT_EQ(leitor.total(), 0u);
        const std::string caminho = "result[0].fields.FItems[0].fields.CC_CODIGO";
        EXPECT_EQ(errorOf([&] { leitor.ler(0); }),
                  "Path \"" + caminho + "\" invalid: element \"" + caminho + "\" not found.");
    }
    // A number the whole tree refuses fails the body, in a plainly shaped row too.
    std::unique_ptr<RespostaJson> r;
    EXPECT_FALSE(AssumirCorpoLista(R"({"result":[{"fields":{"FItems":[{"fields":{"CC_CODIGO":"1","CC_DESCRICAO":"A"},"n":1e999}]}}]})",
                                   forma, r));
    EXPECT_FALSE(AssumirCorpoLista(R"({"result":[{"fields":{"FItems":[{"fields":{"CC_CODIGO":"1","CC_DESCRICAO":"A"}})",
                                   forma, r));
    EXPECT_TRUE(AssumirCorpoLista("  ", forma, r));
    EXPECT_EQ(r, nullptr);
}
