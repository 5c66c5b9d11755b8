// The collector's remote methods over REST: takes apart
// "/datasnap/rest/TSMColetorEstoque/<Method>/<arg>/...", runs the method on the store and
// writes the JSON answer the collector reads.
#pragma once

#include "net/reply.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace stock {

class StockStore;


// 503 for a write-off that could not have the database's write lock in time: nothing was
// recorded, and the collector may try again.
Reply busyReply();

class StoreUnavailable;
// 503 for a database out of reach, read only or lost mid-commit, with the text for the collector.
Reply unavailableReply(const StoreUnavailable& e);

// The path a load balancer or a monitor asks ("GET /saude"): 200 {"banco":"ok"} while the
// database answers and takes writes, 503 with the error text otherwise.
inline constexpr std::string_view kHealthPath = "saude";

class RestApi {
public:
    explicit RestApi(StockStore& store) : store_(store) {}

    // The request's headers a method reads, as received (absent: nullopt).
    struct Headers {
        std::optional<std::string_view> idempotencyKey;  // "Idempotency-Key"
        std::optional<std::string_view> collector;       // "Coletor"
    };

    // The request's path as the server read it: split at "/" and each piece percent-decoded once
    // (pathSegments() in http_request.h); nullopt when an escape was malformed.
    using Path = std::optional<std::vector<std::string>>;

    // method: the HTTP method. Every answer, whoever builds it, carries protocol::kIdsHeader:
    // this server honours write-off identities.
    Reply handle(std::string_view method, const Path& path, const Headers& headers = {});

    // A request as the network floor read it (net/http_request.h): its method, decoded path and
    // the fields named by headFields().
    Reply handle(const struct RequestHead& head);
    // The same, for the request's event loop: a read is started there and done(reply) is called
    // on that loop when it completes (at once for anything else). Same answers, byte for byte.
    void handleLater(const RequestHead& head, boost::asio::io_context& loop, std::function<void(Reply)> done);
    // The head fields the methods read ("Idempotency-Key", "Coletor"), and the header line every
    // answer carries (protocol::kIdsHeader): for the listener.
    static std::vector<std::string> headFields();
    static std::string answerFields();

    // True when the request is a write-off (the server runs those in a lane of their own): the
    // same reading of the same decoded path as handle()'s.
    static bool writes(std::string_view method, const Path& path);

private:
    Reply health();

    StockStore& store_;
};

} // namespace stock
