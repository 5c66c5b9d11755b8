#include "api/rest_api.h"

#include "net/http_request.h"
#include "base/json_text.h"
#include "store/quantity.h"
#include "store/stock_store.h"

#include "base/ascii.h"
#include "base/percent.h"
#include "base/utf8.h"
#include "base/stock_protocol.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace stock {

namespace {

namespace pj = protocol::json;

const std::string kMethodPrefix = protocol::methodPrefix();

using jsontext::member;

// {"type":"<type>","fields":{ ... the record's members
std::string recordStart(const char* type)
{
    return "{" + member(pj::type) + jsontext::quoted(type) + "," + member(pj::fields) + "{";
}

Reply errorReply(int status, std::string_view message)
{
    return {status, "{" + member(pj::error) + jsontext::quoted(message) + "}", {}};
}

Reply resultReply(const std::string& element)
{
    return {200, "{" + member(pj::result) + "[" + element + "]}", {}};
}

// Text taken from the request and echoed in an error: printable ASCII only, kept short.
std::string echo(std::string_view text)
{
    std::string out;
    for (const char ch : text.substr(0, 60))
        out += (ch >= 0x20 && ch < 0x7f) ? ch : '?';
    if (text.size() > 60)
        out += "...";
    return out;
}

// The branch travels as a signed 32-bit whole number in plain decimal.
std::optional<std::int32_t> parseBranch(const std::string& text)
{
    std::int32_t value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

// The whole answer to a product lookup, {"result":[<record>]}, written into one string.
Reply productReply(std::string_view code, std::string_view description, std::string_view barcode,
                   std::string_view unit, Milli balance, std::string_view policy)
{
    Reply r;
    std::string& out = r.body;
    out.reserve(160 + code.size() + description.size() + barcode.size() + unit.size() + policy.size());
    auto name = [&out](std::string_view member) {
        jsontext::appendQuoted(out, member);
        out += ':';
    };
    auto text = [&](const char* member, std::string_view value) {
        name(member);
        jsontext::appendQuoted(out, value);
    };
    out += '{';
    name(pj::result);
    out += "[{";
    text(pj::type, pj::produto);
    out += ',';
    name(pj::fields);
    out += '{';
    text(pj::PRS_COD_MPSCC, code);
    out += ',';
    text(pj::PRS_RESUMO, description);
    out += ',';
    text(pj::PRS_BARRA, barcode);
    out += ',';
    text(pj::PRO_UND_CODIGO, unit);
    out += ',';
    name(pj::AUX_SALDO);
    out += formatQuantity(balance);
    out += ',';
    text(pj::PRO_POLITICA, policy);
    out += "}}]}";
    return r;
}

// The method's arguments, decoded, in the path's order.
using Args = std::span<const std::string>;

// What a method gets beside its arguments: the write-off's identity and the collector's name.
struct Extras {
    std::string key;
    std::string collector;
};

// An sf-string (RFC 8941): printable ASCII in quotes, with \" and \\ the only escapes.
std::optional<std::string> structuredString(std::string_view value)
{
    value = plat::trimBlanks(value);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
        return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        char c = value[i];
        if (c == '\\') {
            if (i + 2 >= value.size() || (value[i + 1] != '"' && value[i + 1] != '\\'))
                return std::nullopt;
            c = value[++i];
        } else if (c == '"' || c < 0x20 || c > 0x7e) {
            return std::nullopt;
        }
        out += c;
    }
    return out;
}

// The longest identity kept; a UUID takes 36.
constexpr std::size_t kMaxKeyLength = 255;

// An identity as collectors make them (a UUID) and other clients may: letters, digits and
// "-_.:", a letter or a digit first. Nothing a spreadsheet computes or a CSV line quotes.
bool keyShaped(std::string_view key)
{
    const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (key.empty() || key.size() > kMaxKeyLength || !alnum(key.front()))
        return false;
    return std::all_of(key.begin(), key.end(), [&](char c) { return alnum(c) || c == '-' || c == '_' || c == '.' || c == ':'; });
}
// The longest collector name kept, in bytes.
constexpr std::size_t kMaxCollectorBytes = 100;

// The collector's name as it sent it, percent-encoded; a name that is not plain UTF-8 text, or
// too long, is not kept.
std::string collectorName(std::optional<std::string_view> header)
{
    if (!header)
        return {};
    const auto decoded = plat::percentDecode(plat::trimBlanks(*header));
    if (!decoded || decoded->size() > kMaxCollectorBytes)
        return {};
    if (plat::checkUtf8Text(*decoded, /*c1Allowed=*/true) != plat::Utf8Text::Valid)
        return {};
    return *decoded;
}

// What a method that completes later calls with its answer: the reply, built where what the
// store threw is answered as the plain method's would be.
using Answer = std::function<void(const std::function<Reply()>& reply)>;

Reply productAnswer(const std::optional<ProductBalance>& found)
{
    if (!found) {
        // A readable record instead of a failure: the collector shows the reason, and the
        // empty code keeps it from writing anything off.
        return productReply("", "Produto não encontrado", "", "", 0, "");
    }
    const Product& p = found->product;
    return productReply(p.code, p.description, p.barcode, p.unit, found->balance, p.policy);
}

Reply buscaProduto(StockStore& store, std::int32_t branch, const Args& a, const Extras&)
{
    return productAnswer(store.lookup(branch, a[2], a[1]));
}

void buscaProdutoLater(StockStore& store, EventLoop& loop, std::int32_t branch, const Args& a, const Answer& answer)
{
    store.lookupLater(loop, branch, a[2], a[1], [answer](ReadResult<std::optional<ProductBalance>> r) {
        answer([&] { return productAnswer(std::move(r).get()); });
    });
}

Reply centresAnswer(const std::vector<CostCentre>& centres)
{
    std::string items;
    for (const auto& c : centres) {
        if (!items.empty())
            items += ',';
        items += recordStart(pj::centro_custo) + member(pj::CC_CODIGO) + jsontext::quoted(c.code)
                 + "," + member(pj::CC_DESCRICAO) + jsontext::quoted(c.description) + "}}";
    }
    return resultReply(recordStart(pj::centros_custo) + member(pj::FCount) + std::to_string(centres.size())
                       + "," + member(pj::FItems) + "[" + items + "]}}");
}

Reply buscarCentroCustos(StockStore& store, std::int32_t branch, const Args&, const Extras&)
{
    return centresAnswer(store.costCentres(branch));
}

void buscarCentroCustosLater(StockStore& store, EventLoop& loop, std::int32_t branch, const Args&, const Answer& answer)
{
    store.costCentresLater(loop, branch, [answer](ReadResult<std::vector<CostCentre>> r) {
        answer([&] { return centresAnswer(std::move(r).get()); });
    });
}

Reply getSaldo(StockStore& store, std::int32_t branch, const Args& a, const Extras&)
{
    return resultReply(formatQuantity(store.balanceFor(branch, a[1], a[2], a[3])));
}

void getSaldoLater(StockStore& store, EventLoop& loop, std::int32_t branch, const Args& a, const Answer& answer)
{
    store.balanceForLater(loop, branch, a[1], a[2], a[3], [answer](ReadResult<Milli> r) {
        answer([&] { return resultReply(formatQuantity(std::move(r).get())); });
    });
}

Reply gravaBaixa(StockStore& store, std::int32_t branch, const Args& a, const Extras& extras)
{
    // a[5] is always "0" from the collectors and carries nothing here.
    WriteOff w;
    w.branch = branch;
    w.quantityText = a[1];
    w.product = a[2];
    w.destination = a[3];
    w.op = a[4];
    w.stockCostCentre = a[6];
    w.key = extras.key;
    w.collector = extras.collector;
    const WriteOffOutcome outcome = store.recordWriteOff(w);
    Reply r = resultReply(jsontext::quoted(outcome.answer));
    if (outcome.repeated)
        r.logNote = "repetição de " + w.key + ": nada gravado";
    return r;
}

struct Method {
    std::string_view name;
    size_t argCount;
    Reply (*run)(StockStore&, std::int32_t branch, const Args&, const Extras&);
    // The same, completing later (a read); none for a write-off, which has a lane of its own.
    void (*later)(StockStore&, EventLoop&, std::int32_t branch, const Args&, const Answer&);
};

constexpr Method kMethods[] = {
    {protocol::kBuscaProduto, 3, buscaProduto, buscaProdutoLater},
    {protocol::kBuscarCentroCustos, 1, buscarCentroCustos, buscarCentroCustosLater},
    {protocol::kGetSaldo, 4, getSaldo, getSaldoLater},
    {protocol::kGravaBaixa, 7, gravaBaixa, nullptr},
};

// The path's segments before the method's name: the class's, as the collectors send them.
const std::vector<std::string> kClassPath = [] {
    std::vector<std::string> segments;
    const std::string prefix = protocol::methodPrefix();
    for (std::size_t at = 0; at < prefix.size();) {
        const std::size_t slash = std::min(prefix.find('/', at), prefix.size());
        if (slash > at)
            segments.push_back(prefix.substr(at, slash - at));
        at = slash + 1;
    }
    return segments;
}();

// The first segment past the empty ones in front: a base URL saved with a trailing "/" sends
// "//datasnap/...", taken as meant.
std::size_t firstNamed(const std::vector<std::string>& path)
{
    std::size_t i = 0;
    while (i < path.size() && path[i].empty())
        ++i;
    return i;
}

// Where the method's name is in the path, or npos when the path names none.
std::size_t methodAt(const std::vector<std::string>& path)
{
    std::size_t i = firstNamed(path);
    for (const std::string& segment : kClassPath) {
        if (i >= path.size() || path[i] != segment)
            return std::string::npos;
        ++i;
    }
    return i < path.size() ? i : std::string::npos;
}

} // namespace

