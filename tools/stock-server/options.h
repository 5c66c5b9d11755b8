// The command line: serving (the default), importing a CSV file, exporting the write-offs,
// managing the office console's users.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"

namespace stock {

enum class Command { Serve, Import, Export, Migrate, User, Backup, Copy, Help, Version };

struct Options {
    Command command = Command::Serve;
    std::string db = "./stock.db";
    // Serve
    std::string host = "127.0.0.1";
    int port = 8080;
    std::vector<std::string> allow;
    bool demo = false;
    bool quiet = false;
    // On PostgreSQL: the connections this instance opens at most.
    std::size_t pgConnections = 0;
    // The office console: off unless a port is given; loopback unless told otherwise.
    std::optional<int> consolePort;
    std::string consoleHost = "127.0.0.1";
    // Proxies in front of the console (nginx with TLS) whose X-Forwarded-* headers are believed.
    std::vector<std::string> consoleProxies;
    // Import and export: the table ("produtos", "centros", "saldos"; "baixas") and the file.
    std::string table;
    std::string file;
    // Export: "AAAA-MM-DD" or empty.
    std::string since;
    // Import: a missing database is made (--criar) instead of being an error.
    bool create = false;
    // Migrate: only say what it would do (--listar).
    bool list = false;
    // Copy: the databases from and to (--de, --para).
    std::string copyFrom;
    std::string copyTo;
    // User: "adicionar", "remover" or "senha", and the user's name.
    std::string userAction;
    std::string userName;
};

// The options, or nullopt after writing why to stderr.
std::optional<Options> parseOptions(int argc, char** argv);

void printUsage(std::FILE* to);

} // namespace stock
