/*
 * Turns a raw HTTP request into a scripted reply. The constructor hands answer() to the scripted
 * server; answer() parses the request line into a method and decoded arguments, records it, then
 * builds the reply from a raw override or from the data the setters stored. Setters, readers and
 * answer() share one mutex, so a test can change the data or read the record while requests come
 * in.
 */
#include "support/fake_stock_server.h"

#include "base/json_text.h"
#include "base/ascii.h"
#include "base/stock_protocol.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "common/uFuncoes.h"

namespace testsupport {

namespace {

namespace pj = protocol::json;
using jsontext::member;

const std::string kPrefix = protocol::methodPrefix();

// Other is left out: its name is empty, so an empty method segment would match it. A new method
// needs an entry here and in methodName(), or parseRequest() reports it as Other.
const FakeMethod kMethods[] = {FakeMethod::BuscaProduto, FakeMethod::BuscarCentroCustos,
                               FakeMethod::GetSaldo, FakeMethod::GravaBaixa};

// A broken escape is kept as it came, so the test still sees what was sent.
std::string percentDecode(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text: for "%2F" at index 0, 0 + 2 < 3 holds, while a
        // trailing "%2" is copied unchanged.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = plat::hexDigitValue(s[i + 1]);
            const int lo = plat::hexDigitValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For "%2F" this is 2 * 16 + 15 = 47, the slash. Skipping 2 here plus the loop's
                // own step passes all three characters.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Cuts at slashes before decoding, so an encoded slash stays inside its argument. Empty segments
// are kept: "1//10" gives "1", "" and "10", so later arguments keep their positions. Even an empty
// path yields one element, which parseRequest() relies on when it calls front().
std::vector<std::string> split(std::string_view path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(percentDecode(path.substr(start)));
            return parts;
        }
        parts.push_back(percentDecode(path.substr(start, slash - start)));
        start = slash + 1;
    }
}

// Without a space in the request line, or without the prefix in the path, the method stays Other
// with no arguments; target keeps whatever was read by then.
FakeRequest parseRequest(const std::string& request)
{
    FakeRequest r;
    const std::size_t lineEnd = request.find("\r\n");
    const std::string_view line = std::string_view(request).substr(0, lineEnd);
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos)
        return r;
    const std::size_t second = line.find(' ', first + 1);
    // "GET /a HTTP/1.1" has spaces at 3 and 6, so the target is the 6 - 3 - 1 = 2 characters "/a".
    // With no second space it runs to the end of the line.
    r.target = std::string(line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                    : second - first - 1));
    // A view into r.target, which must not change while path is in use.
    std::string_view path = r.target;
    path = path.substr(0, path.find_first_of("?#"));
    const std::size_t at = path.find(kPrefix);
    if (at == std::string_view::npos)
        return r;
    std::vector<std::string> segments = split(path.substr(at + kPrefix.size()));
    for (FakeMethod m : kMethods) {
        if (segments.front() == methodName(m)) {
            r.method = m;
            r.args.assign(segments.begin() + 1, segments.end());
        }
    }
    return r;
}