Reply busyReply()
{
    Reply r = errorReply(503, "Servidor ocupado: o banco de dados está em uso por outro processo; "
                              "nada foi gravado, tente de novo");
    r.retryAfterSeconds = 1;
    return r;
}

Reply unavailableReply(const StoreUnavailable& e)
{
    Reply r;
    switch (e.reason()) {
    case StoreUnavailable::Reason::Busy:
        r = busyReply();
        break;
    case StoreUnavailable::Reason::Waited:
    case StoreUnavailable::Reason::NoConnection:
        r = busyReply();
        r.thisRequestOnly = true;
        break;
    case StoreUnavailable::Reason::Pending:
        r = errorReply(503, "Servidor ocupado: uma baixa com o mesmo identificador ainda está sendo gravada; "
                            "ela pode ter sido gravada, tente de novo em instantes");
        r.retryAfterSeconds = 1;
        r.thisRequestOnly = true;
        break;
    case StoreUnavailable::Reason::ReadOnly:
        r = errorReply(503, "Banco de dados só para leitura no momento: nada foi gravado, tente de novo mais tarde");
        r.retryAfterSeconds = 5;
        break;
    case StoreUnavailable::Reason::Unconfirmed:
        r = errorReply(503, "A conexão com o banco de dados caiu ao gravar: a baixa pode ter sido gravada; "
                            "confira o saldo antes de repetir");
        break;
    case StoreUnavailable::Reason::DiskFull:
        // Refused whole; passes when space comes back.
        r = errorReply(503, "Disco do servidor cheio: nada foi gravado; avise o suporte");
        r.logNote = std::string("disco cheio: ") + e.what();
        return r;
    default:
        r = errorReply(503, "Banco de dados indisponível: nada foi gravado, tente de novo em instantes");
        r.retryAfterSeconds = 2;
        break;
    }
    r.logNote = e.what();
    return r;
}

