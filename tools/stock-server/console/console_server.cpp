#include "console/console_server.h"

#include "console/console_app.h"
#include "console/console_data.h"
#include "console/console_work.h"

#include "net/connection_limits.h"
#include "net/http_request.h"
#include "base/csv.h"
#include "log/log.h"

#include "base/ascii.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace stock::console {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// A request head (request line and headers) longer than this is refused.
constexpr std::size_t kMaxHead = 16 * 1024;
// The office's few users, on the API's policy (connection_limits.h) with limits of their own:
// 256 connections in all; 64 from one address, room for every browser of an office behind one
// NAT, or for the proxy in front (all of its users come from its address); the idle closed first
// to make room, the address's own first. A browser sends its request head in one piece: 10 s;
// an open connection without a request is kept 60 s.
ConnectionPolicy consolePolicy()
{
    ConnectionPolicy p;
    p.total = 256;
    p.perAddress = 64;
    p.requestDeadline = std::chrono::seconds(10);
    p.idleTimeout = std::chrono::seconds(60);
    return p;
}
const ConnectionPolicy kPolicy = consolePolicy();
// A request's body must arrive whole within this time after its head (an upload of
// kMaxRequestBody on a slow link), and an answer be taken off the wire.
constexpr auto kRequestTime = std::chrono::seconds(60);

std::string headerText(const http::request<http::string_body>& req, http::field field)
{
    const auto it = req.find(field);
    return it == req.end() ? std::string() : std::string(it->value());
}

std::string headerText(const http::request<http::string_body>& req, const char* name)
{
    const auto it = req.find(name);
    return it == req.end() ? std::string() : std::string(it->value());
}

} // namespace

class Console::Impl {
public:
    Impl(StockStore& store, const std::string& db, Log& log, ConsoleOptions options)
        : log_(log), options_(std::move(options)), data_(consoleDataFor(db))
    {
        ConsoleSettings settings;
        settings.apiHost = options_.apiHost;
        settings.apiPort = options_.apiPort;
        app_ = std::make_unique<ConsoleApp>(*data_, store, settings);
        proxies_ = AllowList(options_.trustedProxies);
        table_.configure(kPolicy.total, kPolicy.perAddress);
    }

    int listen()
    {
        boost::system::error_code ec;
        const auto address = net::ip::make_address(options_.host, ec);
        if (ec)
            throw std::runtime_error("endereço do console inválido: " + options_.host);
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(options_.port));
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec)
            acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            acceptor_.bind(endpoint, ec);
        if (!ec)
            acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec)
            throw std::runtime_error("não foi possível escutar o console em " + options_.host + ":"
                                     + std::to_string(options_.port) + ": " + ec.message());
        return acceptor_.local_endpoint().port();
    }

    void start()
    {
        // A stop (the signal's thread) may come while the threads are being made: it waits for
        // them all, or comes first and none is made.
        std::lock_guard lock(threadsMutex_);
        if (stopping_)
            return;
        accept();
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }

    void stop()
    {
        std::call_once(stopped_, [this] {
            std::lock_guard lock(threadsMutex_);
            stopping_ = true;
            net::post(acceptStrand_, [this] {
                boost::system::error_code ignored;
                acceptor_.close(ignored);
                io_.stop();
            });
            for (auto& t : threads_)
                t.join();
        });
    }

    // Answers through done, on whichever thread the answer is ready (a login's is later, from
    // the console's password threads), with the client as the log names it.
    void handle(Request request, const PeerAddress& peer, const std::string& proto, const std::string& forwardedFor,
                std::function<void(Response, const std::string&)> done)
    {
        request.client = peer.text();
        if (proxies_.permits(peer)) {
            request.secure = plat::trimBlanks(proto) == "https";
            // The address nginx appended: the last of the list, which must be an address (it
            // names the client in the log and in the waits after wrong passwords).
            if (!forwardedFor.empty()) {
                boost::system::error_code ec;
                const auto address
                    = net::ip::make_address(
                    plat::trimBlanks(std::string_view(forwardedFor).substr(forwardedFor.find_last_of(',') + 1)), ec);
                if (ec) {
                    log_.error(peer.text(), "console: X-Forwarded-For do proxy sem um endereço no fim: "
                                                + shownText(forwardedFor));
                    Response r;
                    r.status = 400;
                    r.contentType = "text/plain; charset=utf-8";
                    r.body = "Requisição inválida\n";
                    done(std::move(r), peer.text());
                    return;
                }
                request.client = address.to_string();
            }
        }
        const std::string client = request.client;
        app_->handle(request, [this, client, done = std::move(done)](Response r, std::exception_ptr fault) {
            if (fault)
                r = faultAnswer(client, fault);
            done(std::move(r), client);
        });
    }

    ~Impl()
    {
        // The downloads and the logins still under way go before the event loop they answer on,
        // the downloads (which read through the application) first.
        stopping_ = true;
        downloads_.reset();
        app_.reset();
    }

    // Where the long bodies are made (Response::more).
    WorkQueue& downloads() { return *downloads_; }
    // Set once the console stops: a download waiting for its client gives up.
    const std::atomic<bool>& stopping() const { return stopping_; }

    Log& log_;
    ConnectionTable table_;

