/*
 * Builds a canned product answer and performs one product lookup over a raw blocking socket. The
 * lookup sends the request, collects the whole answer in the caller's buffer until the peer
 * closes, then parses the JSON inside that same buffer. The member texts are copied into the
 * result before returning, so the next call may overwrite the buffer.
 */
#include "floor_client.h"

#include "base/stock_protocol.h"

#include <rapidjson/document.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace bench {

namespace pj = protocol::json;

// The answer's bytes, written out as the stock server sends them.
std::string productJson(std::string_view code, const char* balance)
{
    std::string s = "{\"result\":[{\"type\":\"produto\",\"fields\":{\"PRS_COD_MPSCC\":\"";
    s.append(code);
    s += "\",\"PRS_RESUMO\":\"Parafuso sextavado 1/4\\\" x 2\\\" zincado\",\"PRS_BARRA\":\"7896543010018\","
         "\"PRO_UND_CODIGO\":\"UN\",\"AUX_SALDO\":";
    s += balance;
    s += ",\"PRO_POLITICA\":\"\"}}]}";
    return s;
}

bool floorLookup(std::uint16_t port, std::string_view request, std::string& buffer, FloorProduct& out)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The request must go out in a single send: a short count is treated as failure, not resumed.
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0
              && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::size_t n = 0;
    while (ok) {
        // Keeps room for at least 4096 more bytes plus a terminator. An empty buffer grows to
        // 16384, so the first recv may take 16383 bytes.
        if (buffer.size() < n + 4096 + 1)
            buffer.resize(n + 16384);
        const ssize_t got = ::recv(fd, buffer.data() + n, buffer.size() - n - 1, 0);
        if (got < 0)
            ok = false;
        else if (got == 0)
            break;
        else
            n += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (!ok)
        return false;
    // Index n is in range because recv was always offered one byte less than the space left. The
    // terminator also hides bytes left by a longer earlier answer.
    buffer[n] = '\0';
    char* body = std::strstr(buffer.data(), "\r\n\r\n");
    if (!body)
        return false;
    rapidjson::Document d;
    // Parsing in place decodes escapes over the body, so the strings in d point into buffer.
    d.ParseInsitu<rapidjson::kParseStopWhenDoneFlag>(body + 4);
    if (d.HasParseError() || !d.IsObject())
        return false;
    const auto r = d.FindMember(pj::result);
    if (r == d.MemberEnd() || !r->value.IsArray() || r->value.Empty() || !r->value[0].IsObject())
        return false;
    const auto f = r->value[0].FindMember(pj::fields);
    if (f == r->value[0].MemberEnd() || !f->value.IsObject())
        return false;
    const rapidjson::Value& c = f->value;
    auto texto = [&](const char* nome, std::string& destino) {
        const auto m = c.FindMember(nome);
        if (m == c.MemberEnd() || !m->value.IsString())
            return false;
        destino.assign(m->value.GetString(), m->value.GetStringLength());
        return true;
    };
    const auto saldo = c.FindMember(pj::AUX_SALDO);
    if (!texto(pj::PRO_UND_CODIGO, out.unidade) || !texto(pj::PRS_RESUMO, out.resumo) || !texto(pj::PRS_BARRA, out.barra)
        || !texto(pj::PRS_COD_MPSCC, out.codigo) || saldo == c.MemberEnd() || !saldo->value.IsNumber())
        return false;
    out.saldo = saldo->value.GetDouble();
    return true;
}

} // namespace bench