namespace {

// The database's state as /saude names it beside the text when it answers 503.
const char* healthState(StoreUnavailable::Reason reason)
{
    switch (reason) {
    case StoreUnavailable::Reason::Busy:
    case StoreUnavailable::Reason::Waited:
    case StoreUnavailable::Reason::NoConnection:
    case StoreUnavailable::Reason::Pending: return "ocupado";
    case StoreUnavailable::Reason::Lost:
    case StoreUnavailable::Reason::LostAtCommit: return "perdido";
    case StoreUnavailable::Reason::Unreachable:
    case StoreUnavailable::Reason::Unconfirmed: return "fora de alcance";
    case StoreUnavailable::Reason::ReadOnly: return "só leitura";
    case StoreUnavailable::Reason::DiskFull: return "disco cheio";
    }
    return "erro";
}

Reply lostReply(const StoreUnavailable& e)
{
    Reply r = e.reason() == StoreUnavailable::Reason::Lost
                  ? errorReply(503, "Banco de dados indisponível: o arquivo do servidor foi apagado ou "
                                    "substituído; nada foi gravado, avise o suporte")
                  : errorReply(503, "Banco de dados indisponível: o arquivo do servidor foi apagado ou "
                                    "substituído durante a gravação; a baixa pode ter sido gravada, "
                                    "avise o suporte antes de repeti-la");
    // The story of the loss goes to the log once, with the first request that found it.
    if (e.firstReport())
        r.logNote = e.what();
    return r;
}

// {"banco":"<state>","error":"<text>"}: the error's answer with the state in front.
Reply withState(Reply r, std::string_view state)
{
    r.body = "{" + member("banco") + jsontext::quoted(state) + "," + r.body.substr(1);
    return r;
}

} // namespace