private:
    void accept();
    void admit(tcp::socket socket, const PeerAddress& peer);

    Response faultAnswer(const std::string& client, std::exception_ptr fault)
    {
        Response r;
        r.contentType = "text/plain; charset=utf-8";
        try {
            std::rethrow_exception(fault);
        } catch (const DatabaseUnavailable& e) {
            log_.error(client, std::string("console: ") + e.what());
            r.status = 503;
            r.body = "Banco de dados fora de alcance; tente de novo em instantes\n";
            r.headers.emplace_back("Retry-After", "5");
        } catch (const std::exception& e) {
            log_.error(client, std::string("console: ") + e.what());
            r.status = 500;
            r.body = "Erro interno do servidor\n";
        } catch (...) {
            log_.error(client, "console: erro desconhecido");
            r.status = 500;
            r.body = "Erro interno do servidor\n";
        }
        return r;
    }

    ConsoleOptions options_;
    std::unique_ptr<ConsoleData> data_;
    std::unique_ptr<ConsoleApp> app_;
    AllowList proxies_;
    net::io_context io_{2};
    // The acceptor is closed on stop while a connection's acceptance may run on the other thread:
    // both go through this strand, one at a time.
    net::strand<net::io_context::executor_type> acceptStrand_{net::make_strand(io_)};
    tcp::acceptor acceptor_{acceptStrand_};
    std::mutex threadsMutex_;
    std::atomic<bool> stopping_ = false;
    // Two downloads made at once, six more waiting for their turn; beyond them 503.
    std::unique_ptr<WorkQueue> downloads_ = std::make_unique<WorkQueue>(2, 6);
    std::vector<std::thread> threads_;
    std::once_flag stopped_;
};

namespace {

// The head of every answer of the console: its status, the server's name, the type and the
// page's own fields.
template <class Body>
void setHead(http::response<Body>& head, const Response& r, bool keepAlive)
{
    head.result(static_cast<unsigned>(r.status));
    head.version(11);
    head.set(http::field::server, "coletor-stock-server");
    head.set(http::field::content_type, r.contentType);
    for (const auto& [name, value] : r.headers)
        head.insert(name, value);
    head.keep_alive(keepAlive);
}

class Connection : public std::enable_shared_from_this<Connection>, public Evictable {
public:
    // admit() counted it already.
    Connection(Console::Impl& server, tcp::socket socket, PeerAddress peer, std::string key)
        : server_(server), stream_(std::move(socket)), peer_(peer), slot_(stream_.get_executor())
    {
        slot_.key = std::move(key);
    }
    ~Connection() { server_.table_.leave(slot_); }

    // On the accepting thread: the new connection is idle, and may be closed to make room,
    // from now on.
    void admitted()
    {
        slot_.connection = weak_from_this();
        server_.table_.enter(slot_);
    }