// Shortest text that reads back as the same double, with "." whatever the locale.
std::string jsonNumber(double v)
{
    // The shortest form of a double takes at most 24 characters, so 64 are enough and the error
    // code needs no check.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

// The element must already be JSON: a balance of 12.5 goes in as [12.5], while text has to pass
// through jsontext::quoted() first.
std::string resultOf(const std::string& element) { return "{" + member(pj::result) + "[" + element + "]}"; }

// {"type":"<type>","fields":{ ... the record's members
std::string recordStart(const char* type)
{
    // Leaves two objects open, so the caller must end the members with "}}".
    return "{" + member(pj::type) + jsontext::quoted(type) + "," + member(pj::fields) + "{";
}

std::string notFound()
{
    const std::string body = "{" + member(pj::error) + "\"not found\"}";
    return "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: "
           + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace

std::string methodName(FakeMethod m)
{
    switch (m) {
    case FakeMethod::BuscaProduto: return protocol::kBuscaProduto;
    case FakeMethod::BuscarCentroCustos: return protocol::kBuscarCentroCustos;
    case FakeMethod::GetSaldo: return protocol::kGetSaldo;
    case FakeMethod::GravaBaixa: return protocol::kGravaBaixa;
    case FakeMethod::Other: break;
    }
    return {};
}

FakeStockServer::FakeStockServer()
{
    // The handler keeps this, so the object must stay where it was built; the deleted copy
    // operations also rule out moving it.
    server_.onRequest([this](const std::string& request) { return answer(request); });
}

std::string FakeStockServer::baseUrl() const { return server_.url(); }

void FakeStockServer::pointSettingsHere() const { GravarConfig(kChaveUrlServidor, baseUrl()); }

void FakeStockServer::addProduct(FakeProduct product)
{
    std::lock_guard lock(mutex_);
    // Replacing in place keeps each code unique and the product's position unchanged; position
    // decides between equal barcodes in productJson().
    auto same = std::find_if(products_.begin(), products_.end(),
                             [&](const FakeProduct& p) { return p.code == product.code; });
    if (same != products_.end())
        *same = std::move(product);
    else
        products_.push_back(std::move(product));
}

void FakeStockServer::clearProducts()
{
    std::lock_guard lock(mutex_);
    products_.clear();
}

void FakeStockServer::setCostCentres(std::vector<FakeCostCentre> centres)
{
    std::lock_guard lock(mutex_);
    centres_ = std::move(centres);
}

void FakeStockServer::setBalance(double balance)
{
    std::lock_guard lock(mutex_);
    balance_ = balance;
}

void FakeStockServer::setWriteOffAnswer(std::string text)
{
    std::lock_guard lock(mutex_);
    writeOffAnswer_ = std::move(text);
}

void FakeStockServer::setRawJson(FakeMethod method, std::string json)
{
    std::lock_guard lock(mutex_);
    rawJson_[method] = std::move(json);
}

void FakeStockServer::setRawHttp(FakeMethod method, std::string bytes)
{
    std::lock_guard lock(mutex_);
    rawHttp_[method] = std::move(bytes);
}

void FakeStockServer::clearRaw(FakeMethod method)
{
    std::lock_guard lock(mutex_);
    rawJson_.erase(method);
    rawHttp_.erase(method);
}

void FakeStockServer::setDelay(FakeMethod method, int milliseconds)
{
    std::lock_guard lock(mutex_);
    delay_[method] = milliseconds;
}

void FakeStockServer::setDelay(int milliseconds)
{
    std::lock_guard lock(mutex_);
    delayAll_ = milliseconds;
}

std::vector<FakeRequest> FakeStockServer::requests() const
{
    // The copy is made under the lock, so the caller can walk it while answer() appends new
    // requests.
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<FakeRequest> FakeStockServer::requests(FakeMethod method) const
{
    std::lock_guard lock(mutex_);
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : requests_)
        if (r.method == method)
            out.push_back(r);
    return out;
}

std::size_t FakeStockServer::count(FakeMethod method) const { return requests(method).size(); }

std::optional<FakeRequest> FakeStockServer::lastRequest(FakeMethod method) const
{
    // No lock is taken here: requests() locks the mutex, which is not recursive.
    auto all = requests(method);
    if (all.empty())
        return std::nullopt;
    return all.back();
}

void FakeStockServer::clearRequests()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Called with the lock held.
std::string FakeStockServer::productJson(const std::string& key) const
{
    const FakeProduct* found = nullptr;
    for (const FakeProduct& p : products_)
        if (p.code == key) {
            found = &p;
            break;
        }
    // Barcodes are tried only after no code matched, so a key that is one product's code and
    // another's barcode finds the first of these.
    if (!found)
        for (const FakeProduct& p : products_)
            if (p.barcode == key) {
                found = &p;
                break;
            }
    FakeProduct unknown{"", "Produto não encontrado", "", "", 0, ""};
    const FakeProduct& p = found ? *found : unknown;
    // The final "}}" closes the fields and the record; resultOf() then closes the array and the
    // outer object.
    return resultOf(recordStart(pj::produto) + member(pj::PRS_COD_MPSCC) + jsontext::quoted(p.code)
                    + "," + member(pj::PRS_RESUMO) + jsontext::quoted(p.description)
                    + "," + member(pj::PRS_BARRA) + jsontext::quoted(p.barcode)
                    + "," + member(pj::PRO_UND_CODIGO) + jsontext::quoted(p.unit)
                    + "," + member(pj::AUX_SALDO) + jsonNumber(p.balance)
                    + "," + member(pj::PRO_POLITICA) + jsontext::quoted(p.policy) + "}}");
}

Script FakeStockServer::answer(const std::string& request)
{
    FakeRequest r = parseRequest(request);
    std::lock_guard lock(mutex_);
    // Recorded before a reply is chosen, so requests answered with raw bytes or a 404 are kept
    // too.
    requests_.push_back(r);

    Script steps;
    // The two delays add up: 200 for every method and 50 for this one give 250 ms.
    const int delay = delayAll_ + (delay_.count(r.method) ? delay_.at(r.method) : 0);
    // The wait is returned as a step; sleeping here would hold the lock and block the setters.
    if (delay > 0)
        steps.push_back(Pause(delay));

    // Overrides are looked up, not removed, so they serve repeated requests, after any pause
    // already queued. One set for Other replaces the 404.
    if (auto raw = rawHttp_.find(r.method); raw != rawHttp_.end()) {
        steps.push_back(Send(raw->second));
        return steps;
    }
    if (auto raw = rawJson_.find(r.method); raw != rawJson_.end()) {
        steps.push_back(Send(jsonAnswer(raw->second)));
        return steps;
    }

    std::string json;
    switch (r.method) {
    case FakeMethod::BuscaProduto:
        // With fewer than two arguments the key is empty, which can still match a product whose
        // code or barcode is empty.
        json = productJson(r.args.size() > 1 ? r.args[1] : std::string());
        break;
    case FakeMethod::BuscarCentroCustos: {
        std::string items;
        for (const FakeCostCentre& c : centres_) {
            if (!items.empty())
                items += ',';
            items += recordStart(pj::centro_custo) + member(pj::CC_CODIGO) + jsontext::quoted(c.code)
                     + "," + member(pj::CC_DESCRICAO) + jsontext::quoted(c.description) + "}}";
        }
        // With no centres set, the count is 0 and the item array is empty.
        json = resultOf(recordStart(pj::centros_custo) + member(pj::FCount) + std::to_string(centres_.size())
                        + "," + member(pj::FItems) + "[" + items + "]}}");
        break;
    }
    case FakeMethod::GetSaldo:
        json = resultOf(jsonNumber(balance_));
        break;
    case FakeMethod::GravaBaixa:
        json = resultOf(jsontext::quoted(writeOffAnswer_));
        break;
    case FakeMethod::Other:
        // Sent directly, since notFound() already carries its own status line and headers.
        steps.push_back(Send(notFound()));
        return steps;
    }
    steps.push_back(Send(jsonAnswer(json)));
    return steps;
}

} // namespace testsupport