namespace {

// /saude's answer to the check: 200 when it passed, else what it threw.
Reply healthAnswer(const std::function<void()>& check)
{
    try {
        check();
        return {200, "{\"banco\":\"ok\"}", {}};
    } catch (const StoreUnavailable& e) {
        Reply r;
        switch (e.reason()) {
        case StoreUnavailable::Reason::Busy: r = busyReply(); break;
        case StoreUnavailable::Reason::Lost:
        case StoreUnavailable::Reason::LostAtCommit: r = lostReply(e); break;
        default: r = unavailableReply(e); break;
        }
        if (r.logNote.empty())
            r.logNote = e.what();
        return withState(std::move(r), healthState(e.reason()));
    } catch (const std::exception& e) {
        Reply r = errorReply(503, "Banco de dados com erro");
        r.logNote = e.what();
        return withState(std::move(r), "erro");
    }
}

// A method's reply, or the answer to what the store threw on the way.
Reply answered(const std::function<Reply()>& reply)
{
    try {
        // Each read is one statement, which sees one state of the database by itself.
        return reply();
    } catch (const StoreUnavailable& e) {
        // A write-off that found the database locked by another program: that program, nothing
        // to log.
        if (e.reason() == StoreUnavailable::Reason::Busy)
            return busyReply();
        if (e.reason() != StoreUnavailable::Reason::Lost && e.reason() != StoreUnavailable::Reason::LostAtCommit)
            return unavailableReply(e);
        return lostReply(e);
    } catch (const std::exception& e) {
        Reply r = errorReply(500, "Erro interno do servidor");
        r.logNote = e.what();
        return r;
    }
}

// A request taken apart: its answer already (a fault in it), or the health check, or the method
// to run with its arguments.
struct Call {
    std::optional<Reply> reply;
    bool health = false;
    const Method* method = nullptr;
    std::int32_t branch = 0;
    Args args;
    Extras extras;
};

Call decode(std::string_view method, const RestApi::Path& path, const RestApi::Headers& headers)
{
    Call call;
    if (method != "GET") {
        call.reply = errorReply(405, "Método HTTP não suportado: use GET");
        return call;
    }
    if (!path) {
        call.reply = errorReply(400, "Codificação percentual inválida no caminho");
        return call;
    }
    const std::size_t named = firstNamed(*path);
    if (named + 1 == path->size() && (*path)[named] == kHealthPath) {
        call.health = true;
        return call;
    }
    const std::size_t at = methodAt(*path);
    if (at == std::string::npos) {
        call.reply = errorReply(404, "Caminho desconhecido: use /" + kMethodPrefix + "<método>");
        return call;
    }

    const std::string& name = (*path)[at];
    const Method* m = nullptr;
    for (const auto& candidate : kMethods)
        if (candidate.name == name)
            m = &candidate;
    if (!m) {
        call.reply = errorReply(404, "Método desconhecido: " + echo(name));
        return call;
    }
    const Args decoded(path->begin() + static_cast<std::ptrdiff_t>(at) + 1, path->end());
    if (decoded.size() != m->argCount) {
        call.reply = errorReply(400, "O método " + std::string(m->name) + " espera " + std::to_string(m->argCount)
                                         + " argumento(s), recebeu " + std::to_string(decoded.size()));
        return call;
    }
    const auto branch = parseBranch(decoded[0]);
    if (!branch) {
        call.reply = errorReply(400, "Filial inválida: \"" + echo(decoded[0]) + "\"");
        return call;
    }

    if (m->name == protocol::kGravaBaixa && headers.idempotencyKey) {
        const auto key = structuredString(*headers.idempotencyKey);
        if (!key || !keyShaped(*key)) {
            call.reply = errorReply(400, "Idempotency-Key inválido: use um texto entre aspas de 1 a "
                                             + std::to_string(kMaxKeyLength)
                                             + " letras, algarismos, \"-\", \"_\", \".\" ou \":\", começando por letra ou algarismo");
            return call;
        }
        call.extras.key = *key;
        call.extras.collector = collectorName(headers.collector);
    }
    call.method = m;
    call.branch = *branch;
    call.args = decoded;
    return call;
}

RestApi::Headers headersOf(const RequestHead& head)
{
    return {head.field(protocol::kIdempotencyKeyHeader), head.field(protocol::kCollectorHeader)};
}

} // namespace

