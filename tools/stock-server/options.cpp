/*
 * Turns the argument list into one Options value and refuses words that do not fit together.
 * parseOptions walks the arguments once: flags are set on the spot, options with a value pass
 * takesValue and then takeOption, which checks and stores the value, and the option names seen are
 * kept. The command is worked out only after the walk, from the words left over, and allowedFor
 * then judges the names kept, so options may stand before or after the command.
 */
#include "options.h"

#include "net/allow_list.h"

#include "base/calendar_date.h"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>
#include <string_view>

namespace stock {

namespace {

// Digits only, and at most five of them, so std::stoi cannot overflow: the largest text it gets is
// 99999. "70000" passes the first test and fails the last, after port has been written, so port
// counts only when the result is true.
bool parsePort(const std::string& text, int& port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stoi(text);
    return port <= 65535;
}

// The result is false in every case, so a bool function can report and refuse in one statement.
// parseOptions returns an optional, so it calls this first and then returns nullopt itself.
bool fail(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", kProgramName, message.c_str());
    return false;
}

// The key=value pairs of a libpq connection string ("host=bd dbname=estoque"), when the text is
// one: its first word is one of libpq's keywords with "=". Values may be quoted ('a b').
std::optional<std::vector<std::pair<std::string, std::string>>> connectionString(const std::string& text)
{
    // Only the first key is looked up here, which is enough to tell a connection string from other
    // text holding "=": a PostgreSQL URI ending in "?sslmode=require" is cut at that "=", and the
    // long key before it matches none of these.
    static const char* const kKeywords[] = {
        "host", "hostaddr", "port", "dbname", "user", "password", "passfile", "service", "sslmode",
        "sslrootcert", "sslcert", "sslkey", "connect_timeout", "application_name", "options",
        "target_session_attrs", "requiressl", "gssencmode", "channel_binding", "keepalives"};
    std::vector<std::pair<std::string, std::string>> pairs;
    // The one cursor over the text: each turn skips spaces, reads a key up to "=" and then a
    // value, and leaves the cursor behind that value. "host=bd dbname=estoque" gives (host, bd)
    // and (dbname, estoque).
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ')
            ++at;
        if (at == text.size())
            break;
        const std::size_t eq = text.find('=', at);
        // A plain path such as ./stock.db leaves here on the first turn.
        if (eq == std::string::npos)
            return std::nullopt;
        std::string key = text.substr(at, eq - at);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        at = eq + 1;
        while (at < text.size() && text[at] == ' ')
            ++at;
        std::string value;
        if (at < text.size() && text[at] == '\'') {
            // Inside quotes a backslash takes the next character as it stands, so 'a\'b' reads as
            // a'b. With no closing quote the value runs to the end of the text and the step after
            // this loop leaves the cursor one past the size, which the "<" tests allow for.
            for (++at; at < text.size() && text[at] != '\''; ++at)
                value += text[at] == '\\' && at + 1 < text.size() ? text[++at] : text[at];
            ++at;
        } else {
            while (at < text.size() && text[at] != ' ')
                value += text[at++];
        }
        pairs.emplace_back(std::move(key), std::move(value));
    }
    // An empty or blank text arrives with no pairs, and front() below needs one.
    if (pairs.empty())
        return std::nullopt;
    bool known = false;
    for (const char* k : kKeywords)
        known = known || pairs.front().first == k;
    return known ? std::optional(pairs) : std::nullopt;
}

// The URI a connection string means, without its password.
std::string uriFor(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    // The parts are gathered first because pairs come in any order and a URI has a fixed one:
    // "port=5433 host=bd password=x dbname=estoque sslmode=require" ends up as
    // bd:5433/estoque?sslmode=require after the scheme. Of host and hostaddr, the first that is
    // not empty is kept.
    std::string user, host, port, dbname, query;
    for (const auto& [key, value] : pairs) {
        if (key == "user")
            user = value;
        else if (key == "host" || key == "hostaddr")
            host = host.empty() ? value : host;
        else if (key == "port")
            port = value;
        else if (key == "dbname")
            dbname = value;
        else if (key != "password")
            query += (query.empty() ? "?" : "&") + key + "=" + value;
    }
    return "postgresql://" + (user.empty() ? "" : user + "@") + host + (port.empty() ? "" : ":" + port) + "/"
           + dbname + query;
}

// Options with a value ("--db x" or "--db=x") and flags, for every command; which ones a
// command takes is checked by the caller.
bool takeOption(const std::string& name, const std::string& value, Options& o)
{
    if (name == "--db") {
        // libpq would take it, and the password in it; as a file name it would quietly make a
        // new SQLite database.
        if (const auto pairs = connectionString(value))
            return fail("--db espera o arquivo do banco SQLite ou um URI do PostgreSQL, e recebeu o que parece uma "
                        "cadeia de conexão do PostgreSQL (chave=valor); escreva-a como URI: --db "
                        + uriFor(*pairs) + " (a senha vai em ~/.pgpass, nunca na linha de comando)");
        o.db = value;
    } else if (name == "--host") {
        o.host = value;
    } else if (name == "--port") {
        if (!parsePort(value, o.port))
            return fail("porta inválida: " + value + " (de 0 a 65535)");
    } else if (name == "--allow") {
        // Network::parse is only a check here: the text itself is stored. Each repeat adds an
        // entry, where a repeated --host or --port replaces the value before it.
        if (!Network::parse(value))
            return fail("--allow espera ENDEREÇO/PREFIXO (ex.: 192.168.0.0/24), recebeu " + value);
        o.allow.push_back(value);
    } else if (name == "--console-port") {
        // Parsed into a local because consolePort is an optional: it is set only after the check,
        // and a given 0 stays distinct from no console port at all.
        int port = 0;
        if (!parsePort(value, port))
            return fail("porta do console inválida: " + value + " (de 0 a 65535)");
        o.consolePort = port;
    } else if (name == "--console-host") {
        o.consoleHost = value;
    } else if (name == "--console-proxy") {
        if (!Network::parse(value))
            return fail("--console-proxy espera ENDEREÇO ou ENDEREÇO/PREFIXO (ex.: 127.0.0.1), recebeu " + value);
        o.consoleProxies.push_back(value);
    } else if (name == "--de" || name == "--para") {
        if (const auto pairs = connectionString(value))
            return fail(name + " espera o arquivo do banco SQLite ou um URI do PostgreSQL; escreva-o como URI: "
                        + uriFor(*pairs) + " (a senha vai em ~/.pgpass, nunca na linha de comando)");
        (name == "--de" ? o.copyFrom : o.copyTo) = value;
    } else if (name == "--pg-conexoes") {
        // Three digits at most keep std::stoi in range, and the last test refuses "0" and "000".
        // So the 0 that pgConnections starts with can only mean that the option was not given.
        if (value.empty() || value.size() > 3 || value.find_first_not_of("0123456789") != std::string::npos
            || std::stoi(value) < 1)
            return fail("--pg-conexoes espera um número de 1 a 999, recebeu " + value);
        o.pgConnections = static_cast<std::size_t>(std::stoi(value));
    } else if (name == "--desde") {
        if (!plat::isCalendarDate(value))
            return fail("--desde espera uma data AAAA-MM-DD, recebeu " + value);
        o.since = value;
    }
    return true;
}

// The names must match the branches of takeOption: one missing here is refused as unknown, and one
// found only here would be accepted and stored nowhere.
bool takesValue(std::string_view name)
{
    return name == "--db" || name == "--host" || name == "--port" || name == "--allow"
           || name == "--desde" || name == "--console-port" || name == "--console-host"
           || name == "--console-proxy" || name == "--pg-conexoes" || name == "--de" || name == "--para";
}

// parseOptions asks this once for each option used, flags included. A new option must be listed
// here too, or it is refused with every command.
bool allowedFor(Command command, std::string_view name)
{
    // Decided ahead of the lists per command, as only Copy refuses it: that command names its two
    // databases with --de and --para.
    if (name == "--db")
        return command != Command::Copy;
    if (command == Command::Serve)
        return name == "--host" || name == "--port" || name == "--allow" || name == "--demo"
               || name == "--quiet" || name == "--console-port" || name == "--console-host"
               || name == "--console-proxy" || name == "--pg-conexoes";
    if (command == Command::Export)
        return name == "--desde";
    if (command == Command::Import)
        return name == "--criar";
    if (command == Command::Migrate)
        return name == "--listar";
    if (command == Command::Copy)
        return name == "--de" || name == "--para";
    return false;
}

} // namespace

