#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/uFuncoes.h"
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