Reply RestApi::health()
{
    return healthAnswer([this] { store_.checkHealth(); });
}

Reply RestApi::handle(const RequestHead& head)
{
    return handle(head.method, head.path, headersOf(head));
}

void RestApi::handleLater(const RequestHead& head, EventLoop& loop, std::function<void(Reply)> done)
{
    Call call = decode(head.method, head.path, headersOf(head));
    if (call.reply) {
        done(std::move(*call.reply));
        return;
    }
    if (call.health) {
        store_.checkHealthLater(loop, [done](ReadResult<bool> r) {
            done(healthAnswer([&] { std::move(r).get(); }));
        });
        return;
    }
    if (!call.method->later) {
        done(answered([&] { return call.method->run(store_, call.branch, call.args, call.extras); }));
        return;
    }
    try {
        call.method->later(store_, loop, call.branch, call.args,
                           [done](const std::function<Reply()>& reply) { done(answered(reply)); });
    } catch (const std::exception&) {
        // Nothing was started (the request could not even be put together).
        done(answered([&]() -> Reply { throw; }));
    }
}

std::vector<std::string> RestApi::headFields()
{
    return {std::string(protocol::kIdempotencyKeyHeader), std::string(protocol::kCollectorHeader)};
}

std::string RestApi::answerFields()
{
    return std::string(protocol::kIdsHeader) + ": 1\r\n";
}

bool RestApi::writes(std::string_view method, const Path& path)
{
    if (method != "GET" || !path)
        return false;
    const std::size_t at = methodAt(*path);
    return at != std::string::npos && (*path)[at] == protocol::kGravaBaixa;
}

Reply RestApi::handle(std::string_view method, const Path& path, const Headers& headers)
{
    Call call = decode(method, path, headers);
    if (call.reply)
        return std::move(*call.reply);
    if (call.health)
        return health();
    return answered([&] { return call.method->run(store_, call.branch, call.args, call.extras); });
}

} // namespace stock