    // Waits for the next request; idle for the table until its first bytes come.
    void read()
    {
        if (slot_.isDoomed()) {
            close();
            return;
        }
        if (buffer_.size() > 0) {
            readHead();
            return;
        }
        slot_.note(ConnectionTable::Place::Idle);
        stream_.expires_after(kPolicy.idleTimeout);
        stream_.async_read_some(buffer_.prepare(512), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) {
                self->close(); // the client went away, sent nothing in time, or made room
                return;
            }
            self->buffer_.commit(n);
            self->read();
        });
    }

    net::any_io_executor executor() { return stream_.get_executor(); }

    // Closed to make room; on this connection's strand. A request read whole is answered first.
    void evict() override
    {
        if (slot_.place.load(std::memory_order_relaxed) != ConnectionTable::Place::None)
            close();
    }

private:
    void readHead()
    {
        slot_.note(ConnectionTable::Place::Reading);
        parser_.emplace();
        parser_->header_limit(kMaxHead);
        parser_->body_limit(kMaxRequestBody);
        stream_.expires_after(kPolicy.requestDeadline);
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&Connection::onHead, shared_from_this()));
    }

    // The head is judged by the server's one set of rules before any body is read.
    void onHead(beast::error_code ec, std::size_t)
    {
        if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted
            || ec == beast::error::timeout || ec == net::error::connection_reset) {
            close(); // the client went away, or sent nothing in time
            return;
        }
        // A request from here on: no longer closed to make room.
        slot_.note(ConnectionTable::Place::None);
        if (ec == http::error::body_limit) {
            onRead(ec, 0); // a length over the limit, refused as a body that grew over it
            return;
        }
        HeadVerdict verdict;
        if (ec == http::error::header_limit)
            verdict = {431, "cabeçalho grande demais"};
        else if (ec)
            verdict = {400, ec.message()};
        else
            verdict = checkRequestHead(parser_->get());
        if (verdict.status != 0) {
            Response r;
            r.status = verdict.status;
            r.contentType = "text/plain; charset=utf-8";
            r.body = verdict.status == 501 ? "Codificação de transferência não suportada\n"
                     : verdict.status == 431 ? "Requisição grande demais\n"
                                             : "Requisição inválida\n";
            server_.log_.request(peer_.text(), "-", "(console: " + verdict.why + ")", verdict.status);
            send(std::move(r), false, "", "");
            return;
        }
        // A login is a name, a password and a token: a larger body is refused before it is read.
        const auto& head = parser_->get();
        if (head.method() == http::verb::post && splitTarget(std::string_view(head.target().data(), head.target().size())).first == "/entrar"
            && parser_->content_length().value_or(0) > kMaxLoginBody) {
            Response r;
            r.status = 413;
            r.body = "<!doctype html><meta charset=\"utf-8\"><title>Entrada recusada</title><p>Usuário ou senha "
                     "longos demais.</p>";
            server_.log_.request(peer_.text(), "POST", "/entrar (console: corpo grande demais)", 413);
            send(std::move(r), false, "", "");
            return;
        }
        if (parser_->is_done()) {
            onRead({}, 0);
            return;
        }
        stream_.expires_after(kRequestTime);
        http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Connection::onRead, shared_from_this()));
    }

    void onRead(beast::error_code ec, std::size_t)
    {
        if (ec == http::error::body_limit) {
            Response r;
            r.status = 413;
            r.body = "<!doctype html><meta charset=\"utf-8\"><title>Arquivo grande demais</title><p>Arquivo grande "
                     "demais: o console aceita até "
                     + std::to_string(kMaxRequestBody / (1024 * 1024)) + " MiB por envio. Nada foi importado.</p>";
            server_.log_.request(peer_.text(), "-", "(console: corpo grande demais)", 413);
            send(std::move(r), false, "", "");
            return;
        }
        if (ec) {
            close();
            return;
        }
        auto& req = parser_->get();
        Request request;
        request.method = std::string(req.method_string());
        request.target = std::string(req.target());
        request.host = headerText(req, http::field::host);
        request.cookie = headerText(req, http::field::cookie);
        request.origin = headerText(req, http::field::origin);
        request.referer = headerText(req, http::field::referer);
        request.contentType = headerText(req, http::field::content_type);
        request.body = std::move(req.body());
        // The target may hold filters, never a password or a session id (those go in bodies
        // and cookies, which are not logged).
        std::string what = request.method + " " + request.target;
        server_.handle(std::move(request), peer_, headerText(req, "X-Forwarded-Proto"), headerText(req, "X-Forwarded-For"),
                       [self = shared_from_this(), keepAlive = req.keep_alive(), what = std::move(what)](
                           Response r, const std::string& client) {
                           net::post(self->stream_.get_executor(),
                                     [self, r = std::move(r), keepAlive, what, client]() mutable {
                                         self->send(std::move(r), keepAlive, client, what);
                                     });
                       });
    }

    void send(Response r, bool keepAlive, const std::string& client, const std::string& what)
    {
        if (r.more && !sendInPieces(r, keepAlive)) {
            r = {};
            r.status = 503;
            r.contentType = "text/plain; charset=utf-8";
            r.body = "Muitos downloads ao mesmo tempo; tente de novo em instantes\n";
            r.headers.emplace_back("Retry-After", "5");
        }
        if (!what.empty()) {
            const auto space = what.find(' ');
            server_.log_.request(client, what.substr(0, space), what.substr(space + 1), r.status);
        }
        if (r.more)
            return;
        res_ = {};
        setHead(res_, r, keepAlive);
        res_.body() = std::move(r.body);
        res_.prepare_payload();
        stream_.expires_after(kRequestTime);
        http::async_write(stream_, res_, beast::bind_front_handler(&Connection::onWritten, shared_from_this()));
    }

    // What a download shares between the thread that makes its pieces and the connection's
    // strand that writes them: one piece on the wire at a time.
    struct Pieces {
        std::mutex mutex;
        std::condition_variable changed;
        bool writing = true; // the head goes first
        bool gone = false;   // a write failed: the client went away or took nothing in time

        // Waits until nothing is on the wire and takes the turn for the next write; false when the
        // client is gone or the console stops.
        bool nextTurn(const std::atomic<bool>& stopping)
        {
            std::unique_lock lock(mutex);
            while (writing && !gone && !stopping)
                changed.wait_for(lock, std::chrono::milliseconds(100));
            if (gone || stopping)
                return false;
            writing = true;
            return true;
        }

        void written(bool ok)
        {
            {
                std::lock_guard lock(mutex);
                writing = false;
                gone = gone || !ok;
            }
            changed.notify_all();
        }
    };

    // A body in pieces: the head at once, then each piece as a chunk as it is made on a download
    // thread, the next one made while the last is on its way. False when no download can be taken.
    bool sendInPieces(Response& r, bool keepAlive)
    {
        auto pieces = std::make_shared<Pieces>();
        auto self = shared_from_this();
        auto make = [self, pieces, keepAlive, first = std::move(r.body), more = r.more]() mutable {
            self->makePieces(std::move(first), more, pieces, keepAlive);
        };
        if (!server_.downloads().post(std::move(make)))
            return false;
        head_ = {};
        setHead(head_, r, keepAlive);
        head_.chunked(true);
        headWriter_.emplace(head_);
        stream_.expires_after(kRequestTime);
        http::async_write_header(stream_, *headWriter_, [self, pieces](beast::error_code ec, std::size_t) {
            pieces->written(!ec);
            if (ec)
                self->close();
        });
        return true;
    }

    // On a download thread.
    void makePieces(std::string piece, const std::function<bool(std::string&)>& more,
                    const std::shared_ptr<Pieces>& pieces, bool keepAlive)
    {
        auto self = shared_from_this();
        const auto& stopping = server_.stopping();
        try {
            for (bool going = true; going;) {
                going = more(piece);
                if (!pieces->nextTurn(stopping))
                    return;
                auto text = std::make_shared<std::string>(std::move(piece));
                piece = std::string();
                net::post(stream_.get_executor(), [self, text, pieces] {
                    self->stream_.expires_after(kRequestTime);
                    net::async_write(self->stream_, http::make_chunk(net::buffer(*text)),
                                     [self, text, pieces](beast::error_code ec, std::size_t) {
                                         pieces->written(!ec);
                                         if (ec)
                                             self->close();
                                     });
                });
            }
            if (!pieces->nextTurn(stopping))
                return;
            net::post(stream_.get_executor(), [self, pieces, keepAlive] {
                self->stream_.expires_after(kRequestTime);
                net::async_write(self->stream_, http::make_chunk_last(),
                                 [self, pieces, keepAlive](beast::error_code ec, std::size_t) {
                                     pieces->written(!ec);
                                     self->answered(ec, keepAlive);
                                 });
            });
        } catch (const std::exception& e) {
            // The head is gone already: the client sees the body cut short.
            server_.log_.error(peer_.text(), std::string("console: download interrompido: ") + e.what());
            pieces->nextTurn(stopping);
            net::post(stream_.get_executor(), [self] { self->close(); });
        }
    }

    void onWritten(beast::error_code ec, std::size_t) { answered(ec, res_.keep_alive()); }

    // An answer is written (or failed): the next request, or the end of the connection.
    void answered(beast::error_code ec, bool keepAlive)
    {
        if (ec) {
            close();
            return;
        }
        if (!keepAlive) {
            // What the client still sends (the rest of a refused upload) is read and dropped
            // for a while, so that it reads the answer instead of a reset.
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            // Idle for the table: closed first to make room.
            if (slot_.isDoomed()) {
                close();
                return;
            }
            slot_.note(ConnectionTable::Place::Idle);
            stream_.expires_after(std::chrono::seconds(10));
            drain();
            return;
        }
        read();
    }

    void drain()
    {
        stream_.async_read_some(net::buffer(sink_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > 2 * kMaxRequestBody)
                self->close();
            else
                self->drain();
        });
    }

    void close()
    {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
        server_.table_.leave(slot_);
    }

    Console::Impl& server_;
    beast::tcp_stream stream_;
    PeerAddress peer_;
    ConnectionTable::Slot slot_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> res_;
    http::response<http::empty_body> head_;
    std::optional<http::response_serializer<http::empty_body>> headWriter_;
    std::array<char, 16 * 1024> sink_;
    std::size_t drained_ = 0;
};

} // namespace

