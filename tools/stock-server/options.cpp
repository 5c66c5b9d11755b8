#include "options.h"

#include "allow_list.h"

#include <cstdio>
#include <string_view>

namespace stock {

namespace {

bool parsePort(const std::string& text, int& port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stoi(text);
    return port <= 65535;
}

// "AAAA-MM-DD" with a month and day that exist in some year.
bool isDate(const std::string& text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    for (const int i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9')
            return false;
    const int month = std::stoi(text.substr(5, 2));
    const int day = std::stoi(text.substr(8, 2));
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

bool fail(const std::string& message)
{
    std::fprintf(stderr, "stock-server: %s\n", message.c_str());
    return false;
}

// Options with a value ("--db x" or "--db=x") and flags, for every command; which ones a
// command takes is checked by the caller.
bool takeOption(const std::string& name, const std::string& value, Options& o)
{
    if (name == "--db") {
        o.db = value;
    } else if (name == "--host") {
        o.host = value;
    } else if (name == "--port") {
        if (!parsePort(value, o.port))
            return fail("invalid port " + value);
    } else if (name == "--allow") {
        if (!Network::parse(value))
            return fail("--allow espera ENDEREÇO/PREFIXO (ex.: 192.168.0.0/24), recebeu " + value);
        o.allow.push_back(value);
    } else if (name == "--desde") {
        if (!isDate(value))
            return fail("--desde espera uma data AAAA-MM-DD, recebeu " + value);
        o.since = value;
    }
    return true;
}

bool takesValue(std::string_view name)
{
    return name == "--db" || name == "--host" || name == "--port" || name == "--allow"
           || name == "--desde";
}

bool allowedFor(Command command, std::string_view name)
{
    if (name == "--db")
        return true;
    if (command == Command::Serve)
        return name == "--host" || name == "--port" || name == "--allow" || name == "--demo"
               || name == "--quiet";
    if (command == Command::Export)
        return name == "--desde";
    if (command == Command::Import)
        return name == "--criar";
    return false;
}

} // namespace

void printUsage(std::FILE* to)
{
    std::fputs(
        "usage: stock-server [--db <path>] [--port <n>] [--host <address>]\n"
        "                    [--allow <address>/<prefix>]... [--demo] [--quiet]\n"
        "       stock-server import produtos|centros|saldos <arquivo.csv> [--db <path>]\n"
        "       stock-server export baixas <arquivo.csv> [--desde AAAA-MM-DD] [--db <path>]\n"
        "  --db     SQLite database file, created empty when new (default ./stock.db)\n"
        "  --port   TCP port, 0 picks a free one (default 8080)\n"
        "  --host   address to listen on (default 127.0.0.1)\n"
        "  --allow  rede que pode conectar, repetível; padrão: só loopback ao escutar em\n"
        "           loopback, senão as redes locais das interfaces da máquina\n"
        "  --demo   um banco novo recebe os dados de demonstração\n"
        "  --quiet  registra só erros e recusas, não cada requisição\n"
        "  import   carrega um CSV (UTF-8, \";\", com cabeçalho) numa transação só\n"
        "  export   grava as baixas num CSV, desde a data dada (UTC) ou todas\n"
        "  --help  show this help;  --version  show the version\n",
        to);
}

std::optional<Options> parseOptions(int argc, char** argv)
{
    Options o;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            o.command = Command::Help;
            return o;
        }
        if (arg == "--version" || arg == "-V") {
            o.command = Command::Version;
            return o;
        }
        if (arg.rfind("--", 0) != 0) {
            words.push_back(arg);
            continue;
        }
        std::string value;
        bool hasValue = false;
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            hasValue = true;
        }
        if (arg == "--demo" || arg == "--quiet" || arg == "--criar") {
            if (hasValue) {
                fail(arg + " takes no value");
                return std::nullopt;
            }
            (arg == "--demo" ? o.demo : arg == "--quiet" ? o.quiet : o.create) = true;
            words.push_back(arg);
            continue;
        }
        if (!takesValue(arg)) {
            fail("unknown option " + std::string(argv[i]));
            return std::nullopt;
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                fail(arg + " needs a value");
                return std::nullopt;
            }
            value = argv[++i];
        }
        if (!takeOption(arg, value, o))
            return std::nullopt;
        words.push_back(arg);
    }

    // Words that are not options: the command and its arguments.
    std::vector<std::string> args;
    std::vector<std::string> used;
    for (const auto& w : words)
        (w.rfind("--", 0) == 0 ? used : args).push_back(w);
    if (!args.empty()) {
        if (args[0] == "import" && args.size() == 3
            && (args[1] == "produtos" || args[1] == "centros" || args[1] == "saldos")) {
            o.command = Command::Import;
        } else if (args[0] == "export" && args.size() == 3 && args[1] == "baixas") {
            o.command = Command::Export;
        } else {
            fail("comando desconhecido: " + args[0]
                 + " (use import produtos|centros|saldos ARQUIVO ou export baixas ARQUIVO)");
            return std::nullopt;
        }
        o.table = args[1];
        o.file = args[2];
    }
    for (const auto& name : used) {
        if (!allowedFor(o.command, name)) {
            fail(name + " não vale para este comando");
            return std::nullopt;
        }
    }
    if (o.db.empty() || o.host.empty() || (o.command != Command::Serve && o.file.empty()))
        return std::nullopt;
    return o;
}

} // namespace stock
