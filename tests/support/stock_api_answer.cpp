/*
 * Makes one blocking GET and flattens the reply into a plain struct, which keeps its defaults when
 * no reply comes.
 */
#include "support/stock_api_answer.h"

#include <rapidjson/document.h>

namespace testsupport {

ApiAnswer askStockServer(int port, const std::string& target, const httplib::Headers& headers, int timeoutSeconds)
{
    httplib::Client client("127.0.0.1", port);
    // Keeps the client from rewriting the target, so the server receives the caller's exact
    // characters.
    client.set_url_encode(false);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(timeoutSeconds, 0);
    ApiAnswer a;
    const auto res = client.Get(target.c_str(), headers);
    if (!res)
        return a;
    a.status = res->status;
    a.body = res->body;
    a.retryAfter = res->get_header_value("Retry-After");
    a.idsHeader = res->get_header_value("Idempotency-Key-Suportado");
    rapidjson::Document json;
    json.Parse(a.body.c_str(), a.body.size());
    a.json = !json.HasParseError();
    // Only the first element counts, and only as a string: {"result":[5],"error":"x"} falls
    // through to the error and gives "x".
    if (json.IsObject() && json.HasMember("result") && json["result"].IsArray() && !json["result"].Empty()
        && json["result"][0].IsString())
        a.text = json["result"][0].GetString();
    else if (json.IsObject() && json.HasMember("error") && json["error"].IsString())
        a.text = json["error"].GetString();
    return a;
}

} // namespace testsupport