// On the acceptor's strand: one admission at a time.
void Console::Impl::admit(tcp::socket socket, const PeerAddress& peer)
{
    std::string key = peer.key();
    const ConnectionTable::Admission admission = table_.admit(key);
    if (admission.refusal) {
        log_.refusal(key, peer.text(), std::string("console: ") + admission.refusal);
        const std::string bytes = "HTTP/1.1 503 Service Unavailable\r\nServer: coletor-stock-server\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\nRetry-After: 5\r\nConnection: close\r\n"
                                  "Content-Length: ";
        const std::string body = "Servidor ocupado: " + std::string(admission.refusal) + "\n";
        const std::string answer = bytes + std::to_string(body.size()) + "\r\n\r\n" + body;
        [[maybe_unused]] const auto n = ::send(socket.native_handle(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    ConnectionTable::evict(admission.close);
    try {
        auto connection = std::make_shared<Connection>(*this, std::move(socket), peer, std::move(key));
        connection->admitted();
        net::post(connection->executor(), [connection] { connection->read(); });
    } catch (const std::exception&) {
        table_.release(peer.key());
    }
}

void Console::Impl::accept()
{
    acceptor_.async_accept(net::make_strand(io_), [this](const boost::system::error_code& ec, tcp::socket socket) {
        if (!acceptor_.is_open())
            return;
        if (!ec) {
            boost::system::error_code peerError;
            const auto endpoint = socket.remote_endpoint(peerError);
            if (!peerError)
                admit(std::move(socket), PeerAddress::from(endpoint.data()));
            else
                socket.close(peerError);
        }
        accept();
    });
}

Console::Console(StockStore& store, const std::string& db, Log& log, ConsoleOptions options)
    : impl_(std::make_unique<Impl>(store, db, log, std::move(options)))
{
}

Console::~Console()
{
    stop();
}

int Console::listen()
{
    return impl_->listen();
}

void Console::start()
{
    impl_->start();
}

void Console::stop()
{
    impl_->stop();
}

} // namespace stock::console
