#pragma once
// The stock protocol, as the collector and the stock server speak it: the path of a method, the
// four methods, the JSON members of their answers and the project policy. The collector's data
// module, the bundled stock server, the tests' fake server and the benchmarks take the names from
// here; tests that check the bytes on the wire keep those bytes written out.
//
//   GET <base URL>/datasnap/rest/TSMColetorEstoque/<method>/<argument>/...
//   {"result":[<value>]}                  an answer
//   {"error":"<text>"}                    a refusal of the bundled server

#include <array>
#include <string>
#include <string_view>

namespace protocol {

// The path of every method: after the base URL's "/", then the method's name and its arguments.
inline constexpr std::string_view kRestPath = "datasnap/rest/";
inline constexpr std::string_view kClass = "TSMColetorEstoque";

// The methods, with their arguments in order.
inline constexpr const char* kBuscaProduto = "BuscaProduto";              // branch, code, stock cost centre
inline constexpr const char* kBuscarCentroCustos = "BuscarCentroCustos";  // branch
inline constexpr const char* kGetSaldo = "GetSaldo";                      // branch, code, OP, stock cost centre
inline constexpr const char* kGravaBaixa = "GravaBaixa";  // branch, quantity, code, destination, OP, "0", stock cost centre

// "TSMColetorEstoque/<method>": how the collector names a method to its server call.
inline std::string qualified(std::string_view method)
{
    std::string name;
    name.reserve(kClass.size() + 1 + method.size());
    name.append(kClass).append(1, '/').append(method);
    return name;
}

// "datasnap/rest/TSMColetorEstoque/": what a server finds before the method's name.
inline std::string methodPrefix()
{
    return std::string(kRestPath).append(kClass).append(1, '/');
}

// The JSON members of the answers. A record is {"type":"<type>","fields":{...}}.
namespace json {
inline constexpr const char* result = "result";
inline constexpr const char* error = "error";
inline constexpr const char* type = "type";
inline constexpr const char* fields = "fields";
// BuscaProduto: result[0] is a record of type "produto".
inline constexpr const char* produto = "produto";
inline constexpr const char* PRS_COD_MPSCC = "PRS_COD_MPSCC";    // code
inline constexpr const char* PRS_RESUMO = "PRS_RESUMO";          // description
inline constexpr const char* PRS_BARRA = "PRS_BARRA";            // barcode
inline constexpr const char* PRO_UND_CODIGO = "PRO_UND_CODIGO";  // unit
inline constexpr const char* AUX_SALDO = "AUX_SALDO";            // balance, a number
inline constexpr const char* PRO_POLITICA = "PRO_POLITICA";      // policy: "J" by project (per OP)
// BuscarCentroCustos: result[0] is a record of type "centros_custo" with the count and the list
// of records of type "centro_custo".
inline constexpr const char* centros_custo = "centros_custo";
inline constexpr const char* centro_custo = "centro_custo";
inline constexpr const char* FCount = "FCount";
inline constexpr const char* FItems = "FItems";
inline constexpr const char* CC_CODIGO = "CC_CODIGO";
inline constexpr const char* CC_DESCRICAO = "CC_DESCRICAO";
} // namespace json

// GetSaldo: result[0] is the balance, a number. GravaBaixa: result[0] is a text, this one when
// the write-off was recorded, else the reason it was not.
inline constexpr std::string_view kRecorded = "OK";

// Write-off identities. A server that honours them says so on every answer with this header
// (value "1"). Only to such a server does the collector send a write-off's identity, as the
// GravaBaixa request's Idempotency-Key header (a quoted structured-field string, as the IETF
// httpapi draft "The Idempotency-Key HTTP Header Field" has it), and its own name as "Coletor"
// (percent-encoded UTF-8). A repeat of an identity with the same arguments is answered as the
// first was and records nothing; with other arguments it is refused.
inline constexpr std::string_view kIdsHeader = "Idempotency-Key-Suportado";
inline constexpr std::string_view kIdempotencyKeyHeader = "Idempotency-Key";
inline constexpr std::string_view kCollectorHeader = "Coletor";

// The columns a write-off's line begins with in the CSV exports of both programs (the
// collector's journal and the server's log), named alike: the office pairs the two on id_baixa.
inline constexpr std::array<std::string_view, 9> kWriteOffCsvColumns = {
    "id_baixa", "data_hora_utc", "coletor", "filial", "produto", "quantidade", "destino", "op", "cc_estoque"};

// The project policy: a product whose PRO_POLITICA is "J" keeps its stock per OP (production
// order). Its write-off needs an OP and is checked against the OP's balance (GetSaldo).
inline constexpr const char* kPoliticaProjeto = "J";
inline bool isProjectPolicy(std::string_view policy)
{
    return policy == kPoliticaProjeto;
}

} // namespace protocol
