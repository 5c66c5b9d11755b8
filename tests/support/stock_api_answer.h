// One of the collectors' calls to the stock server, made over HTTP on loopback and read as the
// server tests check it: the status, the body, result[0] or the error's text, and the headers
// that matter to the collectors.
#pragma once

#include <httplib.h>

#include <string>

namespace testsupport {

struct ApiAnswer {
    int status = 0;  // 0: no answer at all (refused, reset, timed out)
    bool json = false;
    std::string body;
    // result[0] as text (a write-off's answer) or the error text; empty when neither.
    std::string text;
    std::string retryAfter;
    std::string idsHeader;  // "Idempotency-Key-Suportado"
};

// GET target (sent as given: already percent-encoded, as the collector sends it) on
// 127.0.0.1:port, waiting up to timeoutSeconds for the answer.
ApiAnswer askStockServer(int port, const std::string& target, const httplib::Headers& headers = {},
                         int timeoutSeconds = 30);

} // namespace testsupport