void printUsage(std::FILE* to)
{
    std::fputs(
        "Uso: coletor-stock-server [--db BANCO] [--port PORTA] [--host ENDEREÇO]\n"
        "                          [--allow ENDEREÇO/PREFIXO]... [--demo] [--quiet]\n"
        "                          [--console-port PORTA] [--console-host ENDEREÇO]\n"
        "                          [--console-proxy ENDEREÇO]... [--pg-conexoes N]\n"
        "     coletor-stock-server import produtos|centros|saldos ARQUIVO.csv [--db BANCO] [--criar]\n"
        "     coletor-stock-server export baixas ARQUIVO.csv [--desde AAAA-MM-DD] [--db BANCO]\n"
        "     coletor-stock-server usuario adicionar|remover|senha NOME [--db BANCO]\n"
        "     coletor-stock-server migrar [--listar] [--db BANCO]\n"        "     coletor-stock-server backup ARQUIVO [--db BANCO]\n"
        "     coletor-stock-server copiar --de BANCO --para BANCO\n"
        "\n"
        "Servidor de estoque dos coletores ColetorEstoque: atende as consultas e as baixas dos\n"
        "coletores por HTTP a partir de um banco de dados SQLite ou PostgreSQL; importa produtos,\n"
        "centros de custo e saldos de arquivos CSV e exporta as baixas para CSV.\n"
        "\n"
        "  --db BANCO        o arquivo de um banco de dados SQLite (padrão ./stock.db); ao servir,\n"
        "                    um banco que não existe é criado vazio\n"
        "  --db postgresql://USUÁRIO@MÁQUINA:PORTA/BANCO\n"
        "                    banco PostgreSQL, que vários servidores podem usar juntos; a senha\n"
        "                    vem de ~/.pgpass, PGPASSFILE ou de um arquivo de serviço, nunca da\n"
        "                    linha de comando\n"
        "  --pg-conexoes N   com PostgreSQL: conexões que esta instância abre no máximo\n"
        "                    (padrão 6; o console usa outras 2); as ociosas são fechadas\n"
        "                    após 10 s\n"
        "  --port PORTA      porta TCP; 0 escolhe uma livre (padrão 8080)\n"
        "  --host ENDEREÇO   endereço em que escuta (padrão 127.0.0.1; 0.0.0.0 para a rede)\n"
        "  --allow REDE      rede que pode conectar, ex.: 192.168.0.0/24; repetível; padrão: só\n"
        "                    loopback ao escutar em loopback, senão as redes locais da máquina\n"
        "  --demo            um banco novo recebe os dados de demonstração\n"
        "  --quiet           registra só erros e recusas, não cada requisição\n"
        "  --console-port PORTA  liga o console do escritório (páginas web) nesta porta;\n"
        "                    0 escolhe uma livre (padrão: console desligado)\n"
        "  --console-host ENDEREÇO  endereço do console (padrão 127.0.0.1, só esta máquina)\n"
        "  --console-proxy ENDEREÇO  proxy (ex.: nginx com TLS) cujos X-Forwarded-Proto e\n"
        "                    X-Forwarded-For valem; repetível\n"
        "  import            carrega um CSV (UTF-8, \";\", com cabeçalho) numa transação só\n"
        "  --criar           com import: cria o banco, se ainda não existir (sem ela, um banco\n"
        "                    que não existe é um erro)\n"
        "  export            grava as baixas num CSV (UTF-8 com BOM, \";\", vírgula decimal,\n"
        "                    horas UTC), todas ou desde a data dada (UTC)\n"
        "  --desde DATA      com export: só as baixas desta data em diante\n"
        "  usuario           cria (adicionar) ou remove um usuário do console, ou troca a\n"
        "                    senha dele; a senha é lida do terminal, sem eco (ou da primeira\n"
        "                    linha da entrada padrão), nunca da linha de comando\n"
        "  migrar            atualiza o esquema do banco e sai (ao servir, isso é feito na partida);\n"
        "                    cada versão numa transação, sem limite de tempo\n"
        "  --listar          com migrar: diz em que versão o banco está e o que seria aplicado,\n"
        "                    sem mudar nada\n"        "  backup            copia um banco SQLite em uso para um ARQUIVO novo (um só estado dele,\n"
        "                    com os servidores gravando); para o PostgreSQL, use o pg_dump\n"
        "  copiar            copia um banco inteiro para outro vazio, de SQLite para PostgreSQL ou\n"
        "                    o contrário: produtos, centros, saldos, baixas com seus números,\n"
        "                    identificadores e respostas, e os usuários do console, numa transação\n"
        "  --help, -h        mostra esta ajuda\n"
        "  --version, -V     mostra a versão\n",
        to);
}

std::optional<Options> parseOptions(int argc, char** argv)
{
    Options o;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Answered at once: what follows is not read and the checks after the loop are skipped. A
        // mistake earlier on the line still comes first, because it has returned by then.
        if (arg == "--help" || arg == "-h") {
            o.command = Command::Help;
            return o;
        }
        if (arg == "--version" || arg == "-V") {
            o.command = Command::Version;
            return o;
        }
        // rfind with position 0 tests only for the prefix. A single dash makes no option, so a
        // lone "-x" is kept as a word and refused below as an unknown command.
        if (arg.rfind("--", 0) != 0) {
            words.push_back(arg);
            continue;
        }
        std::string value;
        bool hasValue = false;
        // Cut at the first "=", so the value may hold more of them: "--db=a=b" gives the name
        // "--db" and the value "a=b".
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            hasValue = true;
        }
        if (arg == "--demo" || arg == "--quiet" || arg == "--criar" || arg == "--listar") {
            if (hasValue) {
                fail("a opção " + arg + " não leva valor");
                return std::nullopt;
            }
            (arg == "--demo" ? o.demo : arg == "--quiet" ? o.quiet : arg == "--criar" ? o.create : o.list) = true;
            words.push_back(arg);
            continue;
        }
        if (!takesValue(arg)) {
            fail("opção desconhecida: " + std::string(argv[i]));
            return std::nullopt;
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                fail("a opção " + arg + " precisa de um valor");
                return std::nullopt;
            }
            // The next argument is taken whatever it looks like, and ++i keeps the loop from
            // reading it again: "--db --demo" names a database "--demo" and leaves the flag unset.
            value = argv[++i];
        }
        if (!takeOption(arg, value, o))
            return std::nullopt;
        words.push_back(arg);
    }

    // Words that are not options: the command and its arguments.
    std::vector<std::string> args;
    std::vector<std::string> used;
    // Option names are the only words with "--" in the list, and their values were left out of it.
    // "--db x export baixas f.csv" gives used = [--db] and args = [export, baixas, f.csv].
    for (const auto& w : words)
        (w.rfind("--", 0) == 0 ? used : args).push_back(w);
    if (!args.empty()) {
        // The name, the number of words and the subject must all fit, so "import produtos" without
        // a file falls to the last branch too, whose message lists the accepted forms.
        if (args[0] == "import" && args.size() == 3
            && (args[1] == "produtos" || args[1] == "centros" || args[1] == "saldos")) {
            o.command = Command::Import;
        } else if (args[0] == "export" && args.size() == 3 && args[1] == "baixas") {
            o.command = Command::Export;
        } else if (args[0] == "migrar" && args.size() == 1) {
            o.command = Command::Migrate;
        } else if (args[0] == "backup" && args.size() == 2) {
            o.command = Command::Backup;
            o.file = args[1];
        } else if (args[0] == "copiar" && args.size() == 1) {
            o.command = Command::Copy;
        } else if (args[0] == "usuario" && args.size() == 3
                   && (args[1] == "adicionar" || args[1] == "remover" || args[1] == "senha")) {
            o.command = Command::User;
            o.userAction = args[1];
            o.userName = args[2];
        } else {
            fail("comando desconhecido: " + args[0]
                 + " (use import produtos|centros|saldos ARQUIVO, export baixas ARQUIVO, usuario "
                   "adicionar|remover|senha NOME, migrar, backup ARQUIVO ou copiar --de ORIGEM --para DESTINO)");
            return std::nullopt;
        }
        // Import and Export have the same shape, so both are filled in here; Backup has its file
        // as the second word and set it in its own branch.
        if (o.command == Command::Import || o.command == Command::Export) {
            o.table = args[1];
            o.file = args[2];
        }
    }
    // This waits until the command is settled: --criar is accepted with import, but refused with
    // no command, which means Serve.
    for (const auto& name : used) {
        if (!allowedFor(o.command, name)) {
            fail(name + " não vale para este comando");
            return std::nullopt;
        }
    }
    // db has a default, these two have none, so a copy must name both. An empty value, as in
    // "--de=", counts as missing.
    if (o.command == Command::Copy && (o.copyFrom.empty() || o.copyTo.empty())) {
        fail("copiar precisa de --de ORIGEM e --para DESTINO");
        return std::nullopt;
    }
    if (o.db.empty() || o.host.empty()
        || ((o.command == Command::Import || o.command == Command::Export || o.command == Command::Backup)
            && o.file.empty()))
        return std::nullopt;
    return o;
}

} // namespace stock
